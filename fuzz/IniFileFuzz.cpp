// The settings file object on any file content.
//
// Properties: reading never crashes; a rewrite reads back exactly as the file
// read (sections, keys, values, and the text itself); and every (section, key,
// value) read, written with WriteString into a fresh object, reads back from
// that object's file as written. What is written comes from a read, so it is
// what the format can carry: no line breaks, no blanks at either end, no "="
// in a key.

#include "FuzzSupport.h"

#include "platform/IniFile.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace {

using TKeyValues = std::vector<TMemIniFile::TKeyValue>;
using TModel = std::vector<std::pair<std::string, TKeyValues>>;

TModel ModelOf(const TMemIniFile& ini)
{
    TModel model;
    for (const std::string& section : ini.ReadSections())
        model.emplace_back(section, ini.ReadSectionValues(section));
    return model;
}

bool SameText(const std::string& a, const std::string& b)
{
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

// What WriteString promises: a known key (any letter case) keeps its place and
// name and takes the value; a new key goes at the end of its section, a new
// section at the end.
void ExpectWrite(TModel& model, const std::string& section, const std::string& key, const std::string& value)
{
    auto s = std::find_if(model.begin(), model.end(), [&](const auto& e) { return SameText(e.first, section); });
    if (s == model.end())
        s = model.insert(model.end(), {section, {}});
    auto k = std::find_if(s->second.begin(), s->second.end(), [&](const auto& e) { return SameText(e.first, key); });
    if (k == s->second.end())
        s->second.emplace_back(key, value);
    else
        k->second = value;
}

std::string FileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static TScratchDir scratch;
    static const std::string readPath = scratch / "read.ini";
    static const std::string writePath = scratch / "written.ini";

    WriteFileBytes(readPath, data, size);
    TMemIniFile first(readPath);
    const TModel read = ModelOf(first);
    const std::string text = first.Text();

    // The rewrite holds what the object shows, and reading it gives the same again.
    first.UpdateFile();
    FUZZ_REQUIRE(FileText(readPath) == text);
    const TMemIniFile reread(readPath);
    FUZZ_REQUIRE(ModelOf(reread) == read);
    FUZZ_REQUIRE(reread.Text() == text);

    // Every entry read, written into a fresh object, reads back from its file.
    std::filesystem::remove(writePath);
    TMemIniFile fresh(writePath);
    TModel expected;
    for (const auto& [section, values] : read) {
        for (const auto& [key, value] : values) {
            fresh.WriteString(section, key, value);
            ExpectWrite(expected, section, key, value);
            FUZZ_REQUIRE(fresh.ReadString(section, key, "\n") == value);
        }
    }
    FUZZ_REQUIRE(ModelOf(fresh) == expected);
    fresh.UpdateFile();
    const TMemIniFile written(writePath);
    FUZZ_REQUIRE(ModelOf(written) == expected);
    for (const auto& [section, values] : expected) {
        for (const auto& [key, value] : values) {
            FUZZ_REQUIRE(written.ReadString(section, key, "\n") == value);
            FUZZ_REQUIRE(written.ReadInteger(section, key, -7) == fresh.ReadInteger(section, key, -7));
        }
    }
    return 0;
}

/*
 * Turns INI text into sections with their entries, in file order, and back into text. The
 * constructor reads and parses the file; lookups by name then find the section through the
 * lower-cased index and scan its entries in order. Writes change only these lists, and UpdateFile
 * puts the text built from them on disk. Blank lines and lines starting with ";" are dropped in
 * parsing, so they are absent from what is written back, while other lines without "=" inside a
 * section are kept.
 */
#include "platform/IniFile.h"

#include "platform/Error.h"
#include "platform/WholeFile.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

namespace {

// The cast keeps bytes from 0x80 up, as in UTF-8 text, from counting as negative and so as blanks
// where char is signed.
bool IsBlank(char c)
{
    // Spaces, tabs and every other control character count as blanks.
    return static_cast<unsigned char>(c) <= ' ';
}

std::string Trim(std::string_view text)
{
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && IsBlank(text[begin]))
        ++begin;
    while (end > begin && IsBlank(text[end - 1]))
        --end;
    return std::string(text.substr(begin, end - begin));
}

char AsciiLower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string AsciiLower(const std::string& text)
{
    std::string lower = text;
    for (char& c : lower)
        c = AsciiLower(c);
    return lower;
}

// Only A to Z are folded, as in the section index, so bytes outside ASCII must match exactly
// whatever the locale.
bool SameText(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (AsciiLower(a[i]) != AsciiLower(b[i]))
            return false;
    return true;
}

// The whole of text as an int, or false. Accepts an optional sign, then decimal
// digits or hex digits after "$", "0x" or "0X".
bool ParseInteger(const std::string& text, int& result)
{
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    int base = 10;
    if (digits.starts_with('$')) {
        base = 16;
        digits.remove_prefix(1);
    } else if (digits.starts_with("0x") || digits.starts_with("0X")) {
        base = 16;
        digits.remove_prefix(2);
    }
    // Parsing into an unsigned type makes from_chars refuse a second sign, as in "--5". It also
    // reports an error when no digit is left, as for "", "-" or "$", and the end check refuses
    // trailing text such as "12a".
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
    if (error != std::errc() || end != digits.data() + digits.size())
        return false;
    // The negative range reaches one further: "-2147483648" is accepted and "2147483648" is not.
    // Hex digits are a plain magnitude as well, so "$FFFFFFFF" is out of range rather than -1.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 31 : std::numeric_limits<int>::max();
    if (magnitude > limit)
        return false;
    // Negated in 64 bits because the magnitude 2147483648 does not fit an int before the sign is
    // applied.
    result = negative ? static_cast<int>(-static_cast<std::int64_t>(magnitude)) : static_cast<int>(magnitude);
    return true;
}

}  // namespace

TMemIniFile::TMemIniFile(std::string fileName) : FFileName(std::move(fileName))
{
    std::optional<TBytes> content;
    try {
        content = ReadWholeFileIfExists(FFileName, kMaxFileBytes);
    } catch (const EError&) {
        throw EError("Cannot open file " + FFileName);
    }
    if (content)
        Parse(std::string(content->begin(), content->end()));
}

void TMemIniFile::Parse(const std::string& text)
{
    // Points into FSections, whose elements may move when a section is added. It stays valid
    // because each header line sets it anew from FindSection or AddSection before any entry is
    // stored through it.
    TSection* current = nullptr;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // CR LF, LF and a lone CR all end a line; the empty lines between them are dropped.
        std::size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = Trim(std::string_view(text).substr(pos, end - pos));
        pos = end + 1;

        if (line.empty() || line.front() == ';')
            continue;
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            const std::string name = Trim(std::string_view(line).substr(1, line.size() - 2));
            // A header that repeats an earlier name, in whatever case, continues that section, so
            // its entries are appended there and the first spelling of the name is kept.
            current = FindSection(name);
            if (!current)
                current = &AddSection(name);
            continue;
        }
        // Lines before the first header belong to no section and are dropped.
        if (!current)
            continue;
        // The first "=" splits the line, so "a = b=c" gives the key "a" and the value "b=c".
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos)
            current->Entries.push_back(TEntry{line, {}, false});
        else
            current->Entries.push_back(
                TEntry{Trim(std::string_view(line).substr(0, equals)), Trim(std::string_view(line).substr(equals + 1)), true});
    }
}

const TMemIniFile::TSection* TMemIniFile::FindSection(const std::string& name) const
{
    const auto found = FSectionIndex.find(AsciiLower(name));
    return found == FSectionIndex.end() ? nullptr : &FSections[found->second];
}

TMemIniFile::TSection& TMemIniFile::AddSection(const std::string& name)
{
    // The index entry must be made before the section is appended, since the size at that moment
    // is the new section's place. The reference returned holds only until the next section is
    // added.
    FSectionIndex.emplace(AsciiLower(name), FSections.size());
    return FSections.emplace_back(TSection{name, {}});
}

TMemIniFile::TSection* TMemIniFile::FindSection(const std::string& name)
{
    return const_cast<TSection*>(std::as_const(*this).FindSection(name));
}

const TMemIniFile::TEntry* TMemIniFile::FindKey(const std::string& section, const std::string& key) const
{
    // The first of several equal keys wins, and WriteString updates that same one, so a value
    // written is the value read back.
    if (const TSection* s = FindSection(section))
        for (const auto& entry : s->Entries)
            if (entry.IsKey && SameText(entry.Key, key))
                return &entry;
    return nullptr;
}

std::string TMemIniFile::ReadString(const std::string& section, const std::string& key,
                                    const std::string& defaultValue) const
{
    if (const TEntry* entry = FindKey(section, key))
        return entry->Value;
    return defaultValue;
}

int TMemIniFile::ReadInteger(const std::string& section, const std::string& key, int defaultValue) const
{
    int value = 0;
    // A missing key reads as an empty string, which ParseInteger refuses, so it ends in
    // defaultValue like any malformed number. Trimming matters for values set by WriteString,
    // which stores them with their blanks.
    return ParseInteger(Trim(ReadString(section, key, {})), value) ? value : defaultValue;
}

bool TMemIniFile::CanStore(const std::string& text)
{
    // The reader ends a line at either; what follows would read as lines of their own.
    return text.find_first_of("\r\n") == std::string::npos;
}

void TMemIniFile::WriteString(const std::string& section, const std::string& key, const std::string& value)
{
    const auto refuse = [this](const std::string& what, const std::string& why) {
        throw EError(FFileName + ": cannot store " + what + ": " + why);
    };
    // All checks come before the section is looked up or added, so a refused write leaves no empty
    // section behind.
    if (!CanStore(section))
        refuse("a section name", "it holds a line break");
    if (!CanStore(key))
        refuse("a key of [" + section + "]", "it holds a line break");
    if (key.find('=') != std::string::npos)
        refuse("the key \"" + key + "\" of [" + section + "]", "a key cannot hold \"=\"");
    if (!CanStore(value))
        refuse("the value of " + key + " in [" + section + "]", "it holds a line break");

    TSection* s = FindSection(section);
    if (!s)
        s = &AddSection(section);
    for (auto& entry : s->Entries) {
        if (entry.IsKey && SameText(entry.Key, key)) {
            entry.Value = value;
            return;
        }
    }
    s->Entries.push_back(TEntry{key, value, true});
}

void TMemIniFile::WriteInteger(const std::string& section, const std::string& key, int value)
{
    WriteString(section, key, std::to_string(value));
}

bool TMemIniFile::SectionExists(const std::string& section) const
{
    return FindSection(section) != nullptr;
}

bool TMemIniFile::ValueExists(const std::string& section, const std::string& key) const
{
    return FindKey(section, key) != nullptr;
}

std::vector<std::string> TMemIniFile::ReadSections() const
{
    std::vector<std::string> names;
    for (const auto& section : FSections)
        names.push_back(section.Name);
    return names;
}

// A key that occurs twice in the section is listed twice, although lookups reach only its first
// entry.
std::vector<std::string> TMemIniFile::ReadSection(const std::string& section) const
{
    std::vector<std::string> keys;
    if (const TSection* s = FindSection(section))
        for (const auto& entry : s->Entries)
            if (entry.IsKey)
                keys.push_back(entry.Key);
    return keys;
}

std::vector<TMemIniFile::TKeyValue> TMemIniFile::ReadSectionValues(const std::string& section) const
{
    std::vector<TKeyValue> values;
    if (const TSection* s = FindSection(section))
        for (const auto& entry : s->Entries)
            if (entry.IsKey)
                values.emplace_back(entry.Key, entry.Value);
    return values;
}

std::string TMemIniFile::Text() const
{
    std::string text;
    for (const auto& section : FSections) {
        text += "[" + section.Name + "]\r\n";
        // An entry that is no key holds its whole line in Key, so it is written without "=".
        for (const auto& entry : section.Entries)
            text += entry.IsKey ? entry.Key + "=" + entry.Value + "\r\n" : entry.Key + "\r\n";
        text += "\r\n";
    }
    return text;
}

void TMemIniFile::UpdateFile()
{
    const std::string text = Text();
    try {
        WriteWholeFile(FFileName, TBytes(text.begin(), text.end()));
    } catch (const EError&) {
        throw EError("Cannot create file " + FFileName);
    }
}

#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// An INI file held wholly in memory: read once when constructed, changed only
// in memory by the writes, put back on disk by UpdateFile. Sections and keys
// match without regard to ASCII letter case; the first match wins.
// Not thread-safe: one thread owns an instance (in the updater, the main thread).
class TMemIniFile {
public:
    using TKeyValue = std::pair<std::string, std::string>;

    // A settings file larger than this is refused rather than read.
    static constexpr std::size_t kMaxFileBytes = 1 << 20;

    // Reads the file when it exists; a missing file gives an empty object.
    // Raises EError("Cannot open file <path>") when the file exists but cannot be
    // read, is no regular file or is larger than kMaxFileBytes.
    explicit TMemIniFile(std::string fileName);

    const std::string& FileName() const { return FFileName; }

    std::string ReadString(const std::string& section, const std::string& key,
                           const std::string& defaultValue) const;
    // Decimal, or hexadecimal after "$", "0x" or "0X", with an optional sign;
    // a missing, empty, non-numeric or out-of-range value gives defaultValue.
    int ReadInteger(const std::string& section, const std::string& key, int defaultValue) const;

    // Replaces the value of an existing key in place, or appends the key at the end
    // of its section, adding the section at the end when missing. A line of the
    // file without "=" is not a key: reads and writes pass it by, and it is
    // written back as it reads.
    // A section name, key or value with a line break (CR or LF), or a key with
    // "=", would write lines that read back as other keys or sections: it is
    // refused with EError("<path>: cannot store …: <why>"), nothing changed.
    void WriteString(const std::string& section, const std::string& key, const std::string& value);
    void WriteInteger(const std::string& section, const std::string& key, int value);

    // Whether text can be stored as a section name or a value: it holds no line break.
    static bool CanStore(const std::string& text);

    bool SectionExists(const std::string& section) const;
    bool ValueExists(const std::string& section, const std::string& key) const;
    std::vector<std::string> ReadSections() const;
    // Keys of a section in file order (empty when the section is missing).
    std::vector<std::string> ReadSection(const std::string& section) const;
    // (key, value) pairs of a section in file order.
    std::vector<TKeyValue> ReadSectionValues(const std::string& section) const;

    // Replaces the file with the content held in memory ("[Section]", "key=value",
    // an empty line after each section; CR LF). A symbolic link stays and its target
    // is rewritten. The old file stays intact on any failure, also when it is
    // read-only, which raises EError("Cannot create file <path>").
    void UpdateFile();

    // The text UpdateFile writes.
    std::string Text() const;

private:
    // A line of a section. A line read without "=" is no key: it holds its text in
    // Key only to be written back as it reads, and no lookup or write finds it.
    struct TEntry {
        std::string Key;
        std::string Value;
        bool IsKey = true;
    };
    struct TSection {
        std::string Name;
        std::vector<TEntry> Entries;
    };

    void Parse(const std::string& text);
    const TSection* FindSection(const std::string& name) const;
    TSection* FindSection(const std::string& name);
    TSection& AddSection(const std::string& name);
    const TEntry* FindKey(const std::string& section, const std::string& key) const;

    std::string FFileName;
    std::vector<TSection> FSections;
    // Lower-cased section name to its place in FSections; sections are only ever added.
    std::unordered_map<std::string, std::size_t> FSectionIndex;
};

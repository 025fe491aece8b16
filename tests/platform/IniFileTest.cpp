/*
 * Pins down how TMemIniFile reads, changes and rewrites a settings file. A typical test stores raw
 * text, loads it into an object, reads or writes through that object, and compares the result with
 * Text(), the text held in memory. Writes reach the disk only through UpdateFile, so tests of the
 * stored result call it and load the file again. The expected texts share one normal form: CR LF
 * line ends, no blank lines within a section, and one blank line after each section.
 */
#include "IniFileFixture.h"

#include "platform/Error.h"

#include <climits>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

TEST_F(IniFile, MissingFileGivesDefaultsAndIsCreatedWithFourLines)
{
    // SetUp creates only the folder, so there is no file at this path yet; loading must accept
    // that and leave the object empty.
    TMemIniFile ini(FPath);
    EXPECT_FALSE(ini.SectionExists("Common"));
    EXPECT_EQ(ini.ReadInteger("Common", "PortIndex", 0), 0);
    EXPECT_EQ(ini.ReadString("Common", "Title", "Software Update"), "Software Update");

    ini.WriteInteger("Common", "PortIndex", 0);
    ini.WriteString("Common", "FileName", "");
    ini.UpdateFile();

    // An empty value still gets its line, "FileName=". The fourth line is the blank one that
    // closes the section.
    EXPECT_EQ(Load(FPath), "[Common]\r\nPortIndex=0\r\nFileName=\r\n\r\n");
    // Also shows that the rewrite leaves no second file beside the settings.
    EXPECT_EQ(FolderEntries(), std::vector<std::string>{"software-update.ini"});
}

TEST_F(IniFile, RewriteKeepsHandWrittenKeysAndDropsComments)
{
    Store("; written by hand\r\n"
          "\r\n"
          "[Common]\r\n"
          "Title=Field Updater\r\n"
          "PortIndex=2\r\n"
          "; last file used\r\n"
          "\r\n"
          "FileName=/data/old.upk\r\n");
    TMemIniFile ini(FPath);
    ini.WriteInteger("Common", "PortIndex", -1);
    ini.WriteString("Common", "FileName", "/data/new.upk");
    ini.UpdateFile();

    // Title was never written by this object, yet it survives and stays first, because a write
    // replaces a value where its key stands. The comments and the inner blank lines are gone.
    EXPECT_EQ(Load(FPath), "[Common]\r\nTitle=Field Updater\r\nPortIndex=-1\r\nFileName=/data/new.upk\r\n\r\n");
    const TMemIniFile again(FPath);
    EXPECT_EQ(again.ReadString("Common", "Title", "Software Update"), "Field Updater");
    EXPECT_EQ(again.ReadInteger("Common", "PortIndex", 0), -1);
}

TEST_F(IniFile, ReadingTrimsAndSplitsLines)
{
    // Each line tests one rule. Text before the first section is dropped; blanks and the control
    // character \x01 are trimmed from the ends, while the two spaces inside the value stay.
    // "a=b=c" splits at the first "=", giving key a and value "b=c". "[COMMON]" continues Common,
    // and "[unclosed", lacking its bracket, is an ordinary line of the section in force.
    Store("Stray=before any section\n"
          "  [ Common ]\t\n"
          "\t Key One =  value with  spaces \t\x01\n"
          "a=b=c\n"
          "  bare line  \n"
          "empty=\n"
          "[Ports]\n"
          "ttyS0=/dev/ttyS0\n"
          "[COMMON]\n"
          "Later=joins the first Common\n"
          "[unclosed\n");
    TMemIniFile ini(FPath);

    EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"Common", "Ports"}));
    EXPECT_EQ(ini.ReadString("Common", "Key One", "-"), "value with  spaces");
    EXPECT_EQ(ini.ReadString("Common", "a", "-"), "b=c");
    EXPECT_EQ(ini.ReadString("Common", "empty", "-"), "");
    EXPECT_EQ(ini.ReadString("Common", "Stray", "-"), "-");
    // Lines without "=" are kept for the rewrite but are no keys.
    EXPECT_EQ(ini.ReadSection("Common"), (std::vector<std::string>{"Key One", "a", "empty", "Later"}));
    EXPECT_EQ(ini.ReadSectionValues("Ports"), (std::vector<TMemIniFile::TKeyValue>{{"ttyS0", "/dev/ttyS0"}}));
    // Later and "[unclosed" move up into Common, ahead of Ports, since a section is written once,
    // at the place where it first appeared.
    EXPECT_EQ(ini.Text(),
              "[Common]\r\nKey One=value with  spaces\r\na=b=c\r\nbare line\r\nempty=\r\n"
              "Later=joins the first Common\r\n[unclosed\r\n\r\n"
              "[Ports]\r\nttyS0=/dev/ttyS0\r\n\r\n");
}

// A hand-written line without "=" reads as nothing; a write adds the key beside it.
TEST_F(IniFile, LineWithoutEqualsIsKeptButIsNoKey)
{
    struct TCase {
        const char* Name;
        const char* Stored;
        const char* Key;
        std::vector<TMemIniFile::TKeyValue> Values;  // what the section lists
        const char* Read;                            // ReadString with default "-"
        const char* AfterWrite;                      // Text after writing Key=new
    };
    // A bare line never takes the new value, even when it matches the key. Without a real key, the
    // write appends one in the caller's spelling, as in "PortIndex=new" after "portindex". With
    // one, only its value changes, whether the bare line stands before or after it.
    const TCase cases[] = {
        {"bare key", "[Common]\r\nTitle\r\nPortIndex=1\r\n", "Title", {{"PortIndex", "1"}}, "-",
         "[Common]\r\nTitle\r\nPortIndex=1\r\nTitle=new\r\n\r\n"},
        {"bare number, other case, blanks", "[Common]\r\n  portindex \t\r\n", "PortIndex", {}, "-",
         "[Common]\r\nportindex\r\nPortIndex=new\r\n\r\n"},
        {"bare line after the key", "[Common]\r\nTitle=Field\r\nTitle\r\n", "Title", {{"Title", "Field"}}, "Field",
         "[Common]\r\nTitle=new\r\nTitle\r\n\r\n"},
        {"bare line before the key", "[Common]\r\nTitle\r\nTitle=Field\r\n", "Title", {{"Title", "Field"}}, "Field",
         "[Common]\r\nTitle\r\nTitle=new\r\n\r\n"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Store(c.Stored);
        TMemIniFile ini(FPath);
        EXPECT_EQ(ini.ReadString("Common", c.Key, "-"), c.Read);
        // 42 is right for every case: the key is either absent or holds "Field", which is no
        // number.
        EXPECT_EQ(ini.ReadInteger("Common", c.Key, 42), 42);
        // "-" is the default passed above, so reading it back means that no key was found.
        EXPECT_EQ(ini.ValueExists("Common", c.Key), std::string(c.Read) != "-");
        EXPECT_EQ(ini.ReadSectionValues("Common"), c.Values);
        EXPECT_EQ(ini.ReadSection("Common").size(), c.Values.size());

        ini.WriteString("Common", c.Key, "new");
        EXPECT_EQ(ini.ReadString("Common", c.Key, "-"), "new");
        EXPECT_EQ(ini.Text(), c.AfterWrite);
    }
}

TEST_F(IniFile, LineEndsOfEveryKindRead)
{
    // The doubled line end makes an empty line inside the section, which must not end it: FileName
    // still belongs to Common.
    for (const char* eol : {"\r\n", "\n", "\r"}) {
        Store(std::string("[Common]") + eol + "PortIndex=1" + eol + eol + "FileName=f.upk" + eol);
        const TMemIniFile ini(FPath);
        EXPECT_EQ(ini.ReadSectionValues("Common"),
                  (std::vector<TMemIniFile::TKeyValue>{{"PortIndex", "1"}, {"FileName", "f.upk"}}))
            << "line end " << (eol[0] == '\n' ? "LF" : eol[1] ? "CR LF" : "CR");
    }
}

TEST_F(IniFile, LookupsIgnoreLetterCase)
{
    Store("[Common]\r\nPortIndex=2\r\nFileName=x.upk\r\n");
    TMemIniFile ini(FPath);
    EXPECT_TRUE(ini.SectionExists("cOMMON"));
    EXPECT_TRUE(ini.ValueExists("COMMON", "portindex"));
    EXPECT_EQ(ini.ReadInteger("common", "PORTINDEX", 0), 2);

    // The write finds the key regardless of case and changes its value only; the stored spelling
    // "PortIndex" stays.
    ini.WriteString("COMMON", "portINDEX", "3");
    EXPECT_EQ(ini.Text(), "[Common]\r\nPortIndex=3\r\nFileName=x.upk\r\n\r\n");
}

TEST_F(IniFile, WritesAppendToTheirSectionOrAddOneAtTheEnd)
{
    Store("[A]\r\nk=1\r\n[B]\r\nk=2\r\n");
    TMemIniFile ini(FPath);
    // The new key goes after k in its own section, before B, and not at the end of the file.
    // Section C does not exist yet and is added last.
    ini.WriteString("A", "new", "x");
    ini.WriteString("C", "k", "3");
    ini.WriteString("A", "k", "one");
    EXPECT_EQ(ini.Text(), "[A]\r\nk=one\r\nnew=x\r\n\r\n[B]\r\nk=2\r\n\r\n[C]\r\nk=3\r\n\r\n");
    // Writes change only the memory.
    EXPECT_EQ(Load(FPath), "[A]\r\nk=1\r\n[B]\r\nk=2\r\n");
}

// What a write could smuggle in would read back as keys and sections of its
// own: a file name such as "x\nLowLatency=1\n[SerialComm]\nevil=ttyS0".
TEST_F(IniFile, AWriteThatWouldBreakItsLineIsRefusedAndChangesNothing)
{
    // Already in the form that Text() produces, so the same string serves for comparing both the
    // memory and the file after UpdateFile.
    const std::string before = "[Common]\r\nPortIndex=0\r\nFileName=/data/old.upk\r\n\r\n";
    Store(before);
    struct TCase {
        const char* Name;
        std::string Section;
        std::string Key;
        std::string Value;
        std::string Why;
    };
    const TCase cases[] = {
        {"LF in a value", "Common", "FileName", "x\nLowLatency=1\n[SerialComm]\nevil=ttyS0\ny.upk",
         ": cannot store the value of FileName in [Common]: it holds a line break"},
        {"CR in a value", "Common", "FileName", "x\r[SerialComm]", ": cannot store the value of FileName in [Common]: it holds a line break"},
        {"CR LF in a new key's value", "Common", "Other", "a\r\nb=c", ": cannot store the value of Other in [Common]: it holds a line break"},
        {"LF in a key", "Common", "File\nName", "x", ": cannot store a key of [Common]: it holds a line break"},
        {"= in a key", "Common", "a=b", "x", ": cannot store the key \"a=b\" of [Common]: a key cannot hold \"=\""},
        {"LF in a section", "Common]\n[SerialComm", "evil", "ttyS0", ": cannot store a section name: it holds a line break"},
        {"CR in a new section", "New\r", "k", "v", ": cannot store a section name: it holds a line break"},
    };
    // One object takes all the refused writes, so anything a refusal left behind would also show
    // in the cases after it.
    TMemIniFile ini(FPath);
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        try {
            ini.WriteString(c.Section, c.Key, c.Value);
            // Records the failure without leaving the test, so the comparison of Text() below
            // still runs.
            ADD_FAILURE() << "the write was taken";
        } catch (const EError& e) {
            EXPECT_EQ(e.Message(), FPath + c.Why);
        }
        EXPECT_EQ(ini.Text(), before);
    }
    ini.UpdateFile();
    EXPECT_EQ(Load(FPath), before);
    EXPECT_EQ(TMemIniFile(FPath).ReadSections(), std::vector<std::string>{"Common"});
}

TEST_F(IniFile, ReadIntegerForms)
{
    struct TCase {
        const char* Stored;
        int Expected;
    };
    const int fallback = 42;
    // A sign may come first, then "$" or "0x" for hexadecimal: "-$10" is -16, while "$-5" and
    // "--1" give the default. So do a prefix without digits, trailing characters and values
    // outside int. "$100000000" is 4294967296, more than INT_MAX, and is not cut down to 0.
    const TCase cases[] = {
        {"3", 3},
        {"-1", -1},
        {"+5", 5},
        {"$10", 16},
        {"0x10", 16},
        {"0X1f", 31},
        {"-$10", -16},
        {" 7 ", 7},
        {"2147483647", INT_MAX},
        {"-2147483648", INT_MIN},
        {"", fallback},
        {"abc", fallback},
        {"12abc", fallback},
        {"1 2", fallback},
        {"$", fallback},
        {"0x", fallback},
        {"$-5", fallback},
        {"--1", fallback},
        {"2147483648", fallback},
        {"-2147483649", fallback},
        {"$100000000", fallback},
    };
    for (const auto& c : cases) {
        Store(std::string("[Common]\r\nPortIndex=") + c.Stored + "\r\n");
        const TMemIniFile ini(FPath);
        EXPECT_EQ(ini.ReadInteger("Common", "PortIndex", fallback), c.Expected) << '"' << c.Stored << '"';
    }

    TMemIniFile ini(FPath);
    // INT_MIN has no positive counterpart in int, so code that negates the number before printing
    // it would fail here.
    ini.WriteInteger("Common", "PortIndex", INT_MIN);
    EXPECT_EQ(ini.ReadString("Common", "PortIndex", ""), "-2147483648");
    EXPECT_EQ(ini.ReadInteger("Common", "Missing", fallback), fallback);
}

// Many sections: each keeps its place, and lookups and writes find them regardless of case.
TEST_F(IniFile, ManySectionsKeepTheirOrderAndLookups)
{
    std::string text;
    for (int i = 0; i < 2000; ++i)
        text += "[S" + std::to_string(i) + "]\r\nk=" + std::to_string(i) + "\r\n";
    // Joins S5, so the count below stays at 2000 and S5 lists the keys of both parts.
    text += "[s5]\r\nlater=1\r\n";  // the same section again, in another case
    Store(text);
    TMemIniFile ini(FPath);
    EXPECT_EQ(ini.ReadSections().size(), 2000u);
    EXPECT_EQ(ini.ReadSections()[1999], "S1999");
    EXPECT_EQ(ini.ReadString("s1234", "K", ""), "1234");
    EXPECT_EQ(ini.ReadSection("S5"), (std::vector<std::string>{"k", "later"}));
    // Adds the 2001st section. The later write to "new" finds it again, so the count does not grow
    // and the first spelling, "NEW", is kept.
    ini.WriteString("NEW", "a", "1");
    ini.WriteString("s7", "b", "2");
    ini.WriteString("new", "c", "3");
    EXPECT_EQ(ini.ReadSections().size(), 2001u);
    EXPECT_EQ(ini.ReadSections().back(), "NEW");
    EXPECT_EQ(ini.ReadSectionValues("New"), (std::vector<TMemIniFile::TKeyValue>{{"a", "1"}, {"c", "3"}}));
    EXPECT_EQ(ini.ReadString("S7", "b", ""), "2");
}

}  // namespace

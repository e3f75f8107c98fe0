// Names and roots through whole runs: names that look like "." or "..",
// the order of a folder's items, what a line may show, names under a UTF-8
// ANSI code page, and the forms and length of a root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "archive.h"
#include "archive_reader.h"
#include "harness.h"
#include "posix_testing.h"

namespace {

const std::string EMPTY_ARCHIVE("CB\0\0\0\0\0\0", 8);

std::string Progress(const std::string &path) { return path + " => VELMORED.Z"; }

class NamesRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        DisarmPlatformFaults();
        EnterScratchFolder(&scratch);
    }
    void TearDown() override
    {
        SetAnsiCodePage(1252);
        EXPECT_EQ(CountOpenHandles(), 0u);
        EXPECT_EQ(CountLiveHeapBlocks(), 0u);
        LeaveScratchFolder(&scratch);
    }
    std::string Archive() { return ReadBytes("VELMORED.Z"); }
    std::string Log() { return ReadBytes("VELMOR.LOG"); }
    std::vector<std::string> EntryNames()
    {
        ReadArchive archive;
        std::string error;
        EXPECT_TRUE(ReadArchiveFile("VELMORED.Z", &archive, &error)) << error;
        std::vector<std::string> names;
        for (const ReadEntry &entry : archive.entries)
            names.push_back(entry.name);
        return names;
    }
    ScratchFolder scratch;
};

TEST_F(NamesRun, PacksFoldersThatOnlyLookLikeDotNames)
{
    // "." with a soft hyphen, ".." with a zero-width joiner, "." with a word
    // joiner: ordinary names, each packed with what it holds.
    MakeFolder("t");
    const std::vector<std::string> folders = {".\u00AD", "..\u200D", ".\u2060"};
    for (const std::string &folder : folders) {
        MakeFolder("t/" + folder);
        WriteBytes("t/" + folder + "/f", "x");
    }
    ASSERT_EQ(RunPacker({"A=t"}), 0);
    // In code page 1252: the soft hyphen is AD; U+200D and U+2060 have no
    // form there.
    EXPECT_EQ(EntryNames(), (std::vector<std::string>{".._", ".._\\f", ".\xAD", ".\xAD\\f",
                                                      "._", "._\\f"}));
    EXPECT_EQ(Log(), MakeLog({Progress(scratch.path + "/t/..\u200D/f"),
                              Progress(scratch.path + "/t/.\u00AD/f"),
                              Progress(scratch.path + "/t/.\u2060/f"), "3 files packed"}));
}

TEST_F(NamesRun, StoresNoNameThatTheBestFitMakesAPath)
{
    // Code page 1252 best-fits the division slash (U+2215), the fraction
    // slash (U+2044) and the fullwidth solidus (U+FF0F) to "/", and the
    // fullwidth full stop (U+FF0E) to ".": each slash is stored as "_", and
    // a name that would be exactly "." or ".." as "_" or "__". Longer runs
    // of dots, and dots among other characters, stay as the best fit makes
    // them.
    MakeFolder("p");
    MakeFolder("p/\uFF0E\uFF0E");
    const std::vector<std::string> files = {
        "p/1\u20442", "p/a\u2215b", "p/a\uFF0E", "p/x\uFF0Fy", "p/\uFF0E", "p/\uFF0E\uFF0E/f",
        "p/\uFF0E\uFF0E\u2215\uFF0E\uFF0E\u2215etc", "p/\uFF0E\uFF0E\uFF0E"};
    for (const std::string &file : files)
        WriteBytes(file, "");
    ASSERT_EQ(RunPacker({"A=p"}), 0);
    EXPECT_EQ(EntryNames(), (std::vector<std::string>{"1_2", "a_b", "a.", "x_y", "_", "__",
                                                      "__\\f", ".._.._etc", "..."}));

    // Where the ANSI code page is UTF-8 these characters are their own, and
    // every name is stored as it is: the check is on the converted bytes.
    SetAnsiCodePage(CP_UTF8);
    ASSERT_EQ(RunPacker({"A=p"}), 0);
    EXPECT_EQ(EntryNames(),
              (std::vector<std::string>{"1\u20442", "a\u2215b", "a\uFF0E", "x\uFF0Fy", "\uFF0E",
                                        "\uFF0E\uFF0E", "\uFF0E\uFF0E\\f",
                                        "\uFF0E\uFF0E\u2215\uFF0E\uFF0E\u2215etc",
                                        "\uFF0E\uFF0E\uFF0E"}));
}

TEST_F(NamesRun, OrdersAFolderByUnitsUpperCasedAsNtfsDoes)
{
    // Each name upper-cased unit by unit: "é" and "É" as "É" (then by plain
    // units), "ÿ" as "Ÿ", "ω" as "Ω", "ᾀ" as "ᾈ". "ß" has no single-unit
    // upper case; "µ" and "ı" keep theirs, since "Μ" and "I" are the upper
    // case of other letters. A name outside the BMP sorts by its first
    // surrogate, before the fullwidth "ａ" (as "Ａ").
    const std::vector<std::string> ordered = {
        "a", "z", "_", "\u00B5", "\u00C9", "\u00E9", "\u00CA", "\u00F8", "\u00DF", "\u0101",
        "\u0131", "\u00FF", "\u0178", "\u03C9", "\u1F80", "\U0001F600", "\uFF41"};
    MakeFolder("o");
    for (size_t i = ordered.size(); i-- > 0;)
        WriteBytes("o/" + ordered[i], "");
    ASSERT_EQ(RunPacker({"A=o"}), 0);
    std::vector<std::string> lines;
    for (const std::string &name : ordered)
        lines.push_back(Progress(scratch.path + "/o/" + name));
    lines.push_back(std::to_string(ordered.size()) + " files packed");
    EXPECT_EQ(Log(), MakeLog(lines));
}

TEST_F(NamesRun, ShowsUnitsThatBreakOrReorderALineAsReplacement)
{
    // Each of these shows as U+FFFD; U+00A0, the first unit after the C1
    // controls, and U+2027, U+202F, U+2065, U+206A, the neighbours of the
    // ranges, show as they are.
    const char *const HIDDEN[] = {"\u009F", "\u061C", "\u200E", "\u200F", "\u2028", "\u2029",
                                  "\u202A", "\u202B", "\u202C", "\u202D", "\u202E", "\u2066",
                                  "\u2067", "\u2068", "\u2069"};
    const char *const SHOWN[] = {"\u00A0", "\u2027", "\u202F", "\u2065", "\u206A"};
    MakeFolder("s");
    std::vector<std::string> names;
    int i = 0;
    for (const char *unit : HIDDEN) {
        char name[32];
        snprintf(name, sizeof name, "h%02d%sx", i++, unit);
        names.push_back(name);
        WriteBytes(std::string("s/") + name, "");
    }
    for (const char *unit : SHOWN) {
        char name[32];
        snprintf(name, sizeof name, "s%02d%sx", i++, unit);
        names.push_back(name);
        WriteBytes(std::string("s/") + name, "");
    }
    // The archive keeps every name as it is: under a UTF-8 ANSI code page
    // its bytes are the file system's.
    SetAnsiCodePage(CP_UTF8);
    ASSERT_EQ(RunPacker({"A=s"}), 0);
    EXPECT_EQ(EntryNames(), names);
    std::vector<std::string> lines;
    for (size_t n = 0; n < names.size(); n++) {
        std::string shown = names[n];
        if (n < sizeof HIDDEN / sizeof HIDDEN[0])
            shown = shown.substr(0, 3) + "\uFFFD" + "x";
        lines.push_back(Progress(scratch.path + "/s/" + shown));
    }
    lines.push_back(std::to_string(names.size()) + " files packed");
    EXPECT_EQ(Log(), MakeLog(lines));
}

TEST_F(NamesRun, ConvertsWithoutADefaultCharacterWhereTheAnsiCodePageIsUtf8)
{
    // The stand-in refuses a default character for UTF-8, as Windows does.
    const WCHAR text[] = UTF16("\u00E9");
    char bytes[8];
    BOOL used = FALSE;
    SetAnsiCodePage(CP_UTF8);
    EXPECT_EQ(GetACP(), (UINT)CP_UTF8);
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, text, -1, bytes, sizeof bytes, "_", NULL), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, text, -1, bytes, sizeof bytes, NULL, &used), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, text, -1, bytes, sizeof bytes, NULL, NULL), 3);
    EXPECT_EQ(std::string(bytes), "\xC3\xA9");
    SetAnsiCodePage(1252);
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, text, -1, bytes, sizeof bytes, "_", NULL), 2);

    // Names in UTF-8, a backslash in a name still "_"; the fullwidth
    // reverse solidus, which 1252 would write as a backslash, is its own
    // character in UTF-8. The limit counts UTF-8 bytes: 84 euro signs are
    // 252 of them.
    MakeFolder("u");
    MakeFolder("u/\u0101");
    WriteBytes("u/\u0101/\U0001F600", "x");
    WriteBytes("u/a\\b\uFF3C", "");
    std::string euros;
    for (int i = 0; i < 84; i++)
        euros += "\u20AC";
    WriteBytes("u/" + euros, "");
    SetAnsiCodePage(CP_UTF8);
    ASSERT_EQ(RunPacker({"A=u"}), 0);
    EXPECT_EQ(EntryNames(), (std::vector<std::string>{"a_b\uFF3C", "\u0101", "\u0101\\\U0001F600",
                                                      euros}));
    SetAnsiCodePage(1252);
    ASSERT_EQ(RunPacker({"A=u"}), 0);
    EXPECT_EQ(EntryNames(), (std::vector<std::string>{"a_b_", "a", "a\\__", std::string(84, '\x80')}));

    WriteBytes("u/" + euros + "e", "");
    SetAnsiCodePage(CP_UTF8);
    EXPECT_EQ(RunPacker({"A=u"}), 4);
    EXPECT_FALSE(PathExists("VELMORED.Z"));
    EXPECT_EQ(Log(), MakeLog({Progress(scratch.path + "/u/a\\b\uFF3C"),
                              Progress(scratch.path + "/u/\u0101/\U0001F600"),
                              Progress(scratch.path + "/u/" + euros),
                              Progress(scratch.path + "/u/" + euros + "e"),
                              "Too many or too large files"}));
}

TEST_F(NamesRun, TestsAndWalksTheCanonicalRoot)
{
    MakeFolder("d");
    MakeFolder("d/sub");
    WriteBytes("d/sub/f", "contents");
    WriteBytes("d/top", "");
    MakeFolder("x");
    ASSERT_EQ(RunPacker({"A=d"}), 0);
    const std::string reference = Archive();
    const std::string &here = scratch.path;
    // Names of 300 units: one fits behind the scratch folder, two do not,
    // and ".." takes back those that did not fit as well as those that did.
    const std::string a300(300, 'a');
    const std::string b300(300, 'b');
    const std::string c300(300, 'c');
    ASSERT_LT(here.size() + 1 + 300, PATH_UNITS - LONG_PATH_PREFIX_UNITS - 5u);
    // On Linux a backslash is part of a name, never a separator, and
    // trailing dots and spaces are part of it too.
    const struct {
        std::string argument;
        int code;
    } CASES[] = {
        {"A=./d", 0},
        {"A=d/", 0},
        {"A=d//", 0},
        {"A=d/.", 0},
        {"A=x/../d", 0},
        {"A=x/./../d/sub/..", 0},
        {"A=missing/../d", 0},
        {"A=" + here + "/x/../d", 0},
        {"A=/" + here + "//d/", 0},
        {"A=/../.." + here + "/d", 0},
        {"A=" + a300 + "/" + b300 + "/../../d", 0},
        {"A=" + a300 + "/" + b300 + "/" + c300 + "/../../../d", 0},
        {"A=" + here + "/" + a300 + "/" + b300 + "/../../d", 0},
        {"A=" + a300 + "/" + b300 + "/../d", 1},
        {"A=d\\", 1},
        {"A=d.", 1},
        {"A=d ", 1},
        {"A=x\\..\\d", 1},
        {"A=d/..", 3}, // the current directory, with the run's own archive
    };
    for (const auto &c : CASES) {
        EXPECT_EQ(RunPacker({c.argument}), c.code) << c.argument;
        if (c.code == 0)
            EXPECT_EQ(Archive(), reference) << c.argument;
        else
            EXPECT_FALSE(PathExists("VELMORED.Z")) << c.argument;
    }
    // The lines show the canonical path.
    ASSERT_EQ(RunPacker({"A=x/..//d/./sub"}), 0);
    EXPECT_EQ(Log(), MakeLog({Progress(here + "/d/sub/f"), "1 files packed"}));
}

// Makes folders down to a root whose path, behind the 4-unit prefix, leaves
// room for a separator and "*.*" with its NUL and no more: 511 units. Its
// path relative to `base` in *relative.
const size_t ROOT_LIMIT = PATH_UNITS - LONG_PATH_PREFIX_UNITS - 5;

std::string MakeRootAtThePathLimit(const std::string &base, std::string *relative)
{
    std::string root = base;
    relative->clear();
    const size_t left = ROOT_LIMIT - root.size();
    const size_t levels = (left + 200) / 201;
    for (size_t level = 0; level < levels; level++) {
        size_t units = (left - levels) / levels + (level < (left - levels) % levels ? 1 : 0);
        std::string name(units, (char)('a' + level));
        root += "/" + name;
        *relative += (level == 0 ? "" : "/") + name;
        MakeFolder(root);
    }
    return root;
}

TEST_F(NamesRun, PacksARootAtThePathLimitAndRefusesOneUnitMore)
{
    std::string relative;
    const std::string root = MakeRootAtThePathLimit(scratch.path, &relative);
    ASSERT_EQ(root.size(), ROOT_LIMIT);
    const std::string longer = root + "z";
    MakeFolder(longer);
    // "x/.." components that make the argument far longer than the path
    // buffer go before the limit is applied.
    std::string detour;
    for (int i = 0; i < 200; i++)
        detour += "x/../";
    for (const std::string &argument :
         std::vector<std::string>{"A=" + root, "A=" + relative + "/", "A=" + detour + relative}) {
        EXPECT_EQ(RunPacker({argument}), 0) << argument.size();
        EXPECT_EQ(Archive(), EMPTY_ARCHIVE);
    }
    for (const std::string &argument :
         std::vector<std::string>{"A=" + longer, "A=" + relative + "z", "A=" + detour + relative + "z"}) {
        EXPECT_EQ(RunPacker({argument}), 1) << argument.size();
        EXPECT_EQ(Log(), MakeLog({"Path not found"}));
        EXPECT_FALSE(PathExists("VELMORED.Z"));
    }
}

TEST_F(NamesRun, PacksANameThatFillsThePathBufferAndRefusesOneUnitMore)
{
    // Behind the root at the limit and its separator, the path buffer holds
    // a name of 3 units and its NUL, exactly; a name of 4 units ends the run.
    std::string relative;
    const std::string root = MakeRootAtThePathLimit(scratch.path, &relative);
    ASSERT_EQ(root.size(), ROOT_LIMIT);
    const struct {
        std::string name;
        int code;
    } CASES[] = {{"abc", 0}, {"abcd", 4}};
    for (const auto &c : CASES) {
        WriteBytes(root + "/" + c.name, "");
        EXPECT_EQ(RunPacker({"A=" + relative}), c.code) << c.name;
        if (c.code == 0) {
            EXPECT_EQ(Archive(), std::string("CB\0\x01\0\0\0\0", 8) +
                                     MakeEntryHeader('A', 0, 0, 0, c.name));
            EXPECT_EQ(Log(), MakeLog({Progress(root + "/" + c.name), "1 files packed"}));
        } else {
            EXPECT_EQ(Log(), MakeLog({"Too many or too large files"}));
            EXPECT_FALSE(PathExists("VELMORED.Z"));
        }
        ASSERT_EQ(unlink((root + "/" + c.name).c_str()), 0);
    }
}

} // namespace

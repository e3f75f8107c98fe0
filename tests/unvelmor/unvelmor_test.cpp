// Unit tests of unvelmor's routines, and the two readers (unvelmor and the
// tests' own reader) checking each other on the same archives.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "archive_reader.h"
#include "system.h"
#include "unvelmor.h"
#include "waits.h"

namespace {

// ---- Archives and files -----------------------------------------------------

std::string BigEndian(uint32_t value, int bytes)
{
    std::string out;
    for (int i = bytes - 1; i >= 0; i--)
        out += (char)(value >> (8 * i));
    return out;
}

std::string Compress(const std::string &data)
{
    uLongf length = compressBound(data.size());
    std::string out(length, '\0');
    EXPECT_EQ(compress2((Bytef *)&out[0], &length, (const Bytef *)data.data(), data.size(), 9),
              Z_OK);
    out.resize(length);
    return out;
}

std::string MakeEntry(char letter, unsigned attributes, const std::string &name,
                      const std::string &data, uint32_t size)
{
    std::string stream = data.empty() ? "" : Compress(data);
    return BigEndian(20 + name.size() + 1, 2) + letter + (char)attributes +
           BigEndian(size, 4) + BigEndian(stream.size(), 4) + std::string(8, '\0') + name +
           '\0' + stream;
}

std::string MakeFile(char letter, const std::string &name, const std::string &data)
{
    return MakeEntry(letter, 0, name, data, data.size());
}

std::string MakeArchive(const std::vector<std::string> &entries)
{
    std::string out = "CB" + BigEndian(entries.size(), 2) + std::string(4, '\0');
    for (const std::string &entry : entries)
        out += entry;
    return out;
}

std::string ReadWhole(const std::string &path)
{
    std::string out;
    FILE *file = fopen(path.c_str(), "rb");
    if (file == NULL)
        return "(missing)";
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, file)) > 0)
        out.append(buffer, got);
    fclose(file);
    return out;
}

void WriteWhole(const std::string &path, const std::string &bytes)
{
    FILE *file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path;
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    ASSERT_EQ(fclose(file), 0);
}

// A scratch folder for one test, removed with all it holds.
struct Scratch {
    std::string path;
};

void MakeScratch(Scratch *scratch)
{
    char pattern[] = "/tmp/unvelmor-unit-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    scratch->path = pattern;
}

void RemoveScratch(Scratch *scratch)
{
    if (!scratch->path.empty()) {
        EXPECT_EQ(system(("chmod -R u+w '" + scratch->path + "' 2>/dev/null; rm -rf '" +
                          scratch->path + "'").c_str()),
                  0);
    }
}

// Text written to a FILE by `write`, as bytes.
template <typename Write> std::string Captured(Write write)
{
    char *text = NULL;
    size_t length = 0;
    FILE *stream = open_memstream(&text, &length);
    write(stream);
    fclose(stream);
    std::string out(text, length);
    free(text);
    return out;
}

// ---- Shown text and refused names -------------------------------------------

TEST(ShownText, ControlsAndBadBytesBecomeReplacement)
{
    const std::string R = "\xEF\xBF\xBD";
    struct Case {
        std::string text, shown;
    } cases[] = {
        {"plain a.txt", "plain a.txt"},
        {"line\nforged", "line" + R + "forged"},
        {std::string("nul\0x", 5), "nul" + R + "x"},
        {"\x1B[2J\x7F", R + "[2J" + R},
        {"c1 \xC2\x85 \xC2\x9F end", "c1 " + R + " " + R + " end"},
        {"kept \xC2\xA0 \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "kept \xC2\xA0 \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"bad \xFF", "bad " + R},
        {"overlong \xC0\x80", "overlong " + R + R},
        {"surrogate \xED\xA0\x80", "surrogate " + R + R + R},
        {"cut \xE2\x82", "cut " + R + R},
        // Marks that break the line or reorder what follows; their
        // neighbours U+061B, U+200D, U+2027, U+202F, U+2065 and U+206A stay.
        {"\xD8\x9C\xE2\x80\x8E\xE2\x80\x8F", R + R + R},
        {"\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAE", R + R + R},
        {"\xE2\x81\xA6\xE2\x81\xA9", R + R},
        {"\xD8\x9B\xE2\x80\x8D\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA",
         "\xD8\x9B\xE2\x80\x8D\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"},
    };
    for (const Case &c : cases) {
        std::string shown =
            Captured([&](FILE *stream) { WriteShownText(stream, c.text.data(), c.text.size()); });
        EXPECT_EQ(shown, c.shown) << c.text;
    }
}

TEST(EntryNames, RefusedAndAccepted)
{
    struct Case {
        const char *name;
        bool refused;
    } cases[] = {
        {"a", false},        {"a\\b\\c", false}, {"...", false},      {".a\\b.", false},
        {"c:\\x", false},    {"..a", false},     {"\\a", true},       {"a\\", true},
        {"a\\\\b", true},    {".", true},        {"..", true},        {"a\\.\\b", true},
        {"a\\..", true},     {"a/b", true},      {"..\\..\\x", true}, {"x\\.", true},
    };
    for (const Case &c : cases) {
        const char *reason = RefuseEntryName(c.name, strlen(c.name));
        EXPECT_EQ(reason != NULL, c.refused) << c.name;
    }
    EXPECT_STREQ(RefuseEntryName("", 0), "the name is empty");
    // All of the length is the name: a NUL inside it is refused wherever it is.
    for (const std::string &name : {std::string("..\0\\x", 5), std::string("a\0", 2),
                                   std::string("\0", 1), std::string("a\\b\0c", 6)})
        EXPECT_STREQ(RefuseEntryName(name.data(), name.size()),
                     "the name holds U+0000, which no file name can hold") << name.size();
}

TEST(EntryNames, PatternsMatchAsListed)
{
    struct Case {
        const char *pattern, *text;
        bool matches;
    } cases[] = {
        {"A\\docs\\a.txt", "A\\docs\\a.txt", true},
        {"A/docs/a.txt", "A\\docs\\a.txt", true},   // "/" stands for "\"
        {"A/docs", "A\\docs\\a.txt", false},        // the whole name, not a prefix
        {"A\\docs\\a.tx", "A\\docs\\a.txt", false},
        {"a/docs/a.txt", "A\\docs\\a.txt", false},  // letters keep their case
        {"*", "A\\docs\\a.txt", true},
        {"A/*", "A\\docs\\a.txt", true},           // "*" crosses separators
        {"*.txt", "A\\docs\\a.txt", true},
        {"*.txt", "A\\docs\\a.txt.bak", false},
        {"*/a.*", "A\\docs\\a.txt", true},
        {"A/*s/*", "A\\docs\\a.txt", true},
        {"A/*x*/*", "A\\docs\\a.txt", false},
        {"?/docs/?.txt", "A\\docs\\a.txt", true},
        {"?/docs/??.txt", "A\\docs\\a.txt", false},
        {"A/?", "A\\\xE8\xA1\xA8", true},         // "?" is one character, not one byte
        {"A/??", "A\\\xE8\xA1\xA8", false},
        {"A/*\xE8\xA1\xA8", "A\\\xE8\xA1\xA8", true},
        {"A/\xE8*", "A\\\xE8\xA1\xA8", true},
        {"A/*\xA8", "A\\\xE8\xA1\xA8", false},   // not a character on its own
        {"**a*", "A\\docs\\a.txt", true},
        {"", "A\\x", false},
        {"A/x*", "A\\x", true},
        {"*a*b*c", "A\\aXbXbYc", true},
        {"*a*b*c", "A\\aXbXbYcZ", false},
        // A trailing separator: the folder and everything below it.
        {"A/docs/", "A\\docs\\a.txt", true},
        {"A/docs/", "A\\docs\\old\\c.txt", true},
        {"A\\docs\\", "A\\docs", true},
        {"A/docs/", "A\\docs.txt", false},
        {"A/docs/", "A\\doc", false},
        {"A/do*/", "A\\docs\\a.txt", true},
        {"*/old/", "A\\docs\\old\\c.txt", true},
        {"*/old/", "A\\docs\\older\\c.txt", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(MatchPattern(c.pattern, c.text, strlen(c.text)), c.matches)
            << c.pattern << " / " << c.text;
}

// Decodes `name` as it would be stored under code page `codePage`.
Entry Decoded(const char *codePage, const std::string &name)
{
    NameDecoder decoder;
    Entry entry;
    EXPECT_TRUE(StartNameDecoder(&decoder, codePage)) << codePage;
    memcpy(entry.name, name.data(), name.size());
    entry.name[name.size()] = 0;
    entry.nameLength = name.size();
    DecodeEntryName(&decoder, &entry);
    FinishNameDecoder(&decoder);
    return entry;
}

TEST(EntryNames, DecodedFromTheirCodePage)
{
    const std::string R = "\xEF\xBF\xBD";
    struct Case {
        const char *codePage;
        std::string name, text;
        bool decodes;
    } cases[] = {
        // 1252 by its own table: every byte decodes, the undefined five to C1.
        {"1252", "caf\xE9 \x80\x81\x9D", "caf\xC3\xA9 \xE2\x82\xAC\xC2\x81\xC2\x9D", true},
        {"cp1252", "\x8D\\x", "\xC2\x8D\\x", true},
        // 932: the second byte 5C of a character is no separator.
        {"932", "\x95\x5C\\\x83\x5C", "\xE8\xA1\xA8\\\xE3\x82\xBD", true},
        {"CP932", "\x95\x5C", "\xE8\xA1\xA8", true},
        {"932", "a\x81", "a" + R, false},              // a lead byte with nothing behind
        {"1251", "\xCF\xF0\xE8\\\xC2", "\xD0\x9F\xD1\x80\xD0\xB8\\\xD0\x92", true},
        {"1251", "x\x98y", "x" + R + "y", false},      // the byte 1251 leaves undefined
        {"UTF-8", "\xE8\xA1\xA8\\x", "\xE8\xA1\xA8\\x", true},
        {"65001", "\xFFok", R + "ok", false},
    };
    for (const Case &c : cases) {
        Entry entry = Decoded(c.codePage, c.name);
        EXPECT_EQ(std::string(entry.text, entry.textLength), c.text) << c.codePage;
        EXPECT_EQ(entry.textDecodes, c.decodes) << c.codePage;
        EXPECT_EQ(entry.text[entry.textLength], 0);
    }
    NameDecoder decoder;
    EXPECT_FALSE(StartNameDecoder(&decoder, "no such code page"));
    FinishNameDecoder(&decoder);
}

// ---- Streams ----------------------------------------------------------------

// Opens an archive written to the scratch folder and starts reading it.
struct OpenArchive {
    int fd = -1;
    Reading *reading = nullptr;
};

void StartArchive(OpenArchive *open, const Scratch &scratch, const std::string &bytes)
{
    std::string path = scratch.path + "/archive.z";
    WriteWhole(path, bytes);
    open->fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(open->fd, 0);
    open->reading = (Reading *)malloc(sizeof(Reading));
    ASSERT_TRUE(StartReading(open->reading, open->fd)) << open->reading->problem.text;
}

void CloseArchive(OpenArchive *open)
{
    if (open->reading != nullptr) {
        FinishReading(open->reading);
        free(open->reading);
    }
    if (open->fd >= 0)
        close(open->fd);
}

class Streams : public ::testing::Test {
protected:
    void SetUp() override { MakeScratch(&scratch); }
    void TearDown() override
    {
        CloseArchive(&archive);
        RemoveScratch(&scratch);
    }
    Scratch scratch;
    OpenArchive archive;
};

TEST_F(Streams, ALongerStreamStopsAtOneByteOverItsSize)
{
    // 8 MiB of zeros in a stream of a few KiB that says it gives 10 bytes.
    std::string zeros(8 << 20, '\0');
    StartArchive(&archive, scratch, MakeArchive({MakeEntry('A', 0, "bomb", zeros, 10)}));
    Entry entry;
    ASSERT_EQ(ReadNextEntry(archive.reading, &entry), NEXT_ENTRY);
    int out = open((scratch.path + "/out").c_str(), O_WRONLY | O_CREAT, 0600);
    int writeError = -1;
    EXPECT_EQ(InflateEntry(archive.reading, &entry, Sink{out, NULL}, &writeError), STREAM_DAMAGED);
    close(out);
    EXPECT_EQ(writeError, 0);
    EXPECT_EQ(archive.reading->inflater.total_out, 11u);
    EXPECT_EQ(ReadWhole(scratch.path + "/out"), "");
    EXPECT_EQ(archive.reading->problem.offset, 8u);
    EXPECT_STREQ(archive.reading->problem.text,
                 "the stream at offset 33 gives more than the 10 bytes of its entry");
}

TEST_F(Streams, AStreamAcrossManyBuffersComesOutWhole)
{
    std::string data;
    unsigned state = 1;
    for (size_t i = 0; i < 3 * INPUT_BUFFER_SIZE; i++) {
        state = state * 1103515245u + 12345u;
        data += (char)(state >> 16);
    }
    StartArchive(&archive, scratch, MakeArchive({MakeFile('A', "f", data), MakeFile('B', "g", "x")}));
    Entry entry;
    int writeError;
    ASSERT_EQ(ReadNextEntry(archive.reading, &entry), NEXT_ENTRY);
    int out = open((scratch.path + "/out").c_str(), O_WRONLY | O_CREAT, 0600);
    EXPECT_EQ(InflateEntry(archive.reading, &entry, Sink{out, NULL}, &writeError), STREAM_OK);
    close(out);
    EXPECT_EQ(ReadWhole(scratch.path + "/out"), data);
    ASSERT_EQ(ReadNextEntry(archive.reading, &entry), NEXT_ENTRY);
    EXPECT_EQ(entry.letter, 'B');
    EXPECT_EQ(InflateEntry(archive.reading, &entry, Sink{-1, NULL}, &writeError), STREAM_OK);
    EXPECT_EQ(ReadNextEntry(archive.reading, &entry), NEXT_END);
}

// ---- Extraction, with openat2 and without, to anonymous or named files ------

// Whether openat2 is used, and anonymous temporary files.
typedef std::tuple<bool, bool> Ways;

class Extract : public ::testing::TestWithParam<Ways> {
protected:
    void SetUp() override
    {
        MakeScratch(&scratch);
        root = scratch.path + "/out";
        outside = scratch.path + "/outside";
        ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    }
    void TearDown() override
    {
        CloseArchive(&archive);
        RemoveScratch(&scratch);
    }

    // Extracts every entry; returns what each gave, and the messages.
    std::vector<ExtractResult> ExtractAll(const std::string &bytes, bool overwrite,
                                          const char *codePage = "1252")
    {
        std::vector<ExtractResult> results;
        CloseArchive(&archive);
        archive = OpenArchive();
        StartArchive(&archive, scratch, bytes);
        Extraction extraction;
        extraction.shownRoot = "out";
        extraction.shownArchive = "a.z";
        extraction.overwrite = overwrite;
        extraction.ways.useOpenat2 = std::get<0>(GetParam());
        extraction.ways.useTmpfile = std::get<1>(GetParam());
        NameDecoder decoder;
        EXPECT_TRUE(StartNameDecoder(&decoder, codePage)) << codePage;
        messages = Captured([&](FILE *err) {
            extraction.out = fopen("/dev/null", "w");
            extraction.err = err;
            EXPECT_TRUE(OpenDestination(&extraction, root.c_str()));
            Entry entry;
            while (ReadNextEntry(archive.reading, &entry) == NEXT_ENTRY) {
                DecodeEntryName(&decoder, &entry);
                results.push_back(ExtractEntry(&extraction, archive.reading, &entry));
            }
            CloseReadOnlyFolders(&extraction);
            fclose(extraction.out);
            CloseDestination(&extraction);
        });
        FinishNameDecoder(&decoder);
        EXPECT_EQ(extraction.entriesFailed, 0u);
        // The way that was asked for is the way that was taken.
        EXPECT_EQ(extraction.ways.useOpenat2, std::get<0>(GetParam()));
        return results;
    }

    Scratch scratch;
    OpenArchive archive;
    std::string root, outside, messages;
};

TEST_P(Extract, PlantedLinksAreNeverFollowed)
{
    ASSERT_EQ(symlink(outside.c_str(), (root + "/A").c_str()), 0);
    ASSERT_EQ(mkdir((root + "/B").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/B/deep").c_str(), 0755), 0);
    ASSERT_EQ(symlink("../../../outside", (root + "/B/deep/up").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/f").c_str(), (root + "/B/f").c_str()), 0);
    std::string bytes = MakeArchive({
        MakeFile('A', "f", "evil"),
        MakeEntry('A', 0x11, "made", "", 0),
        MakeFile('B', "deep\\up\\f", "evil"),
        MakeFile('B', "f", "evil"),
        MakeFile('B', "deep\\g", "good"),
    });
    std::vector<ExtractResult> expected = {EXTRACT_SKIPPED, EXTRACT_SKIPPED, EXTRACT_SKIPPED,
                                           EXTRACT_SKIPPED, EXTRACT_OK};
    EXPECT_EQ(ExtractAll(bytes, false), expected);
    EXPECT_EQ(messages,
              "unvelmor: skipped A\\f: out/A/f goes through a link or a file\n"
              "unvelmor: skipped A\\made: out/A/made goes through a link or a file\n"
              "unvelmor: skipped B\\deep\\up\\f: out/B/deep/up/f goes through a link or a file\n"
              "unvelmor: skipped B\\f: out/B/f exists (-o replaces it)\n");
    EXPECT_EQ(ReadWhole(outside + "/f"), "(missing)");
    EXPECT_EQ(ReadWhole(root + "/B/deep/g"), "good");

    // With -o the link at B/f is replaced by the file; nothing goes outside.
    expected[3] = EXTRACT_OK;
    EXPECT_EQ(ExtractAll(bytes, true), expected);
    struct stat status;
    ASSERT_EQ(lstat((root + "/B/f").c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(ReadWhole(root + "/B/f"), "evil");
    EXPECT_EQ(ReadWhole(outside + "/f"), "(missing)");
    EXPECT_EQ(ReadWhole(outside + "/made"), "(missing)");
}

TEST_P(Extract, FoldersAreMadeAndMarkedReadOnlyLast)
{
    std::string bytes = MakeArchive({
        MakeEntry('C', 0x11, "ro", "", 0),
        MakeFile('C', "ro\\deep\\er\\f", "in"),
        MakeEntry('C', 0x01, "ro\\g", "read-only", 9),
    });
    std::vector<ExtractResult> expected = {EXTRACT_OK, EXTRACT_OK, EXTRACT_OK};
    EXPECT_EQ(ExtractAll(bytes, false), expected);
    EXPECT_EQ(messages, "");
    EXPECT_EQ(ReadWhole(root + "/C/ro/deep/er/f"), "in");
    struct stat status;
    ASSERT_EQ(stat((root + "/C/ro").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0222, 0u);
    ASSERT_EQ(stat((root + "/C/ro/g").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0222, 0u);
    ASSERT_EQ(stat((root + "/C/ro/deep").c_str(), &status), 0);
    EXPECT_NE(status.st_mode & 0200, 0u);
}

// The entries a folder holds, "." and ".." left out, sorted.
std::vector<std::string> ListFolder(const std::string &path)
{
    std::string listed = Captured([&](FILE *stream) {
        std::string command = "ls -A '" + path + "'";
        FILE *ls = popen(command.c_str(), "r");
        char line[512];
        while (ls != NULL && fgets(line, sizeof line, ls) != NULL)
            fputs(line, stream);
        if (ls != NULL)
            pclose(ls);
    });
    std::vector<std::string> names;
    size_t start = 0;
    for (size_t end; (end = listed.find('\n', start)) != std::string::npos; start = end + 1)
        names.push_back(listed.substr(start, end - start));
    return names;
}

TEST_P(Extract, ALinkInTheMiddleOfAPathIsNeverFollowed)
{
    // Outside holds what a followed link would need: deeper/ and c/.
    ASSERT_EQ(mkdir((outside + "/deeper").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((outside + "/c").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/B").c_str(), 0755), 0);
    ASSERT_EQ(symlink(outside.c_str(), (root + "/B/mid").c_str()), 0);
    ASSERT_EQ(mkdir((root + "/C").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/C/a").c_str(), 0755), 0);
    ASSERT_EQ(symlink("../../../outside", (root + "/C/a/b").c_str()), 0);
    std::string bytes = MakeArchive({
        MakeFile('B', "mid\\deeper\\f", "evil"),
        MakeEntry('B', 0x10, "mid\\deeper\\new", "", 0),
        MakeEntry('B', 0x11, "mid\\deeper", "", 0),
        MakeFile('C', "a\\b\\c\\f", "evil"),
        MakeEntry('C', 0x10, "a\\b\\c\\d\\e", "", 0),
        MakeFile('C', "a\\g", "good"),
    });
    std::vector<ExtractResult> expected = {EXTRACT_SKIPPED, EXTRACT_SKIPPED, EXTRACT_SKIPPED,
                                           EXTRACT_SKIPPED, EXTRACT_SKIPPED, EXTRACT_OK};
    for (bool overwrite : {false, true}) {
        EXPECT_EQ(ExtractAll(bytes, overwrite), expected);
        EXPECT_EQ(messages,
                  "unvelmor: skipped B\\mid\\deeper\\f: out/B/mid/deeper/f goes through a link or a file\n"
                  "unvelmor: skipped B\\mid\\deeper\\new: out/B/mid/deeper/new goes through a link or a file\n"
                  "unvelmor: skipped B\\mid\\deeper: out/B/mid/deeper goes through a link or a file\n"
                  "unvelmor: skipped C\\a\\b\\c\\f: out/C/a/b/c/f goes through a link or a file\n"
                  "unvelmor: skipped C\\a\\b\\c\\d\\e: out/C/a/b/c/d/e goes through a link or a file\n");
        EXPECT_EQ(ListFolder(outside + "/deeper"), std::vector<std::string>{});
        EXPECT_EQ(ListFolder(outside + "/c"), std::vector<std::string>{});
        EXPECT_EQ(ListFolder(outside), (std::vector<std::string>{"c", "deeper"}));
        struct stat status;
        ASSERT_EQ(stat((outside + "/deeper").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0755u);
        EXPECT_EQ(ReadWhole(root + "/C/a/g"), "good");
    }
}

TEST_P(Extract, NamesShapedLikeTemporariesDoNotStandInTheWay)
{
    // Folders under this process's next temporary names, and a file named
    // like one; then files beside them, written new and replaced.
    std::vector<std::string> entries;
    for (int i = 0; i < 100; i++)
        entries.push_back(MakeEntry('A', 0x10, ".unvelmor-" + std::to_string(getpid()) + "-" +
                                                   std::to_string(i) + ".tmp", "", 0));
    std::string own = ".unvelmor-" + std::to_string(getpid()) + "-100.tmp";
    entries.push_back(MakeFile('A', own, "own"));
    for (int i = 0; i < 3; i++)
        entries.push_back(MakeFile('A', "f" + std::to_string(i), "file " + std::to_string(i)));
    std::string bytes = MakeArchive(entries);
    for (bool overwrite : {false, true}) {
        SCOPED_TRACE(overwrite ? "-o" : "new");
        std::vector<ExtractResult> results = ExtractAll(bytes, overwrite);
        std::vector<ExtractResult> expected(results.size(), EXTRACT_OK);
        EXPECT_EQ(results, expected);
        EXPECT_EQ(messages, "");
        EXPECT_EQ(ReadWhole(root + "/A/" + own), "own");
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(ReadWhole(root + "/A/f" + std::to_string(i)), "file " + std::to_string(i));
        }
        EXPECT_EQ(ListFolder(root + "/A").size(), 104u);
        if (!overwrite) {
            ASSERT_EQ(system(("rm -f '" + root + "'/A/f*").c_str()), 0);
        }
    }
}

TEST_P(Extract, AFolderWhereAFileIsSaysSo)
{
    ASSERT_EQ(symlink((outside + "/f").c_str(), (root + "/link").c_str()), 0);
    WriteWhole(outside + "/f", "outside");
    std::string bytes = MakeArchive({MakeFile('A', "x", "file"), MakeEntry('A', 0x10, "x", "", 0),
                                     MakeEntry('A', 0x10, "x\\y", "", 0)});
    std::vector<ExtractResult> expected = {EXTRACT_OK, EXTRACT_SKIPPED, EXTRACT_SKIPPED};
    EXPECT_EQ(ExtractAll(bytes, true), expected);
    EXPECT_EQ(messages, "unvelmor: skipped A\\x: out/A/x is a file\n"
                        "unvelmor: skipped A\\x\\y: out/A/x/y goes through a link or a file\n");
    // A link to a file at the folder's name is a link, not a file.
    ASSERT_EQ(rename((root + "/link").c_str(), (root + "/A/l").c_str()), 0);
    expected = {EXTRACT_SKIPPED};
    EXPECT_EQ(ExtractAll(MakeArchive({MakeEntry('A', 0x10, "l", "", 0)}), true), expected);
    EXPECT_EQ(messages, "unvelmor: skipped A\\l: out/A/l goes through a link or a file\n");
    EXPECT_EQ(ReadWhole(root + "/A/x"), "file");
}

// Code pages in which stored bytes decode to U+0000: "..<NUL>\.bashrc" would
// open as "A/.." and write DIR/.bashrc; a read-only folder "..<NUL>" would
// make DIR read-only. Each is refused, and nothing is made or changed.
TEST_P(Extract, NamesThatDecodeToANulAreRefused)
{
    const std::string R = "\xEF\xBF\xBD";
    struct Case {
        const char *codePage;
        std::string file, folder;  // as stored
    } cases[] = {
        {"UTF-7", "..+AAAAXA-.bashrc", "..+AAA-"},
        {"UTF-7-IMAP", "..&AAAAXA-.bashrc", "..&AAA-"},
        {"ISIRI-3342", "..\x80\\.bashrc", "..\x80"},
    };
    WriteWhole(root + "/.bashrc", "old");
    struct stat status;
    ASSERT_EQ(stat(root.c_str(), &status), 0);
    mode_t rootMode = status.st_mode;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.codePage);
        std::string bytes = MakeArchive({MakeFile('A', c.file, "evil"),
                                         MakeEntry('A', 0x11, c.folder, "", 0),
                                         MakeFile('A', "ok", "ok")});
        std::vector<ExtractResult> expected = {EXTRACT_SKIPPED, EXTRACT_SKIPPED, EXTRACT_OK};
        EXPECT_EQ(ExtractAll(bytes, true, c.codePage), expected);
        EXPECT_EQ(messages, "unvelmor: skipped A\\.." + R + "\\.bashrc: the name holds U+0000, "
                            "which no file name can hold\n"
                            "unvelmor: skipped A\\.." + R + ": the name holds U+0000, which no "
                            "file name can hold\n");
        EXPECT_EQ(ReadWhole(root + "/.bashrc"), "old");
        EXPECT_EQ(ListFolder(root), (std::vector<std::string>{".bashrc", "A"}));
        EXPECT_EQ(ListFolder(root + "/A"), std::vector<std::string>{"ok"});
        ASSERT_EQ(stat(root.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode, rootMode);
        ASSERT_EQ(stat((root + "/A").c_str(), &status), 0);
        EXPECT_NE(status.st_mode & 0200, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, Extract, ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<Ways> &info) {
                             return std::string(std::get<0>(info.param) ? "openat2"
                                                                        : "step_by_step") +
                                    (std::get<1>(info.param) ? "_anonymous" : "_named");
                         });

// ---- Named temporary files in a run of its own ------------------------------

// In a child process: extracts the archive that comes on `fd` into `root`,
// to named temporary files, and ends with 10 per file extracted plus 1 per
// file failed (101: the run could not start).
[[noreturn]] void ExtractFromPipeAndExit(int fd, const std::string &root, FILE *err)
{
    Reading *reading = (Reading *)malloc(sizeof(Reading));
    NameDecoder decoder;
    Extraction extraction;
    extraction.shownRoot = "out";
    extraction.ways.useTmpfile = false;
    extraction.out = fopen("/dev/null", "w");
    extraction.err = err;
    if (reading == NULL || !StartNameDecoder(&decoder, "1252") || !StartReading(reading, fd) ||
        !OpenDestination(&extraction, root.c_str()))
        _exit(101);
    Entry entry;
    while (ReadNextEntry(reading, &entry) == NEXT_ENTRY) {
        DecodeEntryName(&decoder, &entry);
        ExtractEntry(&extraction, reading, &entry);
    }
    CloseReadOnlyFolders(&extraction);
    CloseDestination(&extraction);
    fclose(err);
    _exit(extraction.filesExtracted * 10 + extraction.entriesFailed);
}

// The temporary file process `pid` makes in `folder`, waited for up to ten
// seconds (scaled in the sanitizer builds); "" when none appears. With `after`, only once the file of that
// name is in place beside it: a temporary seen earlier may be the one of
// that file, about to take its name.
std::string AwaitTemporary(const std::string &folder, pid_t pid, const std::string &after = "")
{
    std::string prefix = ".unvelmor-" + std::to_string(pid) + "-";
    for (int wait = 0; wait < ScaledWait(1000); wait++) {
        std::vector<std::string> names = ListFolder(folder);
        bool placed = after.empty() || std::find(names.begin(), names.end(), after) != names.end();
        for (const std::string &name : names) {
            if (placed && name.compare(0, prefix.size(), prefix) == 0)
                return name;
        }
        usleep(10000);
    }
    return "";
}

// A noise file's contents, the same on every run.
std::string Noise(unsigned state, size_t length)
{
    std::string noise;
    while (noise.size() < length) {
        state = state * 1103515245u + 12345u;
        noise += (char)(state >> 16);
    }
    return noise;
}

// The run of a second process makes the folder read-only while this one
// writes a file there to a named temporary file: the file fails, the
// temporary file cannot be removed either, and the message says it stays.
// The writer runs as an unprivileged user (root would pass the folder's
// permissions) in a child process, from a pipe the test feeds.
TEST(Temporaries, OneThatCannotBeRemovedIsNamed)
{
    Scratch scratch;
    MakeScratch(&scratch);
    std::string root = scratch.path + "/out";
    ASSERT_EQ(chmod(scratch.path.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(chown(root.c_str(), 65534, 65534), 0);
    std::string bytes = MakeArchive({MakeEntry('A', 0x10, "f", "", 0),
                                     MakeFile('A', "f\\big", Noise(1, 20000)),
                                     MakeFile('B', "next", "n")});
    int input[2], messages[2];
    ASSERT_EQ(pipe(input), 0);
    ASSERT_EQ(pipe(messages), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(input[1]);
        close(messages[0]);
        if (setgroups(0, NULL) != 0 || setresgid(65534, 65534, 65534) != 0 ||
            setresuid(65534, 65534, 65534) != 0)
            _exit(100);
        ExtractFromPipeAndExit(input[0], root, fdopen(messages[1], "w"));
    }
    close(input[0]);
    close(messages[1]);
    // All but the end of the big file's stream; then wait for its temporary.
    size_t split = bytes.size() - 2000;
    ASSERT_EQ(write(input[1], bytes.data(), split), (ssize_t)split);
    std::string temporary = AwaitTemporary(root + "/A/f", child);
    ASSERT_NE(temporary, "") << "no temporary file appeared";
    ASSERT_EQ(chmod((root + "/A/f").c_str(), 0555), 0);
    ASSERT_EQ(write(input[1], bytes.data() + split, bytes.size() - split),
              (ssize_t)(bytes.size() - split));
    close(input[1]);
    std::string said;
    char buffer[512];
    ssize_t got;
    while ((got = read(messages[0], buffer, sizeof buffer)) > 0)
        said.append(buffer, (size_t)got);
    close(messages[0]);
    int status;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 11);  // one file extracted, one failed
    EXPECT_EQ(said, "unvelmor: cannot write out/A/f/big: Permission denied\n"
                    "unvelmor: the temporary file out/A/f/" + temporary +
                        " stays: Permission denied\n");
    EXPECT_EQ(ListFolder(root + "/A/f"), std::vector<std::string>{temporary});
    EXPECT_EQ(ReadWhole(root + "/B/next"), "n");
    RemoveScratch(&scratch);
}

// Every signal that ends a run removes the named temporary file of the file
// being written (an anonymous one goes with the process anyway). The run
// is a child process that reads the archive from a pipe the test feeds and
// waits there, in the middle of a file's stream.
TEST(Temporaries, EverySignalThatEndsARunRemovesIt)
{
    std::string bytes =
        MakeArchive({MakeFile('A', "done", "d"), MakeFile('A', "half", Noise(7, 20000))});
    const int SIGNALS[] = {SIGTERM, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
                           SIGXCPU, SIGPWR, SIGIO, SIGSTKFLT, SIGSYS, SIGTRAP, SIGABRT, SIGRTMIN,
                           SIGRTMIN + 1, SIGRTMAX - 1, SIGRTMAX};
    for (int signalNumber : SIGNALS) {
        SCOPED_TRACE(strsignal(signalNumber));
        Scratch scratch;
        MakeScratch(&scratch);
        std::string root = scratch.path + "/out";
        int input[2];
        ASSERT_EQ(pipe(input), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(input[1]);
            struct rlimit noCore = {0, 0};  // SIGQUIT, SIGXCPU and others dump core
            setrlimit(RLIMIT_CORE, &noCore);
            InstallCleanupHandlers();
            ExtractFromPipeAndExit(input[0], root, fopen("/dev/null", "w"));
        }
        close(input[0]);
        size_t split = bytes.size() - 2000;
        ASSERT_EQ(write(input[1], bytes.data(), split), (ssize_t)split);
        EXPECT_NE(AwaitTemporary(root + "/A", child, "done"), "") << "no temporary file appeared";
        ASSERT_EQ(kill(child, signalNumber), 0);
        int status;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        close(input[1]);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signalNumber) << status;
        EXPECT_EQ(ListFolder(root + "/A"), std::vector<std::string>{"done"});
        RemoveScratch(&scratch);
    }
}

// ---- The two readers on the same archives -----------------------------------

// unvelmor -t on the archive at `path`: its exit code and what it said.
int RunTest(const std::string &path, std::string *said)
{
    const char *argv[] = {"unvelmor", "-t", path.c_str(), NULL};
    int code = 0;
    *said = Captured([&](FILE *stream) { code = RunUnvelmor(3, (char **)argv, stream, stream); });
    return code;
}

// The files the tests' reader finds in an archive, by extracted path.
std::map<std::string, std::string> FilesOf(const ReadArchive &read)
{
    std::map<std::string, std::string> files;
    for (const ReadEntry &entry : read.entries) {
        // Names beyond ASCII are decoded on the way out; the round trip
        // tests check those.
        bool ascii = true;
        for (unsigned char c : entry.name)
            ascii = ascii && c < 0x80;
        if ((entry.attributes & READ_ATTRIBUTE_FOLDER) || !ascii)
            continue;
        std::string path = std::string(1, entry.volumeLetter) + "/" + entry.name;
        for (char &c : path)
            c = c == '\\' ? '/' : c;
        files.emplace(path, entry.data);  // a repeated name keeps the first
    }
    return files;
}

TEST(TwoReaders, AgreeOnGoodAndDamagedArchives)
{
    Scratch scratch;
    MakeScratch(&scratch);
    std::string noise;
    for (int i = 0; i < 3000; i++)
        noise += (char)((i * 7919) % 251);
    std::string good = MakeArchive({
        MakeEntry('A', 0x10, "docs", "", 0), MakeFile('A', "docs\\a.txt", "hello"),
        MakeEntry('A', 0x01, "docs\\empty", "", 0), MakeFile('B', "noise", noise),
        MakeEntry('E', 0x11, "last", "", 0), MakeFile('E', "last\\z", std::string(5000, 'z')),
    });
    // Truncated, flipped (every byte, three ways) and extended forms.
    std::vector<std::string> archives = {good, good + '\0', good + good.substr(8, 25)};
    for (size_t cut = 0; cut < good.size(); cut++)
        archives.push_back(good.substr(0, cut));
    for (size_t at = 0; at < good.size(); at++) {
        for (int flip : {0x01, 0x80, 0xFF}) {
            std::string damaged = good;
            damaged[at] = (char)(damaged[at] ^ flip);
            archives.push_back(damaged);
        }
    }

    int accepted = 0;
    for (const std::string &bytes : archives) {
        std::string path = scratch.path + "/a.z";
        WriteWhole(path, bytes);
        ReadArchive read;
        std::string readError;
        bool readerAccepts = ReadArchiveBytes(bytes, &read, &readError);
        // The tests' reader takes a folder's size as enumerated; unvelmor
        // holds folders to 0, as the packer writes them.
        bool folderSize = false;
        for (const ReadEntry &entry : read.entries)
            folderSize = folderSize || ((entry.attributes & READ_ATTRIBUTE_FOLDER) && entry.size);
        std::string said;
        int code = RunTest(path, &said);
        if (folderSize) {
            EXPECT_EQ(code, CODE_DAMAGED) << said;
            continue;
        }
        ASSERT_EQ(code == CODE_OK, readerAccepts) << said << " / " << readError;
        if (!readerAccepts)
            continue;
        accepted++;
        // Both read the same files out of it.
        std::string out = scratch.path + "/out";
        EXPECT_EQ(system(("chmod -R u+w " + out + " 2>/dev/null; rm -rf " + out).c_str()), 0);
        const char *argv[] = {"unvelmor", "-d", out.c_str(), path.c_str(), NULL};
        int extracted = 0;
        Captured([&](FILE *stream) { extracted = RunUnvelmor(4, (char **)argv, stream, stream); });
        // A flipped name can be refused, repeat another or need a folder
        // that a flipped attribute made a file: that entry is skipped.
        EXPECT_TRUE(extracted == CODE_OK || extracted == CODE_SKIPPED);
        for (const auto &file : FilesOf(read)) {
            std::string contents = ReadWhole(out + "/" + file.first);
            if (extracted == CODE_OK || contents != "(missing)") {
                EXPECT_TRUE(contents == file.second) << file.first;
            }
        }
    }
    // Flipped name bytes and read-only bits leave archives that both take.
    EXPECT_GT(accepted, 20);
    RemoveScratch(&scratch);
}

}  // namespace

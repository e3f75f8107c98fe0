// Whole runs of the packer, from command line to archive, log and exit code.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "archive.h"
#include "archive_reader.h"
#include "harness.h"
#include "posix_testing.h"

namespace {

// Builds folder trees in a scratch folder, runs the packer on them and compares the exit code, the
// archive VELMORED.Z and the log VELMOR.LOG with what is expected. The fixture enters a fresh
// scratch folder before a test and checks for leaked handles and heap blocks after it. Archives
// are checked either byte for byte or by reading them back and comparing them with the tree on
// disk. Several tests run the packer more than once in the same folder, so a later run meets the
// archive and log of the one before. The codes expected are 0 for success, 1 for a path not found,
// 2 for syntax, 3 for file IO, 4 for a limit passed and 5 for memory.
const std::string EMPTY_ARCHIVE("CB\0\0\0\0\0\0", 8);

std::string Deflate9(const std::string &bytes)
{
    // compress2 takes the capacity in `length` and leaves the real stream size there, so the
    // buffer starts at the worst case and is cut down afterwards.
    uLongf length = compressBound(bytes.size());
    std::string out(length, '\0');
    EXPECT_EQ(compress2((Bytef *)&out[0], &length, (const Bytef *)bytes.data(), bytes.size(), 9),
              Z_OK);
    out.resize(length);
    return out;
}

std::string Progress(const std::string &path) { return path + " => VELMORED.Z"; }

class PackerRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Comes first, so that no fault is armed while the scratch folder is set up.
        DisarmPlatformFaults();
        EnterScratchFolder(&scratch);
    }
    void TearDown() override
    {
        // Every run gives back every handle and every block it took.
        EXPECT_EQ(CountOpenHandles(), 0u);
        EXPECT_EQ(CountLiveHeapBlocks(), 0u);
        DisarmPlatformFaults();
        LeaveScratchFolder(&scratch);
    }
    std::string Archive() { return ReadBytes("VELMORED.Z"); }
    std::string Log() { return ReadBytes("VELMOR.LOG"); }
    // A failed read is reported but does not end the test, because the fatal ASSERT macros cannot
    // be used in a function that returns a value.
    ReadArchive ReadBack()
    {
        ReadArchive archive;
        std::string error;
        EXPECT_TRUE(ReadArchiveFile("VELMORED.Z", &archive, &error)) << error;
        return archive;
    }
    void ExpectTree(const std::vector<std::pair<char, std::string>> &roots)
    {
        ReadArchive archive = ReadBack();
        std::string error;
        EXPECT_TRUE(CompareArchiveWithTree(archive, roots, &error)) << error;
    }
    // Compares only the end of the log, since progress lines may come before the message. `code`
    // serves only to label a mismatch; the caller has to check the exit code itself.
    void ExpectFailure(int code, const std::string &message)
    {
        EXPECT_FALSE(PathExists("VELMORED.Z"));
        std::string log = Log();
        std::string tail = message + "\r\n";
        // Without this stop, a log shorter than the message would make the subtraction below wrap
        // around and substr throw.
        ASSERT_GE(log.size(), tail.size());
        EXPECT_EQ(log.substr(log.size() - tail.size()), tail) << "code " << code;
    }
    ScratchFolder scratch;
};

TEST_F(PackerRun, WithoutArgumentsIsASyntaxErrorAndDeletesAnOldArchive)
{
    WriteBytes("VELMORED.Z", "old archive");
    EXPECT_EQ(RunPacker({}), 2);
    EXPECT_FALSE(PathExists("VELMORED.Z"));
    // The log starts with the three bytes of the UTF-8 byte order mark, and its lines end in CR
    // LF.
    EXPECT_EQ(Log(), "\xEF\xBB\xBFSyntax error\r\n");
}

TEST_F(PackerRun, AnEmptyRootGivesTheEightByteArchive)
{
    MakeFolder("data");
    // The root folder gets no entry of its own, so the entry count stays 0 and nothing follows the
    // header.
    EXPECT_EQ(RunPacker({"A=data"}), 0);
    EXPECT_EQ(Archive(), EMPTY_ARCHIVE);
    EXPECT_EQ(Log(), MakeLog({"0 files packed"}));
}

TEST_F(PackerRun, PacksTheReferenceTreeByteForByte)
{
    MakeFolder("data");
    MakeFolder("data/docs");
    WriteBytes("data/docs/a.txt", "hello");
    ASSERT_EQ(RunPacker({"A=data"}), 0);

    std::string stream = Deflate9("hello");
    // 78 DA is the zlib header of a stream at the highest compression level, so a packer using
    // another level would fail the comparison below.
    ASSERT_EQ(stream.substr(0, 2), "\x78\xDA");
    // Bytes 2 and 3 hold the entry count, high byte first: one folder and one file make 2. The
    // explicit length keeps the zero bytes in the string.
    std::string expected = std::string("CB\0\x02\0\0\0\0", 8) +
                           MakeEntryHeader('A', 0x10, 0, 0, "docs") +
                           MakeEntryHeader('A', 0x00, 5, (unsigned)stream.size(), "docs\\a.txt") +
                           stream;
    EXPECT_EQ(Archive(), expected);
    // The archive header takes 8 bytes and each entry header 20 plus the name and its final zero:
    // 8 + (20 + 4 + 1) + (20 + 10 + 1) = 64.
    EXPECT_EQ(Archive().size(), 64 + stream.size());
    // The folder has an entry but no progress line, and the closing count leaves it out.
    EXPECT_EQ(Log(), MakeLog({Progress(scratch.path + "/data/docs/a.txt"), "1 files packed"}));
}

TEST_F(PackerRun, ChecksTheFormOfEveryArgument)
{
    MakeFolder("x");
    // Letters A to E pass and F does not. "=xy" is long enough but has no letter, and in {"A=x",
    // "B"} the good first argument does not save the run.
    const struct {
        std::vector<std::string> arguments;
        int code;
    } CASES[] = {
        {{"a=x"}, 0}, {{"E=x"}, 0},  {{"F=x"}, 2},  {{"1=x"}, 2},        {{"=xy"}, 2},
        {{"A="}, 2},  {{"ABC"}, 2},  {{"A:x"}, 2},  {{"A=x", "B"}, 2},  {{"A=missing"}, 1},
    };
    // The cases share one folder, so "F=x", which follows a success, also shows that the archive
    // of the earlier run is deleted.
    for (const auto &c : CASES) {
        int code = RunPacker(c.arguments);
        EXPECT_EQ(code, c.code) << c.arguments[0];
        if (c.code == 0)
            EXPECT_EQ(Archive(), EMPTY_ARCHIVE);
        else
            ExpectFailure(c.code, c.code == 1 ? "Path not found" : "Syntax error");
    }
}

TEST_F(PackerRun, TakesTheLetterInEitherCase)
{
    MakeFolder("x");
    // An empty root would leave no entry to carry the letter, so one file is needed.
    WriteBytes("x/f", "");
    ASSERT_EQ(RunPacker({"a=x"}), 0);
    std::string lower = Archive();
    ASSERT_EQ(RunPacker({"A=x"}), 0);
    EXPECT_EQ(Archive(), lower);
    // The letter follows the 8-byte archive header and the 2-byte length of the first entry, hence
    // index 10.
    EXPECT_EQ(lower[10], 'A');
}

TEST_F(PackerRun, RefusesMissingFoldersAndFilesAsRoots)
{
    WriteBytes("plain", "not a folder");
    for (const std::string &argument :
         std::vector<std::string>{"A=missing", "A=plain", "A=" + scratch.path + "/missing"}) {
        EXPECT_EQ(RunPacker({argument}), 1) << argument;
        EXPECT_EQ(Log(), MakeLog({"Path not found"}));
        EXPECT_FALSE(PathExists("VELMORED.Z"));
    }
}

TEST_F(PackerRun, GivesTheSameNamesForEveryFormOfTheRoot)
{
    MakeFolder("data");
    MakeFolder("data/sub");
    WriteBytes("data/sub/f.txt", "contents");
    WriteBytes("data/top", "");
    ASSERT_EQ(RunPacker({"A=data"}), 0);
    std::string reference = Archive();
    for (const std::string &argument :
         std::vector<std::string>{"A=data/", "A=" + scratch.path + "/data",
                                  "A=" + scratch.path + "/data/", "A=./data"}) {
        ASSERT_EQ(RunPacker({argument}), 0) << argument;
        EXPECT_EQ(Archive(), reference) << argument;
    }
    // Reads only the last archive, which is enough because each one was equal to the reference.
    ExpectTree({{'A', scratch.path + "/data"}});
}

TEST_F(PackerRun, RefusesPathPartsTooLongForThePathBuffer)
{
    // Nothing of these may be written past the buffer; both forms end as
    // a folder that cannot be found.
    for (const std::string &argument :
         std::vector<std::string>{"A=/" + std::string(600, 'x'), "A=" + std::string(600, 'x'),
                                  "A=" + std::string(5000, '/') + std::string(600, 'x')}) {
        EXPECT_EQ(RunPacker({argument}), 1);
        EXPECT_EQ(Log(), MakeLog({"Path not found"}));
    }
}

TEST_F(PackerRun, StillPacksWhenTheLogCannotBeCreated)
{
    // A folder that already has the log's name keeps the file from being created.
    MakeFolder("VELMOR.LOG");
    MakeFolder("data");
    WriteBytes("data/f", "some bytes");
    EXPECT_EQ(RunPacker({"A=data"}), 0);
    ExpectTree({{'A', scratch.path + "/data"}});
}

TEST_F(PackerRun, ReportsMemoryExhaustionThroughTheExitCodeAlone)
{
    // The context, then each of the two buffers.
    for (DWORD nth = 1; nth <= 3; nth++) {
        // Both files are written again in each round: the log must survive the failed run
        // untouched, while the old archive must be gone.
        WriteBytes("VELMOR.LOG", "old log");
        WriteBytes("VELMORED.Z", "old archive");
        MakeFolder("data");
        ArmPlatformFault(OP_HEAP_ALLOC, nth, FAULT_FAIL);
        EXPECT_EQ(RunPacker({"A=data"}), 5) << nth;
        // Shows that the run really reached its nth allocation; otherwise the round would prove
        // nothing.
        EXPECT_TRUE(HasPlatformFaultFired());
        DisarmPlatformFaults();
        EXPECT_EQ(Log(), "old log");
        EXPECT_FALSE(PathExists("VELMORED.Z"));
        // Lets the next round make the folder anew.
        rmdir("data");
    }
}

TEST_F(PackerRun, PacksSeveralRootsIntoOneArchive)
{
    MakeFolder("one");
    WriteBytes("one/a", "first root");
    MakeFolder("two");
    MakeFolder("two/inner");
    WriteBytes("two/inner/b", "second root");
    ASSERT_EQ(RunPacker({"A=one", "B=two"}), 0);
    ReadArchive archive = ReadBack();
    // The entries are a, inner and inner\b, though the log counts just the two files.
    EXPECT_EQ(archive.entryCount, 3);
    ExpectTree({{'A', scratch.path + "/one"}, {'B', scratch.path + "/two"}});
    EXPECT_EQ(Log(), MakeLog({Progress(scratch.path + "/one/a"),
                              Progress(scratch.path + "/two/inner/b"), "2 files packed"}));

    // A failing second root loses the first with the archive.
    EXPECT_EQ(RunPacker({"A=one", "B=missing"}), 1);
    // The first root is packed before the second is looked up, so its progress line is already in
    // the log.
    EXPECT_EQ(Log(), MakeLog({Progress(scratch.path + "/one/a"), "Path not found"}));
    EXPECT_FALSE(PathExists("VELMORED.Z"));
}

TEST_F(PackerRun, WalksDepthFirstInTheFixedOrder)
{
    // Upper and lower case interleave; "_" sorts after the letters; empty
    // folders and empty files have their entries.
    MakeFolder("t");
    for (const char *folder : {"t/b", "t/B2", "t/b/deep", "t/empty", "t/_under"})
        MakeFolder(folder);
    for (const char *file : {"t/a", "t/C", "t/b/deep/x", "t/b/y", "t/zero"})
        WriteBytes(file, std::string(file));
    WriteBytes("t/zero", "");
    ASSERT_EQ(RunPacker({"C=t"}), 0);
    ReadArchive archive = ReadBack();
    std::vector<std::string> names;
    for (const ReadEntry &entry : archive.entries)
        names.push_back(entry.name);
    // A folder comes right before its contents, so everything under "b" precedes "B2". Names
    // compare as if in upper case: "_" is 0x5F, above "Z" (0x5A) but below "a" (0x61), so folding
    // to lower case would put "_under" first.
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "b\\deep", "b\\deep\\x", "b\\y", "B2",
                                               "C", "empty", "zero", "_under"}));
    ExpectTree({{'C', scratch.path + "/t"}});
}

TEST_F(PackerRun, MarksReadOnlyFilesAndFolders)
{
    MakeFolder("r");
    MakeFolder("r/locked");
    WriteBytes("r/locked/f", "read only");
    WriteBytes("r/plain", "");
    // The modes change only after the files are written, as a folder without write permission
    // takes no new files from an ordinary user.
    chmod("r/locked/f", 0444);
    chmod("r/locked", 0555);
    ASSERT_EQ(RunPacker({"A=r"}), 0);
    ReadArchive archive = ReadBack();
    ASSERT_EQ(archive.entries.size(), 3u);
    // 0x10 marks a folder and 0x01 read-only, so a locked folder gives 0x11. The entries come in
    // walk order: locked, locked\f, plain.
    EXPECT_EQ(archive.entries[0].attributes, 0x11);
    EXPECT_EQ(archive.entries[1].attributes, 0x01);
    EXPECT_EQ(archive.entries[2].attributes, 0x00);
    // Gives back write permission, without which an ordinary user could not delete the file inside
    // during cleanup.
    chmod("r/locked", 0755);
}

TEST_F(PackerRun, NeverOpensAnEmptyFile)
{
    MakeFolder("e");
    WriteBytes("e/empty", "");
    WriteBytes("e/full", "x");
    DisarmPlatformFaults();
    ASSERT_EQ(RunPacker({"A=e"}), 0);
    // The log, the archive and the one non-empty file, which a worker may
    // open instead when the workers are on: the run then only looks at it.
    EXPECT_EQ(CountPlatformCalls(OP_CREATE_FILE) + CountPlatformCalls(OP_LOOK_AT_FILE), 3u);
    EXPECT_LE(CountWorkerCalls(OP_CREATE_FILE), 1u);
    // Without a worker the run makes three opens and no look; with one it makes two opens and one
    // look, and the sum above is 3 either way.
    EXPECT_EQ(CountPlatformCalls(OP_LOOK_AT_FILE), CountWorkerCalls(OP_CREATE_FILE));
    std::string archive = Archive();
    std::string empty = MakeEntryHeader('A', 0, 0, 0, "empty");
    EXPECT_EQ(archive.substr(8, empty.size()), empty);
    // The next entry starts right behind the empty file's header, so no stream was stored for it.
    // Its length is 0x19 = 25, from 20 + 4 for "full" + 1.
    EXPECT_EQ(archive.substr(8 + empty.size(), 2), std::string("\x00\x19", 2));
}

TEST_F(PackerRun, PacksAThousandFilesAndRefusesOneMore)
{
    MakeFolder("many");
    std::vector<std::string> lines;
    for (int i = 0; i < 1000; i++) {
        char name[32];
        // The zero padding makes name order equal creation order, so `lines` matches the order of
        // the walk. "f1000" then sorts last and is the file that goes over the limit.
        snprintf(name, sizeof name, "many/f%04d", i);
        WriteBytes(name, "");
        lines.push_back(Progress(scratch.path + "/" + name));
    }
    ASSERT_EQ(RunPacker({"A=many"}), 0);
    EXPECT_EQ(ReadBack().entries.size(), 1000u);

    // The 1001st file gets no progress line.
    WriteBytes("many/f1000", "");
    EXPECT_EQ(RunPacker({"A=many"}), 4);
    lines.push_back("Too many or too large files");
    EXPECT_EQ(Log(), MakeLog(lines));
    EXPECT_FALSE(PathExists("VELMORED.Z"));
}

TEST_F(PackerRun, AcceptsAFileOfTheLargestSizeAndRefusesOneByteMore)
{
    MakeFolder("big");
    WriteBytes("big/f", "");
    // truncate extends the file with zero bytes, so it reaches full size without any data being
    // written.
    ASSERT_EQ(truncate("big/f", MAX_FILE_SIZE), 0);
    ASSERT_EQ(RunPacker({"A=big"}), 0);
    ReadArchive archive = ReadBack();
    ASSERT_EQ(archive.entries.size(), 1u);
    EXPECT_EQ(archive.entries[0].data, std::string(MAX_FILE_SIZE, '\0'));

    ASSERT_EQ(truncate("big/f", MAX_FILE_SIZE + 1), 0);
    EXPECT_EQ(RunPacker({"A=big"}), 4);
    // Here the progress line does appear, unlike for a file over the count limit: the size is
    // refused only after the file has been announced.
    EXPECT_EQ(Log(), MakeLog({Progress(scratch.path + "/big/f"), "Too many or too large files"}));
}

TEST_F(PackerRun, RefusesAnArchiveThatGrowsPastTheLimit)
{
    // Data that does not compress: the stream is a little larger than the
    // file, so the archive crosses the limit with this one file.
    MakeFolder("noise");
    std::string noise(MAX_FILE_SIZE, '\0');
    // The generator must not start at 0, or each shift and XOR would give 0 again and the data
    // would compress well. A fixed start gives the same bytes on every run.
    uint64_t state = 0x9E3779B97F4A7C15ull;
    // Each step writes 8 whole bytes, which relies on MAX_FILE_SIZE being a multiple of 8.
    for (size_t i = 0; i < noise.size(); i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        memcpy(&noise[i], &state, 8);
    }
    WriteBytes("noise/f", noise);
    EXPECT_EQ(RunPacker({"A=noise"}), 4);
    ExpectFailure(4, "Too many or too large files");
}

TEST_F(PackerRun, EndsWithAnIoErrorWhenTheRootHoldsTheArchive)
{
    // The run's own log and archive are held open without sharing.
    WriteBytes("other", "x");
    EXPECT_EQ(RunPacker({"A=."}), 3);
    ExpectFailure(3, "File IO error");
}

TEST_F(PackerRun, PacksTheSameTreeToTheSameBytes)
{
    MakeFolder("src");
    MakeFolder("src/include");
    DIR *system = opendir("/usr/include");
    ASSERT_NE(system, nullptr);
    int copied = 0;
    while (struct dirent *item = readdir(system)) {
        std::string name = item->d_name;
        // The length test comes first so that size() - 2 cannot wrap; "a.h" is the shortest name
        // taken.
        if (name.size() < 3 || name.substr(name.size() - 2) != ".h" || copied >= 200)
            continue;
        std::string text = ReadBytes("/usr/include/" + name);
        if (text.empty())
            continue;
        WriteBytes("src/include/" + name, text);
        copied++;
    }
    closedir(system);
    // Three full IO buffers and 17 bytes more, so a large enough test program makes the packer
    // read several times and end on a partly filled buffer.
    WriteBytes("src/binary", ReadBytes("/proc/self/exe").substr(0, 3 * IO_BUFFER_SIZE + 17));
    // Fails the test when the system offers too few headers for the comparison to mean much.
    ASSERT_GT(copied, 50);

    ASSERT_EQ(RunPacker({"D=src"}), 0);
    std::string first = Archive();
    ASSERT_EQ(RunPacker({"D=src"}), 0);
    EXPECT_EQ(Archive(), first);
    ExpectTree({{'D', scratch.path + "/src"}});
}

TEST_F(PackerRun, RefusesATreeDeeperThanThePathBuffer)
{
    // A link back to an ancestor makes the path grow until it no longer
    // fits, as does a real tree under a long root.
    MakeFolder("loop");
    WriteBytes("loop/f", "x");
    // The link leads to the scratch folder, which holds the log and archive in use. "back" sorts
    // before "f" and "loop" before "VELMOR.LOG", so the walk keeps descending and hits the path
    // limit, code 4, before it could meet those files and end with code 3.
    ASSERT_EQ(symlink("..", "loop/back"), 0);
    EXPECT_EQ(RunPacker({"A=loop"}), 4);
    ExpectFailure(4, "Too many or too large files");

    std::string deep = "deep";
    MakeFolder(deep);
    for (int level = 0; level < 3; level++) {
        // Each level adds 201 characters, so the path ends at 4 + 3 * 201 = 607, while each single
        // name stays within the usual limit of 255 bytes.
        deep += "/" + std::string(200, 'd');
        MakeFolder(deep);
    }
    EXPECT_EQ(RunPacker({"A=deep"}), 4);
    ExpectFailure(4, "Too many or too large files");
}

} // namespace

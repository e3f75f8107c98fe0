// Compressing ahead: the workers change nothing but the time. Runs with one
// processor (no workers), two and four give the same exit code, archive and
// log, byte for byte, and the streams come from the workers where they can.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "archive.h"
#include "archive_reader.h"
#include "harness.h"
#include "posix_testing.h"

namespace {

// Text that deflate shrinks, but not to nothing: `bytes` long.
std::string MakeText(size_t bytes, unsigned seed)
{
    std::string text;
    for (unsigned i = seed; text.size() < bytes; i++)
        text += "entry " + std::to_string(i * 2654435761u % 1000003u) + " of the file\n";
    text.resize(bytes);
    return text;
}

struct Outcome {
    int code;
    std::string archive;
    std::string log;
    DWORD runOpens;    // CreateFileW calls of the run itself
    DWORD workerOpens; // ... and of the workers
};

class Ahead : public ::testing::Test {
protected:
    void SetUp() override
    {
        DisarmPlatformFaults();
        EnterScratchFolder(&scratch);
    }
    void TearDown() override
    {
        DisarmPlatformFaults();
        LeaveScratchFolder(&scratch);
    }

    Outcome Pack(int cores, const std::vector<std::string> &arguments)
    {
        SetCores(cores);
        unlink("VELMORED.Z");
        unlink("VELMOR.LOG");
        DisarmPlatformFaults();
        Outcome outcome;
        outcome.code = RunPacker(arguments);
        outcome.runOpens = CountPlatformCalls(OP_CREATE_FILE);
        outcome.workerOpens = CountWorkerCalls(OP_CREATE_FILE);
        outcome.archive = PathExists("VELMORED.Z") ? ReadBytes("VELMORED.Z") : "(none)";
        outcome.log = ReadBytes("VELMOR.LOG");
        EXPECT_EQ(CountOpenHandles(), 0u);
        EXPECT_EQ(CountLiveHeapBlocks(), 0u);
        return outcome;
    }

    // Packs with no workers, then with two and four: all the same.
    Outcome PackAllWays(const std::vector<std::string> &arguments)
    {
        Outcome alone = Pack(1, arguments);
        EXPECT_EQ(alone.workerOpens, 0u);
        for (int cores : {2, 4}) {
            Outcome ahead = Pack(cores, arguments);
            EXPECT_EQ(ahead.code, alone.code) << cores << " cores";
            EXPECT_TRUE(ahead.archive == alone.archive) << cores << " cores: archives differ";
            EXPECT_EQ(ahead.log, alone.log) << cores << " cores";
        }
        return alone;
    }

    ScratchFolder scratch;
    ForceCores cores{nullptr}; // the suite's count comes back after each test
};

TEST_F(Ahead, WorkersMakeTheStreamsAndTheArchiveStaysTheSame)
{
    // Files of every kind of size, nested and in two roots: empty (never
    // opened), one byte, a few KiB, one that takes deflate several rounds of
    // 1 MiB, and one whose bound is over the share of the budget a stream
    // may take, which the run always packs itself.
    for (const char *folder : {"r", "r/sub", "r/sub/deeper", "r/empty", "s"})
        MakeFolder(folder);
    WriteBytes("r/a.txt", "a");
    WriteBytes("r/empty.dat", "");
    WriteBytes("r/sub/b.txt", MakeText(5000, 1));
    WriteBytes("r/sub/big.txt", MakeText(2600000, 2));
    WriteBytes("r/sub/deeper/c.txt", MakeText(70000, 3));
    WriteBytes("r/z.txt", MakeText(MAX_HELD_STREAM, 4));
    WriteBytes("s/d.txt", MakeText(300, 5));
    ASSERT_GT(deflateBound(Z_NULL, MAX_HELD_STREAM), MAX_HELD_STREAM);

    Outcome alone = PackAllWays({"A=r", "B=s"});
    EXPECT_EQ(alone.code, 0);
    ReadArchive archive;
    std::string error;
    ASSERT_TRUE(ReadArchiveBytes(alone.archive, &archive, &error)) << error;
    EXPECT_EQ(archive.entries.size(), 10u);

    // Log and archive, then the six non-empty files.
    EXPECT_EQ(alone.runOpens, 2u + 6u);
    Outcome ahead = Pack(2, {"A=r", "B=s"});
    EXPECT_EQ(ahead.runOpens, 2u + 1u) << "the run packed more than the large file itself";
    EXPECT_EQ(ahead.workerOpens, 5u);
}

TEST_F(Ahead, FailuresAreTheSameInWalkOrder)
{
    // A thousand and one files: the 1001st ends the run with 4 before its
    // progress line, whatever the workers have made of it and after it.
    MakeFolder("many");
    for (int i = 0; i < 1003; i++) {
        char name[32];
        snprintf(name, sizeof name, "many/f%04d", i);
        WriteBytes(name, MakeText(100 + i, i));
    }
    EXPECT_EQ(PackAllWays({"A=many"}).code, 4);

    // The second root fails to parse after the first was packed ahead.
    MakeFolder("few");
    WriteBytes("few/x", MakeText(40000, 7));
    EXPECT_EQ(PackAllWays({"A=few", "B=missing"}).code, 1);
    EXPECT_EQ(PackAllWays({"A=few", "Bmissing"}).code, 2);
}

// The workers list the tree only once the run asks for a file, and no more
// than a few folders past the last file they found: a tree of folders is
// not listed twice for nothing.
TEST_F(Ahead, ListsNoFurtherThanAFewFoldersPastTheLastFile)
{
    MakeFolder("r");
    for (int i = 0; i < 3 * MAX_FOLDERS_AHEAD; i++) {
        char name[32];
        snprintf(name, sizeof name, "r/d%04d", i);
        MakeFolder(name);
    }
    EXPECT_EQ(Pack(2, {"A=r"}).code, 0);
    EXPECT_EQ(CountWorkerCalls(OP_FIND_FIRST), 0u);

    WriteBytes("r/a.txt", MakeText(2000, 10)); // listed before the folders
    EXPECT_EQ(Pack(2, {"A=r"}).workerOpens, 1u);
    // The root, and the folders after the file up to the limit, the last of
    // which is opened but not listed.
    EXPECT_EQ(CountWorkerCalls(OP_FIND_FIRST), 1u + (MAX_FOLDERS_AHEAD - 1));
}

TEST_F(Ahead, AFileThatChangesSizeAfterTheLookAheadIsPackedAsTheWalkFindsIt)
{
    MakeFolder("r");
    MakeFolder("r/s");
    const std::string first = MakeText(3000, 7);
    const std::string before = MakeText(30000, 8);
    const std::string after = MakeText(45000, 9);
    WriteBytes("r/a.txt", first);
    WriteBytes("r/s/f.txt", before);

    // The walk's steps by hand, so that the file changes exactly after the
    // workers have read it and before the walk lists its folder.
    SetCores(2);
    DisarmPlatformFaults();
    HANDLE heap = GetProcessHeap();
    PackContext *context = CreatePackContext(heap);
    ASSERT_NE(context, nullptr);
    BOOL marked = FALSE;
    context->archive = CreateArchiveFile(&marked);
    ASSERT_NE(context->archive, INVALID_HANDLE_VALUE);
    StartAhead(context);
    ASSERT_EQ(ParseRootArgument(context, UTF16("A=r")), RESULT_OK);
    BeginAheadRoot(context);
    WCHAR *insertionPoint;
    BeginFolderLevel(context->path, &insertionPoint);
    ResultCode result = RESULT_OK;
    HANDLE search = NextFolderEntry(INVALID_HANDLE_VALUE, insertionPoint, &context->entry,
                                    context->path, &result);
    ASSERT_NE(search, INVALID_HANDLE_VALUE); // a.txt, which starts the workers
    EXPECT_EQ(PackFile(context), RESULT_OK);
    for (int wait = 0; CountWorkerCalls(OP_CLOSE_HANDLE) < 2 && wait < 10000; wait++)
        usleep(1000);
    ASSERT_EQ(CountWorkerCalls(OP_CLOSE_HANDLE), 2u) << "the workers did not read s/f.txt";
    WriteBytes("r/s/f.txt", after);

    search = NextFolderEntry(search, insertionPoint, &context->entry, context->path, &result);
    ASSERT_NE(search, INVALID_HANDLE_VALUE); // s
    EXPECT_EQ(WalkFolder(context), RESULT_OK);
    EXPECT_EQ(NextFolderEntry(search, insertionPoint, &context->entry, context->path, &result),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(WriteArchiveHeader(context), RESULT_OK);
    StopAhead(context);
    EXPECT_TRUE(SetDeleteMark(context->archive, FALSE));
    CloseHandle(context->archive);
    DestroyPackContext(heap, context);
    EXPECT_EQ(CountOpenHandles(), 0u);
    EXPECT_EQ(CountLiveHeapBlocks(), 0u);

    ReadArchive archive;
    std::string error;
    ASSERT_TRUE(ReadArchiveFile("VELMORED.Z", &archive, &error)) << error;
    ASSERT_EQ(archive.entries.size(), 3u);
    EXPECT_TRUE(archive.entries[0].data == first);
    EXPECT_EQ(archive.entries[2].name, "s\\f.txt");
    EXPECT_EQ(archive.entries[2].size, after.size());
    EXPECT_TRUE(archive.entries[2].data == after);
    // The log, the archive, then the run's own opening of the changed file.
    EXPECT_EQ(CountPlatformCalls(OP_CREATE_FILE), 3u);
    EXPECT_EQ(CountWorkerCalls(OP_CREATE_FILE), 2u);
}

} // namespace

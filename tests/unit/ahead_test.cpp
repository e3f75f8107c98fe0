// Compressing ahead: the workers change nothing but the time. Runs with one
// processor (no workers), two and four give the same exit code, archive and
// log, byte for byte, and the streams come from the workers where they can.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

#include <atomic>
#include <string>
#include <vector>

#include "archive.h"
#include "archive_reader.h"
#include "harness.h"
#include "posix_testing.h"
#include "shapes.h"
#include "waits.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
const bool SANITIZED = true;
#else
const bool SANITIZED = false;
#endif
#else
const bool SANITIZED = false;
#endif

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
    DWORD runLooks;    // ... of them, those for attributes alone
    DWORD workerOpens; // ... and of the workers
    DWORD runReads;    // ReadFile calls of the run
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
        outcome.runLooks = CountPlatformCalls(OP_LOOK_AT_FILE);
        outcome.workerOpens = CountWorkerCalls(OP_CREATE_FILE);
        outcome.runReads = CountPlatformCalls(OP_READ_FILE);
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
    // 1 MiB, and one whose bound is over the most a stream held ahead may
    // take, which the run always packs itself.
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

    // Log and archive, then the six non-empty files, which the run opens
    // alone; with the workers it only looks at the five they compressed,
    // and opens and reads only the large file, in 1 MiB reads.
    EXPECT_EQ(alone.runOpens, 2u + 6u);
    EXPECT_EQ(alone.runLooks, 0u);
    Outcome ahead = Pack(2, {"A=r", "B=s"});
    EXPECT_EQ(ahead.runOpens, 2u + 1u);
    EXPECT_EQ(ahead.runLooks, 5u);
    MakeFolder("large");
    WriteBytes("large/z.txt", MakeText(MAX_HELD_STREAM, 4));
    EXPECT_EQ(ahead.runReads, Pack(2, {"A=large"}).runReads)
        << "the run packed more than the large file itself";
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
    PrepareRunPool(&context->pool);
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
    for (int wait = 0; CountWorkerCalls(OP_CLOSE_HANDLE) < 2 && wait < ScaledWait(10000); wait++)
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
    StopPool(&context->pool);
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
    // The log, the archive, a look at a.txt, whose stream the run takes,
    // and the run's own opening of f.txt, whose stream is of another size.
    EXPECT_EQ(CountPlatformCalls(OP_CREATE_FILE), 3u);
    EXPECT_EQ(CountPlatformCalls(OP_LOOK_AT_FILE), 1u);
    EXPECT_EQ(CountWorkerCalls(OP_CREATE_FILE), 2u);
}

// ---- The file the run opens is the file the worker read -----------------

// The tree of these tests: r/a0, r/a_big, r/d/b_small, r/e/z; and outside
// the root a file and a folder that can take b_small's place.
const size_t SMALL = 100000;

bool EndsWith(const char *text, const char *tail)
{
    size_t length = strlen(text);
    size_t tailLength = strlen(tail);
    return length >= tailLength && strcmp(text + length - tailLength, tail) == 0;
}

// A change to the tree, made when the run first opens or looks at
// r/d/b_small, after the workers (when there are any) have read all of it.
std::atomic<bool> workerReadTarget;
std::atomic<bool> awaitWorker;
std::atomic<bool> workerMissed;
void (*pendingChange)();
// Made unreadable: every opening of b_small by the run fails from then on.
bool unreadable;

void ChangeWhenTheRunOpens(PlatformOperation operation, BOOL onWorker, const char *target)
{
    if (target == nullptr || !EndsWith(target, "/r/d/b_small"))
        return;
    if (onWorker) {
        if (operation == OP_CLOSE_HANDLE)
            workerReadTarget = true;
        return;
    }
    if (operation != OP_CREATE_FILE && operation != OP_LOOK_AT_FILE)
        return;
    if (pendingChange != nullptr) {
        for (int wait = 0; awaitWorker && !workerReadTarget && wait < ScaledWait(20000); wait++)
            usleep(500);
        workerMissed = awaitWorker && !workerReadTarget;
        void (*change)() = pendingChange;
        pendingChange = nullptr;
        change();
    }
    // The hook comes before the call is counted: this call fails.
    if (unreadable && operation == OP_CREATE_FILE)
        ArmPlatformFault(OP_CREATE_FILE, 1, FAULT_FAIL);
}

void WriteInPlace(const char *path, const std::string &bytes)
{
    int descriptor = open(path, O_WRONLY);
    ASSERT_GE(descriptor, 0);
    ASSERT_EQ(write(descriptor, bytes.data(), bytes.size()), (ssize_t)bytes.size());
    close(descriptor);
}

void Delete() { unlink("r/d/b_small"); }
void Truncate() { ASSERT_EQ(truncate("r/d/b_small", SMALL / 2), 0); }
// Its permissions taken away, which moves its change time (past the file
// system clock's tick). Root reads it all the same, so the openings fail by
// the hook.
void MakeUnreadable()
{
    usleep(30000);
    ASSERT_EQ(chmod("r/d/b_small", 0), 0);
    unreadable = true;
}
void ReplaceByFifo()
{
    unlink("r/d/b_small");
    ASSERT_EQ(mkfifo("r/d/b_small", 0600), 0);
}
void ReplaceByFolder()
{
    unlink("r/d/b_small");
    MakeFolder("r/d/b_small");
}
void RewriteSameSize()
{
    // Past the file system clock's tick, so that the times move.
    usleep(30000);
    WriteInPlace("r/d/b_small", MakeText(SMALL, 77));
}
// Rewritten in place with these bytes, its last-write time then set back
// to what it was, as any program may.
void RewriteWithTimeSetBack(const std::string &bytes)
{
    struct stat before;
    ASSERT_EQ(stat("r/d/b_small", &before), 0);
    usleep(30000);
    int descriptor = open("r/d/b_small", O_WRONLY | O_TRUNC);
    ASSERT_GE(descriptor, 0);
    ASSERT_EQ(write(descriptor, bytes.data(), bytes.size()), (ssize_t)bytes.size());
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(futimens(descriptor, times), 0);
    close(descriptor);
}
void RewriteNewSizeTimeSetBack() { RewriteWithTimeSetBack(MakeText(SMALL + 50, 77)); }
void RewriteSameSizeTimeSetBack() { RewriteWithTimeSetBack(MakeText(SMALL, 77)); }
void ReplaceByLink()
{
    unlink("r/d/b_small");
    ASSERT_EQ(symlink("../../other/same_size", "r/d/b_small"), 0);
}
void RenameAndRecreate()
{
    ASSERT_EQ(rename("r/d/b_small", "other/moved"), 0);
    WriteBytes("r/d/b_small", MakeText(SMALL, 77));
}
void SwapFolderForLink()
{
    ASSERT_EQ(rename("r/d", "other/d_before"), 0);
    ASSERT_EQ(symlink("../other/d", "r/d"), 0);
}

class SameFile : public Ahead {
protected:
    void MakeTree()
    {
        // Left over from the run before: a FIFO or folder, links.
        system("rm -rf r other");
        for (const char *folder : {"r", "r/d", "r/e", "other", "other/d"})
            MakeFolder(folder);
        WriteBytes("r/a0", MakeText(2000, 1));
        WriteBytes("r/a_big", MakeText(2000000, 2));
        WriteBytes("r/d/b_small", MakeText(SMALL, 3));
        WriteBytes("r/e/z", MakeText(5000, 4));
        WriteBytes("other/same_size", MakeText(SMALL, 5));
        WriteBytes("other/d/b_small", MakeText(SMALL, 6));
    }

    Outcome PackChanged(int cores, void (*change)())
    {
        MakeTree();
        workerReadTarget = false;
        workerMissed = false;
        unreadable = false;
        awaitWorker = cores > 1 && change != nullptr;
        pendingChange = change;
        SetPlatformCallHook(ChangeWhenTheRunOpens);
        Outcome outcome = Pack(cores, {"A=r"});
        SetPlatformCallHook(nullptr);
        EXPECT_TRUE(change == nullptr || pendingChange == nullptr) << "the run never opened b_small";
        EXPECT_FALSE(workerMissed) << "no worker read b_small first";
        return outcome;
    }
};

// Every way of changing a file between the worker's read and the run's:
// one processor and two give the same exit code, archive and log, and a
// run that succeeds holds the bytes the run found.
TEST_F(SameFile, AChangedFileEndsAsOnOneProcessor)
{
    const struct {
        const char *what;
        void (*change)();
        int code;          // -1: as the platform layer opens a link
        const char *bytes; // b_small's bytes in the archive, when packed
    } CASES[] = {
        {"deleted", Delete, 3, nullptr},
        {"truncated", Truncate, 3, nullptr},
        {"made unreadable", MakeUnreadable, 3, nullptr},
        {"replaced by a FIFO", ReplaceByFifo, 3, nullptr},
        {"replaced by a folder", ReplaceByFolder, 3, nullptr},
        {"rewritten with the same size", RewriteSameSize, 0, "new"},
        {"rewritten at a new size, its last-write time set back", RewriteNewSizeTimeSetBack, 0,
         "new"},
        {"rewritten with the same size, its last-write time set back",
         RewriteSameSizeTimeSetBack, 0, "new"},
        {"replaced by a link to a file of that size", ReplaceByLink, -1, "link"},
        {"renamed away and recreated", RenameAndRecreate, 0, "new"},
        {"its folder swapped for a link", SwapFolderForLink, 0, "other folder"},
    };
    const std::string NEW = MakeText(SMALL, 77);
    const std::string LINKED = MakeText(SMALL, 5);
    const std::string OTHER_FOLDER = MakeText(SMALL, 6);

    // Unchanged, the run writes the workers' streams and reads nothing.
    Outcome unchanged = PackChanged(1, nullptr);
    Outcome ahead = PackChanged(2, nullptr);
    EXPECT_EQ(ahead.code, 0);
    EXPECT_TRUE(ahead.archive == unchanged.archive);
    EXPECT_EQ(ahead.runReads, 0u);

    for (const auto &c : CASES) {
        SCOPED_TRACE(c.what);
        Outcome alone = PackChanged(1, c.change);
        Outcome twoCores = PackChanged(2, c.change);
        EXPECT_EQ(twoCores.code, alone.code);
        EXPECT_TRUE(twoCores.archive == alone.archive) << "archives differ";
        EXPECT_EQ(twoCores.log, alone.log);
        if (c.code >= 0) {
            EXPECT_EQ(alone.code, c.code);
        }
        if (alone.code != 0)
            continue;
        ReadArchive archive;
        std::string error;
        ASSERT_TRUE(ReadArchiveBytes(alone.archive, &archive, &error)) << error;
        ASSERT_EQ(archive.entries.size(), 6u);
        ASSERT_EQ(archive.entries[3].name, "d\\b_small");
        // The run reads the size it listed.
        const std::string &expected = std::string(c.bytes) == "new"    ? NEW
                                      : std::string(c.bytes) == "link" ? LINKED
                                                                       : OTHER_FOLDER;
        EXPECT_TRUE(archive.entries[3].data == expected) << "old bytes packed";
    }
    system("rm -rf r other");
}

// A file whose size changes after both listings and before the worker
// opens it: the change is made once the run has listed r/d, and a worker
// that comes to open b_small waits for it. The worker reads the size it
// listed, as the run does.
std::atomic<bool> sizeChanged;
std::atomic<bool> workerOpenedAfterChange;
void (*sizeChange)();

void ChangeSizeBeforeTheWorkerOpens(PlatformOperation operation, BOOL onWorker,
                                    const char *target)
{
    if (target == nullptr)
        return;
    if (!onWorker && operation == OP_FIND_NEXT && EndsWith(target, "/r/d") && !sizeChanged) {
        sizeChange();
        sizeChanged = true;
    }
    if (onWorker && operation == OP_CREATE_FILE && EndsWith(target, "/r/d/b_small")) {
        for (int wait = 0; !sizeChanged && wait < ScaledWait(20000); wait++)
            usleep(500);
        workerOpenedAfterChange = sizeChanged.load();
    }
}

void Grow() { WriteBytes("r/d/b_small", MakeText(SMALL + 50, 3)); }
void Shrink() { WriteBytes("r/d/b_small", MakeText(SMALL - 50, 3)); }

TEST_F(SameFile, AFileWhoseSizeChangesBeforeTheWorkerOpensItEndsAsOnOneProcessor)
{
    const struct {
        const char *what;
        void (*change)();
        int code;
    } CASES[] = {
        {"grown", Grow, 0},
        {"shrunk", Shrink, 3},
    };
    for (const auto &c : CASES) {
        SCOPED_TRACE(c.what);
        Outcome outcomes[2];
        for (int cores : {1, 2}) {
            MakeTree();
            sizeChanged = false;
            workerOpenedAfterChange = false;
            sizeChange = c.change;
            SetPlatformCallHook(ChangeSizeBeforeTheWorkerOpens);
            outcomes[cores - 1] = Pack(cores, {"A=r"});
            SetPlatformCallHook(nullptr);
            EXPECT_TRUE(sizeChanged);
            if (cores == 2) {
                EXPECT_TRUE(workerOpenedAfterChange) << "no worker opened b_small after the change";
            }
        }
        EXPECT_EQ(outcomes[0].code, c.code);
        EXPECT_EQ(outcomes[1].code, outcomes[0].code);
        EXPECT_TRUE(outcomes[1].archive == outcomes[0].archive) << "archives differ";
        EXPECT_EQ(outcomes[1].log, outcomes[0].log);
        if (c.code != 0)
            continue;
        ReadArchive archive;
        std::string error;
        ASSERT_TRUE(ReadArchiveBytes(outcomes[0].archive, &archive, &error)) << error;
        ASSERT_EQ(archive.entries.size(), 6u);
        EXPECT_EQ(archive.entries[3].size, SMALL);
        EXPECT_TRUE(archive.entries[3].data == MakeText(SMALL + 50, 3).substr(0, SMALL));
    }
    system("rm -rf r other");
}

// Which compressor takes a file, at the edges of the decision: zlib for
// small files, the engine alone for the workers' larger ones (the run
// keeps zlib for the files it compresses itself), the engine on the pool
// past the look-ahead's share.
TEST(Compressors, EachSizeHasItsCompressor)
{
    DWORD atShare = 0;
    for (DWORD size = MAX_HELD_STREAM - MAX_HELD_STREAM / 8; size < MAX_HELD_STREAM; size++)
        if (deflateBound(Z_NULL, size) <= MAX_HELD_STREAM &&
            deflateBound(Z_NULL, size + 1) > MAX_HELD_STREAM)
            atShare = size;
    ASSERT_NE(atShare, 0u);
    const struct {
        DWORD size;
        Compressor ahead;
        Compressor run;
    } cases[] = {
        {1, COMPRESS_WITH_ZLIB, COMPRESS_WITH_ZLIB},
        {ENGINE_ALONE_FROM - 1, COMPRESS_WITH_ZLIB, COMPRESS_WITH_ZLIB},
        {ENGINE_ALONE_FROM, COMPRESS_WITH_ENGINE, COMPRESS_WITH_ZLIB},
        {atShare, COMPRESS_WITH_ENGINE, COMPRESS_WITH_ZLIB},
        {atShare + 1, COMPRESS_ON_POOL, COMPRESS_ON_POOL},
        {MAX_FILE_SIZE, COMPRESS_ON_POOL, COMPRESS_ON_POOL},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ChooseCompressor(c.size, TRUE), c.ahead) << c.size;
        EXPECT_EQ(ChooseCompressor(c.size, FALSE), c.run) << c.size;
    }
}

// The look-ahead's share and the engine's threshold meet at one size: a
// file whose zlib bound is exactly MAX_HELD_STREAM is the workers', made
// ahead by the engine alone on a worker (the run reads none of it); one
// byte more and it is the run's, with the engine on the pool (no worker
// opens it). Both archives are zlib's, as on one processor.
TEST_F(Ahead, AFileAtTheLookAheadsShareIsTheWorkersAndOneByteMoreTheEngines)
{
    DWORD atShare = 0;
    for (DWORD size = MAX_HELD_STREAM - MAX_HELD_STREAM / 8; size < MAX_HELD_STREAM; size++) {
        if (deflateBound(Z_NULL, size) == MAX_HELD_STREAM) {
            atShare = size;
            break;
        }
    }
    ASSERT_NE(atShare, 0u) << "no size has the share as its bound";
    ASSERT_GT(deflateBound(Z_NULL, atShare + 1), (uLong)MAX_HELD_STREAM);
    const std::string text = MakeText(atShare + 1, 12);
    MakeFolder("r");
    for (DWORD size : {atShare, atShare + 1}) {
        SCOPED_TRACE(size);
        WriteBytes("r/large", text.substr(0, size));
        Outcome alone = Pack(1, {"A=r"});
        ASSERT_EQ(alone.code, 0);
        Outcome ahead = Pack(2, {"A=r"});
        EXPECT_EQ(ahead.code, 0);
        EXPECT_TRUE(ahead.archive == alone.archive) << "archives differ";
        bool theWorkers = size == atShare;
        EXPECT_EQ(ahead.workerOpens, theWorkers ? 1u : 0u);
        if (theWorkers) {
            EXPECT_EQ(ahead.runReads, 0u);
        } else {
            EXPECT_GT(ahead.runReads, 0u);
        }
    }
}

// ---- Memory and stopping --------------------------------------------------

// When the run's own allocation fails while the workers hold memory, the
// run stops them, frees what they hold and tries once more; without
// workers the failure stands.
TEST_F(Ahead, TheRunTakesTheWorkersMemoryWhenItRunsShort)
{
    MakeFolder("r");
    for (int i = 0; i < 6; i++)
        WriteBytes("r/f" + std::to_string(i), MakeText(40000 + i, i));
    WriteBytes("r/z", MakeText(MAX_HELD_STREAM, 9)); // compressed by the run
    WriteBytes("r/zz", MakeText(3000, 10));
    Outcome reference = Pack(1, {"A=r"});
    ASSERT_EQ(reference.code, 0);
    // What the run reads of r/z alone, with zlib or with the engine.
    MakeFolder("large");
    WriteBytes("large/z", MakeText(MAX_HELD_STREAM, 9));
    DWORD largeReads[5] = {0};
    for (int cores : {1, 2, 4})
        largeReads[cores] = Pack(cores, {"A=large"}).runReads;

    // The context, its two buffers; then the first block of zlib's state
    // (or the deflate engine's) for r/z, the run's first allocation after
    // them.
    for (int cores : {1, 2, 4}) {
        SCOPED_TRACE(std::to_string(cores) + " cores");
        SetCores(cores);
        unlink("VELMORED.Z");
        DisarmPlatformFaults();
        ArmPlatformFault(OP_HEAP_ALLOC, 4, FAULT_FAIL);
        int code = RunPacker({"A=r"});
        EXPECT_TRUE(HasPlatformFaultFired());
        EXPECT_EQ(CountOpenHandles(), 0u);
        EXPECT_EQ(CountLiveHeapBlocks(), 0u);
        if (cores == 1) {
            EXPECT_EQ(code, 6);
            continue;
        }
        EXPECT_EQ(code, 0);
        EXPECT_TRUE(ReadBytes("VELMORED.Z") == reference.archive);
        // The last file came after the workers were stopped: the run
        // read it itself.
        EXPECT_EQ(CountPlatformCalls(OP_READ_FILE), largeReads[cores] + 1u);
    }
}

// A run that fails stops its workers between two reads of a file: a worker
// in the middle of a large file reads no further than the read it is on.
std::atomic<bool> workerInBigFile;
std::atomic<unsigned> workerReadsOfBigFile;

void CountWorkerReadsOfTheBigFile(PlatformOperation operation, BOOL onWorker, const char *target)
{
    if (target != nullptr && onWorker && operation == OP_READ_FILE && EndsWith(target, "/r/big"))
        workerReadsOfBigFile++;
}

void FailWhenAWorkerReadsTheBigFile(PlatformOperation operation, BOOL onWorker, const char *target)
{
    if (target == nullptr)
        return;
    if (onWorker && operation == OP_READ_FILE && EndsWith(target, "/r/big"))
        workerInBigFile = true;
    if (!onWorker && operation == OP_WRITE_FILE && EndsWith(target, "VELMORED.Z")) {
        for (int wait = 0; !workerInBigFile && wait < ScaledWait(20000); wait++)
            usleep(500);
        ArmPlatformFault(OP_WRITE_FILE, 1, FAULT_FAIL);
    }
}

TEST_F(Ahead, AFailedRunStopsItsWorkersBetweenTwoReads)
{
    MakeFolder("r");
    WriteBytes("r/a", MakeText(20000, 1));
    const size_t bigSize = 2 * IO_BUFFER_SIZE + 600000; // three reads
    ASSERT_LE(deflateBound(Z_NULL, bigSize), MAX_HELD_STREAM);
    WriteBytes("r/big", MakeText(bigSize, 2));
    SetCores(2);
    DisarmPlatformFaults();
    // The reads a worker makes of the whole of big, in a run that succeeds.
    workerReadsOfBigFile = 0;
    SetPlatformCallHook(CountWorkerReadsOfTheBigFile);
    ASSERT_EQ(RunPacker({"A=r"}), 0);
    SetPlatformCallHook(nullptr);
    const unsigned wholeFile = workerReadsOfBigFile;
    ASSERT_GE(wholeFile, 3u);
    unlink("VELMORED.Z");
    DisarmPlatformFaults();
    workerInBigFile = false;
    SetPlatformCallHook(FailWhenAWorkerReadsTheBigFile);
    int code = RunPacker({"A=r"});
    SetPlatformCallHook(nullptr);
    EXPECT_EQ(code, 3);
    EXPECT_TRUE(workerInBigFile);
    // a's read, then some of big's, never all of them.
    EXPECT_LT(CountWorkerCalls(OP_READ_FILE), 1u + wholeFile);
    EXPECT_EQ(CountOpenHandles(), 0u);
    EXPECT_EQ(CountLiveHeapBlocks(), 0u);
}

// One pool for the run, a thread per processor and no cap at four: small
// files compressed ahead and a file for the engine pack to the same archive
// at every count, the large file as zlib's own stream, and the run starts
// exactly one worker per processor, none on one.
TEST_F(Ahead, OneWorkerPerProcessorAndTheSameArchiveAtEveryCount)
{
    MakeFolder("r");
    MakeFolder("r/s");
    for (int i = 0; i < 24; i++)
        WriteBytes("r/s/f" + std::to_string(i), MakeText(20000 + 3000 * i, i));
    const std::string large = MakeText(MAX_HELD_STREAM + 200000, 7);
    ASSERT_EQ(ChooseCompressor((DWORD)large.size(), FALSE), COMPRESS_ON_POOL);
    WriteBytes("r/large", large);
    const Bytes stream = DeflateWithZlib(Bytes(large.begin(), large.end()));

    Outcome alone = Pack(1, {"A=r"});
    ASSERT_EQ(alone.code, 0);
    EXPECT_EQ(CountPlatformCalls(OP_CREATE_THREAD), 0u);
    EXPECT_NE(alone.archive.find(std::string(stream.begin(), stream.end())), std::string::npos);
    for (int cores : {2, 3, 5, 8, 16}) {
        Outcome pooled = Pack(cores, {"A=r"});
        EXPECT_EQ(CountPlatformCalls(OP_CREATE_THREAD), (DWORD)cores) << cores << " cores";
        EXPECT_GT(pooled.workerOpens, 0u) << cores << " cores";
        EXPECT_TRUE(pooled.archive == alone.archive) << cores << " cores: archives differ";
        EXPECT_EQ(pooled.log, alone.log) << cores << " cores";
    }
    // The engine's parse on a worker's small stack, too.
    if (!SANITIZED) {
        EXPECT_LT(MeasureDeepestWorkerStack(), POOL_THREAD_STACK / 2);
    }
}

// The workers' small stacks hold what they need with room to spare: a
// deep tree of long names, listed and compressed by four workers.
TEST_F(Ahead, WorkersUseLessThanHalfTheirStack)
{
    std::string folder = "r";
    MakeFolder(folder);
    for (int level = 0; level < 10; level++) {
        folder += "/" + std::string(18, (char)('a' + level));
        MakeFolder(folder);
        WriteBytes(folder + "/" + std::string(30, 'f'), MakeText(30000 + level, level));
    }
    EXPECT_EQ(Pack(4, {"A=r"}).code, 0);
    if (SANITIZED)
        GTEST_SKIP() << "a sanitizer's runtime sets the stacks' sizes and uses them itself; "
                        "the plain build keeps this watch";
    size_t deepest = MeasureDeepestWorkerStack();
    printf("deepest worker stack: %zu bytes of %u\n", deepest, POOL_THREAD_STACK);
    EXPECT_GT(deepest, 0u);
    EXPECT_LT(deepest, POOL_THREAD_STACK / 2);
}

} // namespace

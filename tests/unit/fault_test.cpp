// Every platform call of a fixed run made to fail in turn: the 1st, the 2nd,
// ... until the run no longer reaches that call. Each fault must end the run
// with the outcome its call calls for, and leave nothing open, no partial
// archive, and the source tree as it was.
//
// The suite runs once with the workers that compress ahead and once
// without (VELMOR_TEST_CORES, see tests/CMakeLists.txt). The run's own calls
// are counted apart from the workers', so the table is the same either way;
// and any failing call of a worker must leave the run exactly as it was.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "archive_reader.h"
#include "harness.h"
#include "posix_testing.h"
#include "shapes.h"

namespace {

const char *const MESSAGES[] = {"", "Path not found", "Syntax error", "File IO error",
                                 "Too many or too large files", "Memory allocate error",
                                 "Compression error"};

// What a fault must lead to.
enum ArchiveOutcome {
    ARCHIVE_NONE,      // the run fails and deletes it
    ARCHIVE_SAME,      // the run succeeds with the reference archive
    ARCHIVE_SAME_LOG,  // ... and the reference log as well
    ARCHIVE_PARTIAL,   // a folder's listing ended early: a well-formed subset
};

struct Expectation {
    int code;
    ArchiveOutcome archive;
};

bool EndsWith(const std::string &text, const std::string &tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The outcome of failing call `nth` of an operation, by what the call was for.
Expectation ExpectOutcome(PlatformOperation operation, FaultMode mode, DWORD nth,
                          const std::string &target)
{
    bool isLog = target == "VELMOR.LOG" || EndsWith(target, "/VELMOR.LOG");
    bool isArchive = target == "VELMORED.Z";
    // The run's look at a source, to check a worker's stream against:
    // without it, the run opens and compresses the file itself.
    if ((operation == OP_FILE_INFORMATION && !isLog && !isArchive) ||
        operation == OP_LOOK_AT_FILE)
        return {0, ARCHIVE_SAME_LOG};
    switch (operation) {
    case OP_HEAP_ALLOC:
        // The context and the two buffers; after them, zlib's blocks.
        return {nth <= 3 ? 5 : 6, ARCHIVE_NONE};
    case OP_SPLIT_COMMAND_LINE:
        return {2, ARCHIVE_NONE};
    case OP_CREATE_FILE:
    case OP_WRITE_FILE:
    case OP_FILE_INFORMATION: // the check of an output file before it is emptied
    case OP_SET_END_OF_FILE:  // emptying it
        return isLog ? Expectation{0, ARCHIVE_SAME} : Expectation{3, ARCHIVE_NONE};
    case OP_SET_FILE_INFORMATION:
        // The archive's delete mark: a run that cannot set it goes on without
        // (and deletes by name if it fails); one that cannot clear it fails.
        return nth == 1 ? Expectation{0, ARCHIVE_SAME_LOG} : Expectation{3, ARCHIVE_NONE};
    case OP_READ_FILE:
    case OP_SET_FILE_POINTER:
        return {3, ARCHIVE_NONE};
    case OP_GET_ATTRIBUTES:
    case OP_CURRENT_DIRECTORY:
        return {1, ARCHIVE_NONE};
    case OP_CONVERT_ANSI:
        return {4, ARCHIVE_NONE};
    case OP_CONVERT_UTF8:
        return {0, ARCHIVE_SAME};
    case OP_FIND_FIRST:
    case OP_FIND_NEXT:
        // A folder that access is denied to ends its listing; a listing that
        // fails ends the run.
        return mode == FAULT_DENIED ? Expectation{0, ARCHIVE_PARTIAL} : Expectation{3, ARCHIVE_NONE};
    case OP_CLOSE_HANDLE:
        return isArchive ? Expectation{3, ARCHIVE_NONE} : Expectation{0, ARCHIVE_SAME_LOG};
    case OP_CREATE_THREAD:
    case OP_DELETE_FILE:
    case OP_WRITE_CONSOLE:
    case OP_ATTACH_CONSOLE:
    default:
        return {0, ARCHIVE_SAME_LOG};
    }
}

// Every file below a folder with its contents, to prove it untouched.
void SnapshotTree(const std::string &folder, std::map<std::string, std::string> *snapshot)
{
    DIR *directory = opendir(folder.c_str());
    ASSERT_NE(directory, nullptr);
    while (struct dirent *item = readdir(directory)) {
        std::string name = item->d_name;
        if (name == "." || name == "..")
            continue;
        std::string path = folder + "/" + name;
        struct stat status;
        ASSERT_EQ(lstat(path.c_str(), &status), 0);
        if (S_ISDIR(status.st_mode)) {
            (*snapshot)[path + "/"] = "";
            SnapshotTree(path, snapshot);
        } else {
            (*snapshot)[path] = ReadBytes(path);
        }
    }
    closedir(directory);
}

class FaultTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        DisarmPlatformFaults();
        EnterScratchFolder(&scratch);
        // Two roots, nested and empty folders, empty and non-empty files, and
        // one file that takes the deflate loop round more than once.
        for (const char *folder : {"one", "one/sub", "one/sub/deeper", "one/emptydir", "two",
                                   "two/inner"})
            MakeFolder(folder);
        WriteBytes("one/a.txt", "alpha");
        WriteBytes("one/empty.dat", "");
        WriteBytes("one/sub/deeper/c.txt", "gamma");
        WriteBytes("two/b.txt", "beta");
        WriteBytes("two/inner/d.txt", "delta");
        std::string big;
        for (unsigned i = 0; big.size() < 1300000; i++)
            big += "line " + std::to_string(i * 7919u % 100003u) + " of the large file\n";
        WriteBytes("one/sub/big.bin", big);
        SnapshotTree(scratch.path + "/one", &sourceBefore);
        SnapshotTree(scratch.path + "/two", &sourceBefore);
    }
    void TearDown() override
    {
        DisarmPlatformFaults();
        LeaveScratchFolder(&scratch);
    }

    // Entries of the archive that a folder's listing covers: everything of
    // that root below the folder.
    bool IsInsideFolder(const ReadEntry &entry, const std::string &folder)
    {
        for (const auto &root : ROOTS) {
            std::string rootPath = scratch.path + "/" + root.second;
            if (folder.compare(0, rootPath.size(), rootPath) != 0 || entry.volumeLetter != root.first)
                continue;
            std::string below = folder.substr(rootPath.size());
            if (below.empty())
                return true;
            std::string prefix = below.substr(1) + "/";
            for (char &c : prefix)
                if (c == '/')
                    c = '\\';
            return entry.name.compare(0, prefix.size(), prefix) == 0;
        }
        return false;
    }

    // A listing that ended early leaves out a tail of that folder's items
    // and nothing else.
    void ExpectPartialArchive(const std::string &folder)
    {
        ReadArchive archive;
        std::string error;
        ASSERT_TRUE(ReadArchiveFile("VELMORED.Z", &archive, &error)) << error;
        size_t next = 0;
        bool leftOutBefore = false;
        for (const ReadEntry &entry : reference.entries) {
            bool present = next < archive.entries.size() &&
                           archive.entries[next].name == entry.name &&
                           archive.entries[next].volumeLetter == entry.volumeLetter;
            bool inside = IsInsideFolder(entry, folder);
            if (present) {
                EXPECT_FALSE(inside && leftOutBefore) << entry.name << " after a left-out item";
                EXPECT_EQ(archive.entries[next].data, entry.data) << entry.name;
                next++;
            } else {
                EXPECT_TRUE(inside) << entry.name << " left out, outside " << folder;
                leftOutBefore = leftOutBefore || inside;
            }
        }
        EXPECT_EQ(next, archive.entries.size());
    }

    // The reference run, which also counts the calls of every operation.
    void RunReference()
    {
        WriteBytes("VELMORED.Z", "an old archive");
        DisarmPlatformFaults();
        ASSERT_EQ(RunPackerWithConsole(ARGUMENTS), 0);
        for (int op = 0; op < OP_COUNT; op++) {
            calls[op] = CountPlatformCalls((PlatformOperation)op);
            workerCalls[op] = CountWorkerCalls((PlatformOperation)op);
        }
        referenceArchive = ReadBytes("VELMORED.Z");
        referenceLog = ReadBytes("VELMOR.LOG");
        std::string error;
        ASSERT_TRUE(ReadArchiveBytes(referenceArchive, &reference, &error)) << error;
        ASSERT_EQ(reference.entries.size(), 10u);
    }

    // One run with one call armed to fail (by `arm`, the run's calls or the
    // workers'), over an old archive and without a log; then the checks
    // every run must pass.
    int RunWithFault(void (*arm)(PlatformOperation, DWORD, FaultMode), PlatformOperation operation,
                     DWORD nth, FaultMode mode, bool *fired, std::string *target)
    {
        unlink("VELMOR.LOG");
        WriteBytes("VELMORED.Z", "an old archive");
        arm(operation, nth, mode);
        int code = RunPackerWithConsole(ARGUMENTS);
        *fired = HasPlatformFaultFired();
        *target = GetFaultTarget();
        DisarmPlatformFaults();
        ExpectCleanEnd();
        return code;
    }

    // Nothing left open, nothing of the source changed.
    void ExpectCleanEnd()
    {
        EXPECT_EQ(CountOpenHandles(), 0u);
        EXPECT_EQ(CountLiveHeapBlocks(), 0u);
        std::map<std::string, std::string> sourceAfter;
        SnapshotTree(scratch.path + "/one", &sourceAfter);
        SnapshotTree(scratch.path + "/two", &sourceAfter);
        EXPECT_TRUE(sourceAfter == sourceBefore);
    }

    const std::vector<std::pair<char, std::string>> ROOTS = {{'A', "one"}, {'B', "two"}};
    std::vector<std::string> ARGUMENTS = {"A=one", "B=two"};
    ScratchFolder scratch;
    std::map<std::string, std::string> sourceBefore;
    ReadArchive reference;
    std::string referenceArchive;
    std::string referenceLog;
    DWORD calls[OP_COUNT];
    DWORD workerCalls[OP_COUNT];
};

bool WorkersOn()
{
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    return GetProcessAffinityMask(GetCurrentProcess(), &process, &system) &&
           (process & (process - 1)) != 0;
}

TEST_F(FaultTable, EveryFailingCallEndsTheRunAsItShould)
{
    struct Operation {
        PlatformOperation operation;
        FaultMode mode;
    };
    std::vector<Operation> OPERATIONS = {
        {OP_HEAP_ALLOC, FAULT_FAIL},       {OP_SPLIT_COMMAND_LINE, FAULT_FAIL},
        {OP_CREATE_FILE, FAULT_FAIL},      {OP_READ_FILE, FAULT_FAIL},
        {OP_READ_FILE, FAULT_SHORT},       {OP_WRITE_FILE, FAULT_FAIL},
        {OP_WRITE_FILE, FAULT_SHORT},      {OP_SET_FILE_POINTER, FAULT_FAIL},
        {OP_CLOSE_HANDLE, FAULT_FAIL},     {OP_DELETE_FILE, FAULT_FAIL},
        {OP_GET_ATTRIBUTES, FAULT_FAIL},   {OP_CURRENT_DIRECTORY, FAULT_FAIL},
        {OP_FIND_FIRST, FAULT_FAIL},       {OP_FIND_NEXT, FAULT_FAIL},
        {OP_FIND_FIRST, FAULT_DENIED},     {OP_FIND_NEXT, FAULT_DENIED},
        {OP_CONVERT_UTF8, FAULT_FAIL},     {OP_CONVERT_ANSI, FAULT_FAIL},
        {OP_WRITE_CONSOLE, FAULT_FAIL},    {OP_ATTACH_CONSOLE, FAULT_FAIL},
        {OP_SET_END_OF_FILE, FAULT_FAIL},  {OP_FILE_INFORMATION, FAULT_FAIL},
        {OP_SET_FILE_INFORMATION, FAULT_FAIL},
    };
    // Only a run with workers looks at the sources it did not compress.
    if (WorkersOn()) {
        OPERATIONS.push_back({OP_CREATE_THREAD, FAULT_FAIL});
        OPERATIONS.push_back({OP_LOOK_AT_FILE, FAULT_FAIL});
    }

    RunReference();
    int injected = 0;
    for (const auto &o : OPERATIONS) {
        // With the workers on, reading the sources is theirs alone.
        ASSERT_GT(calls[o.operation] + workerCalls[o.operation], 0u)
            << "operation " << o.operation << " never called";
        for (DWORD nth = 1; nth <= calls[o.operation] + 1; nth++) {
            SCOPED_TRACE("operation " + std::to_string(o.operation) + " mode " +
                         std::to_string(o.mode) + " call " + std::to_string(nth));
            bool fired = false;
            std::string target;
            int code = RunWithFault(ArmPlatformFault, o.operation, nth, o.mode, &fired, &target);

            if (nth > calls[o.operation]) {
                // Past the last call: nothing fails, the run is the reference.
                EXPECT_FALSE(fired);
                EXPECT_EQ(code, 0);
                EXPECT_EQ(ReadBytes("VELMORED.Z"), referenceArchive);
                continue;
            }
            ASSERT_TRUE(fired);
            injected++;
            Expectation expected = ExpectOutcome(o.operation, o.mode, nth, target);
            EXPECT_EQ(code, expected.code) << "target " << target;
            std::string log = ReadBytes("VELMOR.LOG");
            switch (expected.archive) {
            case ARCHIVE_NONE:
                EXPECT_FALSE(PathExists("VELMORED.Z"));
                if (code == 5) {
                    EXPECT_FALSE(PathExists("VELMOR.LOG"));
                } else {
                    EXPECT_EQ(log.substr(0, 3), "\xEF\xBB\xBF");
                    EXPECT_TRUE(EndsWith(log, std::string(MESSAGES[code]) + "\r\n")) << log;
                }
                break;
            case ARCHIVE_SAME_LOG:
                EXPECT_EQ(log, referenceLog);
                // fall through
            case ARCHIVE_SAME:
                EXPECT_EQ(ReadBytes("VELMORED.Z"), referenceArchive);
                break;
            case ARCHIVE_PARTIAL:
                ExpectPartialArchive(target);
                EXPECT_TRUE(EndsWith(log, "files packed\r\n"));
                break;
            }
        }
    }
    RecordProperty("faults_injected", injected);
    printf("faults injected: %d\n", injected);
}

// A failed run empties its archive and closes it. Marked for deletion, it
// goes with the close, and the run never deletes by name (that name may by
// then be another run's new archive). Only an archive that could not be
// marked is deleted by name; emptied first, nothing partial stays where
// that delete fails.
TEST_F(FaultTable, AFailedRunEmptiesItsArchiveAndDeletesByNameOnlyWithoutTheMark)
{
    struct Fault {
        PlatformOperation operation;
        DWORD nth;
    };
    const struct {
        const char *what;
        std::vector<Fault> alsoFailing;
        DWORD deletes;
        bool archiveLeft;
    } CASES[] = {
        {"marked", {}, 1, false},
        // The log's, the archive's on creation, then the failed run's.
        {"marked, emptying fails", {{OP_SET_END_OF_FILE, 3}}, 1, false},
        {"not marked", {{OP_SET_FILE_INFORMATION, 1}}, 2, false},
        {"not marked, the delete fails", {{OP_SET_FILE_INFORMATION, 1}, {OP_DELETE_FILE, 2}}, 2,
         true},
    };
    // The run's own read of a source fails, so the run reads them itself.
    ForceCores noWorkers("1");
    for (const auto &c : CASES) {
        SCOPED_TRACE(c.what);
        ArmPlatformFault(OP_READ_FILE, 1, FAULT_FAIL);
        for (const Fault &f : c.alsoFailing)
            ArmPlatformFault(f.operation, f.nth, FAULT_FAIL);
        EXPECT_EQ(RunPacker(ARGUMENTS), 3);
        EXPECT_EQ(CountPlatformCalls(OP_DELETE_FILE), c.deletes);
        DisarmPlatformFaults();
        EXPECT_EQ(PathExists("VELMORED.Z"), c.archiveLeft);
        if (c.archiveLeft) {
            EXPECT_EQ(ReadBytes("VELMORED.Z"), "");
        }
        EXPECT_TRUE(EndsWith(ReadBytes("VELMOR.LOG"), "File IO error\r\n"));
        EXPECT_EQ(CountOpenHandles(), 0u);
        unlink("VELMORED.Z");
    }
}

// Whatever call of a worker fails (opening, reading or closing a source,
// memory, listing a folder), the run is the reference run, byte for byte:
// the run then packs that file itself, or lists no further ahead.
TEST_F(FaultTable, NoFailingWorkerCallChangesTheRun)
{
    ForceCores workers("2");
    const struct {
        PlatformOperation operation;
        FaultMode mode;
    } OPERATIONS[] = {
        {OP_HEAP_ALLOC, FAULT_FAIL},  {OP_CREATE_FILE, FAULT_FAIL}, {OP_READ_FILE, FAULT_FAIL},
        {OP_READ_FILE, FAULT_SHORT},  {OP_CLOSE_HANDLE, FAULT_FAIL}, {OP_FIND_FIRST, FAULT_FAIL},
        {OP_FIND_NEXT, FAULT_FAIL},   {OP_FIND_FIRST, FAULT_DENIED}, {OP_FIND_NEXT, FAULT_DENIED},
        {OP_FILE_INFORMATION, FAULT_FAIL},
    };
    RunReference();
    for (const auto &o : OPERATIONS) {
        // How far the listing runs ahead of a run's end depends on timing,
        // so the last few calls may not come in every run.
        ASSERT_GT(workerCalls[o.operation], 0u) << "operation " << o.operation << " never called";
        int fired = 0;
        for (DWORD nth = 1; nth <= workerCalls[o.operation] + 1; nth++) {
            SCOPED_TRACE("operation " + std::to_string(o.operation) + " mode " +
                         std::to_string(o.mode) + " worker call " + std::to_string(nth));
            bool firedNow = false;
            std::string target;
            int code = RunWithFault(ArmWorkerFault, o.operation, nth, o.mode, &firedNow, &target);
            fired += firedNow ? 1 : 0;
            EXPECT_EQ(code, 0);
            EXPECT_EQ(ReadBytes("VELMORED.Z"), referenceArchive);
            EXPECT_EQ(ReadBytes("VELMOR.LOG"), referenceLog);
        }
        EXPECT_GE(fired, (int)workerCalls[o.operation] / 2) << "operation " << o.operation;
    }
}

// The run's allocations for the deflate engine: those between its opening
// of the large file and its first read of it.
DWORD engineAllocationsFrom;
DWORD engineAllocationsTo;

void NoteEngineAllocations(PlatformOperation operation, BOOL onWorker, const char *target)
{
    if (onWorker || target == nullptr || !EndsWith(target, "/big/large.txt"))
        return;
    if (operation == OP_CREATE_FILE && engineAllocationsFrom == 0)
        engineAllocationsFrom = CountPlatformCalls(OP_HEAP_ALLOC) + 1;
    if (operation == OP_READ_FILE && engineAllocationsTo == 0)
        engineAllocationsTo = CountPlatformCalls(OP_HEAP_ALLOC);
}

// A file too large for the look-ahead goes to the deflate engine: alone on
// one processor, with the pool's workers on two. Both archives hold zlib's stream of
// the file, and each failing call of a run on two processors (memory,
// reads, writes, threads, handles) ends it as on the zlib path. The
// engine's memory it cannot have leaves the file to zlib: the run packs
// the same archive.
TEST(EngineFaultTable, EveryFailingCallOfALargeFileEndsAsOnTheZlibPath)
{
    DisarmPlatformFaults();
    ScratchFolder scratch;
    EnterScratchFolder(&scratch);
    MakeFolder("big");
    std::string large;
    for (unsigned i = 0; large.size() < 3300000; i++)
        large += "entry " + std::to_string(i * 7919u % 100003u) + " of a file for the engine\n";
    WriteBytes("big/large.txt", large);
    WriteBytes("big/small.txt", "small");
    const std::vector<std::string> ARGUMENTS = {"A=big"};

    std::string zlibArchive;
    {
        ForceCores one("1");
        ASSERT_EQ(RunPacker(ARGUMENTS), 0);
        zlibArchive = ReadBytes("VELMORED.Z");
    }
    const Bytes stream = DeflateWithZlib(Bytes(large.begin(), large.end()));
    ASSERT_NE(zlibArchive.find(std::string(stream.begin(), stream.end())), std::string::npos)
        << "no zlib stream of the large file in the archive";
    ForceCores two("2");
    DisarmPlatformFaults();
    ASSERT_EQ(RunPackerWithConsole(ARGUMENTS), 0);
    ASSERT_EQ(ReadBytes("VELMORED.Z"), zlibArchive);
    std::string referenceLog = ReadBytes("VELMOR.LOG");

    const struct {
        PlatformOperation operation;
        FaultMode mode;
    } OPERATIONS[] = {
        {OP_HEAP_ALLOC, FAULT_FAIL},   {OP_READ_FILE, FAULT_FAIL},  {OP_READ_FILE, FAULT_SHORT},
        {OP_WRITE_FILE, FAULT_FAIL},   {OP_WRITE_FILE, FAULT_SHORT}, {OP_CREATE_THREAD, FAULT_FAIL},
        {OP_CLOSE_HANDLE, FAULT_FAIL},
    };
    DWORD calls[OP_COUNT];
    for (int op = 0; op < OP_COUNT; op++)
        calls[op] = CountPlatformCalls((PlatformOperation)op);
    // The pool's two workers, started once: the look-ahead's (for the small
    // file) and the engine's alike.
    EXPECT_EQ(calls[OP_CREATE_THREAD], 2u);
    engineAllocationsFrom = 0;
    engineAllocationsTo = 0;
    DisarmPlatformFaults();
    SetPlatformCallHook(NoteEngineAllocations);
    ASSERT_EQ(RunPackerWithConsole(ARGUMENTS), 0);
    SetPlatformCallHook(nullptr);
    ASSERT_GT(engineAllocationsFrom, 3u);
    ASSERT_GE(engineAllocationsTo, engineAllocationsFrom) << "the engine allocated nothing";
    for (const auto &o : OPERATIONS) {
        ASSERT_GT(calls[o.operation], 0u) << "operation " << o.operation << " never called";
        for (DWORD nth = 1; nth <= calls[o.operation]; nth++) {
            SCOPED_TRACE("operation " + std::to_string(o.operation) + " mode " +
                         std::to_string(o.mode) + " call " + std::to_string(nth));
            unlink("VELMOR.LOG");
            WriteBytes("VELMORED.Z", "an old archive");
            ArmPlatformFault(o.operation, nth, o.mode);
            int code = RunPackerWithConsole(ARGUMENTS);
            ASSERT_TRUE(HasPlatformFaultFired());
            std::string target = GetFaultTarget();
            DisarmPlatformFaults();
            EXPECT_EQ(CountOpenHandles(), 0u);
            EXPECT_EQ(CountLiveHeapBlocks(), 0u);
            Expectation expected = ExpectOutcome(o.operation, o.mode, nth, target);
            if (o.operation == OP_HEAP_ALLOC && nth >= engineAllocationsFrom &&
                nth <= engineAllocationsTo)
                expected = {0, ARCHIVE_SAME_LOG};
            EXPECT_EQ(code, expected.code) << "target " << target;
            if (expected.archive == ARCHIVE_NONE) {
                EXPECT_FALSE(PathExists("VELMORED.Z"));
                if (code != 5) {
                    EXPECT_TRUE(EndsWith(ReadBytes("VELMOR.LOG"),
                                         std::string(MESSAGES[code]) + "\r\n"));
                }
            } else {
                EXPECT_EQ(ReadBytes("VELMORED.Z"), zlibArchive);
                if (expected.archive == ARCHIVE_SAME_LOG) {
                    EXPECT_EQ(ReadBytes("VELMOR.LOG"), referenceLog);
                }
            }
        }
    }
    LeaveScratchFolder(&scratch);
}

} // namespace

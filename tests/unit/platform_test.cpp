// The POSIX layer's own promises beyond those the runs show: zeroed blocks,
// file positions kept in the layer, threads and their locks, and the worker
// calls counted apart at the fault seam.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "harness.h"
#include "platform.h"
#include "posix_testing.h"

namespace {

// A zeroed block reads as zeros, also where it reuses memory that an
// earlier block filled: small blocks from the allocator's pools, and large
// ones that are mappings of their own.
TEST(ZeroedBlocks, ReadAsZerosAlsoWhenTheyReuseFreedMemory)
{
    HANDLE heap = GetProcessHeap();
    for (SIZE_T bytes : {(SIZE_T)1, (SIZE_T)24, (SIZE_T)4096, (SIZE_T)200000, (SIZE_T)(1 << 20),
                         (SIZE_T)(3 << 20) + 5}) {
        for (int round = 0; round < 3; round++) {
            BYTE *dirty = (BYTE *)HeapAlloc(heap, 0, bytes);
            ASSERT_NE(dirty, nullptr);
            memset(dirty, 0xA5, bytes);
            HeapFree(heap, 0, dirty);
            BYTE *zeroed = (BYTE *)HeapAlloc(heap, HEAP_ZERO_MEMORY, bytes);
            ASSERT_NE(zeroed, nullptr);
            SIZE_T firstNonZero = bytes;
            for (SIZE_T i = 0; i < bytes && firstNonZero == bytes; i++)
                if (zeroed[i] != 0)
                    firstNonZero = i;
            EXPECT_EQ(firstNonZero, bytes) << bytes << " bytes, round " << round;
            HeapFree(heap, 0, zeroed);
        }
    }
    EXPECT_EQ(CountLiveHeapBlocks(), 0u);
}

class FilePositions : public ::testing::Test {
protected:
    void SetUp() override { EnterScratchFolder(&scratch); }
    void TearDown() override { LeaveScratchFolder(&scratch); }
    ScratchFolder scratch;
};

// The position the layer keeps is the one every read, write and move uses,
// and the end is the file's, also when another handle made it longer.
TEST_F(FilePositions, FollowEveryReadWriteAndMove)
{
    HANDLE file = CreateFileW(UTF16("f"), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD moved = 0;
    char bytes[8] = {0};
    ASSERT_TRUE(WriteFile(file, "abcdef", 6, &moved, NULL));
    EXPECT_EQ(SetFilePointer(file, 0, NULL, FILE_CURRENT), 6u);
    EXPECT_EQ(SetFilePointer(file, 2, NULL, FILE_BEGIN), 2u);
    ASSERT_TRUE(WriteFile(file, "XY", 2, &moved, NULL));
    EXPECT_EQ(SetFilePointer(file, -1, NULL, FILE_CURRENT), 3u);
    ASSERT_TRUE(ReadFile(file, bytes, 2, &moved, NULL));
    EXPECT_EQ(std::string(bytes, moved), "Ye");
    // A move before the start fails and leaves the position where it was.
    EXPECT_EQ(SetFilePointer(file, -10, NULL, FILE_CURRENT), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(SetFilePointer(file, 0, NULL, FILE_CURRENT), 5u);

    HANDLE other = CreateFileW(UTF16("f"), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    EXPECT_EQ(SetFilePointer(other, 0, NULL, FILE_END), 6u);
    ASSERT_TRUE(WriteFile(other, "gh", 2, &moved, NULL));
    EXPECT_TRUE(CloseHandle(other));
    EXPECT_EQ(SetFilePointer(file, 0, NULL, FILE_END), 8u);
    // Past the end is allowed; a write there makes the file that long.
    EXPECT_EQ(SetFilePointer(file, 2, NULL, FILE_CURRENT), 10u);
    ASSERT_TRUE(WriteFile(file, "k", 1, &moved, NULL));
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_EQ(ReadBytes("f"), std::string("abXYefgh\0\0k", 11));
}

struct Counter {
    CRITICAL_SECTION lock;
    CONDITION_VARIABLE changed;
    int count;
    int started;
};

DWORD WINAPI CountUp(LPVOID parameter)
{
    Counter *counter = (Counter *)parameter;
    EnterCriticalSection(&counter->lock);
    counter->started++;
    WakeAllConditionVariable(&counter->changed);
    LeaveCriticalSection(&counter->lock);
    for (int i = 0; i < 20000; i++) {
        EnterCriticalSection(&counter->lock);
        counter->count++;
        LeaveCriticalSection(&counter->lock);
    }
    // A worker's calls are counted apart from the run's.
    HeapFree(GetProcessHeap(), 0, HeapAlloc(GetProcessHeap(), 0, 16));
    return 0;
}

// What a handle tells of its file: size, links, read-only, and an identity
// (volume, index, change and write times) that a file put in its place, or
// the same file rewritten, does not share.
TEST_F(FilePositions, FileInformationTellsWhichFileAHandleHas)
{
    WriteBytes("f", "12345");
    HANDLE first = CreateFileW(UTF16("f"), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    BY_HANDLE_FILE_INFORMATION before, after;
    ASSERT_TRUE(GetFileInformationByHandle(first, &before));
    EXPECT_EQ(before.nFileSizeLow, 5u);
    EXPECT_EQ(before.nFileSizeHigh, 0u);
    EXPECT_EQ(before.nNumberOfLinks, 1u);
    EXPECT_EQ(before.dwFileAttributes, FILE_ATTRIBUTE_NORMAL);

    // Another name for the file counts as a link; the same bytes written
    // again change the write and change times, not the identity.
    ASSERT_EQ(link("f", "g"), 0);
    struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 123456700}};
    ASSERT_EQ(utimensat(AT_FDCWD, "f", times, 0), 0);
    ASSERT_TRUE(GetFileInformationByHandle(first, &after));
    EXPECT_EQ(after.nNumberOfLinks, 2u);
    EXPECT_EQ(after.dwVolumeSerialNumber, before.dwVolumeSerialNumber);
    EXPECT_EQ(after.nFileIndexLow, before.nFileIndexLow);
    uint64_t written = ((uint64_t)after.ftLastWriteTime.dwHighDateTime << 32) |
                       after.ftLastWriteTime.dwLowDateTime;
    EXPECT_EQ(written, 116444736000000000ull + 10000000000000000ull + 1234567u);
    EXPECT_NE(memcmp(&after.ftCreationTime, &before.ftCreationTime, sizeof(FILETIME)), 0);

    // A file renamed into its place is another file; read-only shows.
    WriteBytes("h", "12345");
    ASSERT_EQ(chmod("h", 0444), 0);
    ASSERT_EQ(rename("h", "f"), 0);
    HANDLE second = CreateFileW(UTF16("f"), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(GetFileInformationByHandle(second, &after));
    EXPECT_NE(after.nFileIndexLow, before.nFileIndexLow);
    EXPECT_EQ(after.dwFileAttributes, FILE_ATTRIBUTE_READONLY);
    EXPECT_FALSE(GetFileInformationByHandle(INVALID_HANDLE_VALUE, &after));
    CloseHandle(first);
    CloseHandle(second);
}

// A handle for attributes alone: the file its name shows at the open,
// through a link, with the identity a reading handle has; no share mode
// stops it or is stopped by it, and its bytes can be neither read nor
// written.
TEST_F(FilePositions, ALookTellsTheFileAtItsOpenAndReadsNothing)
{
    const DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    const DWORD openBefore = CountOpenHandles();
    WriteBytes("f", "12345");
    ASSERT_EQ(symlink("f", "to_f"), 0);
    HANDLE alone = CreateFileW(UTF16("f"), GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, NULL);
    ASSERT_NE(alone, INVALID_HANDLE_VALUE);
    HANDLE look = CreateFileW(UTF16("to_f"), FILE_READ_ATTRIBUTES, SHARE_ALL, NULL, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    ASSERT_NE(look, INVALID_HANDLE_VALUE);
    BY_HANDLE_FILE_INFORMATION seen, held;
    ASSERT_TRUE(GetFileInformationByHandle(look, &seen));
    ASSERT_TRUE(GetFileInformationByHandle(alone, &held));
    EXPECT_EQ(memcmp(&seen, &held, sizeof seen), 0);
    CloseHandle(alone);
    // A look open, a file may still be opened to be written alone.
    alone = CreateFileW(UTF16("f"), GENERIC_WRITE, 0, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                        NULL);
    EXPECT_NE(alone, INVALID_HANDLE_VALUE);
    CloseHandle(alone);

    BYTE bytes[8] = {0};
    DWORD moved = 7;
    EXPECT_FALSE(ReadFile(look, bytes, sizeof bytes, &moved, NULL));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    EXPECT_EQ(moved, 0u);
    EXPECT_FALSE(WriteFile(look, bytes, sizeof bytes, &moved, NULL));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    EXPECT_FALSE(SetEndOfFile(look));

    // What it tells is the file at the open: a later change needs a later
    // look.
    WriteBytes("f", "1234567");
    ASSERT_TRUE(GetFileInformationByHandle(look, &seen));
    EXPECT_EQ(seen.nFileSizeLow, 5u);
    EXPECT_TRUE(CloseHandle(look));
    look = CreateFileW(UTF16("f"), FILE_READ_ATTRIBUTES, SHARE_ALL, NULL, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, NULL);
    ASSERT_NE(look, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(GetFileInformationByHandle(look, &seen));
    EXPECT_EQ(seen.nFileSizeLow, 7u);
    CloseHandle(look);
    EXPECT_EQ(CountOpenHandles(), openBefore);

    // Only an existing regular file is looked at, as only one is opened.
    MakeFolder("folder");
    ASSERT_EQ(mkfifo("fifo", 0600), 0);
    const struct {
        const WCHAR *name;
        DWORD disposition;
        DWORD error;
    } REFUSED[] = {
        {UTF16("folder"), OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {UTF16("fifo"), OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {UTF16("missing"), OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
        {UTF16("f"), CREATE_ALWAYS, ERROR_INVALID_PARAMETER},
    };
    for (const auto &r : REFUSED) {
        EXPECT_EQ(CreateFileW(r.name, FILE_READ_ATTRIBUTES, SHARE_ALL, NULL, r.disposition,
                              FILE_ATTRIBUTE_NORMAL, NULL),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), r.error);
    }
    EXPECT_EQ(ReadBytes("f"), "1234567");
    EXPECT_EQ(CountOpenHandles(), openBefore);
}

TEST(Threads, CountUnderOneLockAndAreWaitedFor)
{
    Counter counter;
    memset(&counter, 0, sizeof counter);
    InitializeCriticalSection(&counter.lock);
    InitializeConditionVariable(&counter.changed);
    DisarmPlatformFaults();
    HANDLE threads[3];
    for (HANDLE &thread : threads) {
        thread = CreateThread(NULL, 0, CountUp, &counter, 0, NULL);
        ASSERT_NE(thread, nullptr);
    }
    EnterCriticalSection(&counter.lock);
    while (counter.started < 3)
        EXPECT_TRUE(SleepConditionVariableCS(&counter.changed, &counter.lock, INFINITE));
    LeaveCriticalSection(&counter.lock);
    for (HANDLE thread : threads) {
        EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
        EXPECT_TRUE(CloseHandle(thread));
    }
    EXPECT_EQ(counter.count, 60000);
    EXPECT_EQ(CountWorkerCalls(OP_HEAP_ALLOC), 3u);
    EXPECT_EQ(CountPlatformCalls(OP_HEAP_ALLOC), 0u);
    EXPECT_EQ(CountPlatformCalls(OP_CREATE_THREAD), 3u);
    EXPECT_EQ(CountOpenHandles(), 0u);
    DeleteCriticalSection(&counter.lock);

    // A thread that cannot be made is reported, and nothing is left open.
    ArmPlatformFault(OP_CREATE_THREAD, 1, FAULT_FAIL);
    EXPECT_EQ(CreateThread(NULL, 0, CountUp, &counter, 0, NULL), nullptr);
    DisarmPlatformFaults();
    EXPECT_EQ(CountOpenHandles(), 0u);
}

#if defined(__SANITIZE_THREAD__)
const bool THREAD_SANITIZER = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
const bool THREAD_SANITIZER = true;
#else
const bool THREAD_SANITIZER = false;
#endif
#else
const bool THREAD_SANITIZER = false;
#endif

int CountBits(DWORD_PTR mask)
{
    int count = 0;
    for (; mask != 0; mask &= mask - 1)
        count++;
    return count;
}

TEST(ProcessAffinity, ReportsTheProcessorsTestsAskForOrTheProcessMayUse)
{
    ForceCores restore(nullptr);
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    for (int cores : {1, 2, 7}) {
        SetCores(cores);
        ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process, &system));
        EXPECT_EQ(process, ((DWORD_PTR)1 << cores) - 1);
        EXPECT_EQ(system & process, process);
    }
    EXPECT_FALSE(GetProcessAffinityMask(NULL, &process, &system));
    // Without the variable: the processors this process may run on, each
    // at its own bit.
    unsetenv(TEST_CORES_VARIABLE);
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process, &system));
    EXPECT_EQ(CountBits(process), CPU_COUNT(&allowed));
    EXPECT_EQ(system & process, process);
    int last = -1;
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
        if (CPU_ISSET(cpu, &allowed))
            last = cpu;
    ASSERT_GE(last, 0);
    CPU_SET(last, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process, &system));
    EXPECT_EQ(process, last < 64 ? (DWORD_PTR)1 << last : (DWORD_PTR)1);
    ASSERT_EQ(sched_setaffinity(0, sizeof allowed, &allowed), 0);
}

// A worker's stack is reserved at the size asked for, rounded up to 64 KiB
// as Windows does; calls the logic never makes are refused.
DWORD WINAPI MeasureStack(LPVOID parameter)
{
    pthread_attr_t attributes;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        pthread_attr_getstacksize(&attributes, &size);
        pthread_attr_destroy(&attributes);
    }
    *(size_t *)parameter = size;
    return 0;
}

TEST(Threads, StacksAreReservedAtTheSizeAsked)
{
    const struct {
        SIZE_T asked;
        size_t reserved;
    } CASES[] = {{0x10000, 0x10000}, {0x10001, 0x20000}, {0x20000, 0x20000}};
    for (const auto &c : CASES) {
        size_t size = 0;
        HANDLE thread = CreateThread(NULL, c.asked, MeasureStack, &size,
                                     STACK_SIZE_PARAM_IS_A_RESERVATION, NULL);
        ASSERT_NE(thread, (HANDLE)NULL);
        EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
        EXPECT_TRUE(CloseHandle(thread));
        // A stack freed before may serve again if it is no more than a
        // few times larger; never one smaller, nor the 8 MiB default. (The
        // thread sanitizer's runtime makes small stacks larger.)
        EXPECT_GE(size, c.reserved) << c.asked;
        if (!THREAD_SANITIZER) {
            EXPECT_LE(size, 4 * c.reserved) << c.asked;
        }
    }
    size_t size = 0;
    EXPECT_EQ(CreateThread(NULL, 0x10000, MeasureStack, &size, 0, NULL), (HANDLE)NULL);
    EXPECT_EQ(CreateThread(NULL, 0, MeasureStack, &size, STACK_SIZE_PARAM_IS_A_RESERVATION, NULL),
              (HANDLE)NULL);
    EXPECT_EQ(CountOpenHandles(), 0u);
}

// Bytes waiting to be read from a pipe.
static int PendingBytes(int descriptor)
{
    int pending = -1;
    return ioctl(descriptor, FIONREAD, &pending) == 0 ? pending : -1;
}

static std::string ReadPending(int descriptor)
{
    std::string text((size_t)PendingBytes(descriptor), '\0');
    if (!text.empty() && read(descriptor, &text[0], text.size()) != (ssize_t)text.size())
        return "(short read)";
    return text;
}

// Console text goes out a line at a time: the pieces of a line wait for its
// end; text for the other stream, more than the layer holds, and FreeConsole
// send what waits first; a write that fails says so at the line's end.
// In a child, whose standard streams are pipes that it reads itself.
TEST(Console, SendsEachLineWholeAndInOrder)
{
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    fflush(stdout);
    fflush(stderr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGPIPE, SIG_IGN);
        int errors[2];
        if (pipe(errors) != 0)
            _exit(64);
        dup2(ends[1], 1);
        dup2(errors[1], 2);
        close(ends[1]);
        close(errors[1]);
        SetStandardStreams(TRUE, TRUE);
        HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
        HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
        int failed = 0;
        DWORD written = 0;
        WriteConsoleW(out, u"a/b", 3, &written, NULL);
        WriteConsoleW(out, u" => ", 4, &written, NULL);
        if (written != 4 || PendingBytes(ends[0]) != 0)
            failed |= 1;
        WriteConsoleW(out, u"V\r\n", 3, &written, NULL);
        if (ReadPending(ends[0]) != "a/b => V\n")
            failed |= 2;
        // What waits for the output goes there before the error's line.
        WriteConsoleW(out, u"x", 1, &written, NULL);
        WriteConsoleW(err, u"E\r\n", 3, &written, NULL);
        if (ReadPending(ends[0]) != "x" || ReadPending(errors[0]) != "E\n")
            failed |= 4;
        // 3,000 two-byte characters, more than the layer holds, then the end.
        std::u16string wide(3000, u'\u00E9');
        std::string expected;
        for (int i = 0; i < 3000; i++)
            expected += "\xC3\xA9";
        WriteConsoleW(out, u"<", 1, &written, NULL);
        WriteConsoleW(out, wide.data(), (DWORD)wide.size(), &written, NULL);
        WriteConsoleW(out, u"\r\n", 2, &written, NULL);
        if (written != 2 || ReadPending(ends[0]) != "<" + expected + "\n")
            failed |= 8;
        WriteConsoleW(out, u"tail", 4, &written, NULL);
        FreeConsole();
        if (ReadPending(ends[0]) != "tail")
            failed |= 16;
        // A pipe whose only reader is gone: the line's end fails to send.
        int broken[2];
        if (pipe(broken) != 0 || dup2(broken[1], 1) < 0)
            _exit(64);
        close(broken[0]);
        close(broken[1]);
        BOOL held = WriteConsoleW(out, u"q", 1, &written, NULL);
        BOOL ended = WriteConsoleW(out, u"\r\n", 2, &written, NULL);
        if (!held || ended || GetLastError() != ERROR_WRITE_FAULT)
            failed |= 32;
        _exit(failed);
    }
    close(ends[0]);
    close(ends[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks (bits)";
}

} // namespace

// The POSIX layer's rules for the files it creates, replaces and deletes:
// never through a link, never over a file with other names, a read-only one
// or another user's, and never while another run of the program holds the
// file; and the delete mark that removes a file when its handle closes.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "harness.h"
#include "posix_testing.h"

namespace {

const char OLD[] = "old contents";

// The lock byte that runs of the program take on every file they open.
const off_t SHARE_LOCK_OFFSET = (off_t)0x7FFFFFFFFFFFFF00LL;

// Takes a lock as another run of the program (or, far from that byte,
// another program) would: through a separate open file description.
int LockLikeAnotherProcess(const char *name, short type, off_t start, off_t length)
{
    int descriptor = open(name, O_RDWR);
    EXPECT_GE(descriptor, 0);
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    EXPECT_EQ(fcntl(descriptor, F_OFD_SETLK, &lock), 0);
    return descriptor;
}

// How the packer opens its log and archive: the name's own item, never a
// link's target, kept as it is until checked.
HANDLE OpenOutput(const char16_t *name)
{
    return CreateFileW(name, GENERIC_READ | GENERIC_WRITE | DELETE, 0, NULL, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
}

HANDLE OpenSource(const char16_t *name)
{
    return CreateFileW(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
}

BOOL MarkForDeletion(HANDLE handle, BOOL marked)
{
    FILE_DISPOSITION_INFO disposition;
    disposition.DeleteFile = (BOOLEAN)marked;
    return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                      sizeof disposition);
}

// The user other files belong to.
const uid_t OTHER_USER = 65534;

HANDLE Replace(const char16_t *name)
{
    return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, NULL);
}

class FileRules : public ::testing::Test {
protected:
    void SetUp() override
    {
        DisarmPlatformFaults();
        EnterScratchFolder(&scratch);
        WriteBytes("target", OLD);
    }
    void TearDown() override
    {
        EXPECT_EQ(CountOpenHandles(), 0u);
        LeaveScratchFolder(&scratch);
    }
    ScratchFolder scratch;
};

TEST_F(FileRules, CreatingNeverGoesThroughALinkOrOverAnotherName)
{
    const struct {
        const char *what;
        void (*make)();
        DWORD error;
    } CASES[] = {
        {"link to a file", [] { ASSERT_EQ(symlink("target", "out"), 0); }, ERROR_ACCESS_DENIED},
        {"link to nowhere", [] { ASSERT_EQ(symlink("missing", "out"), 0); }, ERROR_ACCESS_DENIED},
        {"second name of a file", [] { ASSERT_EQ(link("target", "out"), 0); }, ERROR_ACCESS_DENIED},
        {"read-only file", [] { WriteBytes("out", OLD); ASSERT_EQ(chmod("out", 0444), 0); },
         ERROR_ACCESS_DENIED},
        {"pipe", [] { ASSERT_EQ(mkfifo("out", 0644), 0); }, ERROR_ACCESS_DENIED},
        {"folder", [] { MakeFolder("out"); }, ERROR_ACCESS_DENIED},
        {"file another run holds", [] { WriteBytes("out", OLD); }, ERROR_SHARING_VIOLATION},
        {"another user's file",
         [] { WriteBytes("out", OLD); ASSERT_EQ(chown("out", OTHER_USER, OTHER_USER), 0); },
         ERROR_ACCESS_DENIED},
    };
    for (const auto &c : CASES) {
        SCOPED_TRACE(c.what);
        c.make();
        struct stat before;
        ASSERT_EQ(lstat("out", &before), 0);
        bool heldElsewhere = c.error == ERROR_SHARING_VIOLATION;
        int holder = heldElsewhere ? LockLikeAnotherProcess("out", F_RDLCK, SHARE_LOCK_OFFSET, 1) : -1;

        EXPECT_EQ(Replace(u"out"), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.error);
        // Neither the name nor what it leads to changed.
        struct stat after;
        ASSERT_EQ(lstat("out", &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(ReadBytes("target"), OLD);
        EXPECT_FALSE(PathExists("missing"));
        if (S_ISREG(after.st_mode)) {
            EXPECT_EQ(ReadBytes("out"), OLD);
        }

        if (holder >= 0)
            close(holder);
        chmod("out", 0644);
        if (S_ISDIR(after.st_mode))
            rmdir("out");
        else
            unlink("out");
    }
}

TEST_F(FileRules, ReplacingAFileEmptiesItOnlyAfterItIsLocked)
{
    // A lock of another program on the file's own bytes is not ours to heed.
    int other = LockLikeAnotherProcess("target", F_WRLCK, 0, 4096);
    HANDLE handle = Replace(u"target");
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(ReadBytes("target"), "");
    close(other);

    // While it is held without sharing, another run can neither read it,
    // nor replace it, nor delete it.
    int second = open("target", O_RDONLY);
    struct flock lock = {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = SHARE_LOCK_OFFSET;
    lock.l_len = 1;
    EXPECT_EQ(fcntl(second, F_OFD_SETLK, &lock), -1);
    close(second);
    EXPECT_FALSE(DeleteFileW(u"target"));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_TRUE(CloseHandle(handle));
    EXPECT_TRUE(DeleteFileW(u"target"));
    EXPECT_FALSE(PathExists("target"));
}

TEST_F(FileRules, DeletingTakesTheLinkNotItsTargetAndKeepsWhatIsProtected)
{
    ASSERT_EQ(symlink("target", "link"), 0);
    EXPECT_TRUE(DeleteFileW(u"link"));
    EXPECT_FALSE(PathExists("link"));
    EXPECT_EQ(ReadBytes("target"), OLD);

    ASSERT_EQ(chmod("target", 0444), 0);
    EXPECT_FALSE(DeleteFileW(u"target"));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    ASSERT_EQ(chmod("target", 0644), 0);

    int holder = LockLikeAnotherProcess("target", F_RDLCK, SHARE_LOCK_OFFSET, 1);
    EXPECT_FALSE(DeleteFileW(u"target"));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    close(holder);
    EXPECT_EQ(ReadBytes("target"), OLD);
    EXPECT_TRUE(DeleteFileW(u"target"));
}

// Opening the name's own item to write: a new file, also where a file of
// ours was (that one is never written: its name goes to a new file), or a
// link itself, which shows as a reparse point and cannot be written.
// Another user's file, a read-only one, one with other names, a pipe or a
// folder is not opened to be written, and stays as it was.
TEST_F(FileRules, OpeningAnOutputNeverFollowsALinkAndChangesNothingBeforeTheCheck)
{
    const struct {
        const char *what;
        void (*make)();
        DWORD error;      // of the open; ERROR_SUCCESS when it opens
        DWORD lastError;  // after a successful open
        DWORD attributes; // what GetFileInformationByHandle shows
        DWORD links;
    } CASES[] = {
        {"no file", [] {}, ERROR_SUCCESS, ERROR_SUCCESS, FILE_ATTRIBUTE_NORMAL, 1},
        {"own file", [] { WriteBytes("out", OLD); }, ERROR_SUCCESS, ERROR_ALREADY_EXISTS,
         FILE_ATTRIBUTE_NORMAL, 1},
        {"second name of a file", [] { ASSERT_EQ(link("target", "out"), 0); },
         ERROR_ACCESS_DENIED, 0, 0, 0},
        {"link to a file", [] { ASSERT_EQ(symlink("target", "out"), 0); }, ERROR_SUCCESS,
         ERROR_ALREADY_EXISTS, FILE_ATTRIBUTE_REPARSE_POINT, 1},
        {"link to nowhere", [] { ASSERT_EQ(symlink("missing", "out"), 0); }, ERROR_SUCCESS,
         ERROR_ALREADY_EXISTS, FILE_ATTRIBUTE_REPARSE_POINT, 1},
        {"another user's file",
         [] { WriteBytes("out", OLD); ASSERT_EQ(chown("out", OTHER_USER, OTHER_USER), 0); },
         ERROR_ACCESS_DENIED, 0, 0, 0},
        {"read-only file", [] { WriteBytes("out", OLD); ASSERT_EQ(chmod("out", 0444), 0); },
         ERROR_ACCESS_DENIED, 0, 0, 0},
        {"pipe", [] { ASSERT_EQ(mkfifo("out", 0644), 0); }, ERROR_ACCESS_DENIED, 0, 0, 0},
        {"folder", [] { MakeFolder("out"); }, ERROR_ACCESS_DENIED, 0, 0, 0},
    };
    for (const auto &c : CASES) {
        SCOPED_TRACE(c.what);
        c.make();
        struct stat before;
        bool existed = lstat("out", &before) == 0;
        // The old file, held to see that it is never written.
        int old = S_ISREG(before.st_mode) && existed ? open("out", O_RDONLY) : -1;
        HANDLE handle = OpenOutput(u"out");
        if (c.error != ERROR_SUCCESS) {
            EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), c.error);
        } else {
            ASSERT_NE(handle, INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), c.lastError);
            BY_HANDLE_FILE_INFORMATION information;
            ASSERT_TRUE(GetFileInformationByHandle(handle, &information));
            EXPECT_EQ(information.dwFileAttributes, c.attributes);
            EXPECT_EQ(information.nNumberOfLinks, c.links);
            if (c.attributes == FILE_ATTRIBUTE_REPARSE_POINT) {
                // A link can be looked at, not written nor marked.
                DWORD written = 1;
                EXPECT_FALSE(WriteFile(handle, "x", 1, &written, NULL));
                EXPECT_EQ(written, 0u);
                EXPECT_FALSE(SetEndOfFile(handle));
                EXPECT_FALSE(MarkForDeletion(handle, TRUE));
            }
            EXPECT_TRUE(CloseHandle(handle));
        }
        // Nothing was emptied, written or followed: a file of ours left its
        // name to a new, empty one, everything else stayed.
        struct stat after;
        ASSERT_EQ(lstat("out", &after) == 0, existed || c.error == ERROR_SUCCESS);
        bool replaced = existed && old >= 0 && c.error == ERROR_SUCCESS;
        if (old >= 0) {
            char kept[sizeof OLD] = {};
            EXPECT_EQ(pread(old, kept, sizeof kept, 0), (ssize_t)strlen(OLD));
            EXPECT_STREQ(kept, OLD);
            struct stat held;
            ASSERT_EQ(fstat(old, &held), 0);
            EXPECT_EQ(held.st_nlink, replaced ? before.st_nlink - 1 : before.st_nlink);
            close(old);
        }
        if (replaced) {
            EXPECT_EQ(after.st_size, 0);
        } else if (existed) {
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_size, before.st_size);
        }
        EXPECT_EQ(ReadBytes("target"), OLD);
        EXPECT_FALSE(PathExists("missing"));

        chmod("out", 0644);
        if (S_ISDIR(after.st_mode))
            rmdir("out");
        else
            unlink("out");
    }
}

// A source is opened without following a name that is no link, and what is
// open must be a regular file: a device or a pipe behind a link is refused
// at once, never read and never waited for.
TEST_F(FileRules, ASourceThatIsNoRegularFileIsNeverRead)
{
    ASSERT_EQ(symlink("target", "link"), 0);
    HANDLE handle = OpenSource(u"link");
    ASSERT_NE(handle, INVALID_HANDLE_VALUE); // a link is followed, as on Windows
    EXPECT_TRUE(CloseHandle(handle));

    ASSERT_EQ(symlink("/dev/zero", "device"), 0);
    ASSERT_EQ(mkfifo("pipe", 0644), 0);
    ASSERT_EQ(symlink("pipe", "pipe link"), 0);
    MakeFolder("folder");
    for (const char16_t *name : {u"device", u"pipe", u"pipe link", u"folder"}) {
        EXPECT_EQ(OpenSource(name), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    }
}

// The hooks' victims: a link planted at the name, or the name given to
// another file, in the window between a check and its act.
void PlantLinkToTarget(const char *name)
{
    ASSERT_EQ(unlink(name), 0);
    ASSERT_EQ(symlink("target", name), 0);
}

void SwapInNewFile(const char *name)
{
    WriteBytes("new", "new file");
    ASSERT_EQ(rename("new", name), 0);
}

void DeleteAsAnotherRun(const char *name)
{
    // Another run's start-up delete, which finds no lock yet.
    EXPECT_TRUE(DeleteFileW(name[0] == 'o' ? u"out" : u"?"));
}

TEST_F(FileRules, ALinkOrFilePutThereBetweenCheckAndActIsLeftAlone)
{
    // Between the look at the name and its open: a link is opened itself,
    // or refused where links are not opened; its target stays.
    SetRaceHook(RACE_CREATE_LOOK_TO_OPEN, PlantLinkToTarget);
    WriteBytes("out", OLD);
    HANDLE handle = OpenOutput(u"out");
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    BY_HANDLE_FILE_INFORMATION information;
    ASSERT_TRUE(GetFileInformationByHandle(handle, &information));
    EXPECT_EQ(information.dwFileAttributes, FILE_ATTRIBUTE_REPARSE_POINT);
    EXPECT_TRUE(CloseHandle(handle));
    ASSERT_EQ(unlink("out"), 0);
    WriteBytes("out", OLD);
    EXPECT_EQ(Replace(u"out"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(ReadBytes("target"), OLD);
    ASSERT_EQ(unlink("out"), 0);

    // Between the check and the unlink: the new item at the name stays, and
    // so does what a planted link leads to.
    SetRaceHook(RACE_CREATE_LOOK_TO_OPEN, NULL);
    SetRaceHook(RACE_DELETE_CHECK_TO_UNLINK, SwapInNewFile);
    WriteBytes("out", OLD);
    EXPECT_FALSE(DeleteFileW(u"out"));
    EXPECT_EQ(ReadBytes("out"), "new file");
    SetRaceHook(RACE_DELETE_CHECK_TO_UNLINK, PlantLinkToTarget);
    EXPECT_FALSE(DeleteFileW(u"out"));
    char linked[16] = {};
    EXPECT_EQ(readlink("out", linked, sizeof linked - 1), 6);
    EXPECT_STREQ(linked, "target");
    EXPECT_EQ(ReadBytes("target"), OLD);
    SetRaceHook(RACE_DELETE_CHECK_TO_UNLINK, NULL);
    ASSERT_EQ(unlink("out"), 0);

    // Between the create and the lock another run deletes the new file: the
    // create fails rather than hand out a file nobody can see.
    SetRaceHook(RACE_CREATE_OPEN_TO_LOCK, DeleteAsAnotherRun);
    EXPECT_EQ(OpenOutput(u"out"), INVALID_HANDLE_VALUE);
    SetRaceHook(RACE_CREATE_OPEN_TO_LOCK, NULL);
    EXPECT_FALSE(PathExists("out"));
}

// ---- A file swapped in at an output name --------------------------------

// The racing renamer, made exact: at chosen calls of the run that concern
// an output name, before the call acts, the name is given in turn to a
// second name of "victim" and to a plain file (each renamed over it
// atomically), so that victim's link count drops and rises again between
// any two looks.
const char *swappedName;
unsigned swapCalls;     // calls seen on the name
unsigned swapFrom;      // the first call that swaps, from 1
unsigned swapEvery;     // then every this many calls; 0: that call only
bool victimAtName;      // what the last swap put there

void SwapAtTheName(const char *name)
{
    if (victimAtName) {
        WriteBytes("plain.tmp", "plain");
        EXPECT_EQ(rename("plain.tmp", name), 0);
    } else {
        unlink("hard.tmp");
        EXPECT_EQ(link("victim", "hard.tmp"), 0);
        EXPECT_EQ(rename("hard.tmp", name), 0);
    }
    victimAtName = !victimAtName;
}

bool EndsWithName(const char *path, const char *name)
{
    size_t length = strlen(path);
    size_t nameLength = strlen(name);
    return length >= nameLength && strcmp(path + length - nameLength, name) == 0 &&
           (length == nameLength || path[length - nameLength - 1] == '/');
}

void SwapOnTheRunsCalls(PlatformOperation operation, BOOL onWorker, const char *target)
{
    (void)operation;
    if (onWorker || target == nullptr || !EndsWithName(target, swappedName))
        return;
    unsigned call = ++swapCalls;
    if (call == swapFrom || (swapEvery != 0 && call > swapFrom && (call - swapFrom) % swapEvery == 0))
        SwapAtTheName(target);
}

// Also between the layer's own check of the old file and the removal of its
// name, where no call of the run comes.
void SwapBeforeTheRemoval(const char *name)
{
    if (EndsWithName(name, swappedName))
        SwapAtTheName(name);
}

TEST_F(FileRules, AFileSwappedInAtAnOutputNameIsNeverWritten)
{
    const std::string PRECIOUS(5000, 'v');
    MakeFolder("src");
    WriteBytes("src/a.txt", "alpha");
    WriteBytes("src/b.txt", std::string(70000, 'b'));
    for (const char *name : {"VELMOR.LOG", "VELMORED.Z"}) {
        for (int cores : {1, 2}) {
            ForceCores forced(cores == 1 ? "1" : "2");
            for (unsigned from = 0; from <= 8; from++) {
                for (unsigned every : {0u, 1u, 2u}) {
                    for (bool startWithVictim : {true, false}) {
                        SCOPED_TRACE(std::string(name) + ", " + std::to_string(cores) +
                                     " processors, swaps from call " + std::to_string(from) +
                                     " every " + std::to_string(every) +
                                     (startWithVictim ? ", victim first" : ", plain first"));
                        WriteBytes("victim", PRECIOUS);
                        unlink("VELMOR.LOG");
                        unlink("VELMORED.Z");
                        swappedName = name;
                        swapCalls = 0;
                        swapFrom = from;
                        swapEvery = every;
                        victimAtName = !startWithVictim;
                        SwapAtTheName(name);
                        // Call 0: the layer's own window before the removal.
                        if (from == 0)
                            SetRaceHook(RACE_CREATE_CHECK_TO_REMOVE, SwapBeforeTheRemoval);
                        else
                            SetPlatformCallHook(SwapOnTheRunsCalls);
                        int code = RunPacker({"A=src"});
                        SetPlatformCallHook(nullptr);
                        SetRaceHook(RACE_CREATE_CHECK_TO_REMOVE, nullptr);
                        EXPECT_TRUE(code == 0 || code == 3) << code;
                        EXPECT_TRUE(ReadBytes("victim") == PRECIOUS) << "the victim was written";
                        struct stat status;
                        ASSERT_EQ(stat("victim", &status), 0);
                        EXPECT_EQ(status.st_size, (off_t)PRECIOUS.size());
                    }
                }
            }
        }
    }
    unlink("hard.tmp");
    unlink("VELMOR.LOG");
    unlink("VELMORED.Z");
}

// What another user owns is not deleted, whoever runs; nor is a file that
// cannot be opened to look for another run's lock.
TEST_F(FileRules, DeletingLeavesOtherUsersItemsAndWhatItCannotOpen)
{
    WriteBytes("out", OLD);
    ASSERT_EQ(chown("out", OTHER_USER, OTHER_USER), 0);
    ASSERT_EQ(symlink("target", "link"), 0);
    ASSERT_EQ(lchown("link", OTHER_USER, OTHER_USER), 0);
    for (const char16_t *name : {u"out", u"link"}) {
        EXPECT_FALSE(DeleteFileW(name));
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    }
    EXPECT_EQ(ReadBytes("out"), OLD);
    EXPECT_TRUE(PathExists("link"));

    // No descriptor left to open it with.
    ASSERT_EQ(chown("out", getuid(), getgid()), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        struct rlimit none = {3, 3};
        setrlimit(RLIMIT_NOFILE, &none);
        _exit(DeleteFileW(u"out") ? 1 : GetLastError() == ERROR_ACCESS_DENIED ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(ReadBytes("out"), OLD);
}

// The delete mark: a marked file goes with its handle, emptied first; a
// cleared mark keeps it; a name that no longer names it is left alone. The
// mark needs DELETE access.
TEST_F(FileRules, AMarkedFileGoesWithItsHandle)
{
    HANDLE plain = Replace(u"out");
    ASSERT_NE(plain, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(MarkForDeletion(plain, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(CloseHandle(plain));

    const struct {
        const char *what;
        bool clear;
        bool moveAway;
    } CASES[] = {
        {"marked", false, false},
        {"mark cleared", true, false},
        {"renamed while marked", false, true},
    };
    for (const auto &c : CASES) {
        SCOPED_TRACE(c.what);
        unlink("out");
        HANDLE handle = OpenOutput(u"out");
        ASSERT_NE(handle, INVALID_HANDLE_VALUE);
        ASSERT_TRUE(MarkForDeletion(handle, TRUE));
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(handle, "data", 4, &written, NULL));
        if (c.clear) {
            ASSERT_TRUE(MarkForDeletion(handle, FALSE));
        }
        if (c.moveAway) {
            ASSERT_EQ(rename("out", "moved"), 0);
            WriteBytes("out", "new file");
        }
        EXPECT_TRUE(CloseHandle(handle));
        if (c.moveAway) {
            EXPECT_EQ(ReadBytes("moved"), ""); // emptied, its new name kept
            EXPECT_EQ(ReadBytes("out"), "new file");
            unlink("moved");
        } else {
            EXPECT_EQ(PathExists("out"), c.clear);
        }
    }
}

// A signal that would end the process empties and removes a marked file,
// then ends the process by that signal; an unmarked one is kept. The
// real-time signals and the rarer ones whose default ends the process count
// as much as SIGINT.
TEST_F(FileRules, ASignalRemovesMarkedFilesAndEndsTheProcess)
{
    const int SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
                           SIGPROF, SIGXCPU, SIGPWR, SIGIO, SIGSTKFLT, SIGSYS, SIGTRAP, SIGABRT,
                           SIGRTMIN, SIGRTMIN + 1, SIGRTMAX - 1, SIGRTMAX};
    for (int number : SIGNALS) {
        SCOPED_TRACE(number);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            struct rlimit noCore = {0, 0}; // several of them dump core
            setrlimit(RLIMIT_CORE, &noCore);
            InstallInterruptCleanup();
            HANDLE marked = OpenOutput(u"marked");
            HANDLE kept = OpenOutput(u"kept");
            DWORD written = 0;
            if (marked == INVALID_HANDLE_VALUE || kept == INVALID_HANDLE_VALUE ||
                !MarkForDeletion(marked, TRUE) || !WriteFile(marked, "data", 4, &written, NULL))
                _exit(2);
            raise(number);
            _exit(3);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == number) << status;
        EXPECT_FALSE(PathExists("marked"));
        EXPECT_TRUE(PathExists("kept"));
        unlink("kept");
    }
}

// A signal between the archive's creation and its mark: held until the mark
// is set, then handled, so the run leaves no archive, not even an empty one.
// Sent at each step of that window: inside the creation, before the run
// looks at the new file, and before it marks it; with no file at the name
// before, and with an old archive that the start-up delete left.
void RaiseInTheArchivesCreation(const char *name)
{
    if (EndsWithName(name, "VELMORED.Z"))
        raise(SIGTERM);
}

PlatformOperation raiseAt;

void RaiseAtTheArchivesCall(PlatformOperation operation, BOOL onWorker, const char *target)
{
    if (!onWorker && operation == raiseAt && target != nullptr &&
        EndsWithName(target, "VELMORED.Z"))
        raise(SIGTERM);
}

TEST_F(FileRules, ASignalBetweenTheArchivesCreationAndItsMarkLeavesNoArchive)
{
    MakeFolder("src");
    WriteBytes("src/a.txt", "alpha");
    const struct {
        const char *what;
        bool inCreation;
        PlatformOperation operation;
    } MOMENTS[] = {
        {"between the open and the lock", true, OP_COUNT},
        {"before the look at the new file", false, OP_FILE_INFORMATION},
        {"before the mark", false, OP_SET_FILE_INFORMATION},
    };
    for (const auto &moment : MOMENTS) {
        for (bool oldArchive : {false, true}) {
            SCOPED_TRACE(std::string(moment.what) + (oldArchive ? ", old archive" : ""));
            unlink("VELMORED.Z");
            if (oldArchive)
                WriteBytes("VELMORED.Z", "old archive");
            pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                InstallInterruptCleanup();
                if (oldArchive)
                    ArmPlatformFault(OP_DELETE_FILE, 1, FAULT_FAIL);
                raiseAt = moment.operation;
                if (moment.inCreation)
                    SetRaceHook(RACE_CREATE_OPEN_TO_LOCK, RaiseInTheArchivesCreation);
                else
                    SetPlatformCallHook(RaiseAtTheArchivesCall);
                _exit(RunPacker({"A=src"}) + 100);
            }
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
            EXPECT_FALSE(PathExists("VELMORED.Z"));
        }
    }
    unlink("VELMOR.LOG");
}

// Under a limit on descriptors the workers may take every one but the
// run's: each way the run takes a descriptor succeeds right after a worker
// has opened files until refused, and a slot the run frees is the run's
// again, not a worker's.
const int MOST_WORKER_OPENS = 64;

DWORD WINAPI OpenWhileItCan(LPVOID parameter)
{
    int *opened = (int *)parameter;
    while (*opened < MOST_WORKER_OPENS && OpenSource(u"target") != INVALID_HANDLE_VALUE)
        ++*opened;
    return 0;
}

// The files a worker opened before it was refused (its handles are kept).
int OpenOnAWorker(void)
{
    int opened = 0;
    HANDLE worker = CreateThread(NULL, 0, OpenWhileItCan, &opened, 0, NULL);
    if (worker == NULL || WaitForSingleObject(worker, INFINITE) != WAIT_OBJECT_0)
        _exit(100);
    CloseHandle(worker);
    return opened;
}

bool OpenAndClose(void)
{
    HANDLE handle = OpenSource(u"target");
    return handle != INVALID_HANDLE_VALUE && CloseHandle(handle);
}

bool ListAndClose(void)
{
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(u"*", &found);
    return search != INVALID_HANDLE_VALUE && FindClose(search);
}

bool Delete(void) { return DeleteFileW(u"doomed"); }

TEST_F(FileRules, WorkersLeaveTheRunADescriptorUnderALimit)
{
    WriteBytes("doomed", OLD);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A file the run holds to mark later; then every slot up to the
        // highest descriptor this process has is filled, and three are free.
        HANDLE held = OpenOutput(u"held");
        int highest = 0;
        for (int descriptor = 0; descriptor < 1024; descriptor++)
            if (fcntl(descriptor, F_GETFD) >= 0)
                highest = descriptor;
        for (int descriptor = 0; descriptor < highest; descriptor++)
            if (fcntl(descriptor, F_GETFD) < 0 && dup2(highest, descriptor) != descriptor)
                _exit(100);
        struct rlimit limit = {(rlim_t)highest + 4, (rlim_t)highest + 4};
        if (held == INVALID_HANDLE_VALUE || setrlimit(RLIMIT_NOFILE, &limit) != 0)
            _exit(100);
        bool (*const STEPS[])(void) = {OpenAndClose, ListAndClose, Delete, OpenAndClose};
        int failures = 0;
        int first = OpenOnAWorker();
        if (first == 0 || first == MOST_WORKER_OPENS)
            _exit(101); // no file opened, or never refused: shows nothing
        for (size_t i = 0; i < sizeof STEPS / sizeof STEPS[0]; i++) {
            if (!STEPS[i]())
                failures |= 1 << i;
            if (OpenOnAWorker() != 0)
                failures |= 16; // the slot the run gave back went to a worker
        }
        if (!MarkForDeletion(held, TRUE))
            failures |= 32;
        _exit(failures);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    unlink("held");
    unlink("doomed");
}

TEST_F(FileRules, SetEndOfFileCutsAtThePosition)
{
    HANDLE handle = Replace(u"target");
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(handle, "abcdef", 6, &written, NULL));
    ASSERT_EQ(SetFilePointer(handle, 2, NULL, FILE_BEGIN), 2u);
    EXPECT_TRUE(SetEndOfFile(handle));
    EXPECT_TRUE(CloseHandle(handle));
    EXPECT_EQ(ReadBytes("target"), "ab");
}

} // namespace

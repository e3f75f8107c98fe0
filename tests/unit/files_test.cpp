// The POSIX layer's rules for the files it creates, replaces and deletes:
// never through a link, never over a file with other names or a read-only
// one, and never while another run of the program holds the file.
#include <fcntl.h>
#include <gtest/gtest.h>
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

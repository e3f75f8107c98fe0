// The destination on POSIX systems. Every path is resolved from the
// destination's descriptor without following links: with openat2
// (RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS) where the kernel has it, else one
// component at a time with O_NOFOLLOW. Names were checked before (no "/",
// no empty, "." or ".." component), so neither way can leave the folder.
// A file is written to an anonymous temporary file in its folder (a named
// one where the file system has none) and linked or renamed into place only
// once its stream checked out.
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "destination.h"

struct Destination {
    int rootFd;
    DestinationWays *ways;
};

struct DestinationFolder {
    Destination *destination;
    int fd;
};

struct DestinationFile {
    DestinationFolder *folder;
    int fd;              // -1 once closed
    bool anonymous;
    std::string leaf;
};

// The named temporary file being written, for the signal handlers: its
// folder's descriptor (-1 when there is none) and its name. Changed only
// with the signals blocked.
static volatile sig_atomic_t temporaryFolderFd = -1;
static char temporaryName[64];

// The named temporary file goes (an anonymous one goes with the process).
void StopDestinationWork(void)
{
    if (temporaryFolderFd >= 0)
        unlinkat(temporaryFolderFd, temporaryName, 0);
    temporaryFolderFd = -1;
}

const char *DescribePlaceError(int error)
{
    return strerror(error);
}

static PlaceStatus Done(void)
{
    return PlaceStatus{PLACE_DONE, 0};
}

// Blocks (or unblocks) every signal, so that no handler that removes the
// temporary file (system_posix.cpp) finds its name half changed.
static void BlockCleanupSignals(bool block, sigset_t *saved)
{
    if (block) {
        sigset_t set;
        sigfillset(&set);
        sigprocmask(SIG_BLOCK, &set, saved);
    } else {
        sigprocmask(SIG_SETMASK, saved, NULL);
    }
}

// Opens `path` below dirFd without following any link.
static int OpenBeneath(Destination *destination, int dirFd, const char *path, int flags)
{
    flags |= O_CLOEXEC | O_NOFOLLOW;
    if (destination->ways->useOpenat2) {
        struct open_how how;
        memset(&how, 0, sizeof how);
        how.flags = (uint64_t)flags;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
        int fd = (int)syscall(SYS_openat2, dirFd, path, &how, sizeof how);
        // Kernels before 5.6 lack it; some sandboxes refuse it.
        if (fd >= 0 || (errno != ENOSYS && errno != EPERM))
            return fd;
        destination->ways->useOpenat2 = false;
    }
    const char *slash = strchr(path, '/');
    if (slash == NULL)
        return openat(dirFd, path, flags);
    std::string step(path, (size_t)(slash - path));
    int stepFd = openat(dirFd, step.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (stepFd < 0)
        return -1;
    int fd = OpenBeneath(destination, stepFd, slash + 1, flags);
    int saved = errno;
    close(stepFd);
    errno = saved;
    return fd;
}

// What a failure to resolve a path means: something in the destination
// stands in the way (a link, a file where a folder belongs, a name too long
// for the file system), nothing is there, or another failure.
static PlaceStatus StatusOf(int error)
{
    if (error == ENAMETOOLONG)
        return PlaceStatus{PLACE_TOO_LONG, error};
    if (error == ELOOP || error == ENOTDIR || error == EXDEV)
        return PlaceStatus{PLACE_IN_THE_WAY, error};
    if (error == ENOENT)
        return PlaceStatus{PLACE_MISSING, error};
    return PlaceStatus{PLACE_FAILED, error};
}

Destination *OpenDestinationRoot(const char *folder, DestinationWays *ways, PlaceStatus *status,
                                 std::string *notMade)
{
    // The destination itself is the user's to choose: links in it are
    // followed, and what is missing of it is made. The first folder that
    // could not be made is the reason when the folder itself is then
    // missing.
    std::string path(folder);
    int makeError = 0;
    notMade->clear();
    for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
        std::string step = path.substr(0, at);
        if (mkdir(step.c_str(), 0777) != 0 && errno != EEXIST && makeError == 0) {
            makeError = errno;
            *notMade = step;
        }
        if (at == std::string::npos)
            break;
    }
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        if (error == ENOENT && makeError != 0)
            error = makeError;
        else
            notMade->clear();
        *status = PlaceStatus{PLACE_FAILED, error};
        return NULL;
    }
    notMade->clear();
    *status = Done();
    return new Destination{fd, ways};
}

void CloseDestinationRoot(Destination *destination)
{
    close(destination->rootFd);
    delete destination;
}

const char *RefuseDestinationPath(const std::string &path)
{
    (void)path;  // any name RefuseEntryName passes can be a POSIX name
    return NULL;
}

PlaceStatus OpenDestinationFolder(Destination *destination, const std::string &path,
                                  DestinationFolder **folder)
{
    int fd = path.empty() ? dup(destination->rootFd)
                          : OpenBeneath(destination, destination->rootFd, path.c_str(),
                                        O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return StatusOf(errno);
    *folder = new DestinationFolder{destination, fd};
    return Done();
}

PlaceStatus MakeDestinationFolder(DestinationFolder *parent, const char *leaf)
{
    if (mkdirat(parent->fd, leaf, 0777) == 0)
        return Done();
    if (errno == EEXIST)
        return PlaceStatus{PLACE_EXISTS, errno};
    return StatusOf(errno);
}

std::string NameAsLanded(DestinationFolder *folder, const std::string &path)
{
    (void)folder;  // names are told apart byte for byte
    return path;
}

void CloseDestinationFolder(DestinationFolder *folder)
{
    close(folder->fd);
    delete folder;
}

// Clears the write bits of an open file or folder; 0 or an errno.
static int ClearWriteBits(int fd)
{
    struct stat status;
    return fstat(fd, &status) == 0 && fchmod(fd, status.st_mode & 07555) == 0 ? 0 : errno;
}

PlaceStatus SetFolderReadOnly(DestinationFolder *folder)
{
    int error = ClearWriteBits(folder->fd);
    return error == 0 ? Done() : PlaceStatus{PLACE_FAILED, error};
}

PlaceStatus ProbeDestinationName(DestinationFolder *folder, const char *leaf)
{
    struct stat status;
    if (fstatat(folder->fd, leaf, &status, AT_SYMLINK_NOFOLLOW) == 0)
        return PlaceStatus{S_ISDIR(status.st_mode) ? PLACE_IS_FOLDER : PLACE_EXISTS, 0};
    if (errno == ENAMETOOLONG)
        return PlaceStatus{PLACE_TOO_LONG, errno};
    // Anything else will show again when the file is made.
    return PlaceStatus{PLACE_MISSING, errno};
}

bool IsDestinationFile(DestinationFolder *folder, const char *leaf)
{
    struct stat status;
    return fstatat(folder->fd, leaf, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(status.st_mode);
}

// Sets temporaryName to the next temporary name of this process, never
// `leaf` itself.
static void NextTemporaryName(const char *leaf)
{
    static unsigned serial;
    do {
        snprintf(temporaryName, sizeof temporaryName, ".unvelmor-%ld-%u.tmp", (long)getpid(),
                 serial++);
    } while (strcmp(temporaryName, leaf) == 0);
}

// Makes a new empty file under a temporary name in folderFd, another name
// whenever one is taken; the descriptor, or -1 with errno set. Call with
// the signals blocked.
static int CreateNamedTemporary(int folderFd, const char *leaf)
{
    for (;;) {
        NextTemporaryName(leaf);
        int fd = openat(folderFd, temporaryName,
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
}

PlaceStatus BeginDestinationFile(DestinationFolder *folder, const char *leaf,
                                 DestinationFile **file, int *fd)
{
    int folderFd = folder->fd;
    *fd = -1;
    bool anonymous = false;
    if (folder->destination->ways->useTmpfile) {
        *fd = openat(folderFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        anonymous = *fd >= 0;
        // EISDIR and EOPNOTSUPP: a kernel or file system without them.
        if (*fd < 0 && errno != EISDIR && errno != EOPNOTSUPP && errno != EINVAL)
            return PlaceStatus{PLACE_FAILED, errno};
    }
    if (*fd < 0) {
        sigset_t saved;
        BlockCleanupSignals(true, &saved);
        *fd = CreateNamedTemporary(folderFd, leaf);
        int error = errno;
        if (*fd >= 0)
            temporaryFolderFd = folderFd;
        BlockCleanupSignals(false, &saved);
        if (*fd < 0)
            return PlaceStatus{PLACE_FAILED, error};
    }
    *file = new DestinationFile{folder, *fd, anonymous, leaf};
    return Done();
}

// Gives the anonymous file open on fd the name `name` in folderFd; never
// replaces. 0 or an errno.
static int LinkAnonymous(int fd, int folderFd, const char *name)
{
    // Through /proc any user can; AT_EMPTY_PATH needs a capability.
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, path, folderFd, name, AT_SYMLINK_FOLLOW) == 0)
        return 0;
    if (errno != ENOENT)
        return errno;
    return linkat(fd, "", folderFd, name, AT_EMPTY_PATH) == 0 ? 0 : errno;
}

// Renames the named temporary file to `leaf`, replacing an existing file
// only with `replace`; 0 or an errno.
static int RenameIntoPlace(bool replace, int folderFd, const char *leaf)
{
    if (replace)
        return renameat(folderFd, temporaryName, folderFd, leaf) == 0 ? 0 : errno;
    if (renameat2(folderFd, temporaryName, folderFd, leaf, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // A file system without RENAME_NOREPLACE: a hard link never replaces.
    if (linkat(folderFd, temporaryName, folderFd, leaf, 0) != 0)
        return errno;
    unlinkat(folderFd, temporaryName, 0);
    return 0;
}

// Puts the finished file open on fd (anonymous, or the named temporary file)
// in place as `leaf`; 0 or an errno. A named temporary file left behind is
// the caller's to remove.
static int PutInPlace(bool replace, int fd, bool anonymous, int folderFd, const char *leaf)
{
    if (!anonymous) {
        sigset_t saved;
        BlockCleanupSignals(true, &saved);
        int error = RenameIntoPlace(replace, folderFd, leaf);
        if (error == 0)
            temporaryFolderFd = -1;
        BlockCleanupSignals(false, &saved);
        return error;
    }
    if (!replace)
        return LinkAnonymous(fd, folderFd, leaf);
    // To replace a file the anonymous one gets a name first, for a moment.
    sigset_t saved;
    BlockCleanupSignals(true, &saved);
    int error;
    do {
        NextTemporaryName(leaf);
        error = LinkAnonymous(fd, folderFd, temporaryName);
    } while (error == EEXIST);
    if (error == 0) {
        temporaryFolderFd = folderFd;
        error = RenameIntoPlace(replace, folderFd, leaf);
        if (error == 0)
            temporaryFolderFd = -1;
    }
    BlockCleanupSignals(false, &saved);
    return error;
}

PlaceStatus FinishDestinationFile(DestinationFile *file, bool readOnly, bool replace,
                                  int *closeError)
{
    int folderFd = file->folder->fd;
    const char *leaf = file->leaf.c_str();
    *closeError = 0;
    int error = readOnly ? ClearWriteBits(file->fd) : 0;
    // An anonymous file is linked while its descriptor is open.
    if (error == 0 && file->anonymous)
        error = PutInPlace(replace, file->fd, true, folderFd, leaf);
    if (close(file->fd) != 0 && error == 0) {
        *closeError = errno;
        // The anonymous file was in place before its last bytes failed.
        if (file->anonymous)
            unlinkat(folderFd, leaf, 0);
    }
    file->fd = -1;
    if (*closeError != 0)
        return PlaceStatus{PLACE_FAILED, *closeError};
    if (error == 0 && !file->anonymous)
        error = PutInPlace(replace, -1, false, folderFd, leaf);
    if (error == 0) {
        delete file;
        return Done();
    }
    // Something took the name after it was found free.
    if (error == EEXIST || error == EISDIR || error == ENOTEMPTY)
        return PlaceStatus{PLACE_EXISTS, error};
    return PlaceStatus{PLACE_FAILED, error};
}

PlaceStatus DropDestinationFile(DestinationFile *file, std::string *stays)
{
    if (file->fd >= 0)
        close(file->fd);
    int error = 0;
    if (temporaryFolderFd >= 0) {
        sigset_t saved;
        BlockCleanupSignals(true, &saved);
        error = unlinkat(file->folder->fd, temporaryName, 0) == 0 || errno == ENOENT ? 0 : errno;
        *stays = temporaryName;
        temporaryFolderFd = -1;
        BlockCleanupSignals(false, &saved);
    }
    delete file;
    return error == 0 ? Done() : PlaceStatus{PLACE_FAILED, error};
}

// Extraction below the destination folder. Every path is resolved from the
// destination's descriptor without following links: with openat2
// (RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS) where the kernel has it, else one
// component at a time with O_NOFOLLOW. Names were checked before (no "/",
// no empty, "." or ".." component), so neither way can leave the folder.
// A file is written under a temporary name in its folder and renamed into
// place only once its stream checked out.
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "unvelmor.h"

// The temporary file being written, for the signal handlers: its folder's
// descriptor (-1 when there is none) and its name. Changed only with the
// signals blocked.
static volatile sig_atomic_t temporaryFolderFd = -1;
static char temporaryName[64];

void RemoveTemporaryFile(void)
{
    if (temporaryFolderFd >= 0)
        unlinkat(temporaryFolderFd, temporaryName, 0);
    temporaryFolderFd = -1;
}

// Blocks (or unblocks) the signals whose handlers remove the temporary file.
static void BlockCleanupSignals(bool block, sigset_t *saved)
{
    if (block) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGHUP);
        sigprocmask(SIG_BLOCK, &set, saved);
    } else {
        sigprocmask(SIG_SETMASK, saved, NULL);
    }
}

// Opens `path` below dirFd without following any link.
static int OpenBeneath(Extraction *extraction, int dirFd, const char *path, int flags)
{
    flags |= O_CLOEXEC | O_NOFOLLOW;
    if (extraction->useOpenat2) {
        struct open_how how;
        memset(&how, 0, sizeof how);
        how.flags = (uint64_t)flags;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
        int fd = (int)syscall(SYS_openat2, dirFd, path, &how, sizeof how);
        // Kernels before 5.6 lack it; some sandboxes refuse it.
        if (fd >= 0 || (errno != ENOSYS && errno != EPERM))
            return fd;
        extraction->useOpenat2 = false;
    }
    const char *slash = strchr(path, '/');
    if (slash == NULL)
        return openat(dirFd, path, flags);
    std::string step(path, (size_t)(slash - path));
    int stepFd = openat(dirFd, step.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (stepFd < 0)
        return -1;
    int fd = OpenBeneath(extraction, stepFd, slash + 1, flags);
    int saved = errno;
    close(stepFd);
    errno = saved;
    return fd;
}

// Opens the folder at `relative` below the destination, making what is
// missing of it when `create` is set. Returns the descriptor, or -1 with
// errno set.
static int OpenFolder(Extraction *extraction, const std::string &relative, bool create)
{
    int fd = OpenBeneath(extraction, extraction->rootFd, relative.c_str(),
                         O_RDONLY | O_DIRECTORY);
    if (fd >= 0 || errno != ENOENT || !create)
        return fd;
    // One component at a time: make it, then open it as it now is.
    int folderFd = extraction->rootFd;
    size_t start = 0;
    for (;;) {
        size_t end = relative.find('/', start);
        std::string step = relative.substr(start, end == std::string::npos ? end : end - start);
        int nextFd = -1;
        if (mkdirat(folderFd, step.c_str(), 0777) == 0 || errno == EEXIST)
            nextFd = OpenBeneath(extraction, folderFd, step.c_str(), O_RDONLY | O_DIRECTORY);
        int saved = errno;
        if (folderFd != extraction->rootFd)
            close(folderFd);
        errno = saved;
        if (nextFd < 0 || end == std::string::npos)
            return nextFd;
        folderFd = nextFd;
        start = end + 1;
    }
}

// Whether a failure to resolve a path means that something in the
// destination stands in the way (a link, a file where a folder belongs, a
// name too long for the file system): the entry is skipped, the run goes on.
static bool IsInTheWay(int error)
{
    return error == ELOOP || error == ENOTDIR || error == EXDEV || error == ENAMETOOLONG;
}

// The entry's name as shown in messages: letter, "\" and the name.
static void WriteEntryName(FILE *stream, const Entry *entry)
{
    char decoded[3 * sizeof entry->name + 1];
    size_t length = DecodeCp1252(entry->name, entry->nameLength, decoded);
    fputc(entry->letter, stream);
    fputc('\\', stream);
    WriteShownText(stream, decoded, length);
}

static void WriteShownPath(FILE *stream, const Extraction *extraction,
                           const std::string &relative)
{
    const std::string &root = extraction->shownRoot;
    WriteShownText(stream, root.data(), root.size());
    if (!root.empty() && root.back() != '/')
        fputc('/', stream);
    WriteShownText(stream, relative.data(), relative.size());
}

static ExtractResult SkipEntry(Extraction *extraction, const Entry *entry, const char *reason,
                               const std::string *relative)
{
    fputs("unvelmor: skipped ", extraction->err);
    WriteEntryName(extraction->err, entry);
    fputs(": ", extraction->err);
    if (relative != NULL) {
        WriteShownPath(extraction->err, extraction, *relative);
        fputc(' ', extraction->err);
    }
    fprintf(extraction->err, "%s\n", reason);
    extraction->entriesSkipped++;
    return EXTRACT_SKIPPED;
}

static ExtractResult FailWrite(Extraction *extraction, const std::string &relative, int error)
{
    fputs("unvelmor: cannot write ", extraction->err);
    WriteShownPath(extraction->err, extraction, relative);
    fprintf(extraction->err, ": %s\n", strerror(error));
    return EXTRACT_WRITE_FAILED;
}

static const char TOO_LONG[] = "has a name too long for the file system";

// A folder that cannot be opened or made: skipped or a write failure.
static ExtractResult FailFolder(Extraction *extraction, const Entry *entry,
                                const std::string &relative, int error)
{
    if (IsInTheWay(error)) {
        const char *reason = error == ENAMETOOLONG ? TOO_LONG : "goes through a link or a file";
        return SkipEntry(extraction, entry, reason, &relative);
    }
    return FailWrite(extraction, relative, error);
}

// Skipped entries still have their streams checked, so that damage is found
// wherever it is.
static ExtractResult CheckSkippedStream(Reading *reading, const Entry *entry)
{
    int writeError;
    return InflateEntry(reading, entry, -1, &writeError) == STREAM_OK ? EXTRACT_SKIPPED
                                                                      : EXTRACT_DAMAGED;
}

// Skips an entry whose stream is still to be read, and checks that stream.
static ExtractResult SkipUnread(Extraction *extraction, Reading *reading, const Entry *entry,
                                const char *reason, const std::string *relative)
{
    SkipEntry(extraction, entry, reason, relative);
    return CheckSkippedStream(reading, entry);
}

// Clears the write bits of an open file or folder; 0 or an errno.
static int ClearWriteBits(int fd)
{
    struct stat status;
    return fstat(fd, &status) == 0 && fchmod(fd, status.st_mode & 07555) == 0 ? 0 : errno;
}

// Moves the finished temporary file to its name, replacing an existing
// file only with -o; 0 or an errno.
static int MoveIntoPlace(Extraction *extraction, int folderFd, const char *leaf)
{
    if (extraction->overwrite)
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

// Writes the file entry's stream into a new temporary file in folderFd and
// renames it to `leaf`.
static ExtractResult WriteFileEntry(Extraction *extraction, Reading *reading, const Entry *entry,
                                    int folderFd, const char *leaf, const std::string &relative)
{
    static unsigned serial;
    sigset_t saved;
    int fd = -1;
    BlockCleanupSignals(true, &saved);
    for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
        snprintf(temporaryName, sizeof temporaryName, ".unvelmor-%ld-%u.tmp", (long)getpid(),
                 serial++);
        fd = openat(folderFd, temporaryName,
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd >= 0)
        temporaryFolderFd = folderFd;
    int error = errno;
    BlockCleanupSignals(false, &saved);
    if (fd < 0)
        return FailWrite(extraction, relative, error);
    // The progress line, once the file is begun.
    WriteShownText(extraction->out, extraction->shownArchive.data(),
                   extraction->shownArchive.size());
    fputs(" => ", extraction->out);
    WriteShownPath(extraction->out, extraction, relative);
    fputc('\n', extraction->out);

    int writeError = 0;
    StreamResult streamResult = InflateEntry(reading, entry, fd, &writeError);
    if (streamResult == STREAM_OK && (entry->attributes & READ_ONLY_ATTRIBUTE))
        writeError = ClearWriteBits(fd);
    if (close(fd) != 0 && writeError == 0)
        writeError = errno;
    if (streamResult == STREAM_OK && writeError == 0) {
        BlockCleanupSignals(true, &saved);
        error = MoveIntoPlace(extraction, folderFd, leaf);
        if (error == 0)
            temporaryFolderFd = -1;
        BlockCleanupSignals(false, &saved);
        if (error == 0) {
            extraction->filesExtracted++;
            return EXTRACT_OK;
        }
    }
    BlockCleanupSignals(true, &saved);
    RemoveTemporaryFile();
    BlockCleanupSignals(false, &saved);
    if (streamResult == STREAM_DAMAGED)
        return EXTRACT_DAMAGED;
    if (writeError != 0)
        return FailWrite(extraction, relative, writeError);
    // Something took the name after it was found free.
    if (error == EEXIST || error == EISDIR || error == ENOTEMPTY)
        return SkipEntry(extraction, entry, "exists (-o replaces it)", &relative);
    return FailWrite(extraction, relative, error);
}

ExtractResult ExtractEntry(Extraction *extraction, Reading *reading, const Entry *entry)
{
    const char *refusal = RefuseEntryName(entry->name, entry->nameLength);
    if (refusal != NULL)
        return SkipUnread(extraction, reading, entry, refusal, NULL);

    // "A/docs/a.txt": the letter's folder, then the name's components.
    char decoded[3 * sizeof entry->name + 1];
    size_t length = DecodeCp1252(entry->name, entry->nameLength, decoded);
    std::string relative(1, entry->letter);
    relative += '/';
    relative.append(decoded, length);
    for (size_t i = 2; i < relative.size(); i++) {
        if (relative[i] == '\\')
            relative[i] = '/';
    }

    if (entry->attributes & FOLDER_ATTRIBUTE) {
        int fd = OpenFolder(extraction, relative, true);
        if (fd < 0)
            return FailFolder(extraction, entry, relative, errno);
        close(fd);
        if (entry->attributes & READ_ONLY_ATTRIBUTE)
            extraction->readOnlyFolders.push_back(relative);
        return EXTRACT_OK;
    }

    size_t slash = relative.rfind('/');
    std::string folder = relative.substr(0, slash);
    const char *leaf = relative.c_str() + slash + 1;
    int folderFd = OpenFolder(extraction, folder, true);
    if (folderFd < 0) {
        ExtractResult result = FailFolder(extraction, entry, relative, errno);
        return result == EXTRACT_SKIPPED ? CheckSkippedStream(reading, entry) : result;
    }
    ExtractResult result;
    struct stat status;
    bool exists = fstatat(folderFd, leaf, &status, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno == ENAMETOOLONG) {
        result = SkipUnread(extraction, reading, entry, TOO_LONG, &relative);
    } else if (exists && (!extraction->overwrite || S_ISDIR(status.st_mode))) {
        result = SkipUnread(extraction, reading, entry,
                            S_ISDIR(status.st_mode) ? "is a folder" : "exists (-o replaces it)",
                            &relative);
    } else {
        result = WriteFileEntry(extraction, reading, entry, folderFd, leaf, relative);
    }
    close(folderFd);
    return result;
}

bool OpenDestination(Extraction *extraction, const char *folder)
{
    // The destination itself is the user's to choose: links in it are
    // followed, and what is missing of it is made.
    std::string path(folder);
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
        mkdir(path.substr(0, at).c_str(), 0777);
    mkdir(path.c_str(), 0777);
    extraction->rootFd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (extraction->rootFd < 0) {
        fputs("unvelmor: cannot open the folder ", extraction->err);
        WriteShownText(extraction->err, path.data(), path.size());
        fprintf(extraction->err, ": %s\n", strerror(errno));
        return false;
    }
    return true;
}

bool ApplyFolderAttributes(Extraction *extraction)
{
    bool applied = true;
    std::vector<std::string> &folders = extraction->readOnlyFolders;
    for (size_t i = folders.size(); i-- > 0;) {
        int fd = OpenFolder(extraction, folders[i], false);
        int error = fd < 0 ? errno : ClearWriteBits(fd);
        if (error != 0) {
            FailWrite(extraction, folders[i], error);
            applied = false;
        }
        if (fd >= 0)
            close(fd);
    }
    folders.clear();
    return applied;
}

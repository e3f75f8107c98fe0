// Extraction below the destination folder. Every path is resolved from the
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

#include "unvelmor.h"

// The named temporary file being written, for the signal handlers: its
// folder's descriptor (-1 when there is none) and its name. Changed only
// with the signals blocked.
static volatile sig_atomic_t temporaryFolderFd = -1;
static char temporaryName[64];

void RemoveTemporaryFile(void)
{
    if (temporaryFolderFd >= 0)
        unlinkat(temporaryFolderFd, temporaryName, 0);
    temporaryFolderFd = -1;
}

// The signals that end a run, as the packer's.
static const int CLEANUP_SIGNALS[] = {SIGINT,  SIGTERM,   SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2,
                                      SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGPWR};

// Interrupted or stopped: the file being written goes, then the signal
// ends the process as it would have.
static void HandleStop(int signalNumber)
{
    RemoveTemporaryFile();
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
}

void InstallCleanupHandlers(void)
{
    for (int signalNumber : CLEANUP_SIGNALS) {
        struct sigaction action;
        if (sigaction(signalNumber, NULL, &action) != 0 || action.sa_handler == SIG_IGN)
            continue; // nohup and background jobs keep ignoring it
        memset(&action, 0, sizeof action);
        action.sa_handler = HandleStop;
        sigfillset(&action.sa_mask);  // one handler at a time
        sigaction(signalNumber, &action, NULL);
    }
}

// Blocks (or unblocks) the signals whose handlers remove the temporary file.
static void BlockCleanupSignals(bool block, sigset_t *saved)
{
    if (block) {
        sigset_t set;
        sigemptyset(&set);
        for (int signalNumber : CLEANUP_SIGNALS)
            sigaddset(&set, signalNumber);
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

static void WriteShownPath(FILE *stream, const Extraction *extraction,
                           const std::string &relative)
{
    const std::string &root = extraction->shownRoot;
    WriteShownText(stream, root.data(), root.size());
    if (!root.empty() && root.back() != '/')
        fputc('/', stream);
    WriteShownText(stream, relative.data(), relative.size());
}

// "ARCHIVE => DIR/A/docs/a.txt" for a file begun, with a "/" behind a folder
// made.
static void WriteProgress(Extraction *extraction, const std::string &relative, bool folder)
{
    if (extraction->quiet)
        return;
    WriteShownText(extraction->out, extraction->shownArchive.data(),
                   extraction->shownArchive.size());
    fputs(" => ", extraction->out);
    WriteShownPath(extraction->out, extraction, relative);
    fputs(folder ? "/\n" : "\n", extraction->out);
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
        bool made = mkdirat(folderFd, step.c_str(), 0777) == 0;
        if (made)
            WriteProgress(extraction, relative.substr(0, end), true);
        if (made || errno == EEXIST)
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
    fputc(entry->letter, stream);
    fputc('\\', stream);
    WriteShownText(stream, entry->text, entry->textLength);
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

// Reports a write failure; the entry counts as failed.
static ExtractResult FailWrite(Extraction *extraction, const std::string &relative, int error)
{
    fputs("unvelmor: cannot write ", extraction->err);
    WriteShownPath(extraction->err, extraction, relative);
    fprintf(extraction->err, ": %s\n", strerror(error));
    extraction->entriesFailed++;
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

// Whether `relative` is a plain file in a folder below the destination.
static bool IsPlainFile(Extraction *extraction, const std::string &relative)
{
    size_t slash = relative.rfind('/');
    int folderFd = OpenFolder(extraction, relative.substr(0, slash), false);
    if (folderFd < 0)
        return false;
    struct stat status;
    const char *leaf = relative.c_str() + slash + 1;
    bool file =
        fstatat(folderFd, leaf, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode);
    close(folderFd);
    return file;
}

// Entries not written still have their streams checked, so that damage is
// found wherever it is; the entry keeps `result` unless its stream is
// damaged.
static ExtractResult CheckUnwrittenStream(Reading *reading, const Entry *entry,
                                          ExtractResult result)
{
    int writeError;
    Sink nowhere = {-1, NULL};
    return InflateEntry(reading, entry, nowhere, &writeError) == STREAM_OK ? result
                                                                           : EXTRACT_DAMAGED;
}

// Skips an entry whose stream is still to be read, and checks that stream.
static ExtractResult SkipUnread(Extraction *extraction, Reading *reading, const Entry *entry,
                                const char *reason, const std::string *relative)
{
    return CheckUnwrittenStream(reading, entry, SkipEntry(extraction, entry, reason, relative));
}

// Clears the write bits of an open file or folder; 0 or an errno.
static int ClearWriteBits(int fd)
{
    struct stat status;
    return fstat(fd, &status) == 0 && fchmod(fd, status.st_mode & 07555) == 0 ? 0 : errno;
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

// Removes the named temporary file and says so when it cannot.
static void DropNamedTemporary(Extraction *extraction, int folderFd, const std::string &relative)
{
    sigset_t saved;
    BlockCleanupSignals(true, &saved);
    int error = unlinkat(folderFd, temporaryName, 0) == 0 || errno == ENOENT ? 0 : errno;
    std::string name = temporaryName;
    temporaryFolderFd = -1;
    BlockCleanupSignals(false, &saved);
    if (error != 0) {
        size_t slash = relative.rfind('/');
        std::string stays = relative.substr(0, slash + 1) + name;
        fputs("unvelmor: the temporary file ", extraction->err);
        WriteShownPath(extraction->err, extraction, stays);
        fprintf(extraction->err, " stays: %s\n", strerror(error));
    }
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
// only with -o; 0 or an errno.
static int RenameIntoPlace(Extraction *extraction, int folderFd, const char *leaf)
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

// Puts the finished file open on fd (anonymous, or the named temporary file)
// in place as `leaf`; 0 or an errno. A named temporary file left behind is
// the caller's to remove.
static int PutInPlace(Extraction *extraction, int fd, bool anonymous, int folderFd,
                      const char *leaf)
{
    if (!anonymous) {
        sigset_t saved;
        BlockCleanupSignals(true, &saved);
        int error = RenameIntoPlace(extraction, folderFd, leaf);
        if (error == 0)
            temporaryFolderFd = -1;
        BlockCleanupSignals(false, &saved);
        return error;
    }
    if (!extraction->overwrite)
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
        error = RenameIntoPlace(extraction, folderFd, leaf);
        if (error == 0)
            temporaryFolderFd = -1;
    }
    BlockCleanupSignals(false, &saved);
    return error;
}

// Writes the file entry's stream into a new temporary file in folderFd and
// puts it in place as `leaf`.
static ExtractResult WriteFileEntry(Extraction *extraction, Reading *reading, const Entry *entry,
                                    int folderFd, const char *leaf, const std::string &relative)
{
    int fd = -1;
    bool anonymous = false;
    if (extraction->useTmpfile) {
        fd = openat(folderFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        anonymous = fd >= 0;
        // EISDIR and EOPNOTSUPP: a kernel or file system without them.
        if (fd < 0 && errno != EISDIR && errno != EOPNOTSUPP && errno != EINVAL)
            return CheckUnwrittenStream(reading, entry, FailWrite(extraction, relative, errno));
    }
    if (fd < 0) {
        sigset_t saved;
        BlockCleanupSignals(true, &saved);
        fd = CreateNamedTemporary(folderFd, leaf);
        int error = errno;
        if (fd >= 0)
            temporaryFolderFd = folderFd;
        BlockCleanupSignals(false, &saved);
        if (fd < 0)
            return CheckUnwrittenStream(reading, entry, FailWrite(extraction, relative, error));
    }
    // The progress line, once the file is begun.
    WriteProgress(extraction, relative, false);

    int writeError = 0;
    Sink sink = {fd, NULL};
    StreamResult streamResult = InflateEntry(reading, entry, sink, &writeError);
    if (streamResult == STREAM_OK && (entry->attributes & READ_ONLY_ATTRIBUTE))
        writeError = ClearWriteBits(fd);
    int error = 0;
    if (streamResult == STREAM_OK && writeError == 0 && anonymous)
        error = PutInPlace(extraction, fd, true, folderFd, leaf);
    if (close(fd) != 0 && writeError == 0 && error == 0) {
        writeError = errno;
        // The anonymous file was in place before its last bytes failed.
        if (anonymous && streamResult == STREAM_OK)
            unlinkat(folderFd, leaf, 0);
    }
    if (streamResult == STREAM_OK && writeError == 0 && error == 0 && !anonymous)
        error = PutInPlace(extraction, fd, false, folderFd, leaf);
    if (streamResult == STREAM_OK && writeError == 0 && error == 0) {
        extraction->filesExtracted++;
        return EXTRACT_OK;
    }
    ExtractResult result;
    if (streamResult == STREAM_DAMAGED) {
        extraction->entriesFailed++;
        result = EXTRACT_DAMAGED;
    } else if (writeError != 0) {
        result = FailWrite(extraction, relative, writeError);
    } else if (error == EEXIST || error == EISDIR || error == ENOTEMPTY) {
        // Something took the name after it was found free.
        result = SkipEntry(extraction, entry, "exists (-o replaces it)", &relative);
    } else {
        result = FailWrite(extraction, relative, error);
    }
    if (temporaryFolderFd >= 0)
        DropNamedTemporary(extraction, folderFd, relative);
    return result;
}

// Makes a read-only folder read-only, now that its contents are in.
static void CloseReadOnlyFolder(Extraction *extraction, const std::string &relative)
{
    int fd = OpenFolder(extraction, relative, false);
    int error = fd < 0 ? errno : ClearWriteBits(fd);
    if (fd >= 0)
        close(fd);
    if (error != 0)
        FailWrite(extraction, relative, error);
}

// Closes the read-only folders that do not hold `relative`.
static void CloseFoldersOutside(Extraction *extraction, const std::string &relative)
{
    std::vector<std::string> &folders = extraction->readOnlyFolders;
    while (!folders.empty()) {
        const std::string &last = folders.back();
        bool holds = relative.compare(0, last.size(), last) == 0 &&
                     (relative.size() == last.size() || relative[last.size()] == '/');
        if (holds)
            return;
        CloseReadOnlyFolder(extraction, last);
        folders.pop_back();
    }
}

void CloseReadOnlyFolders(Extraction *extraction)
{
    CloseFoldersOutside(extraction, "");
}

ExtractResult ExtractEntry(Extraction *extraction, Reading *reading, const Entry *entry)
{
    if (!entry->textDecodes) {
        std::string reason = "the name does not decode from code page " + extraction->codePage;
        return SkipUnread(extraction, reading, entry, reason.c_str(), NULL);
    }
    const char *refusal = RefuseEntryName(entry->text, entry->textLength);
    if (refusal != NULL)
        return SkipUnread(extraction, reading, entry, refusal, NULL);

    // "A/docs/a.txt": the letter's folder, then the name's components.
    std::string relative(1, entry->letter);
    relative += '/';
    relative.append(entry->text, entry->textLength);
    for (size_t i = 2; i < relative.size(); i++) {
        if (relative[i] == '\\')
            relative[i] = '/';
    }
    CloseFoldersOutside(extraction, relative);

    if (entry->attributes & FOLDER_ATTRIBUTE) {
        int fd = OpenFolder(extraction, relative, true);
        int error = errno;
        if (fd < 0 && error == ENOTDIR && IsPlainFile(extraction, relative))
            return SkipEntry(extraction, entry, "is a file", &relative);
        if (fd < 0)
            return FailFolder(extraction, entry, relative, error);
        close(fd);
        // A folder already waiting is no conflict (a second equal entry).
        std::vector<std::string> &folders = extraction->readOnlyFolders;
        if ((entry->attributes & READ_ONLY_ATTRIBUTE) &&
            (folders.empty() || folders.back() != relative))
            folders.push_back(relative);
        return EXTRACT_OK;
    }

    size_t slash = relative.rfind('/');
    std::string folder = relative.substr(0, slash);
    const char *leaf = relative.c_str() + slash + 1;
    int folderFd = OpenFolder(extraction, folder, true);
    if (folderFd < 0)
        return CheckUnwrittenStream(reading, entry,
                                    FailFolder(extraction, entry, relative, errno));
    ExtractResult result;
    struct stat status;
    bool exists = fstatat(folderFd, leaf, &status, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno == ENAMETOOLONG) {
        result = SkipUnread(extraction, reading, entry, TOO_LONG, &relative);
    } else if (exists && S_ISDIR(status.st_mode)) {
        result = SkipUnread(extraction, reading, entry, "is a folder", &relative);
    } else if (exists && extraction->keepQuiet) {
        result = CheckUnwrittenStream(reading, entry, EXTRACT_OK);  // -n: not a word
    } else if (exists && !extraction->overwrite) {
        result = SkipUnread(extraction, reading, entry, "exists (-o replaces it)", &relative);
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
    // The first folder that could not be made is the reason when DIR
    // itself is then missing.
    std::string path(folder), notMade;
    int makeError = 0;
    for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
        std::string step = path.substr(0, at);
        if (mkdir(step.c_str(), 0777) != 0 && errno != EEXIST && makeError == 0) {
            makeError = errno;
            notMade = step;
        }
        if (at == std::string::npos)
            break;
    }
    extraction->rootFd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (extraction->rootFd < 0) {
        int error = errno;
        bool wasNotMade = error == ENOENT && makeError != 0;
        fputs(wasNotMade ? "unvelmor: cannot make the folder "
                         : "unvelmor: cannot open the folder ",
              extraction->err);
        const std::string &shown = wasNotMade ? notMade : path;
        WriteShownText(extraction->err, shown.data(), shown.size());
        fprintf(extraction->err, ": %s\n", strerror(wasNotMade ? makeError : error));
        return false;
    }
    return true;
}

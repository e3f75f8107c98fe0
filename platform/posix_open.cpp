// Opening files on POSIX (CreateFileW), and the descriptor reserve that
// keeps a descriptor free for the run while its workers open files.
//
// Where POSIX offers more ways to lose data than Windows, they are closed: a
// file is never created or replaced through a link, nor replaced while it
// has other names; a file that existed is never written through a handle
// opened to write, but given up for a new file made exclusively at its
// name; a read-only file, or one that another user owns, is never written,
// not even by root; and a file that was opened must be a regular one.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "posix_handle.h"

// Descriptors are shared by the run and its workers, and a limit on them
// (RLIMIT_NOFILE) must not make the run fail where it would not alone. The
// run never needs more than one descriptor beyond those it keeps open: while
// workers open files, one is held in reserve for it. A worker's opening first
// takes the reserve again if the run spent it (and fails, as if none were
// free, when that takes the last one); the run's opening, refused for want of
// a descriptor, spends the reserve and tries once more.
//
// Openings share `openingLock`; whatever changes `reserve` holds it alone.
// So the run spends the reserve and tries again with no opening between
// (the slot it freed is still free), and openings, which are most of a small
// file's calls, do not wait for one another. A worker finding the reserve
// spent takes the lock alone for its whole opening: it takes the reserve
// again, or, where even "/" cannot be opened, probes for a free slot with no
// other opening between.
static pthread_rwlock_t openingLock = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
static int reserve = -1;
static __thread BOOL openingAlone = FALSE;

void BeginOpening(void)
{
    pthread_rwlock_rdlock(&openingLock);
    if (IsWorkerThread() && reserve < 0) {
        pthread_rwlock_unlock(&openingLock);
        pthread_rwlock_wrlock(&openingLock);
        openingAlone = TRUE;
        if (reserve < 0)
            reserve = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
}

BOOL SpendReserve(int descriptor)
{
    if (descriptor >= 0 || errno != EMFILE || IsWorkerThread())
        return FALSE;
    if (!openingAlone) {
        pthread_rwlock_unlock(&openingLock);
        pthread_rwlock_wrlock(&openingLock);
        openingAlone = TRUE;
    }
    if (reserve < 0) {
        errno = EMFILE;
        return FALSE;
    }
    close(reserve);
    reserve = -1;
    errno = EMFILE;
    return TRUE;
}

BOOL LeavesOneFree(int descriptor)
{
    if (descriptor < 0 || !IsWorkerThread() || reserve >= 0)
        return TRUE;
    int spare = fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (spare < 0)
        return FALSE;
    close(spare);
    return TRUE;
}

void LeaveOpening(void)
{
    openingAlone = FALSE;
    pthread_rwlock_unlock(&openingLock);
}

int EndOpening(int descriptor)
{
    if (!LeavesOneFree(descriptor)) {
        close(descriptor);
        descriptor = -1;
        errno = EMFILE;
    }
    LeaveOpening();
    return descriptor;
}

// What became of an existing file at a name that is to get a new file.
enum OldFile { OLD_FILE_REMOVED, OLD_FILE_LOOK_AGAIN, OLD_FILE_REFUSED };

// Removes the name of an existing file so that a new one can be made there,
// once the file is known to be ours to replace: a regular file of this user,
// writable, with this one name, that no handle of this process keeps and no
// other run holds (it is locked as a run that holds it would lock it, so
// that none can take it meanwhile), still at the name. A file that fails is
// left as it is, with the reason in *refusal. The file is never written:
// POSIX cannot keep the file's other names from changing between a check
// and a write, but removing this one name never touches another name's
// data.
static OldFile RemoveOldFile(const char *native, DWORD access, DWORD shareMode, DWORD *refusal)
{
    int old = open(native, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (old < 0) {
        if (errno == ENOENT || errno == ELOOP)
            return OLD_FILE_LOOK_AGAIN; // gone, or a link put there since the look
        *refusal = TranslateErrno(errno);
        return OLD_FILE_REFUSED;
    }
    struct stat status;
    *refusal = ERROR_SUCCESS;
    if (fstat(old, &status) != 0)
        *refusal = TranslateErrno(errno);
    else if (!S_ISREG(status.st_mode) || status.st_uid != geteuid() ||
             !(status.st_mode & S_IWUSR) || status.st_nlink != 1)
        *refusal = ERROR_ACCESS_DENIED;
    else if (IsSharingViolation(status.st_dev, status.st_ino, access, shareMode) ||
             !LockShareRange(old, GENERIC_WRITE, 0))
        *refusal = ERROR_SHARING_VIOLATION;
    OldFile outcome = *refusal == ERROR_SUCCESS ? OLD_FILE_REMOVED : OLD_FILE_REFUSED;
    if (outcome == OLD_FILE_REMOVED) {
        RunRaceHook(RACE_CREATE_CHECK_TO_REMOVE, native);
        // Another item put at the name since the open is looked at afresh.
        if (!IsStillNamed(native, &status))
            outcome = OLD_FILE_LOOK_AGAIN;
        else if (unlink(native) != 0) {
            *refusal = errno == ENOENT ? ERROR_SUCCESS : TranslateErrno(errno);
            outcome = errno == ENOENT ? OLD_FILE_LOOK_AGAIN : OLD_FILE_REFUSED;
        }
    }
    close(old);
    return outcome;
}

// Opens a file to be created or opened for writing, never through a link at
// the name: with FILE_FLAG_OPEN_REPARSE_POINT a link is opened itself (a
// handle that can be examined but not written), otherwise it is refused.
// With `replace` (writing or deleting), what the handle writes is always a
// file this call made, exclusively: an existing file at the name passes the
// checks of RemoveOldFile, loses its name and a new file takes it, or the
// open fails with *refusal. Without, an existing file is opened as it is.
// *created tells whether the file is new, *replaced whether it replaced
// one, *isLink whether the handle is the link.
static int OpenForWriting(const char *native, int flags, BOOL openLink, BOOL replace,
                          DWORD access, DWORD shareMode, BOOL *created, BOOL *replaced,
                          BOOL *isLink, DWORD *refusal)
{
    struct stat status;
    *created = FALSE;
    *replaced = FALSE;
    *isLink = FALSE;
    *refusal = ERROR_SUCCESS;
    for (int attempt = 0; attempt < 8; attempt++) {
        // O_EXCL fails on any existing name, a link included.
        int descriptor = open(native, flags | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
        if (descriptor >= 0) {
            *created = TRUE;
            return descriptor;
        }
        if (errno != EEXIST)
            return -1;
        if (lstat(native, &status) != 0) {
            if (errno == ENOENT)
                continue; // removed in between: create it after all
            return -1;
        }
        // Folders, pipes, sockets and devices are not replaced, nor opened
        // to find out.
        if (!S_ISREG(status.st_mode) && !(S_ISLNK(status.st_mode) && openLink)) {
            errno = EACCES;
            return -1;
        }
        RunRaceHook(RACE_CREATE_LOOK_TO_OPEN, native);
        if (S_ISLNK(status.st_mode)) {
            descriptor = open(native, O_PATH | O_NOFOLLOW | O_CLOEXEC);
            if (descriptor >= 0 && (fstat(descriptor, &status) != 0 || !S_ISLNK(status.st_mode))) {
                close(descriptor); // no longer a link: look again
                continue;
            }
            *isLink = descriptor >= 0;
        } else if (replace) {
            OldFile old = RemoveOldFile(native, access, shareMode, refusal);
            if (old == OLD_FILE_REFUSED)
                return -1;
            *replaced = *replaced || old == OLD_FILE_REMOVED;
            continue;
        } else {
            descriptor = open(native, flags | O_NOFOLLOW);
            // A link put there since the look: look again.
            if (descriptor < 0 && errno == ELOOP)
                continue;
        }
        if (descriptor >= 0 || errno != ENOENT)
            return descriptor;
    }
    errno = EEXIST;
    return -1;
}

// Opens an existing file. A link at the name is opened itself with
// FILE_FLAG_OPEN_REPARSE_POINT and followed otherwise, as on Windows; a name
// that is no link is never followed, so one put there after the look at
// the name is not either.
static int OpenExisting(const char *native, int flags, BOOL openLink, BOOL *isLink)
{
    *isLink = FALSE;
    int descriptor = open(native, flags | O_NOFOLLOW);
    if (descriptor >= 0 || errno != ELOOP)
        return descriptor;
    if (openLink) {
        descriptor = open(native, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        *isLink = descriptor >= 0;
        return descriptor;
    }
    RunRaceHook(RACE_CREATE_LOOK_TO_OPEN, native);
    return open(native, flags);
}

// Why an open descriptor may not become this handle, or ERROR_SUCCESS.
static DWORD CheckOpenedFile(int descriptor, const struct stat *status, DWORD access,
                             DWORD shareMode, DWORD disposition, BOOL created)
{
    // Folders, pipes, sockets and devices are not files to pack into or from.
    if (!S_ISREG(status->st_mode))
        return ERROR_ACCESS_DENIED;
    if ((access & (GENERIC_WRITE | DELETE)) && !created) {
        // Another user's file is not written into, whoever runs (the
        // kernel's protected_regular rule, in every folder); a read-only one
        // is not written, as on Windows even for administrators.
        if (status->st_uid != geteuid() || !(status->st_mode & S_IWUSR))
            return ERROR_ACCESS_DENIED;
    }
    // Replacing a file with other names would change them too.
    if (disposition == CREATE_ALWAYS && status->st_nlink > 1)
        return ERROR_ACCESS_DENIED;
    if (IsSharingViolation(status->st_dev, status->st_ino, access, shareMode) ||
        !LockShareRange(descriptor, access, shareMode))
        return ERROR_SHARING_VIOLATION;
    return ERROR_SUCCESS;
}

BOOL IsStillNamed(const char *native, const struct stat *status)
{
    struct stat now;
    return lstat(native, &now) == 0 && now.st_dev == status->st_dev &&
           now.st_ino == status->st_ino;
}

// A look at an existing file (FILE_READ_ATTRIBUTES alone): one stat of its
// name, through links, and only a regular file, as an open would take. It
// takes no part in share modes, as on Windows, and needs no descriptor.
static HANDLE OpenForLook(const char *native, DWORD disposition, DWORD flagsAndAttributes)
{
    FaultMode mode;
    struct stat status;
    if (ShouldInjectFault(OP_LOOK_AT_FILE, &mode, native)) {
        SetLastErrorCode(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    if (disposition != OPEN_EXISTING || (flagsAndAttributes & FILE_FLAG_OPEN_REPARSE_POINT)) {
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (stat(native, &status) != 0) {
        SetLastErrorCode(TranslateErrno(errno));
        return INVALID_HANDLE_VALUE;
    }
    if (!S_ISREG(status.st_mode)) {
        SetLastErrorCode(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    PosixHandle *handle = (PosixHandle *)calloc(1, sizeof(PosixHandle));
    char *name = strdup(native);
    if (handle == NULL || name == NULL) {
        free(handle);
        free(name);
        SetLastErrorCode(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    handle->kind = HANDLE_FILE;
    handle->descriptor = -1;
    handle->isLook = TRUE;
    // Not among the open files: a look takes no part in share modes.
    handle->look = status;
    handle->access = FILE_READ_ATTRIBUTES;
    handle->name = name;
    NoteHandleOpened();
    SetLastErrorCode(ERROR_SUCCESS);
    return handle;
}

HANDLE WINAPI CreateFileW(LPCWSTR fileName, DWORD access, DWORD shareMode,
                          LPSECURITY_ATTRIBUTES security, DWORD disposition,
                          DWORD flagsAndAttributes, HANDLE templateFile)
{
    FaultMode mode;
    char native[NATIVE_PATH_BYTES];
    struct stat status;
    (void)security;
    (void)templateFile;

    if (!ConvertToNativePath(fileName, native))
        return INVALID_HANDLE_VALUE;
    if ((access & (GENERIC_READ | GENERIC_WRITE | DELETE)) == 0)
        return OpenForLook(native, disposition, flagsAndAttributes);
    if (ShouldInjectFault(OP_CREATE_FILE, &mode, native)) {
        SetLastErrorCode(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    if (disposition != CREATE_ALWAYS && disposition != OPEN_EXISTING &&
        disposition != OPEN_ALWAYS) {
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }

    // O_NONBLOCK keeps a pipe from blocking the open, O_NOCTTY a terminal
    // from becoming the process's; regular files ignore both.
    int flags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    if ((access & GENERIC_READ) && (access & GENERIC_WRITE))
        flags |= O_RDWR;
    else if (access & GENERIC_WRITE)
        flags |= O_WRONLY;
    else
        flags |= O_RDONLY;
    BOOL openLink = (flagsAndAttributes & FILE_FLAG_OPEN_REPARSE_POINT) != 0;
    BOOL replace = (access & (GENERIC_WRITE | DELETE)) != 0;
    BOOL created = FALSE;
    BOOL replaced = FALSE;
    BOOL isLink = FALSE;
    DWORD refusal = ERROR_SUCCESS;
    // A file that can be marked for deletion is new from its creation until
    // its mark (SetFileInformationByHandle) or its close: no handled signal
    // may end the process in between and leave it behind.
    sigset_t signalsBefore;
    sigemptyset(&signalsBefore);
    BOOL holdSignals = (access & DELETE) && disposition != OPEN_EXISTING &&
                       HoldHandledSignals(&signalsBefore);
    BeginOpening();
    // EMFILE comes only from an attempt's first open, before it changed
    // anything, and each attempt sets every flag afresh.
    int descriptor = -1;
    for (int attempt = 0; attempt < 2; attempt++) {
        descriptor = disposition == OPEN_EXISTING
                         ? OpenExisting(native, flags, openLink, &isLink)
                         : OpenForWriting(native, flags, openLink, replace, access, shareMode,
                                          &created, &replaced, &isLink, &refusal);
        if (!SpendReserve(descriptor))
            break;
    }
    descriptor = EndOpening(descriptor);
    if (descriptor < 0) {
        SetLastErrorCode(refusal != ERROR_SUCCESS ? refusal : TranslateErrno(errno));
        if (holdSignals)
            ReleaseHandledSignals(&signalsBefore);
        return INVALID_HANDLE_VALUE;
    }
    // Open, check, lock, check the name again, and only then truncate. A
    // link opened itself is only examined: it takes no lock and cannot be
    // written.
    RunRaceHook(RACE_CREATE_OPEN_TO_LOCK, native);
    DWORD error = fstat(descriptor, &status) != 0 ? TranslateErrno(errno) : ERROR_SUCCESS;
    if (error == ERROR_SUCCESS && !isLink)
        error = CheckOpenedFile(descriptor, &status, access, shareMode, disposition, created);
    if (error == ERROR_SUCCESS && disposition != OPEN_EXISTING && !IsStillNamed(native, &status))
        error = ERROR_ACCESS_DENIED;
    if (error == ERROR_SUCCESS && disposition == CREATE_ALWAYS && !created &&
        ftruncate(descriptor, 0) != 0)
        error = TranslateErrno(errno);
    PosixHandle *handle = NULL;
    char *name = NULL;
    if (error == ERROR_SUCCESS) {
        handle = (PosixHandle *)calloc(1, sizeof(PosixHandle));
        name = strdup(native);
        if (handle == NULL || name == NULL)
            error = ERROR_NOT_ENOUGH_MEMORY;
    }
    if (error != ERROR_SUCCESS) {
        free(handle);
        free(name);
        close(descriptor);
        if (holdSignals)
            ReleaseHandledSignals(&signalsBefore);
        SetLastErrorCode(error);
        return INVALID_HANDLE_VALUE;
    }
    // Only a file this call made waits for its mark with signals held.
    if (holdSignals && !created) {
        ReleaseHandledSignals(&signalsBefore);
        holdSignals = FALSE;
    }
    handle->signalsHeld = holdSignals;
    handle->signalsBefore = signalsBefore;
    handle->kind = HANDLE_FILE;
    handle->descriptor = descriptor;
    handle->device = status.st_dev;
    handle->inode = status.st_ino;
    handle->access = access;
    handle->share = shareMode;
    handle->name = name;
    handle->isLink = isLink;
    handle->end = disposition == CREATE_ALWAYS ? 0 : (int64_t)status.st_size;
    handle->endKnown = (access & GENERIC_WRITE) && !(shareMode & FILE_SHARE_WRITE);
    ListOpenFile(handle);
    NoteHandleOpened();
    // Windows tells a caller that created or replaced a file which of the two
    // happened.
    SetLastErrorCode(disposition != OPEN_EXISTING && (!created || replaced) ? ERROR_ALREADY_EXISTS
                                                                            : ERROR_SUCCESS);
    return handle;
}

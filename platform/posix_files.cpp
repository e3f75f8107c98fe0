// Files and folders on POSIX, with the Windows behaviour the packer relies on.
//
// Paths arrive behind the long-path prefix "\\?\", which is dropped here; the
// rest crosses to the file system as bytes (posix_text.cpp). Share modes are
// honoured among this process's own handles, and between processes of this
// program through a lock far past the end of every open file. Folder items
// come in one fixed order, so a tree packs to the same bytes everywhere.
//
// Where POSIX offers more ways to lose data than Windows, they are closed: a
// file is never created or replaced through a link, nor replaced while it
// has other names; a file that existed is never written through a handle
// opened to write, but given up for a new file made exclusively at its
// name; a read-only file, or one that another user owns, is never deleted
// or written, not even by root; a file is deleted only once it was opened
// and locked, and a file that was opened must be a regular one. The delete
// mark of SetFileInformationByHandle is kept here: the file goes at
// CloseHandle, or when a signal would end the process.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "posix_internal.h"

// One folder item, 16 bytes; its name lies in the search's name pool, so
// that a folder of many items costs little more than their names. The
// attributes an item can have here, and the error codes, fit in 16 bits.
struct FindItem {
    DWORD nameOffset;
    WORD attributes;
    WORD error; // why the item could not be examined; the listing fails there
    DWORD sizeHigh;
    DWORD sizeLow;
};

struct PosixHandle {
    HandleKind kind;
    int descriptor;
    // Files: identity and modes, for sharing checks among open handles.
    dev_t device;
    ino_t inode;
    DWORD access;
    DWORD share;
    PosixHandle *nextOpen;
    // Files: the position is kept here and every transfer names it
    // (pread, pwrite), so a move costs no system call. The end is known
    // without asking where no one else can write the file.
    int64_t position;
    int64_t end;
    BOOL endKnown;
    // What the handle was opened on, for tests that inject faults.
    char *name;
    // Files: opened on a link itself (FILE_FLAG_OPEN_REPARSE_POINT), and
    // the slot of its delete mark plus one while it is marked.
    BOOL isLink;
    int mark;
    // Files: a look (FILE_READ_ATTRIBUTES alone) holds no descriptor, only
    // what one stat of its name found at the open.
    BOOL isLook;
    struct stat look;
    // Files made to be marked: the handled signals are held from the
    // creation until the mark or the close, and then this mask comes back.
    BOOL signalsHeld;
    sigset_t signalsBefore;
    // Searches: every item of the folder, sorted, and the next to deliver.
    FindItem *items;
    size_t itemCount;
    size_t nextItem;
    WCHAR *names;
    size_t namesUsed;
};

// The open files of the process, shared by the run and its workers.
static PosixHandle *openFiles;
static pthread_mutex_t openFilesLock = PTHREAD_MUTEX_INITIALIZER;
static PosixHandle consoleHandles[2];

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

static void BeginOpening(void)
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

// Whether the run, refused a descriptor (`descriptor` and errno), may try
// again with the reserve given up; it then holds the lock alone.
static BOOL SpendReserve(int descriptor)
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

// Whether a worker may keep this new descriptor; when not, the caller
// closes it and fails as if none had been free. Without the reserve (where
// even "/" cannot be opened) it keeps one only while another is still free.
static BOOL LeavesOneFree(int descriptor)
{
    if (descriptor < 0 || !IsWorkerThread() || reserve >= 0)
        return TRUE;
    int spare = fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (spare < 0)
        return FALSE;
    close(spare);
    return TRUE;
}

static void LeaveOpening(void)
{
    openingAlone = FALSE;
    pthread_rwlock_unlock(&openingLock);
}

static int EndOpening(int descriptor)
{
    if (!LeavesOneFree(descriptor)) {
        close(descriptor);
        descriptor = -1;
        errno = EMFILE;
    }
    LeaveOpening();
    return descriptor;
}

// Room for a path of 520 units, each at most 3 bytes (a pair takes 4 for 2).
static const size_t NATIVE_PATH_BYTES = 2048;

// The Windows error for an errno. Only a refusal is access denied: callers
// tell a folder they may not read from one that failed to be read.
static DWORD TranslateErrno(int error)
{
    switch (error) {
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED;
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_DIRECTORY;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case ELOOP:
        return ERROR_CANT_RESOLVE_FILENAME;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case ENOSPC:
    case EDQUOT:
        return ERROR_DISK_FULL;
    case EROFS:
        return ERROR_WRITE_PROTECT;
    case EIO:
        return ERROR_IO_DEVICE;
    default:
        return ERROR_GEN_FAILURE;
    }
}

// The file-system form of a path: without the long-path prefix, as bytes.
static BOOL ConvertToNativePath(LPCWSTR path, char *native)
{
    if (path == NULL) {
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (path[0] == u'\\' && path[1] == u'\\' && path[2] == u'?' && path[3] == u'\\')
        path += 4;
    if (path[0] == 0 || EncodeNativeText(path, native, NATIVE_PATH_BYTES) < 0) {
        SetLastErrorCode(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    return TRUE;
}

// Whether an open with these modes collides with a handle this process
// already holds on the same file: each side must share what the other uses.
// The check and the handle's entry in the list are two steps: the workers
// only ever open sources to read, sharing reading and writing, so no two
// threads of a run open one file in modes that exclude each other.
static BOOL IsSharingViolation(dev_t device, ino_t inode, DWORD access, DWORD share)
{
    BOOL violation = FALSE;
    pthread_mutex_lock(&openFilesLock);
    for (PosixHandle *h = openFiles; h != NULL && !violation; h = h->nextOpen)
        violation = h->device == device && h->inode == inode &&
                    (((access & GENERIC_READ) && !(h->share & FILE_SHARE_READ)) ||
                     ((access & GENERIC_WRITE) && !(h->share & FILE_SHARE_WRITE)) ||
                     ((h->access & GENERIC_READ) && !(share & FILE_SHARE_READ)) ||
                     ((h->access & GENERIC_WRITE) && !(share & FILE_SHARE_WRITE)));
    pthread_mutex_unlock(&openFilesLock);
    return violation;
}

// Runs of this program honour each other's share modes through an open
// file description lock on one byte that no real file reaches: a handle
// that shares nothing holds a write lock there, one that shares holds a read
// lock, and a conflict is a sharing violation. Other programs never lock so
// far out, so they neither stop a run nor are stopped by it. An OFD lock,
// unlike a classic one, stays while other descriptors of the file close.
static const off_t SHARE_LOCK_OFFSET = (off_t)0x7FFFFFFFFFFFFF00LL;

static struct flock DescribeShareLock(short type)
{
    struct flock lock;
    memset(&lock, 0, sizeof lock);
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = SHARE_LOCK_OFFSET;
    lock.l_len = 1;
    return lock;
}

static BOOL LockShareRange(int descriptor, DWORD access, DWORD shareMode)
{
    struct flock lock =
        DescribeShareLock(shareMode == 0 && (access & GENERIC_WRITE) ? F_WRLCK : F_RDLCK);
    if (fcntl(descriptor, F_OFD_SETLK, &lock) == 0)
        return TRUE;
    // A file system without such locks (ENOLCK, EINVAL) is used without.
    return errno != EAGAIN && errno != EACCES;
}

// ---- Files marked for deletion ------------------------------------------

// A file marked for deletion (SetFileInformationByHandle) is emptied and its
// name removed when its handle closes, or when a signal that would end the
// process comes first. The name is removed only while it still names the
// file: the folder is held open, and the name is compared by identity. The
// handler reads the slots; only the thread that marks and closes writes
// them, and a slot is armed last and disarmed first.
struct MarkedFile {
    volatile sig_atomic_t armed;
    int folder;
    int descriptor;
    dev_t device;
    ino_t inode;
    char name[NAME_MAX + 1];
};
static const int MARKED_FILE_SLOTS = 8;
static MarkedFile markedFiles[MARKED_FILE_SLOTS];

// Empties the file and removes its name if that still names it. Only
// async-signal-safe calls: the signal handler uses it too. The descriptor is
// checked first, since another thread may have closed it and opened another
// file under its number.
static void RemoveMarkedFile(const MarkedFile *marked)
{
    struct stat status;
    if (fstat(marked->descriptor, &status) == 0 && status.st_dev == marked->device &&
        status.st_ino == marked->inode) {
        // A file that cannot be emptied still loses its name below; there
        // is no one to tell.
        if (ftruncate(marked->descriptor, 0) != 0) {
        }
    }
    if (fstatat(marked->folder, marked->name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        status.st_dev == marked->device && status.st_ino == marked->inode)
        unlinkat(marked->folder, marked->name, 0);
}

static void RemoveMarkedFilesAndResignal(int signalNumber)
{
    int savedErrno = errno;
    for (int i = 0; i < MARKED_FILE_SLOTS; i++)
        if (markedFiles[i].armed)
            RemoveMarkedFile(&markedFiles[i]);
    errno = savedErrno;
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
}

// The signals whose default ends the process and that can be caught.
static const int HANDLED_SIGNALS[] = {SIGINT,  SIGTERM,   SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2,
                                      SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGPWR};

// Holds the handled signals on the calling thread, keeping its mask as it
// was in *before. The file a run marks is created before its workers start,
// so the run's thread is then the only one a signal can come to.
static BOOL HoldHandledSignals(sigset_t *before)
{
    sigset_t held;
    sigemptyset(&held);
    for (int signalNumber : HANDLED_SIGNALS)
        sigaddset(&held, signalNumber);
    return pthread_sigmask(SIG_BLOCK, &held, before) == 0;
}

// Gives the calling thread its mask back; a signal that came meanwhile is
// handled now.
static void ReleaseHandledSignals(const sigset_t *before)
{
    pthread_sigmask(SIG_SETMASK, before, NULL);
}

void InstallInterruptCleanup(void)
{
    for (int signalNumber : HANDLED_SIGNALS) {
        struct sigaction action;
        if (sigaction(signalNumber, NULL, &action) != 0 || action.sa_handler == SIG_IGN)
            continue; // nohup and background jobs keep ignoring it
        memset(&action, 0, sizeof action);
        action.sa_handler = RemoveMarkedFilesAndResignal;
        sigfillset(&action.sa_mask);
        sigaction(signalNumber, &action, NULL);
    }
}

// Fills a free slot for this handle's file and arms it; the slot's number
// plus one, or 0 when there is none or the folder cannot be held.
static int ArmMarkedFile(int descriptor, const struct stat *status, const char *native)
{
    int slot = 0;
    while (slot < MARKED_FILE_SLOTS && markedFiles[slot].armed)
        slot++;
    const char *leaf = strrchr(native, '/');
    size_t leafLength = strlen(leaf != NULL ? leaf + 1 : native);
    if (slot == MARKED_FILE_SLOTS || leafLength == 0 || leafLength > NAME_MAX)
        return 0;
    // The folder's path, "/" for a file in the root.
    char parent[PATH_MAX] = ".";
    if (leaf != NULL) {
        size_t parentLength = leaf == native ? 1 : (size_t)(leaf - native);
        if (parentLength >= sizeof parent)
            return 0;
        memcpy(parent, native, parentLength);
        parent[parentLength] = '\0';
    }
    BeginOpening();
    int folder = open(parent, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (SpendReserve(folder))
        folder = open(parent, O_PATH | O_DIRECTORY | O_CLOEXEC);
    folder = EndOpening(folder);
    if (folder < 0)
        return 0;
    MarkedFile *marked = &markedFiles[slot];
    marked->folder = folder;
    marked->descriptor = descriptor;
    marked->device = status->st_dev;
    marked->inode = status->st_ino;
    memcpy(marked->name, leaf != NULL ? leaf + 1 : native, leafLength + 1);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    marked->armed = 1;
    return slot + 1;
}

// Clears a mark, removing the file first when `remove` says so.
static void ReleaseMarkedFile(int mark, BOOL remove)
{
    MarkedFile *marked = &markedFiles[mark - 1];
    marked->armed = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (remove)
        RemoveMarkedFile(marked);
    close(marked->folder);
}

// ---- Files ---------------------------------------------------------------

static BOOL IsSharingViolation(dev_t device, ino_t inode, DWORD access, DWORD share);
static BOOL IsStillNamed(const char *native, const struct stat *status);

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

// Whether the name still names this file: a file created or opened for
// writing whose name another process removed, or swapped, before the lock
// was taken would be written where nobody sees it.
static BOOL IsStillNamed(const char *native, const struct stat *status)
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
    pthread_mutex_lock(&openFilesLock);
    handle->nextOpen = openFiles;
    openFiles = handle;
    pthread_mutex_unlock(&openFilesLock);
    NoteHandleOpened();
    // Windows tells a caller that created or replaced a file which of the two
    // happened.
    SetLastErrorCode(disposition != OPEN_EXISTING && (!created || replaced) ? ERROR_ALREADY_EXISTS
                                                                            : ERROR_SUCCESS);
    return handle;
}

static PosixHandle *TakeHandle(HANDLE object, HandleKind kind)
{
    PosixHandle *handle = (PosixHandle *)object;
    if (object == NULL || object == INVALID_HANDLE_VALUE || handle->kind != kind) {
        SetLastErrorCode(ERROR_INVALID_HANDLE);
        return NULL;
    }
    return handle;
}

// A file handle whose bytes may be read or written: not a look.
static PosixHandle *TakeDataHandle(HANDLE object)
{
    PosixHandle *handle = TakeHandle(object, HANDLE_FILE);
    if (handle != NULL && handle->isLook) {
        SetLastErrorCode(ERROR_ACCESS_DENIED);
        return NULL;
    }
    return handle;
}

// What the file of a handle is: now, or for a look, when it was opened.
static int DescribeHandleFile(const PosixHandle *handle, struct stat *status)
{
    if (!handle->isLook)
        return fstat(handle->descriptor, status);
    *status = handle->look;
    return 0;
}

BOOL WINAPI ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead,
                     LPOVERLAPPED overlapped)
{
    FaultMode mode;
    (void)overlapped;
    if (bytesRead != NULL)
        *bytesRead = 0;
    PosixHandle *handle = TakeDataHandle(file);
    if (handle == NULL)
        return FALSE;
    if (ShouldInjectFault(OP_READ_FILE, &mode, handle->name)) {
        if (mode == FAULT_FAIL) {
            SetLastErrorCode(ERROR_READ_FAULT);
            return FALSE;
        }
        if (bytesToRead > 0)
            bytesToRead--;
    }
    // A regular file delivers all it has; only its end stops the read short.
    DWORD done = 0;
    while (done < bytesToRead) {
        ssize_t got = pread(handle->descriptor, (char *)buffer + done, bytesToRead - done,
                            (off_t)(handle->position + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            SetLastErrorCode(ERROR_READ_FAULT);
            handle->position += done;
            if (bytesRead != NULL)
                *bytesRead = done;
            return FALSE;
        }
        if (got == 0)
            break;
        done += (DWORD)got;
    }
    handle->position += done;
    if (bytesRead != NULL)
        *bytesRead = done;
    return TRUE;
}

static void MoveAfterWrite(PosixHandle *handle, DWORD written)
{
    handle->position += written;
    if (handle->position > handle->end)
        handle->end = handle->position;
}

BOOL WINAPI WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
                      LPOVERLAPPED overlapped)
{
    FaultMode mode;
    (void)overlapped;
    if (bytesWritten != NULL)
        *bytesWritten = 0;
    PosixHandle *handle = TakeDataHandle(file);
    if (handle == NULL)
        return FALSE;
    if (ShouldInjectFault(OP_WRITE_FILE, &mode, handle->name)) {
        if (mode == FAULT_FAIL) {
            SetLastErrorCode(ERROR_WRITE_FAULT);
            return FALSE;
        }
        if (bytesToWrite > 0)
            bytesToWrite--;
    }
    DWORD done = 0;
    while (done < bytesToWrite) {
        ssize_t put = pwrite(handle->descriptor, (const char *)buffer + done, bytesToWrite - done,
                             (off_t)(handle->position + done));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            // A full disk or a file-size limit (SIGXFSZ is ignored).
            SetLastErrorCode(ERROR_WRITE_FAULT);
            MoveAfterWrite(handle, done);
            if (bytesWritten != NULL)
                *bytesWritten = done;
            return FALSE;
        }
        done += (DWORD)put;
    }
    MoveAfterWrite(handle, done);
    if (bytesWritten != NULL)
        *bytesWritten = done;
    return TRUE;
}

DWORD WINAPI SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD method)
{
    FaultMode mode;
    PosixHandle *handle = TakeHandle(file, HANDLE_FILE);
    if (handle == NULL)
        return INVALID_SET_FILE_POINTER;
    if (ShouldInjectFault(OP_SET_FILE_POINTER, &mode, handle->name) || method > FILE_END) {
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    int64_t move = distanceHigh != NULL
                       ? (int64_t)(((uint64_t)(uint32_t)*distanceHigh << 32) | (uint32_t)distance)
                       : (int64_t)distance;
    int64_t base = handle->position;
    if (method == FILE_BEGIN) {
        base = 0;
    } else if (method == FILE_END) {
        struct stat status;
        if (!handle->endKnown && DescribeHandleFile(handle, &status) == 0)
            handle->end = (int64_t)status.st_size;
        base = handle->end;
    }
    int64_t after = base + move;
    // Without a high word the position must fit in 32 bits; a failed move
    // leaves the position where it was.
    if (after < 0 || (distanceHigh == NULL && (uint64_t)after >= 0xFFFFFFFFu)) {
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    handle->position = after;
    if (distanceHigh != NULL)
        *distanceHigh = (LONG)((uint64_t)after >> 32);
    SetLastErrorCode(ERROR_SUCCESS);
    return (DWORD)after;
}

BOOL WINAPI CloseHandle(HANDLE object)
{
    FaultMode mode;
    if (object != NULL && object != INVALID_HANDLE_VALUE &&
        ((PosixHandle *)object)->kind == HANDLE_THREAD)
        return CloseThreadHandle(object);
    PosixHandle *handle = TakeHandle(object, HANDLE_FILE);
    if (handle == NULL)
        return FALSE;
    pthread_mutex_lock(&openFilesLock);
    for (PosixHandle **link = &openFiles; *link != NULL; link = &(*link)->nextOpen) {
        if (*link == handle) {
            *link = handle->nextOpen;
            break;
        }
    }
    pthread_mutex_unlock(&openFilesLock);
    // A file still marked for deletion goes with its handle.
    if (handle->mark != 0)
        ReleaseMarkedFile(handle->mark, TRUE);
    // An injected failure still releases the handle, as close() does.
    BOOL injected = ShouldInjectFault(OP_CLOSE_HANDLE, &mode, handle->name);
    BOOL closed = handle->isLook || close(handle->descriptor) == 0;
    if (handle->signalsHeld)
        ReleaseHandledSignals(&handle->signalsBefore);
    free(handle->name);
    free(handle);
    NoteHandleClosed();
    if (injected || !closed) {
        SetLastErrorCode(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI SetEndOfFile(HANDLE file)
{
    FaultMode mode;
    PosixHandle *handle = TakeDataHandle(file);
    if (handle == NULL)
        return FALSE;
    if (ShouldInjectFault(OP_SET_END_OF_FILE, &mode, handle->name)) {
        SetLastErrorCode(ERROR_WRITE_FAULT);
        return FALSE;
    }
    if (ftruncate(handle->descriptor, (off_t)handle->position) != 0) {
        SetLastErrorCode(TranslateErrno(errno));
        return FALSE;
    }
    handle->end = handle->position;
    return TRUE;
}

static void DescribeItem(const struct stat *status, BOOL exists, DWORD *attributes,
                         DWORD *sizeHigh, DWORD *sizeLow);

// A POSIX time as a Windows file time: 100-nanosecond steps since 1601.
static FILETIME ConvertToFileTime(const struct timespec *time)
{
    const uint64_t EPOCH_1970_IN_1601_STEPS = 116444736000000000ull;
    uint64_t steps = EPOCH_1970_IN_1601_STEPS + (uint64_t)(int64_t)time->tv_sec * 10000000ull +
                     (uint64_t)time->tv_nsec / 100u;
    FILETIME converted;
    converted.dwLowDateTime = (DWORD)steps;
    converted.dwHighDateTime = (DWORD)(steps >> 32);
    return converted;
}

BOOL WINAPI GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION information)
{
    FaultMode mode;
    struct stat status;
    PosixHandle *handle = TakeHandle(file, HANDLE_FILE);
    if (handle == NULL)
        return FALSE;
    if (ShouldInjectFault(OP_FILE_INFORMATION, &mode, handle->name)) {
        SetLastErrorCode(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (DescribeHandleFile(handle, &status) != 0) {
        SetLastErrorCode(TranslateErrno(errno));
        return FALSE;
    }
    memset(information, 0, sizeof *information);
    // A handle is never opened through a link; one opened on a link itself
    // shows a reparse point.
    DWORD sizeHigh, sizeLow;
    DescribeItem(&status, TRUE, &information->dwFileAttributes, &sizeHigh, &sizeLow);
    if (S_ISLNK(status.st_mode))
        information->dwFileAttributes = FILE_ATTRIBUTE_REPARSE_POINT;
    information->ftCreationTime = ConvertToFileTime(&status.st_ctim);
    information->ftLastAccessTime = ConvertToFileTime(&status.st_atim);
    information->ftLastWriteTime = ConvertToFileTime(&status.st_mtim);
    uint64_t device = (uint64_t)status.st_dev;
    information->dwVolumeSerialNumber = (DWORD)(device ^ (device >> 32));
    information->nFileSizeHigh = (DWORD)((uint64_t)status.st_size >> 32);
    information->nFileSizeLow = (DWORD)(uint64_t)status.st_size;
    information->nNumberOfLinks = (DWORD)status.st_nlink;
    information->nFileIndexHigh = (DWORD)((uint64_t)status.st_ino >> 32);
    information->nFileIndexLow = (DWORD)(uint64_t)status.st_ino;
    return TRUE;
}

BOOL WINAPI SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS infoClass,
                                       LPVOID information, DWORD bufferSize)
{
    FaultMode mode;
    PosixHandle *handle = TakeHandle(file, HANDLE_FILE);
    if (handle == NULL)
        return FALSE;
    if (ShouldInjectFault(OP_SET_FILE_INFORMATION, &mode, handle->name)) {
        SetLastErrorCode(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (infoClass != FileDispositionInfo || information == NULL ||
        bufferSize < sizeof(FILE_DISPOSITION_INFO)) {
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!(handle->access & DELETE) || handle->isLink) {
        SetLastErrorCode(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    BOOL deleting = ((const FILE_DISPOSITION_INFO *)information)->DeleteFile != 0;
    DWORD error = ERROR_SUCCESS;
    if (!deleting) {
        if (handle->mark != 0)
            ReleaseMarkedFile(handle->mark, FALSE);
        handle->mark = 0;
    } else if (handle->mark == 0) {
        struct stat status;
        if (fstat(handle->descriptor, &status) != 0)
            error = TranslateErrno(errno);
        else if ((handle->mark = ArmMarkedFile(handle->descriptor, &status, handle->name)) == 0)
            error = ERROR_NOT_ENOUGH_MEMORY;
    }
    // The mark is armed, or could not be: signals held since the creation
    // come now.
    if (handle->signalsHeld) {
        handle->signalsHeld = FALSE;
        ReleaseHandledSignals(&handle->signalsBefore);
    }
    SetLastErrorCode(error);
    return error == ERROR_SUCCESS;
}

// Whether a handle of this process keeps the file from being deleted.
static BOOL IsHeldWithoutDeleteSharing(dev_t device, ino_t inode)
{
    BOOL held = FALSE;
    pthread_mutex_lock(&openFilesLock);
    for (PosixHandle *h = openFiles; h != NULL && !held; h = h->nextOpen)
        held = h->device == device && h->inode == inode && !(h->share & FILE_SHARE_DELETE);
    pthread_mutex_unlock(&openFilesLock);
    return held;
}

// Deletes a regular file, or tells why not. It is opened, never through a
// link, and locked as a run that holds it without sharing would lock it, so
// that no run can take it between the check and the unlink; a run that
// holds it already makes the lock fail. A file that cannot be opened, for
// whatever reason, might be held: it is not deleted.
static DWORD DeleteRegularFile(const char *native, const struct stat *status)
{
    if (!(status->st_mode & S_IWUSR))
        return ERROR_ACCESS_DENIED;
    if (IsHeldWithoutDeleteSharing(status->st_dev, status->st_ino))
        return ERROR_SHARING_VIOLATION;
    const int flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    BeginOpening();
    int descriptor = open(native, flags);
    if (SpendReserve(descriptor))
        descriptor = open(native, flags);
    descriptor = EndOpening(descriptor);
    if (descriptor < 0)
        return errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
    struct stat opened;
    DWORD error = ERROR_SUCCESS;
    if (fstat(descriptor, &opened) != 0 || opened.st_dev != status->st_dev ||
        opened.st_ino != status->st_ino || !LockShareRange(descriptor, GENERIC_WRITE, 0))
        error = ERROR_SHARING_VIOLATION;
    if (error == ERROR_SUCCESS)
        RunRaceHook(RACE_DELETE_CHECK_TO_UNLINK, native);
    // Only while the name still names the file that was checked.
    if (error == ERROR_SUCCESS && !IsStillNamed(native, &opened))
        error = ERROR_SHARING_VIOLATION;
    if (error == ERROR_SUCCESS && unlink(native) != 0)
        error = TranslateErrno(errno);
    close(descriptor);
    return error;
}

BOOL WINAPI DeleteFileW(LPCWSTR fileName)
{
    FaultMode mode;
    char native[NATIVE_PATH_BYTES];
    struct stat status;
    if (!ConvertToNativePath(fileName, native))
        return FALSE;
    if (ShouldInjectFault(OP_DELETE_FILE, &mode, native)) {
        SetLastErrorCode(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // A link is deleted itself, never what it points to. What another user
    // owns is not ours to delete, whoever runs.
    if (lstat(native, &status) != 0) {
        SetLastErrorCode(TranslateErrno(errno));
        return FALSE;
    }
    DWORD error = ERROR_SUCCESS;
    if (S_ISDIR(status.st_mode) || status.st_uid != geteuid())
        error = ERROR_ACCESS_DENIED;
    else if (S_ISREG(status.st_mode))
        error = DeleteRegularFile(native, &status);
    else if (!IsStillNamed(native, &status))
        error = ERROR_SHARING_VIOLATION;
    else if (unlink(native) != 0)
        error = TranslateErrno(errno);
    SetLastErrorCode(error);
    return error == ERROR_SUCCESS;
}

// Windows attributes of a file-system item. A link is taken as what it
// points to; a link that points nowhere, a pipe, a socket or a device is an
// empty file, so that nothing ever opens it.
static void DescribeItem(const struct stat *status, BOOL exists, DWORD *attributes,
                         DWORD *sizeHigh, DWORD *sizeLow)
{
    *attributes = 0;
    *sizeHigh = 0;
    *sizeLow = 0;
    if (exists) {
        if (S_ISDIR(status->st_mode))
            *attributes |= FILE_ATTRIBUTE_DIRECTORY;
        if (!(status->st_mode & S_IWUSR))
            *attributes |= FILE_ATTRIBUTE_READONLY;
        if (S_ISREG(status->st_mode)) {
            *sizeHigh = (DWORD)((uint64_t)status->st_size >> 32);
            *sizeLow = (DWORD)((uint64_t)status->st_size & 0xFFFFFFFFu);
        }
    }
    if (*attributes == 0)
        *attributes = FILE_ATTRIBUTE_NORMAL;
}

DWORD WINAPI GetFileAttributesW(LPCWSTR fileName)
{
    FaultMode mode;
    char native[NATIVE_PATH_BYTES];
    struct stat status;
    DWORD attributes, sizeHigh, sizeLow;
    if (!ConvertToNativePath(fileName, native))
        return INVALID_FILE_ATTRIBUTES;
    if (ShouldInjectFault(OP_GET_ATTRIBUTES, &mode, native)) {
        SetLastErrorCode(ERROR_ACCESS_DENIED);
        return INVALID_FILE_ATTRIBUTES;
    }
    BOOL exists = stat(native, &status) == 0;
    if (!exists && lstat(native, &status) != 0) {
        SetLastErrorCode(TranslateErrno(errno));
        return INVALID_FILE_ATTRIBUTES;
    }
    DescribeItem(&status, exists, &attributes, &sizeHigh, &sizeLow);
    return attributes;
}

DWORD WINAPI GetCurrentDirectoryW(DWORD bufferLength, LPWSTR buffer)
{
    FaultMode mode;
    char native[PATH_MAX];
    static WCHAR units[PATH_MAX + 1];
    if (ShouldInjectFault(OP_CURRENT_DIRECTORY, &mode, NULL) || getcwd(native, sizeof native) == NULL) {
        SetLastErrorCode(ERROR_ACCESS_DENIED);
        return 0;
    }
    int length = DecodeNativeText(native, strlen(native), units, sizeof units / sizeof units[0]);
    if (length < 0) {
        SetLastErrorCode(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if ((DWORD)length + 1 > bufferLength || buffer == NULL)
        return (DWORD)length + 1;
    memcpy(buffer, units, ((size_t)length + 1) * sizeof(WCHAR));
    return (DWORD)length;
}

HANDLE WINAPI GetStdHandle(DWORD stdHandle)
{
    int descriptor = GetStandardDescriptor(stdHandle);
    if (descriptor < 0)
        return INVALID_HANDLE_VALUE;
    PosixHandle *console = &consoleHandles[stdHandle == STD_OUTPUT_HANDLE ? 0 : 1];
    console->kind = HANDLE_CONSOLE;
    console->descriptor = descriptor;
    return console;
}

// ---- Folder enumeration ----------------------------------------------------

static BOOL IsDotName(const WCHAR *name)
{
    return name[0] == u'.' && (name[1] == 0 || (name[1] == u'.' && name[2] == 0));
}

// The upper case NTFS orders by: the Unicode simple uppercase mapping of the
// BMP where it leads back to the unit, in rows {first, last, delta, step}:
// units first, first + step, ... last become unit + delta. Rows do not
// overlap and are sorted. Generated: tools/make_upper_case_table.py.
struct UpperCaseRow {
    WCHAR first;
    WCHAR last;
    WCHAR delta;
    BYTE step;
};
static const UpperCaseRow UPPER_CASE_ROWS[] = {
#include "upper_case.inc"
};
static const size_t UPPER_CASE_ROW_COUNT = sizeof UPPER_CASE_ROWS / sizeof UPPER_CASE_ROWS[0];

static WCHAR FoldUnit(WCHAR unit)
{
    if (unit < 0x80)
        return unit >= u'a' && unit <= u'z' ? (WCHAR)(unit - 32) : unit;
    // The last row that starts at or before the unit.
    size_t low = 0;
    size_t high = UPPER_CASE_ROW_COUNT;
    while (low < high) {
        size_t middle = (low + high) / 2;
        if (UPPER_CASE_ROWS[middle].first <= unit)
            low = middle + 1;
        else
            high = middle;
    }
    if (low == 0)
        return unit;
    const UpperCaseRow *row = &UPPER_CASE_ROWS[low - 1];
    if (unit > row->last || (unit - row->first) % row->step != 0)
        return unit;
    return (WCHAR)(unit + row->delta);
}

// The name pool of the folder being sorted (qsort passes no context); each
// thread sorts its own listings.
static thread_local const WCHAR *sortedNames;

// Plain units, as numbers.
static int CompareUnits(const WCHAR *a, const WCHAR *b)
{
    while (*a != 0 && *a == *b) {
        a++;
        b++;
    }
    return (*a > *b) - (*a < *b);
}

// "." and ".." first; then as NTFS orders a folder: by units, each upper-
// cased; names equal but for case by their plain units.
static int CompareFindItems(const void *left, const void *right)
{
    const WCHAR *a = sortedNames + ((const FindItem *)left)->nameOffset;
    const WCHAR *b = sortedNames + ((const FindItem *)right)->nameOffset;
    BOOL aDot = IsDotName(a);
    BOOL bDot = IsDotName(b);
    if (aDot || bDot)
        return aDot && bDot ? CompareUnits(a, b) : aDot ? -1 : 1;
    size_t i = 0;
    while (a[i] != 0 && FoldUnit(a[i]) == FoldUnit(b[i]))
        i++;
    if (FoldUnit(a[i]) != FoldUnit(b[i]))
        return FoldUnit(a[i]) < FoldUnit(b[i]) ? -1 : 1;
    return CompareUnits(a, b);
}

static void FreeSearch(PosixHandle *search)
{
    if (search == NULL)
        return;
    free(search->items);
    free(search->names);
    free(search->name);
    free(search);
}

// Describes one listed item. ERROR_FILE_NOT_FOUND: it vanished since it was
// listed. ERROR_ACCESS_DENIED: the folder may be read but not searched.
static DWORD ExamineItem(int folder, const char *name, FindItem *found)
{
    struct stat status;
    DWORD attributes = 0;
    if (fstatat(folder, name, &status, 0) == 0) {
        DescribeItem(&status, TRUE, &attributes, &found->sizeHigh, &found->sizeLow);
        found->attributes = (WORD)attributes;
        return ERROR_SUCCESS;
    }
    int followed = errno;
    if (fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
        return TranslateErrno(errno);
    // A link that points nowhere is an empty file; one that loops, or any
    // other failure, cannot be examined.
    if (!S_ISLNK(status.st_mode) ||
        (followed != ENOENT && followed != ENOTDIR && followed != EACCES))
        return TranslateErrno(followed);
    DescribeItem(&status, FALSE, &attributes, &found->sizeHigh, &found->sizeLow);
    found->attributes = (WORD)attributes;
    return ERROR_SUCCESS;
}

// Reads every item of a folder, described and sorted; NULL on failure, with
// the reason for GetLastError. An item that cannot be examined keeps its
// place and fails the listing when it is reached.
static PosixHandle *ReadFolder(const char *folder)
{
    BeginOpening();
    DIR *directory = opendir(folder);
    if (directory == NULL && SpendReserve(-1))
        directory = opendir(folder);
    if (directory != NULL && !LeavesOneFree(dirfd(directory))) {
        closedir(directory);
        directory = NULL;
        errno = EMFILE;
    }
    LeaveOpening();
    if (directory == NULL) {
        SetLastErrorCode(errno == ENOENT ? ERROR_PATH_NOT_FOUND : TranslateErrno(errno));
        return NULL;
    }
    PosixHandle *search = (PosixHandle *)calloc(1, sizeof(PosixHandle));
    size_t itemCapacity = 0;
    size_t nameCapacity = 0;
    struct dirent *item = NULL;
    DWORD error = search != NULL ? ERROR_SUCCESS : ERROR_NOT_ENOUGH_MEMORY;
    while (error == ERROR_SUCCESS && (errno = 0, item = readdir(directory)) != NULL) {
        // A name of n bytes decodes to at most n units.
        size_t bytes = strlen(item->d_name);
        if (search->itemCount == itemCapacity) {
            itemCapacity = itemCapacity ? itemCapacity * 2 : 16;
            FindItem *items = (FindItem *)realloc(search->items, itemCapacity * sizeof(FindItem));
            if (items == NULL)
                error = ERROR_NOT_ENOUGH_MEMORY;
            else
                search->items = items;
        }
        if (error == ERROR_SUCCESS && search->namesUsed + bytes + 1 > nameCapacity) {
            nameCapacity = (nameCapacity ? nameCapacity * 2 : 256) + bytes + 1;
            WCHAR *names = (WCHAR *)realloc(search->names, nameCapacity * sizeof(WCHAR));
            if (names == NULL)
                error = ERROR_NOT_ENOUGH_MEMORY;
            else
                search->names = names;
        }
        if (error != ERROR_SUCCESS)
            break;

        FindItem *found = &search->items[search->itemCount];
        WCHAR *name = search->names + search->namesUsed;
        int units = DecodeNativeText(item->d_name, bytes, name, bytes + 1);
        if (units < 0 || units >= MAX_PATH)
            continue; // longer than any Windows name; cannot be listed
        memset(found, 0, sizeof *found);
        if (IsDotName(name)) {
            found->attributes = FILE_ATTRIBUTE_DIRECTORY;
        } else {
            found->error = (WORD)ExamineItem(dirfd(directory), item->d_name, found);
            if (found->error == ERROR_FILE_NOT_FOUND)
                continue;
            // Without search permission nothing in the folder can be
            // examined: the folder is one that access is denied to.
            if (found->error == ERROR_ACCESS_DENIED) {
                error = ERROR_ACCESS_DENIED;
                break;
            }
        }
        found->nameOffset = (DWORD)search->namesUsed;
        search->namesUsed += (size_t)units + 1;
        search->itemCount++;
    }
    if (error == ERROR_SUCCESS && item == NULL && errno != 0)
        error = TranslateErrno(errno);
    closedir(directory);
    if (error == ERROR_SUCCESS && search->itemCount == 0)
        error = ERROR_FILE_NOT_FOUND;
    if (error != ERROR_SUCCESS) {
        FreeSearch(search);
        SetLastErrorCode(error);
        return NULL;
    }
    sortedNames = search->names;
    qsort(search->items, search->itemCount, sizeof(FindItem), CompareFindItems);
    search->kind = HANDLE_SEARCH;
    search->descriptor = -1;
    return search;
}

// Hands out the next item, or fails with the reason it could not be
// examined.
static BOOL TakeNextItem(PosixHandle *search, LPWIN32_FIND_DATAW findData)
{
    const FindItem *item = &search->items[search->nextItem++];
    if (item->error != ERROR_SUCCESS) {
        SetLastErrorCode(item->error);
        return FALSE;
    }
    memset(findData, 0, sizeof *findData);
    findData->dwFileAttributes = item->attributes;
    findData->nFileSizeHigh = item->sizeHigh;
    findData->nFileSizeLow = item->sizeLow;
    lstrcpyW(findData->cFileName, search->names + item->nameOffset);
    SetLastErrorCode(ERROR_SUCCESS);
    return TRUE;
}

// An injected listing failure: a device that failed, or a folder that access
// is denied to.
static void SetInjectedListingError(FaultMode mode)
{
    SetLastErrorCode(mode == FAULT_DENIED ? ERROR_ACCESS_DENIED : ERROR_IO_DEVICE);
}

HANDLE WINAPI FindFirstFileW(LPCWSTR fileName, LPWIN32_FIND_DATAW findData)
{
    FaultMode mode;
    char native[NATIVE_PATH_BYTES];
    if (!ConvertToNativePath(fileName, native))
        return INVALID_HANDLE_VALUE;
    // Only the match-all patterns "*.*" and "*" are understood.
    char *last = strrchr(native, '/');
    char *pattern = last != NULL ? last + 1 : native;
    if (strcmp(pattern, "*.*") != 0 && strcmp(pattern, "*") != 0) {
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (last == NULL)
        strcpy(native, ".");
    else if (last == native)
        strcpy(native, "/");
    else
        *last = 0;
    if (ShouldInjectFault(OP_FIND_FIRST, &mode, native)) {
        SetInjectedListingError(mode);
        return INVALID_HANDLE_VALUE;
    }
    PosixHandle *search = ReadFolder(native);
    if (search == NULL)
        return INVALID_HANDLE_VALUE;
    if (!TakeNextItem(search, findData)) {
        FreeSearch(search);
        return INVALID_HANDLE_VALUE;
    }
    search->name = strdup(native);
    NoteHandleOpened();
    return search;
}

BOOL WINAPI FindNextFileW(HANDLE object, LPWIN32_FIND_DATAW findData)
{
    FaultMode mode;
    PosixHandle *search = TakeHandle(object, HANDLE_SEARCH);
    if (search == NULL)
        return FALSE;
    if (ShouldInjectFault(OP_FIND_NEXT, &mode, search->name)) {
        SetInjectedListingError(mode);
        return FALSE;
    }
    if (search->nextItem >= search->itemCount) {
        SetLastErrorCode(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    return TakeNextItem(search, findData);
}

BOOL WINAPI FindClose(HANDLE object)
{
    PosixHandle *search = TakeHandle(object, HANDLE_SEARCH);
    if (search == NULL)
        return FALSE;
    FreeSearch(search);
    NoteHandleClosed();
    return TRUE;
}

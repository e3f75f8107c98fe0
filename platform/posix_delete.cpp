// Deleting files on POSIX: DeleteFileW, and the delete mark of
// SetFileInformationByHandle, kept by the layer itself: a marked file goes
// at CloseHandle, or when a signal would end the process.
//
// A read-only file, or one that another user owns, is never deleted, not
// even by root; a file is deleted only once it was opened and locked.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "posix_handle.h"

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

// The signals a run takes over, found by InstallInterruptCleanup in what
// the system has: every signal whose default action ends the process, that
// can be caught, and that has no other disposition when the program starts.
static sigset_t handledSignals;

// Whether a signal's default action ends the process. It does for every
// signal but these, which are ignored or stop the process by default; the
// real-time signals and any the system adds end it.
static BOOL EndsProcessByDefault(int signalNumber)
{
    switch (signalNumber) {
    case SIGCHLD:
    case SIGCONT:
    case SIGURG:
    case SIGWINCH:
    case SIGSTOP:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
        return FALSE;
    default:
        return TRUE;
    }
}

BOOL HoldHandledSignals(sigset_t *before)
{
    return pthread_sigmask(SIG_BLOCK, &handledSignals, before) == 0;
}

void ReleaseHandledSignals(const sigset_t *before)
{
    pthread_sigmask(SIG_SETMASK, before, NULL);
}

void InstallInterruptCleanup(void)
{
    sigemptyset(&handledSignals);
    for (int signalNumber = 1; signalNumber < NSIG; signalNumber++) {
        // A signal ignored at start stays ignored (nohup, background jobs);
        // one with a handler of its own (a sanitizer's) keeps it. The
        // system refuses what cannot be caught: SIGKILL, SIGSTOP and the
        // signals the C library keeps for itself.
        struct sigaction action;
        if (!EndsProcessByDefault(signalNumber) || sigaction(signalNumber, NULL, &action) != 0 ||
            (action.sa_handler != SIG_DFL && action.sa_handler != RemoveMarkedFilesAndResignal))
            continue;
        memset(&action, 0, sizeof action);
        action.sa_handler = RemoveMarkedFilesAndResignal;
        sigfillset(&action.sa_mask);
        if (sigaction(signalNumber, &action, NULL) == 0)
            sigaddset(&handledSignals, signalNumber);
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

void ReleaseMarkedFile(int mark, BOOL remove)
{
    MarkedFile *marked = &markedFiles[mark - 1];
    marked->armed = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (remove)
        RemoveMarkedFile(marked);
    close(marked->folder);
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

// The handle record of the POSIX layer's files, and what its file
// operations share among their own files: paths and errors
// (posix_paths.cpp), opening and the descriptor reserve (posix_open.cpp),
// share modes (posix_share.cpp), delete marks and the signals that would end
// the process (posix_delete.cpp), handles and file information
// (posix_file_io.cpp). Folder listings are in posix_folders.cpp, the
// console's handles in posix_console.cpp. Private to the layer.
#ifndef VELMOR_POSIX_HANDLE_H
#define VELMOR_POSIX_HANDLE_H

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "posix_internal.h"

struct FindItem; // one folder item of a search (posix_folders.cpp)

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

// ---- Paths and errors (posix_paths.cpp) -----------------------------------

// Room for a path of 520 units, each at most 3 bytes (a pair takes 4 for 2).
static const size_t NATIVE_PATH_BYTES = 2048;

// The Windows error for an errno. Only a refusal is access denied: callers
// tell a folder they may not read from one that failed to be read.
DWORD TranslateErrno(int error);

// The file-system form of a path, in `native` (NATIVE_PATH_BYTES): without
// the long-path prefix, as bytes.
BOOL ConvertToNativePath(LPCWSTR path, char *native);

// ---- Opening (posix_open.cpp) ---------------------------------------------

// Every opening of a descriptor, by the run or a worker, goes between
// BeginOpening and EndOpening (or LeaveOpening, for a descriptor it checks
// with LeavesOneFree itself).
void BeginOpening(void);
// Whether the run, refused a descriptor (`descriptor` and errno), may try
// again with the reserve given up; it then holds the lock alone.
BOOL SpendReserve(int descriptor);
// Whether a worker may keep this new descriptor; when not, the caller
// closes it and fails as if none had been free. Without the reserve (where
// even "/" cannot be opened) it keeps one only while another is still free.
BOOL LeavesOneFree(int descriptor);
void LeaveOpening(void);
// Ends the opening of `descriptor`: it, or -1 with EMFILE when a worker may
// not keep it.
int EndOpening(int descriptor);

// Whether the name still names this file: a file created or opened for
// writing whose name another process removed, or swapped, before the lock
// was taken would be written where nobody sees it.
BOOL IsStillNamed(const char *native, const struct stat *status);

// ---- Share modes (posix_share.cpp) ----------------------------------------

// Adds a file handle to the process's open files, or takes it out again.
void ListOpenFile(PosixHandle *handle);
void UnlistOpenFile(PosixHandle *handle);
// Whether an open with these modes collides with a handle this process
// already holds on the same file: each side must share what the other uses.
BOOL IsSharingViolation(dev_t device, ino_t inode, DWORD access, DWORD share);
// Takes the lock by which runs of this program honour each other's share
// modes; FALSE when another run's handle excludes this one.
BOOL LockShareRange(int descriptor, DWORD access, DWORD shareMode);
// Whether a handle of this process keeps the file from being deleted.
BOOL IsHeldWithoutDeleteSharing(dev_t device, ino_t inode);

// ---- Delete marks and signals (posix_delete.cpp) --------------------------

// Holds the handled signals on the calling thread, keeping its mask as it
// was in *before. The file a run marks is created before its workers start,
// so the run's thread is then the only one a signal can come to.
BOOL HoldHandledSignals(sigset_t *before);
// Gives the calling thread its mask back; a signal that came meanwhile is
// handled now.
void ReleaseHandledSignals(const sigset_t *before);
// Clears a delete mark (a handle's `mark`), removing the file first when
// `remove` says so.
void ReleaseMarkedFile(int mark, BOOL remove);

// ---- Handles and file information (posix_file_io.cpp) ---------------------

// The handle behind `object` if it is one of this kind; NULL, with
// ERROR_INVALID_HANDLE, when not.
PosixHandle *TakeHandle(HANDLE object, HandleKind kind);
// Windows attributes and size of a file-system item (`exists`: `status`
// describes it; otherwise it is a link that points nowhere).
void DescribeItem(const struct stat *status, BOOL exists, DWORD *attributes, DWORD *sizeHigh,
                  DWORD *sizeLow);

#endif

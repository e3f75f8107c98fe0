// Share modes on POSIX: honoured among this process's own handles, through
// the list of its open files, and between processes of this program through
// a lock far past the end of every open file.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>

#include "posix_handle.h"

// The open files of the process, shared by the run and its workers.
static PosixHandle *openFiles;
static pthread_mutex_t openFilesLock = PTHREAD_MUTEX_INITIALIZER;

void ListOpenFile(PosixHandle *handle)
{
    pthread_mutex_lock(&openFilesLock);
    handle->nextOpen = openFiles;
    openFiles = handle;
    pthread_mutex_unlock(&openFilesLock);
}

void UnlistOpenFile(PosixHandle *handle)
{
    pthread_mutex_lock(&openFilesLock);
    for (PosixHandle **link = &openFiles; *link != NULL; link = &(*link)->nextOpen) {
        if (*link == handle) {
            *link = handle->nextOpen;
            break;
        }
    }
    pthread_mutex_unlock(&openFilesLock);
}

// The check and the handle's entry in the list are two steps: the workers
// only ever open sources to read, sharing reading and writing, so no two
// threads of a run open one file in modes that exclude each other.
BOOL IsSharingViolation(dev_t device, ino_t inode, DWORD access, DWORD share)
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

BOOL LockShareRange(int descriptor, DWORD access, DWORD shareMode)
{
    struct flock lock =
        DescribeShareLock(shareMode == 0 && (access & GENERIC_WRITE) ? F_WRLCK : F_RDLCK);
    if (fcntl(descriptor, F_OFD_SETLK, &lock) == 0)
        return TRUE;
    // A file system without such locks (ENOLCK, EINVAL) is used without.
    return errno != EAGAIN && errno != EACCES;
}


BOOL IsHeldWithoutDeleteSharing(dev_t device, ino_t inode)
{
    BOOL held = FALSE;
    pthread_mutex_lock(&openFilesLock);
    for (PosixHandle *h = openFiles; h != NULL && !held; h = h->nextOpen)
        held = h->device == device && h->inode == inode && !(h->share & FILE_SHARE_DELETE);
    pthread_mutex_unlock(&openFilesLock);
    return held;
}

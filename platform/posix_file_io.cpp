// File handles on POSIX: reading, writing, moving and ending a file through
// its handle, closing any handle, and what a file is (file information and
// attributes, as Windows describes them).
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "posix_handle.h"

PosixHandle *TakeHandle(HANDLE object, HandleKind kind)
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
    UnlistOpenFile(handle);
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

// Windows attributes of a file-system item. A link is taken as what it
// points to; a link that points nowhere, a pipe, a socket or a device is an
// empty file, so that nothing ever opens it.
void DescribeItem(const struct stat *status, BOOL exists, DWORD *attributes,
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

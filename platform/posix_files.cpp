// Files and folders on POSIX, with the Windows behaviour the packer relies on.
//
// Paths arrive behind the long-path prefix "\\?\", which is dropped here; the
// rest crosses to the file system as bytes (posix_text.cpp). Share modes are
// honoured among this process's own handles, as Windows honours them among
// all. Folder items come in one fixed order, so a tree packs to the same
// bytes everywhere.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "posix_internal.h"

enum HandleKind { HANDLE_FILE = 1, HANDLE_SEARCH, HANDLE_CONSOLE };

// One folder item; its name lies in the search's name pool, so that a
// folder of many items costs little more than their names.
struct FindItem {
    DWORD nameOffset;
    DWORD attributes;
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
    // What the handle was opened on, for tests that inject faults.
    char *name;
    // Searches: every item of the folder, sorted, and the next to deliver.
    FindItem *items;
    size_t itemCount;
    size_t nextItem;
    WCHAR *names;
    size_t namesUsed;
};

static PosixHandle *openFiles;
static PosixHandle consoleHandles[2];

// Room for a path of 520 units, each at most 3 bytes (a pair takes 4 for 2).
static const size_t NATIVE_PATH_BYTES = 2048;

static DWORD TranslateErrno(int error)
{
    switch (error) {
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    default:
        return ERROR_ACCESS_DENIED;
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
static BOOL IsSharingViolation(dev_t device, ino_t inode, DWORD access, DWORD share)
{
    for (PosixHandle *h = openFiles; h != NULL; h = h->nextOpen) {
        if (h->device != device || h->inode != inode)
            continue;
        if (((access & GENERIC_READ) && !(h->share & FILE_SHARE_READ)) ||
            ((access & GENERIC_WRITE) && !(h->share & FILE_SHARE_WRITE)) ||
            ((h->access & GENERIC_READ) && !(share & FILE_SHARE_READ)) ||
            ((h->access & GENERIC_WRITE) && !(share & FILE_SHARE_WRITE)))
            return TRUE;
    }
    return FALSE;
}

HANDLE WINAPI CreateFileW(LPCWSTR fileName, DWORD access, DWORD shareMode,
                          LPSECURITY_ATTRIBUTES security, DWORD disposition,
                          DWORD flagsAndAttributes, HANDLE templateFile)
{
    FaultMode mode;
    char native[NATIVE_PATH_BYTES];
    struct stat status;
    (void)security;
    (void)flagsAndAttributes;
    (void)templateFile;

    if (!ConvertToNativePath(fileName, native))
        return INVALID_HANDLE_VALUE;
    if (ShouldInjectFault(OP_CREATE_FILE, &mode, native)) {
        SetLastErrorCode(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    if (disposition != CREATE_ALWAYS && disposition != OPEN_EXISTING) {
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // Folders, pipes, sockets and devices are not files to pack into or
    // from. A file about to be replaced is checked before it is truncated;
    // one to be read is checked once open, which saves a call per file.
    // O_NONBLOCK keeps a pipe from blocking the open; regular files ignore it.
    if (disposition == CREATE_ALWAYS && stat(native, &status) == 0) {
        if (!S_ISREG(status.st_mode)) {
            SetLastErrorCode(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
        if (IsSharingViolation(status.st_dev, status.st_ino, access, shareMode)) {
            SetLastErrorCode(ERROR_SHARING_VIOLATION);
            return INVALID_HANDLE_VALUE;
        }
    }

    int flags = O_CLOEXEC | O_NONBLOCK;
    if ((access & GENERIC_READ) && (access & GENERIC_WRITE))
        flags |= O_RDWR;
    else if (access & GENERIC_WRITE)
        flags |= O_WRONLY;
    else
        flags |= O_RDONLY;
    if (disposition == CREATE_ALWAYS)
        flags |= O_CREAT | O_TRUNC;

    int descriptor = open(native, flags, 0666);
    if (descriptor < 0) {
        SetLastErrorCode(TranslateErrno(errno));
        return INVALID_HANDLE_VALUE;
    }
    if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(descriptor);
        SetLastErrorCode(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    if (IsSharingViolation(status.st_dev, status.st_ino, access, shareMode)) {
        close(descriptor);
        SetLastErrorCode(ERROR_SHARING_VIOLATION);
        return INVALID_HANDLE_VALUE;
    }
    PosixHandle *handle = (PosixHandle *)calloc(1, sizeof(PosixHandle));
    char *name = strdup(native);
    if (handle == NULL || name == NULL) {
        free(handle);
        free(name);
        close(descriptor);
        SetLastErrorCode(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    handle->kind = HANDLE_FILE;
    handle->descriptor = descriptor;
    handle->device = status.st_dev;
    handle->inode = status.st_ino;
    handle->access = access;
    handle->share = shareMode;
    handle->name = name;
    handle->nextOpen = openFiles;
    openFiles = handle;
    NoteHandleOpened();
    SetLastErrorCode(ERROR_SUCCESS);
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

BOOL WINAPI ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead,
                     LPOVERLAPPED overlapped)
{
    FaultMode mode;
    (void)overlapped;
    if (bytesRead != NULL)
        *bytesRead = 0;
    PosixHandle *handle = TakeHandle(file, HANDLE_FILE);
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
        ssize_t got = read(handle->descriptor, (char *)buffer + done, bytesToRead - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            SetLastErrorCode(ERROR_READ_FAULT);
            if (bytesRead != NULL)
                *bytesRead = done;
            return FALSE;
        }
        if (got == 0)
            break;
        done += (DWORD)got;
    }
    if (bytesRead != NULL)
        *bytesRead = done;
    return TRUE;
}

BOOL WINAPI WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
                      LPOVERLAPPED overlapped)
{
    FaultMode mode;
    (void)overlapped;
    if (bytesWritten != NULL)
        *bytesWritten = 0;
    PosixHandle *handle = TakeHandle(file, HANDLE_FILE);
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
        ssize_t put = write(handle->descriptor, (const char *)buffer + done, bytesToWrite - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            // A full disk or a file-size limit (SIGXFSZ is ignored).
            SetLastErrorCode(ERROR_WRITE_FAULT);
            if (bytesWritten != NULL)
                *bytesWritten = done;
            return FALSE;
        }
        done += (DWORD)put;
    }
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
    int whence = method == FILE_BEGIN ? SEEK_SET : method == FILE_CURRENT ? SEEK_CUR : SEEK_END;
    off_t after = lseek(handle->descriptor, (off_t)move, whence);
    if (after < 0) {
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    if (distanceHigh != NULL) {
        *distanceHigh = (LONG)((uint64_t)after >> 32);
    } else if ((uint64_t)after >= 0xFFFFFFFFu) {
        // Without a high word the position must fit in 32 bits. A relative
        // move is taken back; a move from the end of a file over 4 GiB
        // cannot be, and the position is then undefined.
        if (whence == SEEK_CUR)
            lseek(handle->descriptor, (off_t)-move, SEEK_CUR);
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    SetLastErrorCode(ERROR_SUCCESS);
    return (DWORD)after;
}

BOOL WINAPI CloseHandle(HANDLE object)
{
    FaultMode mode;
    PosixHandle *handle = TakeHandle(object, HANDLE_FILE);
    if (handle == NULL)
        return FALSE;
    for (PosixHandle **link = &openFiles; *link != NULL; link = &(*link)->nextOpen) {
        if (*link == handle) {
            *link = handle->nextOpen;
            break;
        }
    }
    // An injected failure still releases the handle, as close() does.
    BOOL injected = ShouldInjectFault(OP_CLOSE_HANDLE, &mode, handle->name);
    BOOL closed = close(handle->descriptor) == 0;
    free(handle->name);
    free(handle);
    NoteHandleClosed();
    if (injected || !closed) {
        SetLastErrorCode(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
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
    if (lstat(native, &status) != 0) {
        SetLastErrorCode(TranslateErrno(errno));
        return FALSE;
    }
    if (S_ISDIR(status.st_mode)) {
        SetLastErrorCode(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // A file held open without delete sharing stays, as on Windows.
    for (PosixHandle *h = openFiles; h != NULL; h = h->nextOpen) {
        if (h->device == status.st_dev && h->inode == status.st_ino &&
            !(h->share & FILE_SHARE_DELETE)) {
            SetLastErrorCode(ERROR_SHARING_VIOLATION);
            return FALSE;
        }
    }
    if (unlink(native) != 0) {
        SetLastErrorCode(TranslateErrno(errno));
        return FALSE;
    }
    return TRUE;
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

static WCHAR FoldUnit(WCHAR unit)
{
    return unit >= u'a' && unit <= u'z' ? (WCHAR)(unit - 32) : unit;
}

// The name pool of the folder being sorted (qsort passes no context).
static const WCHAR *sortedNames;

// "." and ".." first; then by units with a to z upper-cased; names equal but
// for case by their plain units. The order NTFS keeps for ASCII names.
static int CompareFindItems(const void *left, const void *right)
{
    const WCHAR *a = sortedNames + ((const FindItem *)left)->nameOffset;
    const WCHAR *b = sortedNames + ((const FindItem *)right)->nameOffset;
    BOOL aDot = IsDotName(a);
    BOOL bDot = IsDotName(b);
    if (aDot || bDot)
        return aDot && bDot ? lstrcmpW(a, b) : aDot ? -1 : 1;
    size_t i = 0;
    while (a[i] != 0 && FoldUnit(a[i]) == FoldUnit(b[i]))
        i++;
    if (FoldUnit(a[i]) != FoldUnit(b[i]))
        return FoldUnit(a[i]) < FoldUnit(b[i]) ? -1 : 1;
    return lstrcmpW(a, b);
}

static void FillFindData(const PosixHandle *search, LPWIN32_FIND_DATAW findData)
{
    const FindItem *item = &search->items[search->nextItem];
    memset(findData, 0, sizeof *findData);
    findData->dwFileAttributes = item->attributes;
    findData->nFileSizeHigh = item->sizeHigh;
    findData->nFileSizeLow = item->sizeLow;
    lstrcpyW(findData->cFileName, search->names + item->nameOffset);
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

// Reads every item of a folder, described and sorted; NULL on failure.
static PosixHandle *ReadFolder(const char *folder)
{
    DIR *directory = opendir(folder);
    if (directory == NULL) {
        SetLastErrorCode(TranslateErrno(errno));
        return NULL;
    }
    PosixHandle *search = (PosixHandle *)calloc(1, sizeof(PosixHandle));
    size_t itemCapacity = 0;
    size_t nameCapacity = 0;
    struct dirent *item = NULL;
    BOOL grown = search != NULL;
    while (grown && (errno = 0, item = readdir(directory)) != NULL) {
        // A name of n bytes decodes to at most n units.
        size_t bytes = strlen(item->d_name);
        if (search->itemCount == itemCapacity) {
            itemCapacity = itemCapacity ? itemCapacity * 2 : 16;
            FindItem *items = (FindItem *)realloc(search->items, itemCapacity * sizeof(FindItem));
            grown = items != NULL;
            search->items = grown ? items : search->items;
        }
        if (grown && search->namesUsed + bytes + 1 > nameCapacity) {
            nameCapacity = (nameCapacity ? nameCapacity * 2 : 256) + bytes + 1;
            WCHAR *names = (WCHAR *)realloc(search->names, nameCapacity * sizeof(WCHAR));
            grown = names != NULL;
            search->names = grown ? names : search->names;
        }
        if (!grown)
            break;

        FindItem *found = &search->items[search->itemCount];
        WCHAR *name = search->names + search->namesUsed;
        int units = DecodeNativeText(item->d_name, bytes, name, bytes + 1);
        if (units < 0 || units >= MAX_PATH)
            continue; // longer than any Windows name; cannot be listed
        if (IsDotName(name)) {
            found->attributes = FILE_ATTRIBUTE_DIRECTORY;
            found->sizeHigh = 0;
            found->sizeLow = 0;
        } else {
            struct stat status;
            BOOL exists = fstatat(dirfd(directory), item->d_name, &status, 0) == 0;
            if (!exists &&
                fstatat(dirfd(directory), item->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0)
                continue; // vanished since it was listed
            DescribeItem(&status, exists, &found->attributes, &found->sizeHigh, &found->sizeLow);
        }
        found->nameOffset = (DWORD)search->namesUsed;
        search->namesUsed += (size_t)units + 1;
        search->itemCount++;
    }
    BOOL complete = grown && item == NULL && errno == 0;
    closedir(directory);
    if (!complete || search->itemCount == 0) {
        FreeSearch(search);
        SetLastErrorCode(complete ? ERROR_FILE_NOT_FOUND : ERROR_NOT_ENOUGH_MEMORY);
        return NULL;
    }
    sortedNames = search->names;
    qsort(search->items, search->itemCount, sizeof(FindItem), CompareFindItems);
    search->kind = HANDLE_SEARCH;
    search->descriptor = -1;
    return search;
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
        SetLastErrorCode(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    PosixHandle *search = ReadFolder(native);
    if (search == NULL)
        return INVALID_HANDLE_VALUE;
    search->name = strdup(native);
    FillFindData(search, findData);
    search->nextItem = 1;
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
        SetLastErrorCode(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (search->nextItem >= search->itemCount) {
        SetLastErrorCode(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    FillFindData(search, findData);
    search->nextItem++;
    return TRUE;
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

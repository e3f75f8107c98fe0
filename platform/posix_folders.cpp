// Folders on POSIX: the current folder, and listings (FindFirstFileW,
// FindNextFileW, FindClose) whose items come in one fixed order, NTFS's, so
// that a tree packs to the same bytes everywhere.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "posix_handle.h"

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

// The folder walk: depth first, a folder's entry before what it holds, all
// of it done in `path`, which grows by one name per level and is restored.
#include "archive.h"

// Exactly "." or "..", unit by unit: a name that only looks like one (a dot
// and a soft hyphen, say) is an ordinary name and is packed.
static BOOL IsDotName(const WCHAR *name)
{
    return name[0] == UTF16('.') && (name[1] == 0 || (name[1] == UTF16('.') && name[2] == 0));
}

BOOL AreTextsEqual(const WCHAR *first, const WCHAR *second)
{
    while (*first != 0 && *first == *second) {
        first++;
        second++;
    }
    return *first == *second;
}

// Whether a failed listing step only means that the folder holds nothing
// more for us: no further item, a folder that access is denied to, or one
// that vanished or is no longer a folder. Anything else (memory, too many
// open files, a failing device, a name that cannot be resolved) is a
// failure of the run.
static BOOL IsEndOfListing(DWORD error)
{
    return error == ERROR_NO_MORE_FILES || error == ERROR_FILE_NOT_FOUND ||
           error == ERROR_PATH_NOT_FOUND || error == ERROR_ACCESS_DENIED ||
           error == ERROR_DIRECTORY;
}

HANDLE NextFolderEntry(HANDLE search, WCHAR *insertionPoint, EntryInfo *entry, WCHAR *path,
                       ResultCode *result)
{
    static const WCHAR PATTERN[] = UTF16("*.*");
    const WCHAR *pathEnd = path + PATH_UNITS;
    WIN32_FIND_DATAW item;

    *result = RESULT_OK;
    memset(entry, 0, sizeof *entry);
    do {
        memset(&item, 0, sizeof item);
        if (search == INVALID_HANDLE_VALUE) {
            if (insertionPoint + lstrlenW(PATTERN) + 1 > pathEnd) {
                *result = RESULT_TOO_MANY_OR_TOO_LARGE;
                return INVALID_HANDLE_VALUE;
            }
            lstrcpyW(insertionPoint, PATTERN);
            search = FindFirstFileW(path, &item);
            if (search == INVALID_HANDLE_VALUE) {
                if (!IsEndOfListing(GetLastError()))
                    *result = RESULT_FILE_IO_ERROR;
                return INVALID_HANDLE_VALUE;
            }
        } else if (!FindNextFileW(search, &item)) {
            DWORD error = GetLastError();
            FindClose(search);
            if (!IsEndOfListing(error))
                *result = RESULT_FILE_IO_ERROR;
            return INVALID_HANDLE_VALUE;
        }
    } while (IsDotName(item.cFileName));

    // A name that would run past `path` (a deep tree, or a link back to an
    // ancestor) ends the run instead of the buffer.
    if (insertionPoint + lstrlenW(item.cFileName) + 1 > pathEnd) {
        FindClose(search);
        *result = RESULT_TOO_MANY_OR_TOO_LARGE;
        return INVALID_HANDLE_VALUE;
    }
    lstrcpyW(insertionPoint, item.cFileName);

    entry->sizeLow = item.nFileSizeLow;
    entry->sizeHigh = item.nFileSizeHigh;
    entry->flags = (item.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? ENTRY_DIRECTORY : ENTRY_FILE;
    if (item.dwFileAttributes & FILE_ATTRIBUTE_READONLY)
        entry->flags |= ENTRY_READ_ONLY;
    return search;
}

WCHAR *BeginFolderLevel(WCHAR *path, WCHAR **insertionPoint)
{
    WCHAR *end = path + lstrlenW(path);
    *insertionPoint = end;
    if (end[-1] != PATH_SEPARATOR)
        *(*insertionPoint)++ = PATH_SEPARATOR;
    return end;
}

void EndFolderLevel(WCHAR *path, WCHAR *end)
{
    // Units past the first NUL are left alone.
    for (WCHAR *unit = end; unit < path + PATH_UNITS && *unit != 0; unit++)
        *unit = 0;
}

ResultCode WalkFolder(PackContext *context)
{
    ResultCode result = RESULT_OK;
    WCHAR *path = context->path;

    if (context->relativeName[0] != 0) {
        result = BuildEntryHeader(context);
        if (result == RESULT_OK)
            result = WriteEntryHeader(context);
        if (result != RESULT_OK)
            return result;
    }

    WCHAR *insertionPoint;
    WCHAR *end = BeginFolderLevel(path, &insertionPoint);
    HANDLE search = NextFolderEntry(INVALID_HANDLE_VALUE, insertionPoint, &context->entry, path,
                                    &result);
    while (search != INVALID_HANDLE_VALUE) {
        if (context->entry.flags & ENTRY_DIRECTORY)
            result = WalkFolder(context);
        else
            result = PackFile(context);
        if (result != RESULT_OK) {
            FindClose(search);
            break;
        }
        search = NextFolderEntry(search, insertionPoint, &context->entry, path, &result);
    }

    EndFolderLevel(path, end);
    return result;
}

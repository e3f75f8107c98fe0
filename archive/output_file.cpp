// The run's two output files, VELMOR.LOG and VELMORED.Z: opened without
// following a link at the name, checked before anything in them changes,
// and only then emptied. The archive is also marked for deletion, so that
// the system removes it when the process ends in any way but a successful
// close.
#include "archive.h"

BOOL SetDeleteMark(HANDLE file, BOOL marked)
{
    FILE_DISPOSITION_INFO disposition;
    disposition.DeleteFile = marked ? TRUE : FALSE;
    return SetFileInformationByHandle(file, FileDispositionInfo, &disposition,
                                      sizeof disposition);
}

HANDLE OpenOutputFile(const WCHAR *name, BOOL *marked)
{
    BY_HANDLE_FILE_INFORMATION information;
    BOOL markIt = marked != NULL;
    if (markIt)
        *marked = FALSE;

    // OPEN_ALWAYS, not CREATE_ALWAYS: CREATE_ALWAYS would empty a file with
    // other names (a hard link) before it could be looked at. A link at the
    // name is opened itself, never followed.
    HANDLE file = CreateFileW(name, GENERIC_READ | GENERIC_WRITE | (markIt ? DELETE : 0), 0, NULL,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                              NULL);
    if (file == INVALID_HANDLE_VALUE)
        return INVALID_HANDLE_VALUE;
    BOOL existed = GetLastError() == ERROR_ALREADY_EXISTS;

    // A file this call made is the run's own from the start: marked at once,
    // it goes even if the check below fails. An old one is marked only once
    // it is known to be a plain file with no other name.
    if (markIt && !existed)
        *marked = SetDeleteMark(file, TRUE);

    // Only a plain file with this one name is ours to write. A hidden or
    // system file is refused as CREATE_ALWAYS refuses it (access denied).
    const DWORD REFUSED = FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY |
                          FILE_ATTRIBUTE_READONLY |
                          (existed ? FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM : 0);
    BOOL usable = GetFileInformationByHandle(file, &information) &&
                  (information.dwFileAttributes & REFUSED) == 0 &&
                  information.nNumberOfLinks == 1;
    if (usable && markIt && existed)
        *marked = SetDeleteMark(file, TRUE);
    if (usable && !SetEndOfFile(file))
        usable = FALSE;
    if (!usable) {
        CloseHandle(file);
        if (markIt)
            *marked = FALSE;
        return INVALID_HANDLE_VALUE;
    }
    return file;
}

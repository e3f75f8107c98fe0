// The reader's system seam on Windows: the archive opened by its UTF-16
// name, a console as the only terminal, a write to a pipe whose reader has
// gone taken as EPIPE, and the console events that end the process.
#include <windows.h>

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <string.h>

#include <string>

#include "destination.h"
#include "system.h"

ArchiveOpen OpenArchiveFile(const char *path, int *fd)
{
    int length = (int)strlen(path);
    int units = length == 0 ? 0
                            : MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, length,
                                                  NULL, 0);
    std::wstring wide((size_t)units, L'\0');
    if (units <= 0 || MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, length, &wide[0],
                                          units) != units) {
        errno = ENOENT;
        return ARCHIVE_FAILED;
    }
    DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return ARCHIVE_IS_FOLDER;
    *fd = _wopen(wide.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    return *fd >= 0 ? ARCHIVE_OPEN : ARCHIVE_FAILED;
}

// The C library's isatty is true for every character device, NUL too; only
// a console has a console mode.
bool IsInputTerminal(void)
{
    HANDLE input = (HANDLE)_get_osfhandle(0);
    DWORD mode;
    return input != INVALID_HANDLE_VALUE && GetConsoleMode(input, &mode);
}

int TakeWriteError(int error)
{
    DWORD last = GetLastError();
    // ERROR_NO_DATA on Windows, ERROR_PIPE_NOT_CONNECTED under Wine.
    if (error == EINVAL && (last == ERROR_NO_DATA || last == ERROR_PIPE_NOT_CONNECTED ||
                            last == ERROR_BROKEN_PIPE))
        return EPIPE;
    return error;
}

// Ctrl+C, Ctrl+Break, the console closed, logoff or shutdown: the file in
// hand is let finish being put in place, or goes with its handle as the
// process ends, with the code Windows gives a run ended by Ctrl+C (Wine's
// own handler would end it with 0).
static BOOL WINAPI HandleConsoleEvent(DWORD event)
{
    (void)event;
    StopDestinationWork();
    ExitProcess(STATUS_CONTROL_C_EXIT);
    return TRUE;
}

void InstallCleanupHandlers(void)
{
    SetConsoleCtrlHandler(HandleConsoleEvent, TRUE);
}

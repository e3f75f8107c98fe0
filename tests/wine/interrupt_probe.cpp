// Starts velmor.exe in the current folder, waits until its first progress
// line is in the log (the log has grown to LOG_BYTES: its byte-order mark
// and that line), then ends it one way, and tells what it left behind:
//   interrupt_probe MODE LOG_BYTES PROGRAM ARGUMENTS...
// MODE is ctrl-c or ctrl-break (GenerateConsoleCtrlEvent to the console the
// two share), terminate (TerminateProcess) or none (let it finish). Prints
// one line, "exit CODE archive yes|no", and returns 0; 2 when the run ended
// before it could be interrupted; 4 when the system refused to send the
// event (Wine 8 sends no CTRL_BREAK_EVENT), after ending the program with
// TerminateProcess; 1 on any other failure. Windows only.
#include <windows.h>

#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "send_stop.h"

#define WAIT_LIMIT_MS 120000

// Ctrl+C and Ctrl+Break reach every process of the console, this one too:
// it stays. A handler routine, unlike ignoring the signal, is not inherited.
static BOOL WINAPI KeepRunning(DWORD event)
{
    (void)event;
    return TRUE;
}

// The size of a file from its folder's listing, which opens nothing: the
// program holds its log without sharing.
static BOOL GetListedSize(const wchar_t *name, ULONGLONG *size)
{
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(name, &found);
    if (search == INVALID_HANDLE_VALUE)
        return FALSE;
    FindClose(search);
    *size = ((ULONGLONG)found.nFileSizeHigh << 32) | found.nFileSizeLow;
    return TRUE;
}

static int Fail(const char *what)
{
    fprintf(stderr, "interrupt_probe: %s (error %lu)\n", what, GetLastError());
    return 1;
}

int wmain(int argc, wchar_t **argv)
{
    if (argc < 4)
        return Fail("usage: interrupt_probe ctrl-c|ctrl-break|terminate|none LOG_BYTES PROGRAM ARGS...");
    const wchar_t *mode = argv[1];
    ULONGLONG logBytes = wcstoull(argv[2], NULL, 10);
    if (wcscmp(mode, L"ctrl-c") != 0 && wcscmp(mode, L"ctrl-break") != 0 &&
        wcscmp(mode, L"terminate") != 0 && wcscmp(mode, L"none") != 0)
        return Fail("unknown mode");
    // A console of its own, which the program attaches to as its parent's:
    // started without a terminal, this process may have none that takes
    // control events.
    FreeConsole();
    if (!AllocConsole())
        return Fail("AllocConsole");
    if (!SetConsoleCtrlHandler(KeepRunning, TRUE))
        return Fail("SetConsoleCtrlHandler");

    // The command line: each argument quoted (none holds a quote).
    wchar_t commandLine[4096] = L"";
    for (int i = 3; i < argc; i++) {
        if (wcslen(commandLine) + wcslen(argv[i]) + 4 >= sizeof commandLine / sizeof commandLine[0])
            return Fail("command line too long");
        wcscat(commandLine, i > 3 ? L" \"" : L"\"");
        wcscat(commandLine, argv[i]);
        wcscat(commandLine, L"\"");
    }
    DeleteFileW(L"VELMOR.LOG");

    STARTUPINFOW startup;
    PROCESS_INFORMATION process;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    // Ctrl+Break goes to the program's own process group.
    BOOL isBreak = wcscmp(mode, L"ctrl-break") == 0;
    if (!CreateProcessW(argv[3], commandLine, NULL, NULL, FALSE,
                        isBreak ? CREATE_NEW_PROCESS_GROUP : 0, NULL, NULL, &startup, &process))
        return Fail("CreateProcessW");

    BOOL finished = FALSE;
    if (wcscmp(mode, L"none") != 0) {
        ULONGLONG size = 0;
        DWORD waited = 0;
        while (!(GetListedSize(L"VELMOR.LOG", &size) && size >= logBytes)) {
            if (WaitForSingleObject(process.hProcess, 1) == WAIT_OBJECT_0) {
                finished = TRUE;
                break;
            }
            if (++waited > WAIT_LIMIT_MS)
                return Fail("no progress line in the log");
        }
        if (!finished) {
            BOOL sent = SendStop(mode, &process);
            if (!sent) {
                Fail("the system did not send the event");
                TerminateProcess(process.hProcess, 99);
                WaitForSingleObject(process.hProcess, WAIT_LIMIT_MS);
                return 4;
            }
        }
    }
    if (WaitForSingleObject(process.hProcess, WAIT_LIMIT_MS) != WAIT_OBJECT_0)
        return Fail("the program did not end");
    // Handles close at the end of a process: what it marked goes now.
    DWORD code = 0;
    if (!GetExitCodeProcess(process.hProcess, &code))
        return Fail("GetExitCodeProcess");
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    BOOL archiveLeft = GetFileAttributesW(L"VELMORED.Z") != INVALID_FILE_ATTRIBUTES;
    printf("exit %lu archive %s\n", code, archiveLeft ? "yes" : "no");
    fflush(stdout);
    return finished ? 2 : 0;
}

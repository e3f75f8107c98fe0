// Starts unvelmor.exe reading an archive from a pipe, feeds it all but the
// archive's last 1000 bytes, waits until the file being extracted has its
// temporary file in FOLDER, then ends the program one way:
//   reader_interrupt_probe MODE ARCHIVE FOLDER PROGRAM ARGUMENTS...
// MODE is ctrl-c or ctrl-break (GenerateConsoleCtrlEvent to the console the
// two share), terminate (TerminateProcess) or none (the rest of the archive,
// and the program ends by itself). The program's standard output and error
// are this probe's. Prints "exit CODE" and returns 0; 4 when the system
// refused to send the event (then the program was ended by
// TerminateProcess); 1 on any other failure. Windows only.
#include <windows.h>

#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "send_stop.h"

#include <string>
#include <vector>

#define WAIT_LIMIT_MS 120000
#define HELD_BACK 1000

static BOOL WINAPI KeepRunning(DWORD event)
{
    (void)event;
    return TRUE;
}

static int Fail(const char *what)
{
    fprintf(stderr, "reader_interrupt_probe: %s (error %lu)\n", what, GetLastError());
    return 1;
}

static bool ReadWhole(const wchar_t *path, std::vector<char> *bytes)
{
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    char buffer[65536];
    DWORD got;
    while (ReadFile(file, buffer, sizeof buffer, &got, NULL) && got > 0)
        bytes->insert(bytes->end(), buffer, buffer + got);
    CloseHandle(file);
    return true;
}

static bool WriteAll(HANDLE pipe, const char *bytes, size_t length)
{
    while (length > 0) {
        DWORD written;
        if (!WriteFile(pipe, bytes, (DWORD)length, &written, NULL))
            return false;
        bytes += written;
        length -= written;
    }
    return true;
}

static bool HasTemporary(const std::wstring &folder)
{
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((folder + L"\\.unvelmor-*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return false;
    FindClose(search);
    return true;
}

static HANDLE Inheritable(HANDLE handle)
{
    HANDLE copy = NULL;
    DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE,
                    DUPLICATE_SAME_ACCESS);
    return copy;
}

int wmain(int argc, wchar_t **argv)
{
    if (argc < 5)
        return Fail("usage: reader_interrupt_probe MODE ARCHIVE FOLDER PROGRAM ARGUMENTS...");
    const wchar_t *mode = argv[1];
    bool isBreak = wcscmp(mode, L"ctrl-break") == 0;
    bool isNone = wcscmp(mode, L"none") == 0;
    if (wcscmp(mode, L"ctrl-c") != 0 && !isBreak && wcscmp(mode, L"terminate") != 0 && !isNone)
        return Fail("unknown mode");
    std::vector<char> archive;
    if (!ReadWhole(argv[2], &archive) || archive.size() <= HELD_BACK)
        return Fail("cannot read the archive");
    std::wstring folder = argv[3];

    HANDLE output = Inheritable(GetStdHandle(STD_OUTPUT_HANDLE));
    HANDLE error = Inheritable(GetStdHandle(STD_ERROR_HANDLE));
    // A console of its own, which the program shares.
    FreeConsole();
    if (!AllocConsole())
        return Fail("AllocConsole");
    if (!SetConsoleCtrlHandler(KeepRunning, TRUE))
        return Fail("SetConsoleCtrlHandler");

    SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
    HANDLE reading, writing;
    if (!CreatePipe(&reading, &writing, &inherit, 0))
        return Fail("CreatePipe");
    SetHandleInformation(writing, HANDLE_FLAG_INHERIT, 0);

    std::wstring commandLine;
    for (int i = 4; i < argc; i++)
        commandLine += (i > 4 ? L" \"" : L"\"") + std::wstring(argv[i]) + L"\"";
    STARTUPINFOW startup;
    PROCESS_INFORMATION process;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = reading;
    startup.hStdOutput = output;
    startup.hStdError = error;
    if (!CreateProcessW(argv[4], &commandLine[0], NULL, NULL, TRUE,
                        isBreak ? CREATE_NEW_PROCESS_GROUP : 0, NULL, NULL, &startup, &process))
        return Fail("CreateProcessW");
    CloseHandle(reading);

    if (!WriteAll(writing, archive.data(), archive.size() - HELD_BACK))
        return Fail("the program stopped reading");
    int result = 0;
    if (isNone) {
        if (!WriteAll(writing, archive.data() + archive.size() - HELD_BACK, HELD_BACK))
            return Fail("the program stopped reading");
        CloseHandle(writing);
    } else {
        for (DWORD waited = 0; !HasTemporary(folder); waited++) {
            if (waited > WAIT_LIMIT_MS)
                return Fail("no temporary file appeared");
            Sleep(1);
        }
        BOOL sent = SendStop(mode, &process);
        if (!sent) {
            Fail("the system did not send the event");
            TerminateProcess(process.hProcess, 99);
            result = 4;
        }
    }
    if (WaitForSingleObject(process.hProcess, WAIT_LIMIT_MS) != WAIT_OBJECT_0)
        return Fail("the program did not end");
    DWORD code = 0;
    if (!GetExitCodeProcess(process.hProcess, &code))
        return Fail("GetExitCodeProcess");
    printf("exit %lu\n", code);
    fflush(stdout);
    return result;
}

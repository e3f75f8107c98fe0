// The process on Windows (wmain is in main_windows.cpp): a console program whose command line comes as
// UTF-16 and goes on as UTF-8. Its text goes out as UTF-8 to files and
// pipes, byte for byte what the Linux reader writes, and as UTF-16 to a
// console (WriteConsoleW), which shows every character whatever its code
// page.
//
// The reader writes through stdio. Where standard output or standard error
// is a console, that descriptor is given the writing end of a pipe, and a
// thread turns what comes through it into WriteConsoleW calls on the
// console; when both are the console they share the one pipe, so the lines
// keep the order they were written in.
//
// This C library has no line buffering, and its formatted output writes an
// unbuffered stream a character at a time. So a stream to a file is fully
// buffered (standard error to the same file as standard output, 2>&1, is
// written through standard output's stream, which keeps the order), and a
// stream to the console or a pipe is unbuffered, so that each line goes out
// as it is written.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "console_windows.h"
#include "system.h"
#include "unvelmor.h"

// The console the pipe's text goes to, and the pipe's reading end.
struct ConsoleWriter {
    HANDLE console;
    HANDLE pipe;
};

// Writes UTF-8 text to the console as UTF-16. A character cut at the end of
// one read waits for the rest in `held`.
static void WriteToConsole(HANDLE console, std::string *held)
{
    size_t whole = held->size();
    // Back to the start of a last character that is not complete yet.
    size_t at = whole;
    while (at > 0 && at > whole - 4 && ((unsigned char)(*held)[at - 1] & 0xC0) == 0x80)
        at--;
    if (at > 0) {
        unsigned char lead = (unsigned char)(*held)[at - 1];
        size_t needed = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        if (needed > whole - (at - 1))
            whole = at - 1;
    }
    if (whole == 0)
        return;
    int units = MultiByteToWideChar(CP_UTF8, 0, held->data(), (int)whole, NULL, 0);
    std::vector<wchar_t> wide((size_t)units + 1);
    MultiByteToWideChar(CP_UTF8, 0, held->data(), (int)whole, wide.data(), units);
    for (int done = 0; done < units;) {
        DWORD written = 0;
        if (!WriteConsoleW(console, wide.data() + done, (DWORD)(units - done), &written, NULL) ||
            written == 0)
            break;
        done += (int)written;
    }
    held->erase(0, whole);
}

static DWORD WINAPI CopyToConsole(void *parameter)
{
    ConsoleWriter *writer = (ConsoleWriter *)parameter;
    std::string held;
    char buffer[4096];
    DWORD got;
    while (ReadFile(writer->pipe, buffer, sizeof buffer, &got, NULL) && got > 0) {
        held.append(buffer, got);
        WriteToConsole(writer->console, &held);
    }
    // Bytes that never made a character.
    if (!held.empty()) {
        held.assign("\xEF\xBF\xBD");
        WriteToConsole(writer->console, &held);
    }
    return 0;
}

static bool IsConsole(HANDLE handle)
{
    DWORD mode;
    return handle != NULL && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

// Sends descriptors 1 and/or 2 through a pipe to the console; the thread
// that writes it, or null when neither is a console (or the pipe cannot be
// had: then the text goes to the console as bytes).
static HANDLE StartConsoleWriter(ConsoleWriter *writer)
{
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    bool outputIsConsole = IsConsole(output);
    bool errorIsConsole = IsConsole(error);
    if (!outputIsConsole && !errorIsConsole)
        return NULL;
    // A handle of its own: the descriptors' handles close as they are
    // given the pipe.
    if (!DuplicateHandle(GetCurrentProcess(), outputIsConsole ? output : error,
                         GetCurrentProcess(), &writer->console, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return NULL;
    HANDLE writing;
    if (!CreatePipe(&writer->pipe, &writing, NULL, 0)) {
        CloseHandle(writer->console);
        return NULL;
    }
    int fd = _open_osfhandle((intptr_t)writing, _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(writing);
        CloseHandle(writer->pipe);
        CloseHandle(writer->console);
        return NULL;
    }
    if (outputIsConsole)
        _dup2(fd, 1);
    if (errorIsConsole)
        _dup2(fd, 2);
    _close(fd);
    HANDLE thread = CreateThread(NULL, 0, CopyToConsole, writer, 0, NULL);
    if (thread == NULL) {
        // Back to the console itself, as bytes.
        int console = _open_osfhandle((intptr_t)writer->console, _O_WRONLY | _O_BINARY);
        if (outputIsConsole)
            _dup2(console, 1);
        if (errorIsConsole)
            _dup2(console, 2);
        _close(console);
    }
    return thread;
}

static bool IsDiskFile(HANDLE handle)
{
    return handle != NULL && handle != INVALID_HANDLE_VALUE && GetFileType(handle) == FILE_TYPE_DISK;
}

// Whether two handles are one file: the same index on the same volume.
static bool IsSameFile(HANDLE a, HANDLE b)
{
    BY_HANDLE_FILE_INFORMATION first, second;
    return GetFileInformationByHandle(a, &first) && GetFileInformationByHandle(b, &second) &&
           first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
           first.nFileIndexHigh == second.nFileIndexHigh &&
           first.nFileIndexLow == second.nFileIndexLow;
}

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
static std::string Narrow(const wchar_t *text)
{
    int bytes = WideCharToMultiByte(CP_UTF8, 0, text, -1, NULL, 0, NULL, NULL);
    if (bytes <= 0)
        return std::string();
    std::string narrow((size_t)bytes, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &narrow[0], bytes, NULL, NULL);
    narrow.resize((size_t)bytes - 1);
    return narrow;
}

int RunWindowsReader(int argc, wchar_t **argv)
{
    InstallCleanupHandlers();
    // The archive, the contents of -p and every line are bytes.
    _setmode(0, _O_BINARY);
    _setmode(1, _O_BINARY);
    _setmode(2, _O_BINARY);

    ConsoleWriter writer;
    HANDLE thread = StartConsoleWriter(&writer);
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    bool outputToFile = IsDiskFile(output);
    bool errorToFile = IsDiskFile(error);
    FILE *err = outputToFile && errorToFile && IsSameFile(output, error) ? stdout : stderr;
    setvbuf(stdout, NULL, outputToFile ? _IOFBF : _IONBF, outputToFile ? 65536 : 0);
    setvbuf(stderr, NULL, errorToFile ? _IOFBF : _IONBF, errorToFile ? 65536 : 0);

    std::vector<std::string> arguments;
    for (int i = 0; i < argc; i++)
        arguments.push_back(Narrow(argv[i]));
    std::vector<char *> pointers;
    for (std::string &argument : arguments)
        pointers.push_back(&argument[0]);
    pointers.push_back(NULL);
    int code = RunUnvelmor(argc, pointers.data(), stdout, err);
    fflush(stdout);
    fflush(stderr);

    if (thread != NULL) {
        // The pipe ends when both descriptors close; the thread writes what
        // is left and ends.
        _close(1);
        _close(2);
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
    return code;
}

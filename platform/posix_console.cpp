// The console on POSIX: the standard output and error streams that were
// open at start stand for the parent's console (GetStdHandle, AttachConsole,
// FreeConsole), and WriteConsoleW writes UTF-16 text there as UTF-8, a line
// at a time.
#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include "posix_handle.h"

// A console is the standard output and error streams that were open at
// start; redirected to a file or a pipe they are still the user's console.
static BOOL outputOpen = TRUE;
static BOOL errorOpen = TRUE;

void SetStandardStreams(BOOL isOutputOpen, BOOL isErrorOpen)
{
    outputOpen = isOutputOpen;
    errorOpen = isErrorOpen;
}

int GetStandardDescriptor(DWORD stdHandle)
{
    if (stdHandle == STD_OUTPUT_HANDLE)
        return outputOpen ? STDOUT_FILENO : -1;
    if (stdHandle == STD_ERROR_HANDLE)
        return errorOpen ? STDERR_FILENO : -1;
    return -1;
}

static PosixHandle consoleHandles[2];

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

BOOL WINAPI AttachConsole(DWORD processId)
{
    FaultMode mode;
    if (processId != ATTACH_PARENT_PROCESS || ShouldInjectFault(OP_ATTACH_CONSOLE, &mode, NULL) ||
        (!outputOpen && !errorOpen)) {
        SetLastErrorCode(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

// Console text is held until its line ends, so that a line goes out in one
// write: the packer writes a progress line in four calls (the path, the
// separator, the archive's name, the line end), and each write is a system
// call on the run's thread. What is held goes out first when text comes for
// the other stream, when the area would overflow, and at FreeConsole; nothing
// waits past the end of a line, so no finished line is ever lost.
#define HELD_CONSOLE_BYTES 4096u

static pthread_mutex_t consoleLock = PTHREAD_MUTEX_INITIALIZER;
static int heldDescriptor = -1;
static size_t heldLength = 0;
static char heldText[HELD_CONSOLE_BYTES];

static BOOL WriteAllBytes(int descriptor, const char *bytes, size_t length)
{
    while (length > 0) {
        ssize_t written = write(descriptor, bytes, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return FALSE;
        bytes += written;
        length -= (size_t)written;
    }
    return TRUE;
}

// With consoleLock held.
static BOOL SendHeldText(void)
{
    BOOL sent = heldLength == 0 || WriteAllBytes(heldDescriptor, heldText, heldLength);
    heldLength = 0;
    return sent;
}

// Adds bytes for `descriptor` to what is held, and sends it all once a line
// ends. With consoleLock held.
static BOOL HoldConsoleText(int descriptor, const char *bytes, size_t length)
{
    BOOL sent = TRUE;
    if (heldLength > 0 && (heldDescriptor != descriptor || length > HELD_CONSOLE_BYTES - heldLength))
        sent = SendHeldText();
    if (length > HELD_CONSOLE_BYTES)
        return WriteAllBytes(descriptor, bytes, length) && sent;
    memcpy(heldText + heldLength, bytes, length);
    heldLength += length;
    heldDescriptor = descriptor;
    if (memchr(bytes, '\n', length) != NULL)
        sent = SendHeldText() && sent;
    return sent;
}

void SendConsoleText(void)
{
    pthread_mutex_lock(&consoleLock);
    SendHeldText();
    pthread_mutex_unlock(&consoleLock);
}

BOOL WINAPI FreeConsole(void)
{
    SendConsoleText();
    return TRUE;
}

BOOL WINAPI WriteConsoleW(HANDLE console, const void *buffer, DWORD charsToWrite,
                          LPDWORD charsWritten, LPVOID reserved)
{
    FaultMode mode;
    (void)reserved;
    if (charsWritten != NULL)
        *charsWritten = 0;
    int descriptor = -1;
    if (console == GetStdHandle(STD_OUTPUT_HANDLE))
        descriptor = GetStandardDescriptor(STD_OUTPUT_HANDLE);
    else if (console == GetStdHandle(STD_ERROR_HANDLE))
        descriptor = GetStandardDescriptor(STD_ERROR_HANDLE);
    if (descriptor < 0 || buffer == NULL || ShouldInjectFault(OP_WRITE_CONSOLE, &mode, NULL)) {
        SetLastErrorCode(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Convert in pieces through a small area; a unit takes at most 3 bytes
    // and a pair 4, so 256 units always fit in 1024 bytes. A line ends with
    // LF alone on this system: the CR of each CR LF is left out.
    const WCHAR *text = (const WCHAR *)buffer;
    DWORD done = 0;
    BOOL sent = TRUE;
    pthread_mutex_lock(&consoleLock);
    while (done < charsToWrite && sent) {
        if (text[done] == u'\r' && done + 1 < charsToWrite && text[done + 1] == u'\n') {
            done++;
            continue;
        }
        DWORD piece = 1;
        while (piece < 256 && done + piece < charsToWrite && text[done + piece] != u'\r')
            piece++;
        // Keep a surrogate pair together.
        if (piece == 256 && text[done + piece - 1] >= 0xD800 && text[done + piece - 1] <= 0xDBFF)
            piece--;
        char bytes[1024];
        int length = EncodeUtf8(text + done, (int)piece, bytes, sizeof bytes);
        sent = length <= 0 || HoldConsoleText(descriptor, bytes, (size_t)length);
        done += piece;
    }
    pthread_mutex_unlock(&consoleLock);
    if (!sent) {
        SetLastErrorCode(ERROR_WRITE_FAULT);
        return FALSE;
    }
    if (charsWritten != NULL)
        *charsWritten = done;
    return TRUE;
}

// Console and log output. Every line goes to the parent console as UTF-16
// and to VELMOR.LOG as UTF-8; a sink that is missing or fails is skipped,
// and nothing here can fail the run.
#include "archive.h"

// The UTF-8 conversion area of one log write, terminating NUL included.
#define LOG_TEXT_BYTES 520

static const WCHAR LINE_END[] = UTF16("\r\n");

void OpenOutputs(PackContext *context)
{
    static const BYTE BYTE_ORDER_MARK[3] = {0xEF, 0xBB, 0xBF};
    DWORD written;

    // The log is not marked for deletion: an interrupted run keeps it.
    context->log = OpenOutputFile(LOG_NAME, NULL);
    if (context->log != INVALID_HANDLE_VALUE)
        WriteFile(context->log, BYTE_ORDER_MARK, sizeof BYTE_ORDER_MARK, &written, NULL);

    context->consoleAttached = AttachConsole(ATTACH_PARENT_PROCESS);
    // Access denied means the process has a console already (as when a
    // console program starts it under Wine): use it, but it is not ours to
    // detach from.
    if (context->consoleAttached || GetLastError() == ERROR_ACCESS_DENIED) {
        context->consoleOut = GetStdHandle(STD_OUTPUT_HANDLE);
        context->consoleErr = GetStdHandle(STD_ERROR_HANDLE);
    }
}

void WriteLogText(HANDLE log, const WCHAR *text, BOOL addLineEnd)
{
    static const BYTE LOG_LINE_END[2] = {0x0D, 0x0A};
    DWORD written;

    if (log == INVALID_HANDLE_VALUE)
        return;
    if (text != NULL && text[0] != 0) {
        char utf8[LOG_TEXT_BYTES];
        int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, sizeof utf8, NULL, NULL);
        if (length > 1)
            WriteFile(log, utf8, (DWORD)(length - 1), &written, NULL);
    }
    if (addLineEnd)
        WriteFile(log, LOG_LINE_END, sizeof LOG_LINE_END, &written, NULL);
}

void WriteConsoleText(HANDLE console, const WCHAR *text, BOOL addLineEnd)
{
    DWORD written;

    if (console == INVALID_HANDLE_VALUE)
        return;
    if (text != NULL && text[0] != 0)
        WriteConsoleW(console, text, (DWORD)lstrlenW(text), &written, NULL);
    if (addLineEnd)
        WriteConsoleW(console, LINE_END, 2, &written, NULL);
}

// Units a name must not bring into a line: control characters (C0, DEL
// and C1), which break the line or drive the terminal, and the marks that
// break it or reorder what follows (the Arabic letter mark, left-to-right
// and right-to-left marks, line and paragraph separators, the embeddings,
// overrides and isolates).
static BOOL IsHiddenUnit(WCHAR unit)
{
    return unit < 0x20 || (unit >= 0x7F && unit <= 0x9F) || unit == 0x061C || unit == 0x200E ||
           unit == 0x200F || (unit >= 0x2028 && unit <= 0x202E) ||
           (unit >= 0x2066 && unit <= 0x2069);
}

void WriteProgressLine(PackContext *context)
{
    // The line shows the path without the long-path prefix (a network
    // share's "\\?\UNC\server\..." as "\\server\...") and with those units
    // as U+FFFD; the path itself stays as the file is named.
    const WCHAR *path = context->path + LONG_PATH_PREFIX_UNITS;
    WCHAR shownPath[PATH_UNITS];
    int length = 0;
    if (memcmp(context->path, UNC_PREFIX, UNC_PREFIX_UNITS * sizeof(WCHAR)) == 0) {
        shownPath[length++] = UTF16('\\');
        path = context->path + UNC_PREFIX_UNITS - 1;
    }
    for (; *path != 0 && length < PATH_UNITS - 1; path++)
        shownPath[length++] = IsHiddenUnit(*path) ? (WCHAR)0xFFFD : *path;
    shownPath[length] = 0;
    WriteConsoleText(context->consoleOut, shownPath, FALSE);
    WriteLogText(context->log, shownPath, FALSE);
    WriteConsoleText(context->consoleOut, UTF16(" => "), FALSE);
    WriteLogText(context->log, UTF16(" => "), FALSE);
    WriteConsoleText(context->consoleOut, ARCHIVE_NAME, TRUE);
    WriteLogText(context->log, ARCHIVE_NAME, TRUE);
}

void ReportResult(PackContext *context, ResultCode code)
{
    static const WCHAR *const MESSAGES[] = {
        NULL,
        UTF16("Path not found"),
        UTF16("Syntax error"),
        UTF16("File IO error"),
        UTF16("Too many or too large files"),
        UTF16("Memory allocate error"),
        UTF16("Compression error"),
    };
    if ((int)code <= 0 || (size_t)code >= sizeof MESSAGES / sizeof MESSAGES[0])
        return;
    WriteConsoleText(context->consoleErr, MESSAGES[code], TRUE);
    WriteLogText(context->log, MESSAGES[code], TRUE);
}

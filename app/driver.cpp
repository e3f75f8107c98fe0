// The run: one pass through wWinMain, from command line to exit code.
#include "archive.h"

PackContext *CreatePackContext(HANDLE heap)
{
    PackContext *context = (PackContext *)HeapAlloc(heap, HEAP_ZERO_MEMORY, sizeof(PackContext));
    if (context == NULL)
        return NULL;
    context->archive = INVALID_HANDLE_VALUE;
    context->log = INVALID_HANDLE_VALUE;
    context->consoleOut = INVALID_HANDLE_VALUE;
    context->consoleErr = INVALID_HANDLE_VALUE;
    context->bufferSize = IO_BUFFER_SIZE;

    // Both buffers are tried, so a failure of either is handled in one place.
    context->inputBuffer = (BYTE *)HeapAlloc(heap, HEAP_ZERO_MEMORY, IO_BUFFER_SIZE);
    context->outputBuffer = (BYTE *)HeapAlloc(heap, HEAP_ZERO_MEMORY, IO_BUFFER_SIZE);
    if (context->inputBuffer == NULL || context->outputBuffer == NULL) {
        DestroyPackContext(heap, context);
        return NULL;
    }

    OpenOutputs(context);
    return context;
}

void DestroyPackContext(HANDLE heap, PackContext *context)
{
    if (context == NULL)
        return;
    if (context->consoleAttached)
        FreeConsole();
    if (context->log != INVALID_HANDLE_VALUE)
        CloseHandle(context->log);
    if (context->inputBuffer != NULL)
        HeapFree(heap, 0, context->inputBuffer);
    if (context->outputBuffer != NULL)
        HeapFree(heap, 0, context->outputBuffer);
    HeapFree(heap, 0, context);
}

// Packs every root into the open archive and writes its header; stops at
// the first failure.
static ResultCode PackRoots(PackContext *context, LPWSTR *arguments, int count)
{
    for (int i = 1; i < count; i++) {
        context->volumeLetter = 0;
        memset(context->path, 0, sizeof context->path);
        context->relativeName = NULL;
        memset(&context->entry, 0, sizeof context->entry);

        ResultCode result = ParseRootArgument(context, arguments[i]);
        if (result != RESULT_OK)
            return result;
        BeginAheadRoot(context);
        result = WalkFolder(context);
        if (result != RESULT_OK)
            return result;
    }
    return WriteArchiveHeader(context);
}

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previousInstance, LPWSTR commandLine, int show)
{
    (void)instance;
    (void)previousInstance;
    (void)commandLine;
    (void)show;

    HANDLE heap = GetProcessHeap();
    int count = 0;
    LPWSTR *arguments = CommandLineToArgvW(GetCommandLineW(), &count);

    DeleteFileW(ARCHIVE_NAME);

    PackContext *context = CreatePackContext(heap);
    if (context == NULL) {
        if (arguments != NULL)
            LocalFree(arguments);
        return RESULT_MEMORY_ERROR;
    }

    ResultCode result = RESULT_SYNTAX_ERROR;
    BOOL marked = FALSE;
    if (arguments != NULL && count >= 2) {
        context->archive = CreateArchiveFile(&marked);
        if (context->archive == INVALID_HANDLE_VALUE)
            result = RESULT_FILE_IO_ERROR;
        else {
            PrepareRunPool(&context->pool);
            StartAhead(context);
            result = PackRoots(context, arguments, count);
            StopAhead(context);
            StopPool(&context->pool);
        }
    }

    // The archive is marked for deletion from its creation on, so that a
    // process that ends in any other way (a signal, Ctrl+C, a closed
    // console, logoff, TerminateProcess, a crash) leaves none. Only a run
    // that succeeds clears the mark, just before the close.
    BOOL deleteByName = FALSE;
    if (context->archive != INVALID_HANDLE_VALUE) {
        if (result == RESULT_OK && marked) {
            if (SetDeleteMark(context->archive, FALSE))
                marked = FALSE;
            else
                result = RESULT_FILE_IO_ERROR;
        }
        // A failed run empties its archive first, so that nothing partial
        // is left even where the file cannot be deleted.
        if (result != RESULT_OK &&
            SetFilePointer(context->archive, 0, NULL, FILE_BEGIN) != INVALID_SET_FILE_POINTER)
            SetEndOfFile(context->archive);
        // An archive whose close fails may not hold what was written.
        if (!CloseHandle(context->archive) && result == RESULT_OK)
            result = RESULT_FILE_IO_ERROR;
        context->archive = INVALID_HANDLE_VALUE;
        // A marked archive went with its handle. Only one that could not be
        // marked is deleted by its name, which by now may name another
        // run's new archive: the delete leaves a file another run holds.
        deleteByName = !marked;
    }

    if (result != RESULT_OK) {
        if (deleteByName)
            DeleteFileW(ARCHIVE_NAME);
        ReportResult(context, result);
    } else {
        WCHAR closingLine[64];
        wsprintfW(closingLine, UTF16("%d files packed"), (int)context->packedFiles);
        WriteConsoleText(context->consoleOut, closingLine, TRUE);
        WriteLogText(context->log, closingLine, TRUE);
    }

    DestroyPackContext(heap, context);
    if (arguments != NULL)
        LocalFree(arguments);
    return result;
}

// The run's shared record and result codes.
#ifndef VELMOR_H
#define VELMOR_H

#include "platform.h"

// Size of each of the two I/O buffers: every source read takes at most this
// much, and every deflate call gets an output area of exactly this size.
#define IO_BUFFER_SIZE 0x100000u

// Units in `path`, the long-path prefix and the terminating NUL included.
#define PATH_UNITS 520

// Bytes in `header`: the 20-byte fixed part and the 520-byte name area.
#define HEADER_BYTES 540

enum ResultCode {
    RESULT_OK = 0,
    RESULT_PATH_NOT_FOUND = 1,
    RESULT_SYNTAX_ERROR = 2,
    RESULT_FILE_IO_ERROR = 3,
    RESULT_TOO_MANY_OR_TOO_LARGE = 4,
    RESULT_MEMORY_ERROR = 5,
    RESULT_COMPRESSION_ERROR = 6
};

// Kind of the item in hand.
#define ENTRY_DIRECTORY 0x00000001u
#define ENTRY_FILE 0x00000002u
#define ENTRY_READ_ONLY 0x00010000u

struct EntryInfo {
    DWORD flags;
    DWORD sizeLow;
    DWORD sizeHigh;
    DWORD compressedSize;
};

#include "pool.h"
#include "ahead.h"

// Everything one run knows, passed by pointer to every routine that reads or
// changes it. Fields volumeLetter to entry are cleared before each root.
struct PackContext {
    HANDLE archive;
    DWORD packedFiles;    // file entries completed, over all roots
    DWORD entriesWritten; // entry headers written, files and folders
    DWORD bufferSize;
    BYTE *inputBuffer;
    BYTE *outputBuffer;
    DWORD volumeLetter;   // upper-cased letter of the current root
    WCHAR path[PATH_UNITS];
    WCHAR *relativeName;  // first unit of the item's name below its root
    EntryInfo entry;
    DWORD headerLength;
    BYTE header[HEADER_BYTES];
    BOOL consoleAttached;
    HANDLE log;
    HANDLE consoleOut;    // the parent console's; never closed
    HANDLE consoleErr;
    WorkerPool pool;      // the run's worker threads, if any
    AheadState ahead;     // the pool's jobs of compressing ahead
};

// The long-path prefix "\\?\" that starts `path`.
#define LONG_PATH_PREFIX UTF16("\\\\?\\")
#define LONG_PATH_PREFIX_UNITS 4
// The long form of a network share's path, "\\?\UNC\server\share\...",
// starts with this prefix; it stands for "\\server\share\...".
#define UNC_PREFIX UTF16("\\\\?\\UNC\\")
#define UNC_PREFIX_UNITS 8

// Driver.
PackContext *CreatePackContext(HANDLE heap);
void DestroyPackContext(HANDLE heap, PackContext *context);

// Console and log.
void OpenOutputs(PackContext *context);
void WriteLogText(HANDLE log, const WCHAR *text, BOOL addLineEnd);
void WriteConsoleText(HANDLE console, const WCHAR *text, BOOL addLineEnd);
void WriteProgressLine(PackContext *context);
void ReportResult(PackContext *context, ResultCode code);

// Root arguments.
ResultCode ParseRootArgument(PackContext *context, const WCHAR *argument);
DWORD QueryPathKind(const WCHAR *path);

#endif

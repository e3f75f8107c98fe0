// The archive and the routines that write it: its headers, the folder walk,
// file packing and compressing ahead. The format's layout and limits are in
// format.h.
#ifndef VELMOR_ARCHIVE_H
#define VELMOR_ARCHIVE_H

#include <zlib.h>

#include "format.h"
#include "velmor.h"

#define ARCHIVE_NAME UTF16("VELMORED.Z")
#define LOG_NAME UTF16("VELMOR.LOG")

// The area a name is converted into, behind the entry's fixed header.
#define ENTRY_NAME_AREA 520

// Stores a 32-bit number most significant byte first.
void PutBigEndian32(BYTE *target, DWORD value);

// Opens VELMOR.LOG or VELMORED.Z for writing, emptied: never through a link
// at the name, nor into a file with other names, a read-only one or (on
// Windows) a hidden or system one. With `marked`, the file is also marked
// for deletion, and *marked tells whether that worked.
HANDLE OpenOutputFile(const WCHAR *name, BOOL *marked);
// Sets or clears the mark that deletes the file when its handle closes.
BOOL SetDeleteMark(HANDLE file, BOOL marked);

// The archive, open, marked for deletion if *marked, and placed past its
// header.
HANDLE CreateArchiveFile(BOOL *marked);
ResultCode WriteArchiveHeader(PackContext *context);
ResultCode BuildEntryHeader(PackContext *context);
ResultCode WriteEntryHeader(PackContext *context);

ResultCode WalkFolder(PackContext *context);
// A folder level in `path`: where the folder's own path ends, with a
// separator put behind it unless it has one; *insertionPoint is where the
// items' names go. EndFolderLevel brings the folder's own path back.
WCHAR *BeginFolderLevel(WCHAR *path, WCHAR **insertionPoint);
void EndFolderLevel(WCHAR *path, WCHAR *end);
HANDLE NextFolderEntry(HANDLE search, WCHAR *insertionPoint, EntryInfo *entry, WCHAR *path,
                       ResultCode *result);
// Whether two texts hold the same units: no case, no linguistic rules.
BOOL AreTextsEqual(const WCHAR *first, const WCHAR *second);

ResultCode PackFile(PackContext *context);
ResultCode DeflateFileInto(PackContext *context);
// The compressors; all of them write the same stream.
enum Compressor {
    COMPRESS_WITH_ZLIB,
    COMPRESS_WITH_ENGINE, // the deflate engine (archive/deflate) alone, on the thread in hand
    COMPRESS_ON_POOL      // the deflate engine, its work shared on the run's pool
};
// Which compressor takes a file of `size`, decided here alone: on a worker
// compressing ahead of the run (`ahead`), or on the run.
Compressor ChooseCompressor(DWORD size, BOOL ahead);
// deflateInit at level 9 on a zeroed stream with the heap callbacks.
BOOL StartDeflate(z_stream *stream);
// Gives deflate the file's next read once it has taken all of the last:
// at most `bufferSize` bytes into `input`, or Z_FINISH with no input when
// `remaining` is 0. FALSE when the read fails or comes short.
BOOL FeedDeflate(z_stream *stream, HANDLE file, BYTE *input, DWORD bufferSize, DWORD *remaining,
                 int *flush);
// Where the zlib loop puts the stream: `area` takes each call's output,
// handed to `take` after the call when it is set; without it `area` holds
// the whole stream (`room` at zlib's bound). `stopped`, when set, is asked
// before each call and ends the loop.
struct ZlibOutput {
    BYTE *area;
    DWORD room;
    BOOL (*take)(void *sink, const BYTE *bytes, DWORD count);
    void *sink;
    BOOL (*stopped)(void *owner);
    void *owner;
};
// The zlib loop: the `size` bytes of `file`, read at most `bufferSize` at a
// time into `input`, through the started `stream` until its end. RESULT_OK,
// RESULT_FILE_IO_ERROR when a read or `take` fails, else
// RESULT_COMPRESSION_ERROR.
ResultCode RunZlib(z_stream *stream, HANDLE file, DWORD size, BYTE *input, DWORD bufferSize,
                   const ZlibOutput *output);
// items * size in *bytes, or FALSE when the product is over `largest`.
BOOL MultiplyBlockSize(unsigned items, unsigned size, SIZE_T largest, SIZE_T *bytes);
void *HeapAllocForDeflate(void *opaque, unsigned items, unsigned size);
void HeapFreeForDeflate(void *opaque, void *block);

// Compressing ahead (ahead.cpp), on the run's pool. StartAhead once the
// pool is prepared (PrepareRunPool, after the archive is created),
// BeginAheadRoot once each root is parsed, StopAhead before the pool is
// stopped and the archive closed; none of them can fail the run.
void StartAhead(PackContext *context);
void BeginAheadRoot(PackContext *context);
void StopAhead(PackContext *context);
// Writes the stream made ahead for the file in hand, when there is one for
// its path and listed size and the path, looked at now, still names the file
// the worker read, unchanged: TRUE, with the write's outcome in *result.
// FALSE when the run must open and compress the file itself.
BOOL WriteStreamMadeAhead(PackContext *context, ResultCode *result);
// For a run whose own allocation failed: stops the workers, if any were
// running, and frees everything they hold, the pool stopped. TRUE when it
// did, and the allocation is worth one more try; the run goes on without
// workers.
BOOL StopAheadToFreeMemory(PackContext *context);

#endif

// Our deflate engine: for any input, the zlib stream zlib 1.2.13 writes at
// level 9 (window 15, memLevel 8, default strategy) when it is fed 1 MiB
// reads with Z_NO_FLUSH and then Z_FINISH, byte for byte; with the parse of
// a large input shared among worker threads.
//
// How the parse is shared: the input is cut into segments. A worker parses
// a segment from a fresh state, after putting the 32 KiB before it into its
// match tables (which strings are in the tables does not depend on the
// parse), and notes its state at each position of the segment's start. The
// run carries the true parse into the segment itself until its state equals
// the one the worker noted at the same position; from there on both parses
// are the same, and the run takes the worker's symbols. Where they never
// meet (runs of one byte, periodic data), the run parses the whole segment.
// The run alone cuts blocks, builds codes and writes the stream.
#ifndef VELMOR_DEFLATE_ENGINE_H
#define VELMOR_DEFLATE_ENGINE_H

#include "velmor.h"

// Where the input comes from and the stream goes.
struct EngineIo {
    // Fills `buffer` with exactly the next `bytes` bytes of the input.
    BOOL (*read)(void *source, BYTE *buffer, DWORD bytes);
    // Takes the next `count` bytes of the stream.
    BOOL (*write)(void *sink, const BYTE *bytes, DWORD count);
    void *source;
    void *sink;
};

// Segments are at least this long; the last one, parsed by the run, takes
// the rest of the input.
#define ENGINE_MIN_SEGMENT 0x10000u
#define ENGINE_SEGMENT 0x40000u
// Worker threads, at most.
#define ENGINE_MAX_WORKERS 4u

struct EngineSettings {
    DWORD workers;      // threads besides the run; 0 parses everything on the run
    DWORD segmentBytes; // at least ENGINE_MIN_SEGMENT; 0 picks one by the size
};

// Compresses the `size` bytes the source gives into one zlib stream for the
// sink; its length in *streamLength. RESULT_COMPRESSION_ERROR when memory
// runs out (as deflateInit's failure), RESULT_FILE_IO_ERROR when the source
// or the sink fails. A worker that cannot be started only leaves more work
// to the run.
ResultCode DeflateWithEngine(const EngineIo *io, DWORD size, const EngineSettings *settings,
                             DWORD *streamLength);

#endif

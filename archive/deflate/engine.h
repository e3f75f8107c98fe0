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
// The workers are a pool's (archive/pool.h): the run's, or one the engine
// starts for the input; the slots for segments grow with their count.
// The run alone cuts blocks and joins them into the stream; any thread
// builds a block's codes and codes it.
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
// Under a forced schedule segments can be as short as this, for tests that
// put many segment starts into a small input: still longer than a match, so
// that the true parse takes a step in every segment.
#define ENGINE_TEST_SEGMENT 0x200u

// Who parses what. By timing, the run takes what the workers have parsed
// by the time it gets there, and stops parsing early where joins fail. The
// forced schedules, for tests, give the same bytes whatever the timing:
enum EngineSchedule {
    ENGINE_BY_TIMING = 0,
    ENGINE_JOIN_ALL,     // every segment, the last too, parsed early; the run joins each
    ENGINE_REFUSE_JOINS, // every segment parsed early; the run refuses every join
    ENGINE_RUN_ALONE     // the run parses everything; no segment parsed early
};

// Who plans and codes the blocks, and in what order. By timing, any thread,
// the oldest step first, the run only when it must wait for a free block.
// The forced orders, for tests, give the same bytes: the run plans and codes
// every block, when it must, the oldest step first, the newest first, or
// the newest and the oldest in turn; or the workers alone (the run when
// there are none).
enum BlockOrder {
    BLOCKS_BY_TIMING = 0,
    BLOCKS_IN_ORDER,
    BLOCKS_REVERSED,
    BLOCKS_INTERLEAVED,
    BLOCKS_ON_WORKERS
};

// What the run did, for tests and measurements.
struct EngineTally {
    DWORD segments;
    DWORD parsedAhead; // segments the run took parsed early (by anyone) to join
    DWORD joined;      // of those, joined by the run
    BOOL aheadStopped; // parsing early stopped for missed joins
    DWORD blocks;
    DWORD storedPhases;  // bit p set: a stored block began at bit p of a byte
    DWORD outOfWindow;   // blocks whose start had left zlib's window at the cut
    BOOL emptyLast;      // the last block holds no symbol
    DWORD runSteps;      // blocks' plans and codes the run did itself
};

struct EngineSettings {
    DWORD workers;      // threads besides the run, started for this input;
                        // 0 parses everything on the run
    DWORD segmentBytes; // at least ENGINE_MIN_SEGMENT (ENGINE_TEST_SEGMENT when
                        // forced); 0 picks one by the size
};

// Compresses the `size` bytes the source gives into one zlib stream for the
// sink; its length in *streamLength. RESULT_COMPRESSION_ERROR when memory
// runs out (as deflateInit's failure), RESULT_FILE_IO_ERROR when the source
// or the sink fails. A worker that cannot be started only leaves more work
// to the run.
// The engine's fixed tables, made once: call before any thread but the
// caller may run the engine (DeflateWithEngine makes them too, but not
// safely beside another thread making them).
void PrepareEngineTables(void);
ResultCode DeflateWithEngine(const EngineIo *io, DWORD size, const EngineSettings *settings,
                             DWORD *streamLength);
// The same with the workers of a started pool, by timing, segments picked
// by the size.
ResultCode DeflateOnPool(const EngineIo *io, DWORD size, WorkerPool *pool, DWORD *streamLength);
// The same under a schedule; what the run did in *tally unless it is NULL.
ResultCode DeflateOnSchedule(const EngineIo *io, DWORD size, const EngineSettings *settings,
                             EngineSchedule schedule, EngineTally *tally, DWORD *streamLength);
// The same with the blocks planned and coded in `order`.
ResultCode DeflateInBlockOrder(const EngineIo *io, DWORD size, const EngineSettings *settings,
                               EngineSchedule schedule, BlockOrder order, EngineTally *tally,
                               DWORD *streamLength);

#endif

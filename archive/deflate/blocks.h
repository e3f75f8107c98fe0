// Block coding for the deflate engine: symbols in, deflate blocks out, with
// the same block types, codes and bits zlib 1.2.13 chooses for the same
// symbols. The run cuts the blocks; each block is then a job any thread can
// plan and code; the run joins the coded blocks into the stream in order.
#ifndef VELMOR_DEFLATE_BLOCKS_H
#define VELMOR_DEFLATE_BLOCKS_H

#include "engine.h"
#include "pool.h"

#define WINDOW_BYTES 0x8000u
// Symbols in a block but the last (zlib's memLevel 8: a buffer of 16384
// entries of which one is never used).
#define BLOCK_SYMBOLS 16383u
// A literal is one unit, a match two; the last block may take one literal
// more.
#define BLOCK_UNITS (2 * BLOCK_SYMBOLS + 1)

#define LITERAL_CODES 286
#define DISTANCE_CODES 30
#define LENGTH_CODES_CODES 19
#define END_OF_BLOCK 256
#define HEAP_ROOM (2 * LITERAL_CODES + 1)

// Bytes of the stream gathered before they go to the sink.
#define STREAM_ROOM 0x10000u
// A stored block's input starts this far into its job's bytes, after the
// block's header (at most 6 bytes). A block can be stored only while its
// start is in zlib's window of 64 KiB, so it holds less than 64 KiB.
#define STORED_AT 8u
#define STORED_ROOM (2 * WINDOW_BYTES)
// A coded block's bytes: with fixed codes (never longer than the codes
// chosen) a symbol takes at most 31 bits, so 16,384 symbols, the header and
// the end take under 63,500 bytes.
#define CODED_ROOM (STORED_AT + STORED_ROOM)

// One Huffman code in the making: frequencies in, lengths and codes out.
struct HuffmanTree {
    DWORD freq[HEAP_ROOM];
    WORD len[HEAP_ROOM];
    WORD code[HEAP_ROOM];
    WORD dad[HEAP_ROOM];
    int maxCode; // largest code with a frequency
};

// The stream as the run writes it: whole bytes gathered, and the bits of a
// last byte not yet full.
struct StreamWriter {
    const EngineIo *io;
    BYTE *bytes; // STREAM_ROOM
    DWORD used;
    BYTE pending;       // the low pendingBits bits are the stream's
    DWORD pendingBits;  // 0-7
    DWORD total;        // bytes handed on, or about to be
    BOOL failed;
};

// Where zlib's window starts: a multiple of 32 KiB, moved on each time zlib
// slides the window. A block can be stored only while its start is inside,
// and a string at the window's very start is no longer a candidate.
struct ZlibWindow {
    DWORD inputSize;
    DWORD start;
    DWORD checkedTo; // the last parse position at which zlib looked at it
    BOOL checkedAny;
};

// Where a block job stands; each step says which thread may touch the job:
// FREE and CODED the run, PLANNING and CODING the thread that took the
// step, the others nobody.
enum BlockStep {
    BLOCK_FREE,    // the run's, to fill
    BLOCK_CUT,     // its symbols fixed: to plan
    BLOCK_PLANNING,
    BLOCK_PLANNED, // its type and length known, not yet its phase
    BLOCK_PHASED,  // its first bit's place in its first byte known: to code
    BLOCK_CODING,
    BLOCK_CODED    // its bytes ready to be joined
};

enum BlockType { BLOCK_STORED, BLOCK_FIXED, BLOCK_DYNAMIC };

// One block from its cut to its join: 148 KiB (151,256 bytes; the units and
// the bytes 64 KiB each, the trees and the heap 20 KiB).
struct BlockJob {
    BlockStep step;
    // Fixed at the cut.
    WORD units[BLOCK_UNITS]; // symbols as the parse writes them
    DWORD unitCount;
    BOOL last;
    BOOL storable; // its start still in zlib's window; its input then at bytes + STORED_AT
    DWORD rawLength;
    // The plan.
    BlockType type;
    DWORD bits; // a coded block's length in bits
    HuffmanTree literals;
    HuffmanTree distances;
    HuffmanTree lengths; // the code lengths' code
    int lastLength;      // the last code length's code length sent
    // Heap and depths shared by the three trees while they are built.
    int heap[HEAP_ROOM];
    BYTE depth[HEAP_ROOM];
    int heapLength;
    int heapMax;
    WORD lengthCount[16];
    unsigned long long optimalBits;
    unsigned long long fixedBits;
    // The code: from bit `phase` of bytes[0] on; a stored block's header
    // ends at a byte, its input follows at STORED_AT.
    DWORD phase;
    DWORD headerBytes; // a stored block's
    BYTE bytes[CODED_ROOM];
};

// Jobs a stream needs with `workers` threads besides the run: one each to
// plan or code, as many cut or coded and waiting, and a few for the run;
// the memory is BLOCK_JOBS_FOR(workers) x 148 KiB, whatever the input.
#define BLOCK_JOBS_FOR(workers) (2 * (workers) + 4)

// The blocks of one stream: cut by the run, planned and coded by any
// thread, joined by the run in order.
struct BlockBuilder {
    StreamWriter out;
    BlockJob *filling; // the block in hand
    DWORD count;       // its symbols
    DWORD position;    // input position after the last symbol taken
    DWORD blockStart;  // where the block in hand starts
    ZlibWindow window;
    // Recent input, for stored blocks: bytes recentStart .. recentEnd.
    BYTE *recent;
    DWORD recentStart;
    DWORD recentEnd;

    // The jobs, block n in jobs[n % jobCount]; their steps change only
    // with the pool's lock held. `client` hands the steps to the pool's
    // workers while it is attached.
    BlockJob *jobs;
    DWORD jobCount;
    WorkerPool *pool;
    PoolClient client;
    BlockOrder order;
    DWORD helpers;   // the pool's workers, when the client is attached
    DWORD cut;       // blocks cut
    DWORD phased;    // blocks whose phase is set
    DWORD nextPhase; // the phase of block `phased`
    DWORD joined;    // blocks joined into the stream
    BOOL fromEnd;    // BLOCKS_INTERLEAVED: the next step the newest
    // What was joined, for tests.
    DWORD storedPhases; // bit p set: a stored block began at phase p
    DWORD outOfWindow;  // blocks cut with their start out of zlib's window
    BOOL emptyLast;
    DWORD runSteps;
};

// Fixed tables; call once before any builder is used (idempotent).
void PrepareBlockTables(void);

// `recent` must hold zlib's window (64 KiB and a match) and the longest run
// of input kept at once; `stream` STREAM_ROOM bytes; `jobs` `jobCount`, at
// least BLOCK_JOBS_FOR the pool's `helpers` workers. With helpers, attach
// builder->client to the pool after the engine's (so that the workers take
// the blocks' steps first) until the stream is finished; the run plans and
// codes what they leave.
void StartBlocks(BlockBuilder *builder, const EngineIo *io, DWORD inputSize, BYTE *recent,
                 BYTE *stream, BlockJob *jobs, DWORD jobCount, WorkerPool *pool, DWORD helpers,
                 BlockOrder order);
// zlib's window check at a position where its deflate loop starts a step
// (checks at earlier or the same positions do nothing): it slides the
// window there when it is full.
void CheckWindowAt(ZlibWindow *window, DWORD position);
// Input bytes from `start` to `end`, kept for stored blocks; `bytes` holds
// them from `start` on. Bytes already kept are skipped.
void KeepInput(BlockBuilder *builder, const BYTE *bytes, DWORD start, DWORD end);
// The run: symbols as the parse writes them (see engine.cpp): literals
// below 256, a match as 256 + length - 3 and then its distance. Cuts
// blocks as they fill and joins those coded.
void TakeSymbols(BlockBuilder *builder, const WORD *symbols, DWORD units);
// The run: the literal the parse still held (when `hasLiteral`), the last
// block, every block joined, the Adler-32 of the input.
void FinishBlocks(BlockBuilder *builder, BOOL hasLiteral, BYTE literal, DWORD adler);
// Hands the gathered bytes to the sink; FALSE once a write has failed.
BOOL FlushStream(StreamWriter *out);

#endif

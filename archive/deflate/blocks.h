// Block coding for the deflate engine: symbols in, deflate blocks out, with
// the same block types, codes and bits zlib 1.2.13 chooses for the same
// symbols.
#ifndef VELMOR_DEFLATE_BLOCKS_H
#define VELMOR_DEFLATE_BLOCKS_H

#include "engine.h"

#define WINDOW_BYTES 0x8000u
// Symbols in a block but the last (zlib's memLevel 8: a buffer of 16384
// entries of which one is never used).
#define BLOCK_SYMBOLS 16383u

#define LITERAL_CODES 286
#define DISTANCE_CODES 30
#define LENGTH_CODES_CODES 19
#define END_OF_BLOCK 256
#define HEAP_ROOM (2 * LITERAL_CODES + 1)

// Bytes of the stream gathered before they go to the sink.
#define STREAM_ROOM 0x10000u

// One Huffman code in the making: frequencies in, lengths and codes out.
struct HuffmanTree {
    DWORD freq[HEAP_ROOM];
    WORD len[HEAP_ROOM];
    WORD code[HEAP_ROOM];
    WORD dad[HEAP_ROOM];
    int maxCode; // largest code with a frequency
};

struct StreamWriter {
    const EngineIo *io;
    BYTE *bytes; // STREAM_ROOM
    DWORD used;
    unsigned long long bits;
    DWORD bitCount;
    DWORD total; // bytes handed on, or about to be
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

// The block in hand and where the parse stands in zlib's window.
struct BlockBuilder {
    StreamWriter out;
    // Symbols: a literal has distance 0, a match its length - 3 in `value`.
    BYTE value[BLOCK_SYMBOLS + 1];
    WORD distance[BLOCK_SYMBOLS + 1];
    DWORD count;
    HuffmanTree literals;
    HuffmanTree distances;
    HuffmanTree lengths; // the code lengths' code
    // Heap and depths shared by the three trees while they are built.
    int heap[HEAP_ROOM];
    BYTE depth[HEAP_ROOM];
    int heapLength;
    int heapMax;
    WORD lengthCount[16];
    unsigned long long optimalBits;
    unsigned long long fixedBits;

    DWORD position;   // input position after the last symbol taken
    DWORD blockStart; // where the block in hand starts
    ZlibWindow window;
    // Recent input, for stored blocks: bytes recentStart .. recentEnd.
    BYTE *recent;
    DWORD recentStart;
    DWORD recentEnd;
};

// Fixed tables; call once before any builder is used (idempotent).
void PrepareBlockTables(void);

// `recent` must hold zlib's window (64 KiB and a match) and the longest run
// of input kept at once; `stream` STREAM_ROOM bytes.
void StartBlocks(BlockBuilder *builder, const EngineIo *io, DWORD inputSize, BYTE *recent,
                 BYTE *stream);
// zlib's window check at a position where its deflate loop starts a step
// (checks at earlier or the same positions do nothing): it slides the
// window there when it is full.
void CheckWindowAt(ZlibWindow *window, DWORD position);
// Input bytes from `start` to `end`, kept for stored blocks; `bytes` holds
// them from `start` on. Bytes already kept are skipped.
void KeepInput(BlockBuilder *builder, const BYTE *bytes, DWORD start, DWORD end);
// Symbols as the parse writes them (see engine.cpp): literals below 256,
// a match as 256 + length - 3 and then its distance.
void TakeSymbols(BlockBuilder *builder, const WORD *symbols, DWORD units);
// The end: the literal the parse still held (when `hasLiteral`), the last
// block, the Adler-32 of the input.
void FinishBlocks(BlockBuilder *builder, BOOL hasLiteral, BYTE literal, DWORD adler);
// Hands the gathered bytes to the sink; FALSE once a write has failed.
BOOL FlushStream(StreamWriter *out);

#endif

// Block coding: each block is stored, fixed or dynamic, whichever zlib 1.2.13
// takes for the same symbols. Its Huffman codes come from the same heap
// order, the same tie-break on subtree depth and the same way of bringing
// code lengths down to 15 (7 for the code lengths' code), so the trees, and
// with them the bits, are zlib's.
#include "blocks.h"

#define FIXED_LITERAL_CODES 288
#define REPEAT_LENGTH 16    // previous length 3-6 times
#define REPEAT_ZERO_SHORT 17 // zero 3-10 times
#define REPEAT_ZERO_LONG 18  // zero 11-138 times
#define MAX_MATCH_BYTES 258

static const BYTE LENGTH_EXTRA[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
static const BYTE DISTANCE_EXTRA[DISTANCE_CODES] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,
                                                    4, 4, 5, 5, 6, 6, 7, 7,  8,  8,
                                                    9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
static const BYTE LENGTHS_EXTRA[LENGTH_CODES_CODES] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                       0, 0, 0, 0, 0, 0, 2, 3, 7};
// The order in which the code lengths' code lengths are sent.
static const BYTE LENGTHS_ORDER[LENGTH_CODES_CODES] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                       11, 4,  12, 3, 13, 2, 14, 1, 15};

struct FixedTables {
    BOOL ready;
    BYTE lengthCode[256]; // by length - 3
    WORD lengthBase[29];  // length - 3 at each code's start
    WORD distanceBase[DISTANCE_CODES]; // distance - 1 at each code's start
    WORD literalLen[FIXED_LITERAL_CODES];
    WORD literalCode[FIXED_LITERAL_CODES];
    WORD distanceCode[DISTANCE_CODES];
};
static FixedTables fixed;

static unsigned ReverseBits(unsigned code, int length)
{
    unsigned reversed = 0;
    for (int i = 0; i < length; i++) {
        reversed = (reversed << 1) | (code & 1);
        code >>= 1;
    }
    return reversed;
}

// Canonical codes from lengths, bits reversed for sending low bit first.
static void AssignCodes(const WORD *len, WORD *code, int maxCode, const WORD *lengthCount)
{
    WORD next[16];
    unsigned value = 0;
    for (int bits = 1; bits <= 15; bits++) {
        value = (value + lengthCount[bits - 1]) << 1;
        next[bits] = (WORD)value;
    }
    for (int n = 0; n <= maxCode; n++)
        if (len[n] != 0)
            code[n] = (WORD)ReverseBits(next[len[n]]++, len[n]);
}

void PrepareBlockTables(void)
{
    if (fixed.ready)
        return;
    int length = 0;
    for (int code = 0; code < 28; code++) {
        fixed.lengthBase[code] = (WORD)length;
        for (int n = 0; n < (1 << LENGTH_EXTRA[code]); n++)
            fixed.lengthCode[length++] = (BYTE)code;
    }
    // Length 258 has a code of its own, not the last of code 27's range.
    fixed.lengthCode[255] = 28;
    fixed.lengthBase[28] = 255;
    int distance = 0;
    for (int code = 0; code < DISTANCE_CODES; code++) {
        fixed.distanceBase[code] = (WORD)distance;
        distance += 1 << DISTANCE_EXTRA[code];
    }
    WORD count[16] = {0};
    for (int n = 0; n < FIXED_LITERAL_CODES; n++) {
        fixed.literalLen[n] = n < 144 ? 8 : n < 256 ? 9 : n < 280 ? 7 : 8;
        count[fixed.literalLen[n]]++;
    }
    AssignCodes(fixed.literalLen, fixed.literalCode, FIXED_LITERAL_CODES - 1, count);
    for (int n = 0; n < DISTANCE_CODES; n++)
        fixed.distanceCode[n] = (WORD)ReverseBits((unsigned)n, 5);
    fixed.ready = TRUE;
}

static int DistanceCode(unsigned distanceLessOne)
{
    if (distanceLessOne < 4)
        return (int)distanceLessOne;
    int top = 31 - __builtin_clz(distanceLessOne);
    return 2 * top + (int)((distanceLessOne >> (top - 1)) & 1);
}

// ---- the stream ----

BOOL FlushStream(StreamWriter *out)
{
    if (out->used > 0 && !out->failed) {
        if (!out->io->write(out->io->sink, out->bytes, out->used))
            out->failed = TRUE;
    }
    out->used = 0;
    return !out->failed;
}

static void PutByte(StreamWriter *out, BYTE value)
{
    if (out->used == STREAM_ROOM)
        FlushStream(out);
    out->bytes[out->used++] = value;
    out->total++;
}

// Bytes as they are, where no bits are pending (a stored block's).
static void PutBytes(StreamWriter *out, const BYTE *bytes, DWORD count)
{
    while (count > 0) {
        if (out->used == STREAM_ROOM)
            FlushStream(out);
        DWORD take = STREAM_ROOM - out->used < count ? STREAM_ROOM - out->used : count;
        memcpy(out->bytes + out->used, bytes, take);
        out->used += take;
        out->total += take;
        bytes += take;
        count -= take;
    }
}

// Bits go out low bit first; whole 32-bit words at a time.
static inline void PutBits(StreamWriter *out, unsigned value, DWORD count)
{
    out->bits |= (unsigned long long)value << out->bitCount;
    out->bitCount += count;
    if (out->bitCount >= 32) {
        if (out->used + 4 > STREAM_ROOM)
            FlushStream(out);
        BYTE *at = out->bytes + out->used;
        at[0] = (BYTE)out->bits;
        at[1] = (BYTE)(out->bits >> 8);
        at[2] = (BYTE)(out->bits >> 16);
        at[3] = (BYTE)(out->bits >> 24);
        out->used += 4;
        out->total += 4;
        out->bits >>= 32;
        out->bitCount -= 32;
    }
}

// Sends the bits held, the last byte padded with zero bits.
static void AlignToByte(StreamWriter *out)
{
    while (out->bitCount > 0) {
        PutByte(out, (BYTE)out->bits);
        out->bits >>= 8;
        out->bitCount = out->bitCount > 8 ? out->bitCount - 8 : 0;
    }
    out->bits = 0;
}

// ---- Huffman codes ----

static BOOL IsLighter(const HuffmanTree *tree, const BYTE *depth, int n, int m)
{
    return tree->freq[n] < tree->freq[m] || (tree->freq[n] == tree->freq[m] && depth[n] <= depth[m]);
}

// Moves heap[k] down until neither child is lighter.
static void SiftDown(BlockBuilder *b, const HuffmanTree *tree, int k)
{
    int v = b->heap[k];
    int j = k << 1;
    while (j <= b->heapLength) {
        if (j < b->heapLength && IsLighter(tree, b->depth, b->heap[j + 1], b->heap[j]))
            j++;
        if (IsLighter(tree, b->depth, v, b->heap[j]))
            break;
        b->heap[k] = b->heap[j];
        k = j;
        j <<= 1;
    }
    b->heap[k] = v;
}

// Lengths from the finished tree, longest allowed `maxLength`; adds the
// block's cost in bits with these codes (and with the fixed ones) to the
// builder's sums.
static void AssignLengths(BlockBuilder *b, HuffmanTree *tree, int maxLength, const BYTE *extra,
                          int extraBase, const WORD *fixedLen)
{
    for (int bits = 0; bits <= 15; bits++)
        b->lengthCount[bits] = 0;
    int overflow = 0;
    tree->len[b->heap[b->heapMax]] = 0;
    int h;
    for (h = b->heapMax + 1; h < HEAP_ROOM; h++) {
        int n = b->heap[h];
        int bits = tree->len[tree->dad[n]] + 1;
        if (bits > maxLength) {
            bits = maxLength;
            overflow++;
        }
        tree->len[n] = (WORD)bits;
        if (n > tree->maxCode)
            continue; // an inner node
        b->lengthCount[bits]++;
        int extraBits = n >= extraBase ? extra[n - extraBase] : 0;
        unsigned long long f = tree->freq[n];
        b->optimalBits += f * (unsigned)(bits + extraBits);
        if (fixedLen != NULL)
            b->fixedBits += f * (unsigned)(fixedLen[n] + extraBits);
    }
    if (overflow == 0)
        return;

    // Too long: take a leaf from the deepest level that has one below the
    // limit and hang it, with an overflowing leaf, one level lower.
    do {
        int bits = maxLength - 1;
        while (b->lengthCount[bits] == 0)
            bits--;
        b->lengthCount[bits]--;
        b->lengthCount[bits + 1] += 2;
        b->lengthCount[maxLength]--;
        overflow -= 2;
    } while (overflow > 0);

    // Hand the lengths out again, longest to the least frequent.
    h = HEAP_ROOM;
    for (int bits = maxLength; bits != 0; bits--) {
        int n = b->lengthCount[bits];
        while (n != 0) {
            int m = b->heap[--h];
            if (m > tree->maxCode)
                continue;
            if (tree->len[m] != bits) {
                b->optimalBits += ((unsigned long long)bits - tree->len[m]) * tree->freq[m];
                tree->len[m] = (WORD)bits;
            }
            n--;
        }
    }
}

static void BuildTree(BlockBuilder *b, HuffmanTree *tree, int elements, int maxLength,
                      const BYTE *extra, int extraBase, const WORD *fixedLen)
{
    int maxCode = -1;
    b->heapLength = 0;
    b->heapMax = HEAP_ROOM;
    for (int n = 0; n < elements; n++) {
        if (tree->freq[n] != 0) {
            b->heap[++b->heapLength] = maxCode = n;
            b->depth[n] = 0;
        } else {
            tree->len[n] = 0;
        }
    }
    // A code needs two symbols at least: give unused ones a count of one.
    while (b->heapLength < 2) {
        int node = maxCode < 2 ? ++maxCode : 0;
        b->heap[++b->heapLength] = node;
        tree->freq[node] = 1;
        b->depth[node] = 0;
        b->optimalBits--;
        if (fixedLen != NULL)
            b->fixedBits -= fixedLen[node];
    }
    tree->maxCode = maxCode;

    for (int n = b->heapLength / 2; n >= 1; n--)
        SiftDown(b, tree, n);

    // Join the two lightest until one tree is left; the heap's far end
    // keeps every node in the order it was taken off.
    int node = elements;
    do {
        int n = b->heap[1];
        b->heap[1] = b->heap[b->heapLength--];
        SiftDown(b, tree, 1);
        int m = b->heap[1];
        b->heap[--b->heapMax] = n;
        b->heap[--b->heapMax] = m;
        tree->freq[node] = tree->freq[n] + tree->freq[m];
        b->depth[node] = (BYTE)((b->depth[n] >= b->depth[m] ? b->depth[n] : b->depth[m]) + 1);
        tree->dad[n] = tree->dad[m] = (WORD)node;
        b->heap[1] = node++;
        SiftDown(b, tree, 1);
    } while (b->heapLength >= 2);
    b->heap[--b->heapMax] = b->heap[1];

    AssignLengths(b, tree, maxLength, extra, extraBase, fixedLen);
    AssignCodes(tree->len, tree->code, maxCode, b->lengthCount);
}

// Walks a tree's lengths as they are sent, run-length coded: counts the
// code lengths' symbols (send FALSE) or sends them (send TRUE).
static void WalkLengths(BlockBuilder *b, const HuffmanTree *tree, int maxCode, BOOL send)
{
    HuffmanTree *lengths = &b->lengths;
    int previous = -1;
    int next = tree->len[0];
    int count = 0;
    int most = 7;
    int least = 4;
    if (next == 0) {
        most = 138;
        least = 3;
    }
    for (int n = 0; n <= maxCode; n++) {
        int current = next;
        next = n < maxCode ? tree->len[n + 1] : -1;
        if (++count < most && current == next)
            continue;
        if (count < least) {
            if (send) {
                do
                    PutBits(&b->out, lengths->code[current], lengths->len[current]);
                while (--count != 0);
            } else {
                lengths->freq[current] += (DWORD)count;
            }
        } else if (current != 0) {
            if (current != previous) {
                if (send) {
                    PutBits(&b->out, lengths->code[current], lengths->len[current]);
                    count--;
                } else {
                    lengths->freq[current]++;
                }
            }
            if (send) {
                PutBits(&b->out, lengths->code[REPEAT_LENGTH], lengths->len[REPEAT_LENGTH]);
                PutBits(&b->out, (unsigned)(count - 3), 2);
            } else {
                lengths->freq[REPEAT_LENGTH]++;
            }
        } else if (count <= 10) {
            if (send) {
                PutBits(&b->out, lengths->code[REPEAT_ZERO_SHORT],
                        lengths->len[REPEAT_ZERO_SHORT]);
                PutBits(&b->out, (unsigned)(count - 3), 3);
            } else {
                lengths->freq[REPEAT_ZERO_SHORT]++;
            }
        } else {
            if (send) {
                PutBits(&b->out, lengths->code[REPEAT_ZERO_LONG], lengths->len[REPEAT_ZERO_LONG]);
                PutBits(&b->out, (unsigned)(count - 11), 7);
            } else {
                lengths->freq[REPEAT_ZERO_LONG]++;
            }
        }
        count = 0;
        previous = current;
        if (next == 0) {
            most = 138;
            least = 3;
        } else if (current == next) {
            most = 6;
            least = 3;
        } else {
            most = 7;
            least = 4;
        }
    }
}

static void SendSymbols(BlockBuilder *b, const WORD *literalLen, const WORD *literalCode,
                        const WORD *distanceLen, const WORD *distanceCode)
{
    StreamWriter *out = &b->out;
    for (DWORD i = 0; i < b->count; i++) {
        unsigned value = b->value[i];
        unsigned distance = b->distance[i];
        if (distance == 0) {
            PutBits(out, literalCode[value], literalLen[value]);
            continue;
        }
        int code = fixed.lengthCode[value];
        PutBits(out, literalCode[code + 257], literalLen[code + 257]);
        if (LENGTH_EXTRA[code] != 0)
            PutBits(out, value - fixed.lengthBase[code], LENGTH_EXTRA[code]);
        distance--;
        code = DistanceCode(distance);
        PutBits(out, distanceCode[code], distanceLen[code]);
        if (DISTANCE_EXTRA[code] != 0)
            PutBits(out, distance - fixed.distanceBase[code], DISTANCE_EXTRA[code]);
    }
    PutBits(out, literalCode[END_OF_BLOCK], literalLen[END_OF_BLOCK]);
}

static void StartBlock(BlockBuilder *b)
{
    memset(b->literals.freq, 0, sizeof b->literals.freq);
    memset(b->distances.freq, 0, sizeof b->distances.freq);
    memset(b->lengths.freq, 0, sizeof b->lengths.freq);
    b->literals.freq[END_OF_BLOCK] = 1;
    b->optimalBits = 0;
    b->fixedBits = 0;
    b->count = 0;
}

static void SendBlock(BlockBuilder *b, BOOL last)
{
    static const WORD FIXED_DISTANCE_LEN[DISTANCE_CODES] = {5, 5, 5, 5, 5, 5, 5, 5, 5, 5,
                                                            5, 5, 5, 5, 5, 5, 5, 5, 5, 5,
                                                            5, 5, 5, 5, 5, 5, 5, 5, 5, 5};
    BuildTree(b, &b->literals, LITERAL_CODES, 15, LENGTH_EXTRA, 257, fixed.literalLen);
    BuildTree(b, &b->distances, DISTANCE_CODES, 15, DISTANCE_EXTRA, 0, FIXED_DISTANCE_LEN);
    WalkLengths(b, &b->literals, b->literals.maxCode, FALSE);
    WalkLengths(b, &b->distances, b->distances.maxCode, FALSE);
    BuildTree(b, &b->lengths, LENGTH_CODES_CODES, 7, LENGTHS_EXTRA, 0, NULL);
    int lastLength = LENGTH_CODES_CODES - 1;
    while (lastLength >= 3 && b->lengths.len[LENGTHS_ORDER[lastLength]] == 0)
        lastLength--;
    b->optimalBits += 3 * ((unsigned long long)lastLength + 1) + 5 + 5 + 4;

    unsigned long long optimalBytes = (b->optimalBits + 3 + 7) >> 3;
    unsigned long long fixedBytes = (b->fixedBits + 3 + 7) >> 3;
    if (fixedBytes <= optimalBytes)
        optimalBytes = fixedBytes;

    // zlib can store a block only while its start is still in its window.
    DWORD rawLength = b->position - b->blockStart;
    StreamWriter *out = &b->out;
    if ((unsigned long long)rawLength + 4 <= optimalBytes && b->blockStart >= b->window.start) {
        PutBits(out, last ? 1u : 0u, 3);
        AlignToByte(out);
        PutBits(out, (rawLength & 0xFFFFu) | ((~rawLength & 0xFFFFu) << 16), 32);
        PutBytes(out, b->recent + (b->blockStart - b->recentStart), rawLength);
    } else if (fixedBytes == optimalBytes) {
        PutBits(out, (1u << 1) + (last ? 1u : 0u), 3);
        SendSymbols(b, fixed.literalLen, fixed.literalCode, FIXED_DISTANCE_LEN, fixed.distanceCode);
    } else {
        PutBits(out, (2u << 1) + (last ? 1u : 0u), 3);
        PutBits(out, (unsigned)(b->literals.maxCode + 1 - 257), 5);
        PutBits(out, (unsigned)b->distances.maxCode, 5);
        PutBits(out, (unsigned)(lastLength + 1 - 4), 4);
        for (int rank = 0; rank <= lastLength; rank++)
            PutBits(out, b->lengths.len[LENGTHS_ORDER[rank]], 3);
        WalkLengths(b, &b->literals, b->literals.maxCode, TRUE);
        WalkLengths(b, &b->distances, b->distances.maxCode, TRUE);
        SendSymbols(b, b->literals.len, b->literals.code, b->distances.len, b->distances.code);
    }
    StartBlock(b);
    b->blockStart = b->position;
    if (last)
        AlignToByte(out);
}

// ---- the builder ----

void StartBlocks(BlockBuilder *b, const EngineIo *io, DWORD inputSize, BYTE *recent,
                 BYTE *stream)
{
    memset(&b->out, 0, sizeof b->out);
    b->out.io = io;
    b->out.bytes = stream;
    b->position = 0;
    b->blockStart = 0;
    memset(&b->window, 0, sizeof b->window);
    b->window.inputSize = inputSize;
    b->recent = recent;
    b->recentStart = 0;
    b->recentEnd = 0;
    StartBlock(b);
    // The zlib header for level 9 and a 32 KiB window.
    PutByte(&b->out, 0x78);
    PutByte(&b->out, 0xDA);
}

void CheckWindowAt(ZlibWindow *w, DWORD position)
{
    if (w->checkedAny && position <= w->checkedTo)
        return;
    w->checkedAny = TRUE;
    w->checkedTo = position;
    // zlib tops its window up to 64 KiB whenever fewer than 262 bytes are
    // ahead; it slides it by 32 KiB first once the position is 65274 or more
    // into it.
    DWORD filled = w->start + 2 * WINDOW_BYTES;
    if (filled > w->inputSize)
        filled = w->inputSize;
    if (filled - position < 262 && position - w->start >= 2 * WINDOW_BYTES - 262)
        w->start += WINDOW_BYTES;
}

void KeepInput(BlockBuilder *b, const BYTE *bytes, DWORD start, DWORD end)
{
    if (end <= b->recentEnd)
        return;
    if (start > b->recentEnd) // a gap: nothing before it is needed
        b->recentStart = b->recentEnd = start;
    // Bytes before zlib's window can no longer be stored.
    DWORD keepFrom = b->window.start < b->recentEnd ? b->window.start : b->recentEnd;
    if (keepFrom > b->recentStart) {
        memmove(b->recent, b->recent + (keepFrom - b->recentStart), b->recentEnd - keepFrom);
        b->recentStart = keepFrom;
    }
    memcpy(b->recent + (b->recentEnd - b->recentStart), bytes + (b->recentEnd - start),
           end - b->recentEnd);
    b->recentEnd = end;
}

// Where symbols start to come near zlib's window end or the input's end
// (within a match of where zlib looks at its window). Before it, no symbol
// needs a look at the window, and only those looks move it.
static DWORD QuietEnd(const ZlibWindow *w)
{
    DWORD slideEnd = w->start + 2 * WINDOW_BYTES - 262 - MAX_MATCH_BYTES;
    DWORD inputEnd = w->inputSize > 262 + MAX_MATCH_BYTES ? w->inputSize - 262 - MAX_MATCH_BYTES : 0;
    return slideEnd < inputEnd ? slideEnd : inputEnd;
}

// Tallies the symbols from symbols[i] on that start before `before` (a
// literal, or a length and its distance) into the block, sending each block
// that fills; returns the index of the first symbol left. The count and the
// position stay in registers: a byte stored into the block could be any of
// its fields, so through `b` each would be loaded again.
static DWORD TallySymbols(BlockBuilder *b, const WORD *symbols, DWORD i, DWORD units, DWORD before)
{
    DWORD count = b->count;
    DWORD position = b->position;
    BYTE *value = b->value;
    WORD *distance = b->distance;
    DWORD *literalFreq = b->literals.freq;
    DWORD *distanceFreq = b->distances.freq;
    while (i < units && position < before) {
        unsigned v = symbols[i++];
        if (v < 256) {
            value[count] = (BYTE)v;
            distance[count] = 0;
            literalFreq[v]++;
            position++;
        } else {
            unsigned lengthLessThree = v - 256;
            unsigned back = symbols[i++];
            value[count] = (BYTE)lengthLessThree;
            distance[count] = (WORD)back;
            literalFreq[fixed.lengthCode[lengthLessThree] + 257]++;
            distanceFreq[DistanceCode(back - 1)]++;
            position += lengthLessThree + 3;
        }
        if (++count == BLOCK_SYMBOLS) {
            b->count = count;
            b->position = position;
            SendBlock(b, FALSE);
            count = b->count;
        }
    }
    b->count = count;
    b->position = position;
    return i;
}

void TakeSymbols(BlockBuilder *b, const WORD *symbols, DWORD units)
{
    DWORD i = 0;
    while (i < units) {
        i = TallySymbols(b, symbols, i, units, QuietEnd(&b->window));
        if (i == units)
            break;
        DWORD at = b->position;
        // zlib looks at its window at `at` and at + 1; it can slide only
        // near the window's end (within one match of it).
        BOOL nearEnd = at + MAX_MATCH_BYTES - b->window.start >= 2 * WINDOW_BYTES - 262 ||
                       b->window.inputSize - at < 262 + MAX_MATCH_BYTES;
        if (nearEnd) {
            CheckWindowAt(&b->window, at);
            CheckWindowAt(&b->window, at + 1);
        }
        BOOL literal = symbols[i] < 256;
        i = TallySymbols(b, symbols, i, units, at + 1);
        // The step after a literal at `at` starts at at + 2, after a match
        // at its end; zlib looks at its window there after the block above.
        if (nearEnd)
            CheckWindowAt(&b->window, literal ? at + 2 : b->position);
    }
}

void FinishBlocks(BlockBuilder *b, BOOL hasLiteral, BYTE literal, DWORD adler)
{
    CheckWindowAt(&b->window, b->window.inputSize);
    // The literal held at the end joins the last block even when it fills it.
    if (hasLiteral) {
        b->value[b->count] = literal;
        b->distance[b->count] = 0;
        b->literals.freq[literal]++;
        b->count++;
        b->position++;
    }
    SendBlock(b, TRUE);
    PutByte(&b->out, (BYTE)(adler >> 24));
    PutByte(&b->out, (BYTE)(adler >> 16));
    PutByte(&b->out, (BYTE)(adler >> 8));
    PutByte(&b->out, (BYTE)adler);
}

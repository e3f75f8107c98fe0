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

// ---- bits ----

BOOL FlushStream(StreamWriter *out)
{
    if (out->used > 0 && !out->failed) {
        if (!out->io->write(out->io->sink, out->bytes, out->used))
            out->failed = TRUE;
    }
    out->used = 0;
    return !out->failed;
}

// Whole bytes onto the stream, where no bits are pending.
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

static void PutByte(StreamWriter *out, BYTE value)
{
    PutBytes(out, &value, 1);
}

// A block's bits into its job's bytes, low bit first, whole 32-bit words at
// a time; the room is the job's, large enough for any block.
struct BitWriter {
    BYTE *at;
    unsigned long long bits;
    DWORD bitCount;
};

static inline void PutBits(BitWriter *w, unsigned value, DWORD count)
{
    w->bits |= (unsigned long long)value << w->bitCount;
    w->bitCount += count;
    if (w->bitCount >= 32) {
        BYTE *at = w->at;
        at[0] = (BYTE)w->bits;
        at[1] = (BYTE)(w->bits >> 8);
        at[2] = (BYTE)(w->bits >> 16);
        at[3] = (BYTE)(w->bits >> 24);
        w->at += 4;
        w->bits >>= 32;
        w->bitCount -= 32;
    }
}

// Writes out the bits held, the last byte padded with zero bits.
static void AlignToByte(BitWriter *w)
{
    while (w->bitCount > 0) {
        *w->at++ = (BYTE)w->bits;
        w->bits >>= 8;
        w->bitCount = w->bitCount > 8 ? w->bitCount - 8 : 0;
    }
    w->bits = 0;
}

// ---- Huffman codes ----

static BOOL IsLighter(const HuffmanTree *tree, const BYTE *depth, int n, int m)
{
    return tree->freq[n] < tree->freq[m] || (tree->freq[n] == tree->freq[m] && depth[n] <= depth[m]);
}

// Moves heap[k] down until neither child is lighter.
static void SiftDown(BlockJob *job, const HuffmanTree *tree, int k)
{
    int v = job->heap[k];
    int j = k << 1;
    while (j <= job->heapLength) {
        if (j < job->heapLength && IsLighter(tree, job->depth, job->heap[j + 1], job->heap[j]))
            j++;
        if (IsLighter(tree, job->depth, v, job->heap[j]))
            break;
        job->heap[k] = job->heap[j];
        k = j;
        j <<= 1;
    }
    job->heap[k] = v;
}

// Lengths from the finished tree, longest allowed `maxLength`; adds the
// block's cost in bits with these codes (and with the fixed ones) to the
// builder's sums.
static void AssignLengths(BlockJob *job, HuffmanTree *tree, int maxLength, const BYTE *extra,
                          int extraBase, const WORD *fixedLen)
{
    for (int bits = 0; bits <= 15; bits++)
        job->lengthCount[bits] = 0;
    int overflow = 0;
    tree->len[job->heap[job->heapMax]] = 0;
    int h;
    for (h = job->heapMax + 1; h < HEAP_ROOM; h++) {
        int n = job->heap[h];
        int bits = tree->len[tree->dad[n]] + 1;
        if (bits > maxLength) {
            bits = maxLength;
            overflow++;
        }
        tree->len[n] = (WORD)bits;
        if (n > tree->maxCode)
            continue; // an inner node
        job->lengthCount[bits]++;
        int extraBits = n >= extraBase ? extra[n - extraBase] : 0;
        unsigned long long f = tree->freq[n];
        job->optimalBits += f * (unsigned)(bits + extraBits);
        if (fixedLen != NULL)
            job->fixedBits += f * (unsigned)(fixedLen[n] + extraBits);
    }
    if (overflow == 0)
        return;

    // Too long: take a leaf from the deepest level that has one below the
    // limit and hang it, with an overflowing leaf, one level lower.
    do {
        int bits = maxLength - 1;
        while (job->lengthCount[bits] == 0)
            bits--;
        job->lengthCount[bits]--;
        job->lengthCount[bits + 1] += 2;
        job->lengthCount[maxLength]--;
        overflow -= 2;
    } while (overflow > 0);

    // Hand the lengths out again, longest to the least frequent.
    h = HEAP_ROOM;
    for (int bits = maxLength; bits != 0; bits--) {
        int n = job->lengthCount[bits];
        while (n != 0) {
            int m = job->heap[--h];
            if (m > tree->maxCode)
                continue;
            if (tree->len[m] != bits) {
                job->optimalBits += ((unsigned long long)bits - tree->len[m]) * tree->freq[m];
                tree->len[m] = (WORD)bits;
            }
            n--;
        }
    }
}

static void BuildTree(BlockJob *job, HuffmanTree *tree, int elements, int maxLength,
                      const BYTE *extra, int extraBase, const WORD *fixedLen)
{
    int maxCode = -1;
    job->heapLength = 0;
    job->heapMax = HEAP_ROOM;
    for (int n = 0; n < elements; n++) {
        if (tree->freq[n] != 0) {
            job->heap[++job->heapLength] = maxCode = n;
            job->depth[n] = 0;
        } else {
            tree->len[n] = 0;
        }
    }
    // A code needs two symbols at least: give unused ones a count of one.
    while (job->heapLength < 2) {
        int node = maxCode < 2 ? ++maxCode : 0;
        job->heap[++job->heapLength] = node;
        tree->freq[node] = 1;
        job->depth[node] = 0;
        job->optimalBits--;
        if (fixedLen != NULL)
            job->fixedBits -= fixedLen[node];
    }
    tree->maxCode = maxCode;

    for (int n = job->heapLength / 2; n >= 1; n--)
        SiftDown(job, tree, n);

    // Join the two lightest until one tree is left; the heap's far end
    // keeps every node in the order it was taken off.
    int node = elements;
    do {
        int n = job->heap[1];
        job->heap[1] = job->heap[job->heapLength--];
        SiftDown(job, tree, 1);
        int m = job->heap[1];
        job->heap[--job->heapMax] = n;
        job->heap[--job->heapMax] = m;
        tree->freq[node] = tree->freq[n] + tree->freq[m];
        job->depth[node] = (BYTE)((job->depth[n] >= job->depth[m] ? job->depth[n] : job->depth[m]) + 1);
        tree->dad[n] = tree->dad[m] = (WORD)node;
        job->heap[1] = node++;
        SiftDown(job, tree, 1);
    } while (job->heapLength >= 2);
    job->heap[--job->heapMax] = job->heap[1];

    AssignLengths(job, tree, maxLength, extra, extraBase, fixedLen);
    AssignCodes(tree->len, tree->code, maxCode, job->lengthCount);
}

// Walks a tree's lengths as they are sent, run-length coded: counts the
// code lengths' symbols (`send` NULL) or sends them.
static void WalkLengths(BlockJob *job, const HuffmanTree *tree, int maxCode, BitWriter *send)
{
    HuffmanTree *lengths = &job->lengths;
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
                    PutBits(send, lengths->code[current], lengths->len[current]);
                while (--count != 0);
            } else {
                lengths->freq[current] += (DWORD)count;
            }
        } else if (current != 0) {
            if (current != previous) {
                if (send) {
                    PutBits(send, lengths->code[current], lengths->len[current]);
                    count--;
                } else {
                    lengths->freq[current]++;
                }
            }
            if (send) {
                PutBits(send, lengths->code[REPEAT_LENGTH], lengths->len[REPEAT_LENGTH]);
                PutBits(send, (unsigned)(count - 3), 2);
            } else {
                lengths->freq[REPEAT_LENGTH]++;
            }
        } else if (count <= 10) {
            if (send) {
                PutBits(send, lengths->code[REPEAT_ZERO_SHORT],
                        lengths->len[REPEAT_ZERO_SHORT]);
                PutBits(send, (unsigned)(count - 3), 3);
            } else {
                lengths->freq[REPEAT_ZERO_SHORT]++;
            }
        } else {
            if (send) {
                PutBits(send, lengths->code[REPEAT_ZERO_LONG], lengths->len[REPEAT_ZERO_LONG]);
                PutBits(send, (unsigned)(count - 11), 7);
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

static const WORD FIXED_DISTANCE_LEN[DISTANCE_CODES] = {5, 5, 5, 5, 5, 5, 5, 5, 5, 5,
                                                        5, 5, 5, 5, 5, 5, 5, 5, 5, 5,
                                                        5, 5, 5, 5, 5, 5, 5, 5, 5, 5};

static void SendSymbols(const BlockJob *job, BitWriter *w, const WORD *literalLen,
                        const WORD *literalCode, const WORD *distanceLen, const WORD *distanceCode)
{
    const WORD *units = job->units;
    DWORD unitCount = job->unitCount;
    for (DWORD i = 0; i < unitCount; i++) {
        unsigned value = units[i];
        if (value < 256) {
            PutBits(w, literalCode[value], literalLen[value]);
            continue;
        }
        value -= 256;
        int code = fixed.lengthCode[value];
        PutBits(w, literalCode[code + 257], literalLen[code + 257]);
        if (LENGTH_EXTRA[code] != 0)
            PutBits(w, value - fixed.lengthBase[code], LENGTH_EXTRA[code]);
        unsigned distance = units[++i] - 1u;
        code = DistanceCode(distance);
        PutBits(w, distanceCode[code], distanceLen[code]);
        if (DISTANCE_EXTRA[code] != 0)
            PutBits(w, distance - fixed.distanceBase[code], DISTANCE_EXTRA[code]);
    }
    PutBits(w, literalCode[END_OF_BLOCK], literalLen[END_OF_BLOCK]);
}

// ---- a block's plan and code: each a function of its job alone ----

// The block's codes, its type as zlib's _tr_flush_block picks it, and, for
// a coded block, its exact length in bits: its header, the trees' and the
// symbols' bits (zlib's opt_len and static_len count every bit sent).
static void PlanBlock(BlockJob *job)
{
    memset(job->literals.freq, 0, sizeof job->literals.freq);
    memset(job->distances.freq, 0, sizeof job->distances.freq);
    memset(job->lengths.freq, 0, sizeof job->lengths.freq);
    DWORD *literalFreq = job->literals.freq;
    DWORD *distanceFreq = job->distances.freq;
    literalFreq[END_OF_BLOCK] = 1;
    const WORD *units = job->units;
    for (DWORD i = 0; i < job->unitCount; i++) {
        unsigned value = units[i];
        if (value < 256) {
            literalFreq[value]++;
        } else {
            literalFreq[fixed.lengthCode[value - 256] + 257]++;
            distanceFreq[DistanceCode(units[++i] - 1u)]++;
        }
    }
    job->optimalBits = 0;
    job->fixedBits = 0;
    BuildTree(job, &job->literals, LITERAL_CODES, 15, LENGTH_EXTRA, 257, fixed.literalLen);
    BuildTree(job, &job->distances, DISTANCE_CODES, 15, DISTANCE_EXTRA, 0, FIXED_DISTANCE_LEN);
    WalkLengths(job, &job->literals, job->literals.maxCode, NULL);
    WalkLengths(job, &job->distances, job->distances.maxCode, NULL);
    BuildTree(job, &job->lengths, LENGTH_CODES_CODES, 7, LENGTHS_EXTRA, 0, NULL);
    int lastLength = LENGTH_CODES_CODES - 1;
    while (lastLength >= 3 && job->lengths.len[LENGTHS_ORDER[lastLength]] == 0)
        lastLength--;
    job->lastLength = lastLength;
    job->optimalBits += 3 * ((unsigned long long)lastLength + 1) + 5 + 5 + 4;

    unsigned long long optimalBytes = (job->optimalBits + 3 + 7) >> 3;
    unsigned long long fixedBytes = (job->fixedBits + 3 + 7) >> 3;
    if (fixedBytes <= optimalBytes)
        optimalBytes = fixedBytes;
    // zlib can store a block only while its start is still in its window.
    if (job->storable && (unsigned long long)job->rawLength + 4 <= optimalBytes) {
        job->type = BLOCK_STORED;
    } else if (fixedBytes == optimalBytes) {
        job->type = BLOCK_FIXED;
        job->bits = (DWORD)(3 + job->fixedBits);
    } else {
        job->type = BLOCK_DYNAMIC;
        job->bits = (DWORD)(3 + job->optimalBits);
    }
}

// The block's bits from bit `phase` of its first byte on, the bits below it
// zero; the last byte padded with zero bits. A stored block's header only:
// its input is in place already.
static void CodeBlock(BlockJob *job)
{
    BitWriter w = {job->bytes, 0, job->phase};
    unsigned last = job->last ? 1u : 0u;
    if (job->type == BLOCK_STORED) {
        DWORD raw = job->rawLength;
        PutBits(&w, last, 3);
        AlignToByte(&w);
        PutBits(&w, (raw & 0xFFFFu) | ((~raw & 0xFFFFu) << 16), 32);
        job->headerBytes = (DWORD)(w.at - job->bytes);
        return;
    }
    if (job->type == BLOCK_FIXED) {
        PutBits(&w, (1u << 1) + last, 3);
        SendSymbols(job, &w, fixed.literalLen, fixed.literalCode, FIXED_DISTANCE_LEN,
                    fixed.distanceCode);
    } else {
        PutBits(&w, (2u << 1) + last, 3);
        PutBits(&w, (unsigned)(job->literals.maxCode + 1 - 257), 5);
        PutBits(&w, (unsigned)job->distances.maxCode, 5);
        PutBits(&w, (unsigned)(job->lastLength + 1 - 4), 4);
        for (int rank = 0; rank <= job->lastLength; rank++)
            PutBits(&w, job->lengths.len[LENGTHS_ORDER[rank]], 3);
        WalkLengths(job, &job->literals, job->literals.maxCode, &w);
        WalkLengths(job, &job->distances, job->distances.maxCode, &w);
        SendSymbols(job, &w, job->literals.len, job->literals.code, job->distances.len,
                    job->distances.code);
    }
    AlignToByte(&w);
}

// Where the next block starts in its first byte.
static DWORD EndPhase(const BlockJob *job)
{
    return job->type == BLOCK_STORED ? 0 : (job->phase + job->bits) % 8;
}

// The run: the block's bytes after the stream's. Its first byte holds no
// bit below its phase, the stream's last byte none from there on: OR joins
// them. Its own last byte waits for the next block when not full.
static void JoinBlock(StreamWriter *out, BlockJob *job)
{
    BYTE *bytes = job->bytes;
    DWORD end = job->type == BLOCK_STORED ? 8 * job->headerBytes : job->phase + job->bits;
    bytes[0] |= out->pending;
    PutBytes(out, bytes, end / 8);
    out->pendingBits = end % 8;
    out->pending = out->pendingBits != 0 ? bytes[end / 8] : 0;
    if (job->type == BLOCK_STORED)
        PutBytes(out, bytes + STORED_AT, job->rawLength);
    if (job->last && out->pendingBits != 0) {
        out->pendingBits = 0;
        PutByte(out, out->pending);
        out->pending = 0;
    }
}

// ---- the jobs ----
//
// Why every order of planning and coding, on any threads, gives the same
// stream:
// 1. The run alone cuts, in input order: which symbols block n holds,
//    whether it is the last, whether its start is still in zlib's window
//    (and then its input) are fixed at its cut from the symbols and the
//    window checks before it, as zlib's deflate fixes them when it flushes
//    the block; no job sees the block before.
// 2. A plan reads and writes its own job alone: the type, the codes and,
//    for a coded block, the length in bits are a function of the cut.
// 3. Block n's phase, where its first bit lies in its first byte, is the
//    stream's length before it in bits, mod 8: the header's 16 bits and each
//    earlier block's length (a stored block ends at a byte). The phases are
//    set once each, in block order, from the plans alone (EndBlockStep),
//    whichever plan ends last.
// 4. A code reads its job's plan and phase and writes its job's bytes
//    alone: the same bits wherever and whenever it runs.
// 5. The run joins in block order (JoinBlock): the stream is the blocks'
//    bits end to end, as one coder writing them in turn would send them.
// A job's step changes only with the pool's lock held, and says who may
// touch it: no two threads use a job at once, and each sees what the one
// before wrote. Which thread takes a step, and when, changes only the time.

static BlockJob *JobOf(const BlockBuilder *b, DWORD number)
{
    return &b->jobs[number % b->jobCount];
}

// With the lock held: takes a step of a block cut and not joined, the
// oldest or the newest.
static BlockJob *PickStep(BlockBuilder *b, BOOL newest)
{
    BlockJob *found = NULL;
    for (DWORD n = b->joined; n < b->cut; n++) {
        BlockJob *job = JobOf(b, n);
        if (job->step == BLOCK_CUT || job->step == BLOCK_PHASED) {
            found = job;
            if (!newest)
                break;
        }
    }
    if (found != NULL)
        found->step = found->step == BLOCK_CUT ? BLOCK_PLANNING : BLOCK_CODING;
    return found;
}

static void RunBlockStep(BlockJob *job)
{
    if (job->step == BLOCK_PLANNING)
        PlanBlock(job);
    else
        CodeBlock(job);
}

// With the lock held, after RunBlockStep: a plan sets the phases it
// settles, in block order.
static void EndBlockStep(BlockBuilder *b, BlockJob *job)
{
    job->step = job->step == BLOCK_PLANNING ? BLOCK_PLANNED : BLOCK_CODED;
    while (b->phased < b->cut && JobOf(b, b->phased)->step == BLOCK_PLANNED) {
        BlockJob *next = JobOf(b, b->phased);
        next->phase = b->nextPhase;
        b->nextPhase = EndPhase(next);
        next->step = BLOCK_PHASED;
        b->phased++;
    }
    NotifyPool(b->pool);
}

// The pool's side: a worker takes the oldest step, unless a forced order
// keeps the steps on the run.
static void *TakeBlockJob(void *owner, DWORD seat)
{
    (void)seat;
    BlockBuilder *b = (BlockBuilder *)owner;
    if (b->order != BLOCKS_BY_TIMING && b->order != BLOCKS_ON_WORKERS)
        return NULL;
    return PickStep(b, FALSE);
}

static void DoBlockJob(void *owner, void *job, DWORD seat)
{
    (void)owner;
    (void)seat;
    RunBlockStep((BlockJob *)job);
}

static void FinishBlockJob(void *owner, void *job)
{
    EndBlockStep((BlockBuilder *)owner, (BlockJob *)job);
}

// The run's step while it waits for a block, as the order says (the forced
// ones for tests): the oldest; the newest; the newest and the oldest in
// turn; none while other threads take them.
static BlockJob *TakeRunStep(BlockBuilder *b)
{
    switch (b->order) {
    case BLOCKS_REVERSED:
        return PickStep(b, TRUE);
    case BLOCKS_INTERLEAVED: {
        BlockJob *job = PickStep(b, b->fromEnd);
        if (job != NULL)
            b->fromEnd = !b->fromEnd;
        return job;
    }
    case BLOCKS_ON_WORKERS:
        return b->helpers > 0 ? NULL : PickStep(b, FALSE);
    default:
        return PickStep(b, FALSE);
    }
}

// The run: joins coded blocks in order until at least `until` are joined
// and the next is not coded yet, planning and coding meanwhile as its order
// says, else waiting.
static void JoinBlocks(BlockBuilder *b, DWORD until)
{
    LockPool(b->pool);
    for (;;) {
        BlockJob *job = JobOf(b, b->joined);
        if (b->joined < b->cut && job->step == BLOCK_CODED) {
            UnlockPool(b->pool);
            JoinBlock(&b->out, job);
            if (job->type == BLOCK_STORED)
                b->storedPhases |= 1u << job->phase;
            b->outOfWindow += job->storable ? 0 : 1;
            b->emptyLast = job->last && job->unitCount == 0;
            LockPool(b->pool);
            job->step = BLOCK_FREE;
            b->joined++;
            continue;
        }
        if (b->joined >= until)
            break;
        job = TakeRunStep(b);
        if (job == NULL) {
            WaitAsRun(b->pool);
            continue;
        }
        UnlockPool(b->pool);
        RunBlockStep(job);
        LockPool(b->pool);
        EndBlockStep(b, job);
        b->runSteps++;
    }
    UnlockPool(b->pool);
}

// The run: the block in hand is complete; it goes to be planned, and the
// next block starts in a free job.
static void CutBlock(BlockBuilder *b, BOOL last)
{
    BlockJob *job = b->filling;
    job->last = last;
    job->rawLength = b->position - b->blockStart;
    // Never 64 KiB or more (see STORED_AT); the bound guards the copy.
    job->storable = b->blockStart >= b->window.start && job->rawLength <= STORED_ROOM;
    if (job->storable)
        memcpy(job->bytes + STORED_AT, b->recent + (b->blockStart - b->recentStart),
               job->rawLength);
    LockPool(b->pool);
    job->step = BLOCK_CUT;
    b->cut++;
    NotifyPool(b->pool);
    UnlockPool(b->pool);
    b->blockStart = b->position;
    b->count = 0;
    if (last)
        return;
    // Block `cut` takes the job of block cut - jobCount.
    JoinBlocks(b, b->cut >= b->jobCount ? b->cut - b->jobCount + 1 : 0);
    b->filling = JobOf(b, b->cut);
    b->filling->unitCount = 0;
}

// ---- the builder ----

void StartBlocks(BlockBuilder *b, const EngineIo *io, DWORD inputSize, BYTE *recent,
                 BYTE *stream, BlockJob *jobs, DWORD jobCount, WorkerPool *pool, DWORD helpers,
                 BlockOrder order)
{
    memset(b, 0, sizeof *b);
    b->out.io = io;
    b->out.bytes = stream;
    b->window.inputSize = inputSize;
    b->recent = recent;
    b->jobs = jobs;
    b->jobCount = jobCount;
    b->pool = pool;
    b->helpers = helpers;
    b->client.take = TakeBlockJob;
    b->client.work = DoBlockJob;
    b->client.finish = FinishBlockJob;
    b->client.owner = b;
    b->order = order;
    for (DWORD i = 0; i < jobCount; i++)
        jobs[i].step = BLOCK_FREE;
    b->filling = &jobs[0];
    b->filling->unitCount = 0;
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

// Puts the symbols from symbols[i] on that start before `before` (a
// literal, or a length and its distance) into the block in hand, cutting
// each block that fills; returns the index of the first symbol left. The
// count, the position and the place in the block stay in registers: a
// store into the block could be any of the builder's fields, so through
// `b` each would be loaded again.
static DWORD CopySymbols(BlockBuilder *b, const WORD *symbols, DWORD i, DWORD units, DWORD before)
{
    BlockJob *job = b->filling;
    WORD *to = job->units + job->unitCount;
    DWORD count = b->count;
    DWORD position = b->position;
    while (i < units && position < before) {
        unsigned value = symbols[i++];
        *to++ = (WORD)value;
        if (value < 256) {
            position++;
        } else {
            *to++ = symbols[i++];
            position += value - 256 + 3;
        }
        if (++count == BLOCK_SYMBOLS) {
            job->unitCount = (DWORD)(to - job->units);
            b->position = position;
            CutBlock(b, FALSE);
            job = b->filling;
            to = job->units;
            count = 0;
        }
    }
    job->unitCount = (DWORD)(to - job->units);
    b->count = count;
    b->position = position;
    return i;
}

void TakeSymbols(BlockBuilder *b, const WORD *symbols, DWORD units)
{
    DWORD i = 0;
    while (i < units) {
        i = CopySymbols(b, symbols, i, units, QuietEnd(&b->window));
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
        i = CopySymbols(b, symbols, i, units, at + 1);
        // The step after a literal at `at` starts at at + 2, after a match
        // at its end; zlib looks at its window there after the block above.
        if (nearEnd)
            CheckWindowAt(&b->window, literal ? at + 2 : b->position);
    }
    JoinBlocks(b, 0);
}

void FinishBlocks(BlockBuilder *b, BOOL hasLiteral, BYTE literal, DWORD adler)
{
    CheckWindowAt(&b->window, b->window.inputSize);
    // The literal held at the end joins the last block even when it fills it.
    BlockJob *job = b->filling;
    if (hasLiteral) {
        job->units[job->unitCount++] = literal;
        b->position++;
    }
    CutBlock(b, TRUE);
    JoinBlocks(b, b->cut);
    PutByte(&b->out, (BYTE)(adler >> 24));
    PutByte(&b->out, (BYTE)(adler >> 16));
    PutByte(&b->out, (BYTE)(adler >> 8));
    PutByte(&b->out, (BYTE)adler);
}

// The deflate engine's parse and its driver: segments read by the run,
// parsed early by workers, joined to the true parse by the run; blocks cut
// by the run, coded by any thread, joined by the run in order.
//
// The parse is zlib's level-9 lazy parse over absolute input positions: a
// string is put into the tables at every position but the last two, in
// order; a search follows at most 4096 entries of a chain (1024 once the
// pending match is 32 or more), none when the pending match is 258, takes a
// candidate only if it beats the pending match, and drops a 3-byte match
// farther than 4096. Near the end the remaining length bounds everything.
//
// Why a joined worker's parse is the true one from the join on, whatever
// the timing:
// 1. A step at position q depends on q, on the state carried into it (is a
//    literal pending; the pending match's length and, from 3 on, its
//    distance: StateKey holds all of it) and on the candidates its search
//    can reach; the bytes decide the rest.
// 2. zlib puts the string at every position but the last two into its
//    tables, in order, whatever the parse. A step at q reaches, on the chain
//    of q's hash, the strings after W(q), zlib's window start, and at most
//    32,506 back (the chain's head) or less (the rest). W(q) follows from q
//    and the input size alone: the window slides by 32 KiB at the first step
//    with fewer than 262 bytes ahead in it and 65,274 or more into it. Its
//    1 MiB reads end at multiples of 32 KiB, where the window cannot be
//    short of a slide, and steps are at most 258 apart, so W(q) is the start
//    after every slide whose threshold is at or before q (WindowStartAt).
//    The one candidate a slide drops within reach is the string exactly
//    32,506 back, at a slide 65,274 into the window: near the end only.
// 3. A worker's tables hold every string from 32 KiB before its segment
//    on, in the same order; its offsets slide only where what they drop is
//    out of reach (SLIDE_AT); it bounds its searches by W(q) as the run
//    does. At every step from its segment's start on it reaches the same
//    candidates, in the same order, as the true parse would there.
// 4. The run joins where its state equals the one a worker noted at the
//    same position: by 1-3 both then take the same step to the same next
//    state, and so on to the segment's end.
// So which segments are parsed ahead, by whom and when, changes how much of
// the parse the run does itself, never a symbol.
//
// Why the blocks are zlib's, whoever codes them: the run alone takes the
// symbols in input order, cuts the blocks where zlib flushes them and
// follows zlib's window, so each block's symbols, whether it is the last and
// whether its start is still in the window are fixed at its cut. A block's
// plan (type, codes, length in bits) and its code (its bits, from the phase
// the plans before it fix) are jobs that read and write that block's own
// record alone, and the run joins the coded blocks in block order
// (blocks.cpp). So the number of workers, which thread plans or codes a
// block and in what order change when its bytes are ready, never a bit.
//
// Within a parse, a step may search beside the next one (SearchTwoChains):
// each walk compares the candidates the lone search would, in its order, so
// whether a step pairs, which a thread's last parse decides, changes only
// the time. A walk takes a string's second or third link only where the
// links before it lie in reach, where it is what following one link at a
// time gives (see MatchTables): it meets the same candidates in the same
// order.
#include "blocks.h"

#include <stdint.h>
#include <zlib.h>

#define HASH_SIZE 0x8000u
#define HASH_MASK 0x7FFFu
#define MAX_MATCH 258u
#define MAX_DISTANCE (WINDOW_BYTES - 262u)
#define LONG_CHAIN 4096u
#define SHORT_CHAIN 1024u
#define GOOD_LENGTH 32u
#define FAR_THREE 4096u

// No position: inputs are far shorter.
#define NO_STEP 0xFFFFFFFFu
// Bytes before a segment a parse puts into its tables first.
#define HISTORY WINDOW_BYTES
// Bytes after a segment's end its parse may read: its last match and the
// compare of a candidate's first bytes past it.
#define MARGIN 1024u
// The end of the input, where the remaining length bounds the search and
// zlib's window slides on its own schedule, is always the run's.
#define TAIL 4096u
// Zeroed bytes after the data, read (and ignored) by the word compare.
#define PAD 16u
// Positions from a segment's start at which a worker notes its state.
#define JOIN_SPAN 0x8000u

// The read size of the source, as the zlib path reads.
#define READ_PIECE IO_BUFFER_SIZE

// Positions are held in 16 bits, as offsets from `base` (0 for none), as
// zlib holds them: the chain walk is bound by the latency of its loads of
// links, and small tables keep more of the window in the cache. Links are
// by offset, one for every offset a 16-bit frame holds: no mask on the
// walk's path, and no link overwritten before the frame slides.
#define LINKS 0x10000u

struct MatchTables {
    WORD *head; // by hash: the last position put in
    // By offset, three links of the chain, LINKS apart: prev[o], the string
    // before o; prev[LINKS + o], the one before that; prev[2 * LINKS + o],
    // the one before that again. The second and third are taken from the
    // first's own when o goes in. Each is what following prev one link at a
    // time gives wherever the links before it are strings (not 0): a link
    // is written once, when its string goes in, and a slide moves all alike.
    // A walk loads the link three on while it compares (SearchChain).
    WORD *prev;
    DWORD base; // moves on by 32 KiB when the offsets run out
    DWORD insertedTo;
    // Whether searches walk two chains at once (see Parse).
    BOOL pairSteps;
};

// The parse between two steps: the step's position, whether the previous
// position waits as a literal or the start of a match, and the match found
// there.
struct ParseState {
    DWORD position;
    BOOL pending;
    DWORD matchLength;
    DWORD matchStart;
};

enum SlotState {
    SLOT_FREE,    // nothing read into it
    SLOT_READY,   // read, not yet taken
    SLOT_EARLY,   // being parsed early by a worker (or the run, while it waits)
    SLOT_PARSED,  // parsed early, its notes ready
    SLOT_TRUE     // the run continues the true parse through it
};

struct SegmentSlot {
    SlotState state;
    DWORD begin;
    DWORD end;
    BYTE *data; // input from dataStart to dataEnd, then PAD zero bytes
    DWORD dataStart;
    DWORD dataEnd;
    WORD *symbols;
    DWORD units;
    DWORD *stateKeys; // by position from `begin`; 0 where no step started
    DWORD *symbolAt;  // symbols written before that step
    ParseState endState;
};

struct Engine {
    const EngineIo *io;
    DWORD size;
    DWORD segmentBytes;
    DWORD segmentCount;
    DWORD slotCount; // the workers' count and three
    SegmentSlot *slots;
    DWORD symbolRoom;
    DWORD nextToRead;
    DWORD readTo;
    BYTE *carry; // input from carryStart to readTo
    DWORD carryStart;
    DWORD adler;
    // The pool whose lock guards the slots' states and the fields below;
    // `ownPool` when the caller gave none.
    WorkerPool *pool;
    WorkerPool ownPool;
    PoolClient client;
    DWORD workers;
    MatchTables *seatTables; // by the pool's seat, each a worker's own
    MatchTables runTables;
    MatchTables earlyTables; // the run's, for parsing early while it waits
    WORD *runSymbols;
    EngineSchedule schedule;
    // Segments parsed early that the run could not join, in a row; at two the
    // run stops parsing early for this input (by timing only).
    DWORD joinsMissed;
    BOOL earlyStopped;
    EngineTally tally;
    BlockBuilder *builder;
    BlockJob *blockJobs;
    DWORD blockJobCount;
    BYTE *recent;
    BYTE *stream;
    ParseState runState;
};

// One parse from `state` to the first step at or after `stop`.
struct ParseCall {
    MatchTables *tables;
    const BYTE *data; // input from dataStart on
    DWORD dataStart;
    DWORD inputSize;
    ParseState state;
    DWORD stop;
    WORD *out;
    DWORD units;
    // A worker notes its state at each step from `notesFrom` on.
    DWORD *noteKeys;
    DWORD *noteAt;
    DWORD notesFrom;
    // The run stops where its state equals a worker's note.
    const DWORD *joinKeys;
    BOOL joined;
    // zlib's window, whose start bounds the searches.
    ZlibWindow *window;
};

static inline DWORD HashAt(const BYTE *p)
{
    return (((DWORD)p[0] << 10) ^ ((DWORD)p[1] << 5) ^ p[2]) & HASH_MASK;
}

// zlib's hash rolls: shifting in the byte two on from a string's start
// gives the hash of the string one position on.
static inline DWORD RollHash(DWORD hash, BYTE next)
{
    return ((hash << 5) ^ next) & HASH_MASK;
}

// Offsets slide on by 32 KiB at the first position 65,275 or more past
// `base`, where zlib's full window slides: the half dropped (the string at
// base + 32 KiB included) then lies more than MAX_DISTANCE back, out of reach
// of every search from here on, so the tables hold every candidate zlib
// holds. (Sliding at 65,274 dropped the string exactly MAX_DISTANCE back
// that zlib still finds.) A step puts strings up to 256 beyond it into the
// tables, still below 0x10000.
#define SLIDE_AT (2 * WINDOW_BYTES - 262u + 1u)

// Empties the tables; offsets count from just before `position` (from 0
// at the start, where position 0 is never a candidate, as in zlib).
static void ClearTables(MatchTables *t, DWORD position)
{
    memset(t->head, 0, HASH_SIZE * sizeof *t->head);
    // prev needs no clearing: a chain only reaches strings put in since.
    t->base = position > 0 ? position - 1 : 0;
}

static inline WORD SlidOffset(DWORD offset)
{
    return (WORD)(offset >= WINDOW_BYTES ? offset - WINDOW_BYTES : 0);
}

// Makes room for the strings a step at `position` puts in: moves the
// offsets on by 32 KiB, dropping the half that is out of reach, or empties
// the tables when all of it is. The upper half's links move down; the upper
// half then holds no string until strings go in there. Once in 32 KiB; the
// test is the caller's (NeedsSlide), in line.
static __attribute__((noinline)) void SlideTables(MatchTables *t, DWORD position)
{
    if (position - t->base >= SLIDE_AT + WINDOW_BYTES) {
        ClearTables(t, position);
        return;
    }
    for (DWORD i = 0; i < HASH_SIZE; i++)
        t->head[i] = SlidOffset(t->head[i]);
    for (WORD *links = t->prev; links < t->prev + 3 * LINKS; links += LINKS) {
        for (DWORD i = 0; i < WINDOW_BYTES; i++)
            links[i] = SlidOffset(links[WINDOW_BYTES + i]);
    }
    t->base += WINDOW_BYTES;
}

static inline BOOL NeedsSlide(const MatchTables *t, DWORD position)
{
    return position - t->base >= SLIDE_AT;
}

// Puts the string at `position`, of hash `hash`, at the head of its chain;
// returns the head before it as an offset (0 for none).
static inline DWORD InsertString(MatchTables *t, DWORD hash, DWORD position)
{
    DWORD offset = position - t->base;
    DWORD candidate = t->head[hash];
    WORD *prev = t->prev;
    WORD *second = prev + LINKS;
    WORD *third = second + LINKS;
    // Where the candidate is none its links are not: they are never taken.
    prev[offset] = (WORD)candidate;
    second[offset] = prev[candidate];
    third[offset] = second[candidate];
    t->head[hash] = (WORD)offset;
    return candidate;
}

// Position m's byte, without forming a pointer before the data.
static inline const BYTE *OriginOf(const BYTE *data, DWORD dataStart)
{
    return (const BYTE *)((uintptr_t)data - dataStart);
}

// Puts the strings from `from` to `to` into the tables (all but the last two
// of the input).
static void InsertRange(MatchTables *t, const BYTE *data, DWORD dataStart, DWORD inputSize,
                        DWORD from, DWORD to)
{
    DWORD last = inputSize >= 3 ? inputSize - 2 : 0;
    if (to > last)
        to = last;
    if (from >= to)
        return;
    const BYTE *origin = OriginOf(data, dataStart);
    DWORD hash = HashAt(origin + from);
    for (DWORD p = from; p < to; p++) {
        if (NeedsSlide(t, p))
            SlideTables(t, p);
        InsertString(t, hash, p);
        hash = RollHash(hash, origin[p + 3]);
    }
}

// Equal bytes at a and b, at most `most`; reads up to 7 bytes past `most`.
static inline DWORD CommonLength(const BYTE *a, const BYTE *b, DWORD most)
{
    DWORD n = 0;
    while (n < most) {
        unsigned long long x;
        unsigned long long y;
        memcpy(&x, a + n, sizeof x);
        memcpy(&y, b + n, sizeof y);
        unsigned long long difference = x ^ y;
        if (difference != 0) {
            n += (DWORD)__builtin_ctzll(difference) >> 3;
            return n < most ? n : most;
        }
        n += 8;
    }
    return most;
}

static inline WORD LoadWord(const BYTE *p)
{
    WORD value;
    memcpy(&value, p, sizeof value);
    return value;
}

// The longest string at `scan` on the chain from `m` that is longer than
// `best`, up to `nice`, following at most `chain` entries while they lie
// above `limit`: its length (or `best`) and its position in *matchStart.
// Positions are offsets here, and `origin` the byte at offset 0. A function
// of its own so that the walk keeps all it needs in registers. The walk is
// bound by the latency of its loads of links: the two candidates after m
// are known ahead, and the one after them comes from m's third link, so
// three loads are in flight. A link is used only once the candidates before
// it lie above `limit`, where it is what one link at a time gives.
static __attribute__((noinline)) DWORD SearchChain(const BYTE *scan, const BYTE *origin,
                                                   const WORD *prev, DWORD m, DWORD limit,
                                                   DWORD chain, DWORD best, DWORD nice,
                                                   DWORD *matchStart)
{
    // A candidate can beat `best` only if it agrees at best - 1, best and at
    // the first two bytes: two 16-bit compares.
    WORD scanEnd = LoadWord(scan + best - 1);
    WORD scanStart = LoadWord(scan);
    // A pointer of its own: LINKS + m in 32 bits costs an add on the path.
    const WORD *third = prev + 2 * LINKS;
    DWORD next = prev[m];
    DWORD nextButOne = prev[LINKS + m];
    do {
        DWORD after = third[m];
        const BYTE *match = origin + m;
        if (LoadWord(match + best - 1) == scanEnd && LoadWord(match) == scanStart) {
            DWORD length = CommonLength(scan, match, nice);
            if (length > best) {
                *matchStart = m;
                best = length;
                if (length >= nice)
                    break;
                scanEnd = LoadWord(scan + best - 1);
            }
        }
        m = next;
        next = nextButOne;
        nextButOne = after;
    } while (m > limit && --chain != 0);
    return best;
}

// A chain walk that may go on later: the search of the step after a step
// with no match pending, walked beside that step's own (SearchTwoChains).
struct ChainWalk {
    const BYTE *scan;
    DWORD m;       // the next candidate, as an offset
    DWORD limit;   // candidates lie above it
    DWORD visited; // candidates compared so far
    BOOL alive;    // m is a candidate still to compare
    DWORD best;    // longest so far above the floor (2 for none) ...
    DWORD found;   // ... and where (0 for none)
    DWORD bestAtShort; // best and found after SHORT_CHAIN candidates
    DWORD foundAtShort;
};

// The floor a walk ahead may skip up to: its own best, or the step's before
// it once that is 4 or more (a 3 may yet be dropped as too far). Whatever
// the step before finds is at least that, and the step ahead takes only a
// match longer than it, so the candidates skipped could never be taken.
#define FLOOR_FROM_BEFORE 4u

// Walks the chain of step q (`a`: at most `chain` candidates from a->m,
// longer than a->best) and of step q + 1 (`b`: up to LONG_CHAIN, its chain
// limit not known until q's match is) side by side, one candidate of each
// in turn, until one walk ends; the chain walk is bound by the latency of
// its loads, which two independent walks overlap (each with three loads in
// flight, as in SearchChain). Each walk compares the same candidates in the
// same order as SearchChain would, so a's result is SearchChain's; b's is
// its result for both chain limits (the one after SHORT_CHAIN candidates
// kept aside) where it is longer than the floor.
static __attribute__((noinline)) void SearchTwoChains(const BYTE *origin, const WORD *prev,
                                                      DWORD nice, ChainWalk *a, DWORD chain,
                                                      ChainWalk *b)
{
    const BYTE *scanA = a->scan;
    const BYTE *scanB = b->scan;
    DWORD mA = a->m;
    DWORD mB = b->m;
    DWORD bestA = a->best;
    DWORD foundA = a->found;
    DWORD bestB = b->best;
    DWORD foundB = b->found;
    DWORD floorB = bestB;
    DWORD visitedB = b->visited;
    DWORD limitA = a->limit;
    DWORD limitB = b->limit;
    WORD endA = LoadWord(scanA + bestA - 1);
    WORD startA = LoadWord(scanA);
    WORD endB = LoadWord(scanB + floorB - 1);
    WORD startB = LoadWord(scanB);
    const WORD *third = prev + 2 * LINKS;
    DWORD nextA = prev[mA];
    DWORD nextB = prev[mB];
    DWORD nextButOneA = prev[LINKS + mA];
    DWORD nextButOneB = prev[LINKS + mB];
    BOOL aliveA;
    BOOL aliveB;
    do {
        const BYTE *matchA = origin + mA;
        const BYTE *matchB = origin + mB;
        DWORD afterA = third[mA];
        DWORD afterB = third[mB];
        aliveA = TRUE;
        aliveB = TRUE;
        if (LoadWord(matchA + bestA - 1) == endA && LoadWord(matchA) == startA) {
            DWORD length = CommonLength(scanA, matchA, nice);
            if (length > bestA) {
                foundA = mA;
                bestA = length;
                aliveA = length < nice;
                endA = LoadWord(scanA + bestA - 1);
                if (bestA >= FLOOR_FROM_BEFORE && bestA > floorB) {
                    floorB = bestA;
                    endB = LoadWord(scanB + floorB - 1);
                }
            }
        }
        if (LoadWord(matchB + floorB - 1) == endB && LoadWord(matchB) == startB) {
            DWORD length = CommonLength(scanB, matchB, nice);
            if (length > floorB) {
                foundB = mB;
                bestB = length;
                floorB = length;
                aliveB = length < nice;
                endB = LoadWord(scanB + floorB - 1);
            }
        }
        if (++visitedB == SHORT_CHAIN) {
            b->bestAtShort = bestB;
            b->foundAtShort = foundB;
        }
        mA = nextA;
        mB = nextB;
        nextA = nextButOneA;
        nextB = nextButOneB;
        nextButOneA = afterA;
        nextButOneB = afterB;
        aliveA = aliveA && mA > limitA && --chain != 0;
        aliveB = aliveB && mB > limitB && visitedB < LONG_CHAIN;
    } while (aliveA && aliveB);

    b->m = mB;
    b->visited = visitedB;
    b->alive = aliveB;
    b->best = bestB;
    b->found = foundB;
    a->best = bestA;
    a->found = foundA;
    // The rest of a's walk; b's waits for q's match, which sets its limit.
    if (aliveA)
        a->best = SearchChain(scanA, origin, prev, mA, limitA, chain, bestA, nice, &a->found);
}

// The search of step q + 1 from the walk begun beside step q's, now that
// q's match sets its chain limit and the length to beat (`best`).
static __attribute__((noinline)) DWORD FinishWalk(const ChainWalk *b, const BYTE *origin,
                                                  const WORD *prev, DWORD chain, DWORD best,
                                                  DWORD nice, DWORD *found)
{
    DWORD walkBest = b->best;
    DWORD walkFound = b->found;
    BOOL goOn = b->alive;
    if (chain == SHORT_CHAIN && b->visited >= SHORT_CHAIN) {
        walkBest = b->bestAtShort;
        walkFound = b->foundAtShort;
        goOn = FALSE;
    }
    if (walkBest > best) {
        best = walkBest;
        *found = walkFound;
    }
    if (goOn)
        best = SearchChain(b->scan, origin, prev, b->m, b->limit, chain - b->visited, best, nice,
                           found);
    return best;
}

// Whether a chain from `m` has three candidates above `limit`: where chains
// are shorter (random bytes) walking two costs more than it saves.
static inline BOOL HasLongChain(const WORD *prev, DWORD m, DWORD limit)
{
    const WORD *second = prev + LINKS;
    return prev[m] > limit && second[m] > limit;
}

// Step q + 1, begun by step q: its string is in, its chain walk begun.
struct StepAhead {
    DWORD candidate;
    ChainWalk walk;
};

// Step q's search (from `candidate`, above `offsetLimit`, as SearchChain
// takes them) with step q + 1 begun beside it. No match is pending at q, so
// the next step is q + 1 whatever q finds: its string goes in now and, if it
// has a candidate to search, both chains are walked together. q + 1's
// string is never a candidate of q's search, nor is the link it overwrites
// (32 KiB back). `hash` is q + 1's.
static __attribute__((noinline)) DWORD SearchBesideNext(MatchTables *t, const BYTE *origin,
                                                        DWORD q, DWORD hash, DWORD candidate,
                                                        DWORD offsetLimit, DWORD windowStart,
                                                        DWORD chain, DWORD best, DWORD nice,
                                                        StepAhead *ahead, DWORD *found)
{
    DWORD base = t->base;
    const BYTE *scan = origin + q;
    DWORD offset = InsertString(t, hash, q + 1);
    ahead->candidate = offset != 0 ? base + offset : 0;
    if (ahead->candidate <= windowStart || q + 1 - ahead->candidate > MAX_DISTANCE)
        return SearchChain(scan, origin + base, t->prev, candidate - base, offsetLimit, chain,
                           best, nice, found);
    DWORD limit = q + 1 > MAX_DISTANCE ? q + 1 - MAX_DISTANCE : 0;
    if (limit < windowStart)
        limit = windowStart;
    ChainWalk walk = {scan, candidate - base, offsetLimit, 0, TRUE, best, 0, 0, 0};
    ahead->walk = {scan + 1, ahead->candidate - base, limit > base ? limit - base : 0, 0, TRUE, 2, 0,
                   0, 0};
    SearchTwoChains(origin + base, t->prev, nice, &walk, chain, &ahead->walk);
    *found = walk.found;
    return walk.best;
}

// zlib's window start at a step at `position` of an input of `size` bytes:
// after each slide whose threshold lies at or before it (see CheckWindowAt).
static DWORD WindowStartAt(DWORD position, DWORD size)
{
    DWORD start = 0;
    for (;;) {
        DWORD filled = size - start > 2 * WINDOW_BYTES ? start + 2 * WINDOW_BYTES : size;
        if (position - start < 2 * WINDOW_BYTES - 262 || (position < filled && filled - position >= 262))
            return start;
        start += WINDOW_BYTES;
    }
}

static inline DWORD StateKey(const ParseState *s)
{
    DWORD key = 1u | (s->pending ? 2u : 0u) | (s->matchLength << 2);
    if (s->matchLength >= 3)
        key |= (s->position - s->matchStart) << 11;
    return key;
}

// Whether step q + 1 can begin beside step q: it is a step of this call,
// far enough from the end that both search up to MAX_MATCH, and neither
// zlib's window nor the tables' offsets move at it.
static inline BOOL IsPairable(const ParseCall *c, const MatchTables *t, DWORD q, DWORD stop)
{
    DWORD next = q + 1;
    return next < stop && c->inputSize - next >= 262 && next - t->base < SLIDE_AT &&
           (c->window == NULL || next - c->window->start < 2 * WINDOW_BYTES - 262);
}

// Steps of the parse from c->state up to the first step at or after `stop`.
// WATCH: the steps lie where a worker notes its state or the run looks for
// the worker's; kept out of the steps after them, the bulk of the parse.
// PAIR: a step with no match pending begins the next beside it.
template <bool WATCH, bool PAIR>
static __attribute__((noinline)) void ParseSteps(ParseCall *c, DWORD stop)
{
    MatchTables *t = c->tables;
    const BYTE *data = c->data;
    DWORD dataStart = c->dataStart;
    const BYTE *origin = OriginOf(data, dataStart);
    DWORD inputSize = c->inputSize;
    ParseState s = c->state;
    WORD *out = c->out;
    DWORD units = c->units;
    // The hash of the string at s.position; the data are padded past the end.
    DWORD hash = HashAt(origin + s.position);
    // Step q + 1 when step q began it (NO_STEP: none).
    DWORD walkedAt = NO_STEP;
    StepAhead ahead;

    for (;;) {
        DWORD q = s.position;
        if (q >= stop)
            break;
        if (WATCH) {
            DWORD noted = q - c->notesFrom;
            if (c->noteKeys != NULL) {
                c->noteKeys[noted] = StateKey(&s);
                c->noteAt[noted] = units;
            } else if (c->joinKeys != NULL && c->joinKeys[noted] == StateKey(&s)) {
                c->joined = TRUE;
                break;
            }
        }
        DWORD windowStart = 0;
        if (c->window != NULL) {
            // zlib looks at its window only near its end or the input's.
            if (q - c->window->start >= 2 * WINDOW_BYTES - 262 || inputSize - q < 262)
                CheckWindowAt(c->window, q);
            windowStart = c->window->start;
        }

        const BYTE *scan = origin + q;
        DWORD lookahead = inputSize - q;
        if (NeedsSlide(t, q))
            SlideTables(t, q);
        DWORD candidate = 0;
        BOOL walked = PAIR && walkedAt == q;
        if (walked) {
            candidate = ahead.candidate;
        } else {
            if (lookahead >= 3) {
                DWORD offset = InsertString(t, hash, q);
                if (offset != 0)
                    candidate = t->base + offset;
            }
            hash = RollHash(hash, scan[3]);
        }
        DWORD prevLength = s.matchLength;
        DWORD prevMatch = s.matchStart;
        s.matchLength = 2;

        if (candidate > windowStart && prevLength < MAX_MATCH && q - candidate <= MAX_DISTANCE) {
            DWORD nice = lookahead < MAX_MATCH ? lookahead : MAX_MATCH;
            DWORD best = prevLength;
            if (best < nice) {
                DWORD chain = prevLength >= GOOD_LENGTH ? SHORT_CHAIN : LONG_CHAIN;
                DWORD limit = q > MAX_DISTANCE ? q - MAX_DISTANCE : 0;
                if (limit < windowStart)
                    limit = windowStart;
                // As offsets: every string in the tables lies after base.
                DWORD base = t->base;
                DWORD offsetLimit = limit > base ? limit - base : 0;
                DWORD found = 0;
                if (walked) {
                    best = FinishWalk(&ahead.walk, origin + base, t->prev, chain, best, nice,
                                      &found);
                } else if (PAIR && prevLength < 3 &&
                           HasLongChain(t->prev, candidate - base, offsetLimit) &&
                           IsPairable(c, t, q, stop)) {
                    best = SearchBesideNext(t, origin, q, hash, candidate, offsetLimit,
                                            windowStart, chain, best, nice, &ahead, &found);
                    walkedAt = q + 1;
                    hash = RollHash(hash, scan[4]);
                } else {
                    best = SearchChain(scan, origin + base, t->prev, candidate - base, offsetLimit,
                                       chain, best, nice, &found);
                }
                if (found != 0)
                    s.matchStart = base + found;
            }
            if (best > lookahead)
                best = lookahead;
            s.matchLength = best;
            if (best == 3 && q - s.matchStart > FAR_THREE)
                s.matchLength = 2;
        }

        if (prevLength >= 3 && s.matchLength <= prevLength) {
            out[units++] = (WORD)(256 + prevLength - 3);
            out[units++] = (WORD)(q - 1 - prevMatch);
            // The match's strings go into the tables as well.
            DWORD last = q + prevLength - 2;
            DWORD insertable = inputSize >= 3 ? inputSize - 3 : 0;
            if (last > insertable)
                last = insertable;
            for (DWORD p = q + 1; p <= last; p++) {
                InsertString(t, hash, p);
                hash = RollHash(hash, origin[p + 3]);
            }
            s.pending = FALSE;
            s.matchLength = 2;
            s.position = q + prevLength - 1;
            // Near the end not every string went in; start the hash afresh.
            hash = HashAt(origin + s.position);
        } else if (s.pending) {
            out[units++] = scan[-1];
            s.position = q + 1;
        } else {
            s.pending = TRUE;
            s.position = q + 1;
        }
    }
    c->state = s;
    c->units = units;
}

// Whether a parse of `bytes` that wrote `units` symbols found matches enough
// for two chains at once to pay: random bytes give a symbol a byte, chains
// of one or two and almost no matches, and the pairing's own steps only
// cost there (7 % more time on one thread).
static BOOL FindsMatches(DWORD bytes, DWORD units)
{
    return bytes < 4096 || units < bytes / 4 * 3;
}

// Which of the two loops parses does not change a symbol: only the time.
static void Parse(ParseCall *c)
{
    DWORD watchEnd = c->notesFrom + JOIN_SPAN;
    BOOL watching = c->noteKeys != NULL || c->joinKeys != NULL;
    if (watching && c->state.position >= c->notesFrom && c->state.position < watchEnd)
        ParseSteps<true, false>(c, c->stop < watchEnd ? c->stop : watchEnd);
    if (!c->joined) {
        DWORD from = c->state.position;
        DWORD units = c->units;
        if (c->tables->pairSteps)
            ParseSteps<false, true>(c, c->stop);
        else
            ParseSteps<false, false>(c, c->stop);
        c->tables->pairSteps = FindsMatches(c->state.position - from, c->units - units);
    }
    c->tables->insertedTo = c->state.position;
}

// ---- segments ----

static SegmentSlot *SlotOf(Engine *e, DWORD segment)
{
    return &e->slots[segment % e->slotCount];
}

static DWORD SegmentOfSlot(Engine *e, const SegmentSlot *slot)
{
    return slot->begin / e->segmentBytes;
}

// Reads the next segment into its slot, which must be free: the 32 KiB
// before it from the carried bytes, the rest from the source.
static BOOL ReadSegment(Engine *e)
{
    DWORD segment = e->nextToRead;
    SegmentSlot *slot = SlotOf(e, segment);
    slot->begin = segment * e->segmentBytes;
    slot->end = segment + 1 == e->segmentCount ? e->size : slot->begin + e->segmentBytes;
    slot->dataStart = slot->begin >= HISTORY ? slot->begin - HISTORY : 0;
    slot->dataEnd = slot->end + MARGIN < e->size ? slot->end + MARGIN : e->size;

    if (e->readTo > slot->dataStart)
        memcpy(slot->data, e->carry + (slot->dataStart - e->carryStart),
               e->readTo - slot->dataStart);
    while (e->readTo < slot->dataEnd) {
        DWORD piece = slot->dataEnd - e->readTo < READ_PIECE ? slot->dataEnd - e->readTo : READ_PIECE;
        BYTE *target = slot->data + (e->readTo - slot->dataStart);
        if (!e->io->read(e->io->source, target, piece))
            return FALSE;
        e->adler = (DWORD)adler32(e->adler, target, piece);
        e->readTo += piece;
    }
    memset(slot->data + (slot->dataEnd - slot->dataStart), 0, PAD);

    DWORD carried = HISTORY + MARGIN;
    e->carryStart = slot->dataEnd - slot->dataStart > carried ? slot->dataEnd - carried
                                                             : slot->dataStart;
    memcpy(e->carry, slot->data + (e->carryStart - slot->dataStart), slot->dataEnd - e->carryStart);
    e->nextToRead++;
    return TRUE;
}

// Reads the next segments into every free slot.
static BOOL ReadIntoFreeSlots(Engine *e)
{
    while (e->nextToRead < e->segmentCount) {
        SegmentSlot *slot = SlotOf(e, e->nextToRead);
        LockPool(e->pool);
        BOOL free = slot->state == SLOT_FREE;
        UnlockPool(e->pool);
        if (!free)
            break;
        if (!ReadSegment(e))
            return FALSE;
        LockPool(e->pool);
        slot->state = SLOT_READY;
        NotifyPool(e->pool);
        UnlockPool(e->pool);
    }
    return TRUE;
}

// The first slot ready to be parsed early; by timing never the last
// segment, short and soon the run's. With the lock held.
static SegmentSlot *TakeSlotToParseEarly(Engine *e)
{
    if (e->earlyStopped || e->schedule == ENGINE_RUN_ALONE)
        return NULL;
    BOOL toEnd = e->schedule != ENGINE_BY_TIMING;
    SegmentSlot *found = NULL;
    for (DWORD i = 0; i < e->slotCount; i++) {
        SegmentSlot *slot = &e->slots[i];
        if (slot->state != SLOT_READY || (!toEnd && SegmentOfSlot(e, slot) + 1 == e->segmentCount))
            continue;
        if (found == NULL || slot->begin < found->begin)
            found = slot;
    }
    if (found != NULL)
        found->state = SLOT_EARLY;
    return found;
}

// Parses a segment from a fresh state, noting the state at its first steps.
static void ParseEarly(Engine *e, MatchTables *t, SegmentSlot *slot)
{
    ClearTables(t, slot->dataStart);
    InsertRange(t, slot->data, slot->dataStart, e->size, slot->dataStart, slot->begin);
    memset(slot->stateKeys, 0, JOIN_SPAN * sizeof *slot->stateKeys);
    ZlibWindow window;
    memset(&window, 0, sizeof window);
    window.inputSize = e->size;
    window.start = WindowStartAt(slot->begin, e->size);

    ParseCall c;
    memset(&c, 0, sizeof c);
    c.tables = t;
    c.data = slot->data;
    c.dataStart = slot->dataStart;
    c.inputSize = e->size;
    c.state.position = slot->begin;
    c.state.matchLength = 2;
    c.stop = slot->end;
    c.out = slot->symbols;
    c.noteKeys = slot->stateKeys;
    c.noteAt = slot->symbolAt;
    c.notesFrom = slot->begin;
    c.window = &window;
    Parse(&c);
    slot->units = c.units;
    slot->endState = c.state;
}

// The engine's jobs in the pool: a segment to parse early, in the seat's
// tables (the run's own while it waits).
static void *TakeEngineJob(void *owner, DWORD seat)
{
    (void)seat;
    return TakeSlotToParseEarly((Engine *)owner);
}

static void DoEngineJob(void *owner, void *job, DWORD seat)
{
    Engine *e = (Engine *)owner;
    MatchTables *t = seat < e->workers ? &e->seatTables[seat] : &e->earlyTables;
    ParseEarly(e, t, (SegmentSlot *)job);
}

static void FinishEngineJob(void *owner, void *job)
{
    Engine *e = (Engine *)owner;
    ((SegmentSlot *)job)->state = SLOT_PARSED;
    NotifyPool(e->pool);
}

// The run's true parse through a segment: on its own where the slot was not
// parsed early, else until it meets the worker's parse, whose symbols then
// finish the segment.
static BOOL ContinueTrueParse(Engine *e, SegmentSlot *slot, BOOL parsedEarly)
{
    BlockBuilder *b = e->builder;
    KeepInput(b, slot->data, slot->dataStart, slot->dataEnd);

    MatchTables *t = &e->runTables;
    DWORD position = e->runState.position;
    DWORD from = position >= HISTORY ? position - HISTORY : 0;
    if (from < t->insertedTo)
        from = t->insertedTo;
    InsertRange(t, slot->data, slot->dataStart, e->size, from, position);

    ZlibWindow window = b->window;
    ParseCall c;
    memset(&c, 0, sizeof c);
    c.tables = t;
    c.data = slot->data;
    c.dataStart = slot->dataStart;
    c.inputSize = e->size;
    c.state = e->runState;
    c.stop = slot->end;
    c.out = e->runSymbols;
    c.notesFrom = slot->begin;
    c.joinKeys = parsedEarly ? slot->stateKeys : NULL;
    c.window = &window;
    Parse(&c);
    TakeSymbols(b, e->runSymbols, c.units);
    if (c.joined) {
        DWORD at = slot->symbolAt[c.state.position - slot->begin];
        TakeSymbols(b, slot->symbols + at, slot->units - at);
        e->runState = slot->endState;
    } else {
        e->runState = c.state;
    }
    return c.joined;
}

static BOOL RunSegments(Engine *e)
{
    for (DWORD segment = 0; segment < e->segmentCount; segment++) {
        if (!ReadIntoFreeSlots(e))
            return FALSE;
        SegmentSlot *slot = SlotOf(e, segment);
        BOOL parsedEarly = FALSE;
        BOOL forcedEarly = e->schedule == ENGINE_JOIN_ALL || e->schedule == ENGINE_REFUSE_JOINS;
        LockPool(e->pool);
        for (;;) {
            if (slot->state == SLOT_READY && forcedEarly) {
                // Parsed early by the run itself, as a worker would.
                slot->state = SLOT_EARLY;
                UnlockPool(e->pool);
                ParseEarly(e, &e->earlyTables, slot);
                LockPool(e->pool);
                slot->state = SLOT_PARSED;
            }
            if (slot->state == SLOT_READY) {
                slot->state = SLOT_TRUE;
                break;
            }
            if (slot->state == SLOT_PARSED) {
                parsedEarly = e->schedule != ENGINE_REFUSE_JOINS;
                break;
            }
            // A worker has it: parse a later one early meanwhile.
            HelpOrWait(e->pool, &e->client);
        }
        UnlockPool(e->pool);

        BOOL joined = ContinueTrueParse(e, slot, parsedEarly);
        if (e->builder->out.failed)
            return FALSE;

        LockPool(e->pool);
        slot->state = SLOT_FREE;
        // Speculation that does not pay stops: after two misses in a row the
        // workers parse nothing more early for this input.
        e->tally.segments++;
        e->tally.parsedAhead += parsedEarly ? 1 : 0;
        e->tally.joined += joined ? 1 : 0;
        if (parsedEarly && e->schedule == ENGINE_BY_TIMING) {
            e->joinsMissed = joined ? 0 : e->joinsMissed + 1;
            if (e->joinsMissed >= 2)
                e->earlyStopped = TRUE;
        }
        UnlockPool(e->pool);
    }
    return TRUE;
}

// ---- memory and threads ----

static void *Allocate(SIZE_T bytes)
{
    return HeapAlloc(GetProcessHeap(), 0, bytes);
}

static void *AllocateZeroed(SIZE_T bytes)
{
    return HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, bytes);
}

static void Release(void *block)
{
    if (block != NULL)
        HeapFree(GetProcessHeap(), 0, block);
}

static BOOL AllocateTables(MatchTables *t)
{
    t->head = (WORD *)Allocate(HASH_SIZE * sizeof(WORD));
    t->prev = (WORD *)Allocate(3 * LINKS * sizeof(WORD));
    t->insertedTo = 0;
    t->pairSteps = TRUE;
    if (t->head == NULL || t->prev == NULL)
        return FALSE;
    ClearTables(t, 0);
    return TRUE;
}

static void ReleaseTables(MatchTables *t)
{
    Release(t->head);
    Release(t->prev);
}

// Everything the engine uses, taken at the start so that running out of
// memory can only end it before it has written anything.
static BOOL AllocateEngine(Engine *e)
{
    DWORD dataRoom = HISTORY + e->segmentBytes + TAIL + MARGIN + PAD;
    e->symbolRoom = e->segmentBytes + TAIL + MARGIN;
    e->slots = (SegmentSlot *)AllocateZeroed(e->slotCount * sizeof(SegmentSlot));
    if (e->workers > 0)
        e->seatTables = (MatchTables *)AllocateZeroed(e->workers * sizeof(MatchTables));
    if (e->slots == NULL || (e->workers > 0 && e->seatTables == NULL))
        return FALSE;
    BOOL ok = TRUE;
    for (DWORD i = 0; i < e->slotCount; i++) {
        SegmentSlot *slot = &e->slots[i];
        slot->data = (BYTE *)Allocate(dataRoom);
        slot->symbols = (WORD *)Allocate(e->symbolRoom * sizeof(WORD));
        slot->stateKeys = (DWORD *)Allocate(JOIN_SPAN * sizeof(DWORD));
        slot->symbolAt = (DWORD *)Allocate(JOIN_SPAN * sizeof(DWORD));
        ok = ok && slot->data != NULL && slot->symbols != NULL && slot->stateKeys != NULL &&
             slot->symbolAt != NULL;
    }
    for (DWORD i = 0; i < e->workers; i++)
        ok = AllocateTables(&e->seatTables[i]) && ok;
    ok = AllocateTables(&e->runTables) && ok;
    ok = AllocateTables(&e->earlyTables) && ok;
    e->runSymbols = (WORD *)Allocate(e->symbolRoom * sizeof(WORD));
    e->carry = (BYTE *)Allocate(HISTORY + MARGIN);
    e->builder = (BlockBuilder *)Allocate(sizeof(BlockBuilder));
    e->blockJobCount = BLOCK_JOBS_FOR(e->workers);
    e->blockJobs = (BlockJob *)Allocate(e->blockJobCount * sizeof(BlockJob));
    // A segment's input as kept for stored blocks, and zlib's window before it.
    e->recent = (BYTE *)Allocate(e->segmentBytes + TAIL + MARGIN + 2 * WINDOW_BYTES + 0x1000);
    e->stream = (BYTE *)Allocate(STREAM_ROOM);
    return ok && e->runSymbols != NULL && e->carry != NULL && e->builder != NULL &&
           e->blockJobs != NULL && e->recent != NULL && e->stream != NULL;
}

static void ReleaseEngine(Engine *e)
{
    for (DWORD i = 0; e->slots != NULL && i < e->slotCount; i++) {
        Release(e->slots[i].data);
        Release(e->slots[i].symbols);
        Release(e->slots[i].stateKeys);
        Release(e->slots[i].symbolAt);
    }
    for (DWORD i = 0; e->seatTables != NULL && i < e->workers; i++)
        ReleaseTables(&e->seatTables[i]);
    Release(e->slots);
    Release(e->seatTables);
    ReleaseTables(&e->runTables);
    ReleaseTables(&e->earlyTables);
    Release(e->runSymbols);
    Release(e->carry);
    Release(e->builder);
    Release(e->blockJobs);
    Release(e->recent);
    Release(e->stream);
}

// With `pool` NULL, on a pool of its own with the settings' workers.
static ResultCode RunEngine(const EngineIo *io, DWORD size, const EngineSettings *settings,
                            WorkerPool *pool, EngineSchedule schedule, BlockOrder order,
                            EngineTally *tally, DWORD *streamLength)
{
    PrepareBlockTables();
    Engine *e = (Engine *)Allocate(sizeof(Engine));
    if (e == NULL)
        return RESULT_COMPRESSION_ERROR;
    memset(e, 0, sizeof *e);
    e->io = io;
    e->size = size;
    e->schedule = schedule;
    // By default a sixteenth of the input, from 64 to 256 KiB: small enough
    // that the last segment, the run's alone, is short, and large enough that
    // the 32 KiB each worker puts into its tables first costs little.
    DWORD segment = settings->segmentBytes;
    if (segment == 0)
        segment = size / 16 > ENGINE_SEGMENT ? ENGINE_SEGMENT : size / 16;
    DWORD least = e->schedule == ENGINE_BY_TIMING ? ENGINE_MIN_SEGMENT : ENGINE_TEST_SEGMENT;
    e->segmentBytes = segment < least ? least : segment;
    // All segments but the last are segmentBytes long; the last, from TAIL
    // up to segmentBytes + TAIL, is the run's.
    e->segmentCount = size > e->segmentBytes + TAIL ? (size - TAIL) / e->segmentBytes + 1 : 1;
    // The caller's pool, or one of our own with the workers asked for.
    BOOL parsesEarly = e->segmentCount >= 3 && e->schedule != ENGINE_RUN_ALONE;
    e->pool = pool;
    if (e->pool == NULL || !e->pool->ready) {
        e->pool = &e->ownPool;
        PreparePool(e->pool, parsesEarly ? settings->workers : 0, settings->workers + 1);
    }
    e->workers = parsesEarly ? StartPoolThreads(e->pool) : 0;
    e->slotCount = e->workers + 3;
    e->adler = (DWORD)adler32(0L, Z_NULL, 0);
    e->client.take = TakeEngineJob;
    e->client.work = DoEngineJob;
    e->client.finish = FinishEngineJob;
    e->client.owner = e;

    ResultCode result = RESULT_COMPRESSION_ERROR;
    if (AllocateEngine(e)) {
        StartBlocks(e->builder, io, size, e->recent, e->stream, e->blockJobs, e->blockJobCount,
                    e->pool, e->workers, order);
        e->runState.matchLength = 2;
        // The blocks' client last: the workers code the blocks the run cut
        // before they parse further segments early.
        LockPool(e->pool);
        if (e->workers > 0) {
            AttachClient(e->pool, &e->client);
            AttachClient(e->pool, &e->builder->client);
        }
        UnlockPool(e->pool);
        BOOL done = RunSegments(e);
        LockPool(e->pool);
        DetachClient(e->pool, &e->client);
        UnlockPool(e->pool);
        if (done) {
            BlockBuilder *b = e->builder;
            SegmentSlot *last = SlotOf(e, e->segmentCount - 1);
            BOOL held = e->runState.pending;
            BYTE literal = held ? last->data[size - 1 - last->dataStart] : 0;
            FinishBlocks(b, held, literal, e->adler);
            done = FlushStream(&b->out);
            *streamLength = b->out.total;
        }
        LockPool(e->pool);
        DetachClient(e->pool, &e->builder->client);
        UnlockPool(e->pool);
        result = done ? RESULT_OK : RESULT_FILE_IO_ERROR;
        e->tally.aheadStopped = e->earlyStopped;
        e->tally.blocks = e->builder->joined;
        e->tally.storedPhases = e->builder->storedPhases;
        e->tally.outOfWindow = e->builder->outOfWindow;
        e->tally.emptyLast = e->builder->emptyLast;
        e->tally.runSteps = e->builder->runSteps;
        if (tally != NULL)
            *tally = e->tally;
    }
    if (e->pool == &e->ownPool)
        StopPool(e->pool);
    ReleaseEngine(e);
    Release(e);
    return result;
}

void PrepareEngineTables(void)
{
    PrepareBlockTables();
}

ResultCode DeflateWithEngine(const EngineIo *io, DWORD size, const EngineSettings *settings,
                             DWORD *streamLength)
{
    return RunEngine(io, size, settings, NULL, ENGINE_BY_TIMING, BLOCKS_BY_TIMING, NULL,
                     streamLength);
}

ResultCode DeflateOnPool(const EngineIo *io, DWORD size, WorkerPool *pool, DWORD *streamLength)
{
    EngineSettings settings = {0, 0};
    return RunEngine(io, size, &settings, pool, ENGINE_BY_TIMING, BLOCKS_BY_TIMING, NULL,
                     streamLength);
}

ResultCode DeflateOnSchedule(const EngineIo *io, DWORD size, const EngineSettings *settings,
                             EngineSchedule schedule, EngineTally *tally, DWORD *streamLength)
{
    return RunEngine(io, size, settings, NULL, schedule, BLOCKS_BY_TIMING, tally, streamLength);
}

ResultCode DeflateInBlockOrder(const EngineIo *io, DWORD size, const EngineSettings *settings,
                               EngineSchedule schedule, BlockOrder order, EngineTally *tally,
                               DWORD *streamLength)
{
    return RunEngine(io, size, settings, NULL, schedule, order, tally, streamLength);
}

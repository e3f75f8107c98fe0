// The deflate engine against zlib: every stream must be zlib's, byte for
// byte, whether the run parses alone or workers parse ahead.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <string>

#include "engine.h"
#include "posix_testing.h"
#include "shapes.h"

namespace {

// Where two streams first differ, for the message.
size_t FirstDifference(const Bytes &a, const Bytes &b)
{
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i])
        i++;
    return i;
}

const char *const SCHEDULE_NAMES[] = {"by timing", "every join", "no join", "the run alone"};

// The workers a run of `segments` segments must start when asked for
// `workers`: up to the engine's bound, where it has one.
unsigned WorkersStarted(unsigned workers, EngineSchedule schedule, DWORD segments)
{
    if (schedule == ENGINE_RUN_ALONE || segments < 3)
        return 0;
#ifdef ENGINE_MAX_WORKERS
    return workers < ENGINE_MAX_WORKERS ? workers : ENGINE_MAX_WORKERS;
#else
    return workers;
#endif
}

// The processors the platform layer reports, for the life of the record.
struct ReportedProcessors {
    std::string saved;
    bool had;
    explicit ReportedProcessors(unsigned count)
    {
        const char *value = getenv(TEST_CORES_VARIABLE);
        had = value != NULL;
        saved = had ? value : "";
        setenv(TEST_CORES_VARIABLE, std::to_string(count).c_str(), 1);
    }
    ~ReportedProcessors()
    {
        if (had)
            setenv(TEST_CORES_VARIABLE, saved.c_str(), 1);
        else
            unsetenv(TEST_CORES_VARIABLE);
    }
};

const char *const ORDER_NAMES[] = {"blocks by timing", "blocks in order", "blocks reversed",
                                   "blocks interleaved", "blocks on the workers"};

void ExpectZlibStream(const Bytes &input, unsigned workers, unsigned segmentBytes,
                      const Bytes &expected, const std::string &what,
                      EngineSchedule schedule = ENGINE_BY_TIMING, EngineTally *tally = NULL,
                      BlockOrder order = BLOCKS_BY_TIMING)
{
    Bytes ours;
    std::string how = what + ", " + SCHEDULE_NAMES[schedule] + ", " + ORDER_NAMES[order] +
                      ", workers " + std::to_string(workers) + ", segments of " +
                      std::to_string(segmentBytes);
    EngineTally own = {};
    if (tally == NULL)
        tally = &own;
    unsigned threads = 0;
    ASSERT_TRUE(DeflateWithOurEngine(input, workers, segmentBytes, &ours, schedule, tally,
                                     &threads, order))
        << how;
    ASSERT_EQ(ours.size(), expected.size()) << how;
    ASSERT_TRUE(ours == expected) << how << ": first difference at "
                                  << FirstDifference(ours, expected);
    // The workers asked for started: a schedule meant for them ran with them.
    ASSERT_EQ(threads, WorkersStarted(workers, schedule, tally->segments)) << how;
}

// The forced schedules, with segments short enough that an input of a few
// hundred KiB has many, of a length that puts their starts at every phase
// of zlib's window. Every segment, the last too, parsed ahead and joined as
// early as the states allow; every join refused; the run alone. Each must
// give zlib's stream; the first must have offered the run every segment.
const unsigned FORCED_SEGMENT = 0x2F01;

void ExpectEveryScheduleZlibs(const Bytes &input, const Bytes &expected, const std::string &what,
                              unsigned segmentBytes = FORCED_SEGMENT)
{
    EngineTally tally = {};
    ExpectZlibStream(input, 1, segmentBytes, expected, what, ENGINE_JOIN_ALL, &tally);
    EXPECT_EQ(tally.parsedAhead, tally.segments) << what;
    tally = EngineTally();
    ExpectZlibStream(input, 0, segmentBytes, expected, what, ENGINE_REFUSE_JOINS, &tally);
    EXPECT_EQ(tally.joined, 0u) << what;
    ExpectZlibStream(input, 2, segmentBytes, expected, what, ENGINE_RUN_ALONE, &tally);
    EXPECT_EQ(tally.parsedAhead, 0u) << what;
}

Bytes Repeat(const std::string &unit, size_t size)
{
    Bytes out;
    while (out.size() < size)
        out.push_back((unsigned char)unit[out.size() % unit.size()]);
    return out;
}

Bytes Recipe(const std::vector<uint8_t> &recipe, size_t limit)
{
    return MakeShapedInput(recipe.data(), recipe.size(), limit);
}

// Random letters (a to p: coded, never stored) with `n` random high bytes at
// `from` copied to `to`, where no string between the two has the copy's
// hash: the copy's only candidate is `from`, at the head of its chain.
// With `leadMatch`, the 20 bytes before `to` are a copy of 20 high bytes
// from 3,000 back: the true parse takes that match and comes to `to` with
// nothing pending, as a parse begun at `to` does, so that a segment
// starting there is joined at its first step.
Bytes RandomWithLoneCopy(size_t size, size_t from, size_t to, size_t n, bool leadMatch = false)
{
    const size_t LEAD = 20;
    const size_t LEAD_BACK = 3000;
    uint64_t state = 0x243F6A8885A308D3ull ^ (from * 31 + to);
    Bytes out(size);
    for (size_t trial = 0;; trial++) {
        for (size_t i = 0; i < size; i++) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            bool high = (i >= from && i < from + n) ||
                        (leadMatch && i + LEAD_BACK + LEAD >= to && i + LEAD_BACK < to);
            out[i] = (unsigned char)(high ? 0x80 | (state >> 57) : 'a' + (state >> 60));
        }
        if (leadMatch)
            std::copy(out.begin() + (to - LEAD_BACK - LEAD), out.begin() + (to - LEAD_BACK),
                      out.begin() + (to - LEAD));
        std::copy(out.begin() + from, out.begin() + from + n, out.begin() + to);
        unsigned hash = HashAt(out, to);
        bool alone = true;
        for (size_t p = from + 1; p < to && alone; p++)
            alone = HashAt(out, p) != hash;
        if (alone)
            return out;
    }
}

// Under a sanitizer every byte costs tens of times what it does in the
// plain build, which checks the whole corpus; these builds check a part.
// (The forced schedules there take the hard shapes up to 192 KiB.)
// The corpus's files parsed early by 16 workers: one in MANY_WORKERS_EVERY.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const size_t CORPUS_BYTES = 10u << 20;
const size_t CORPUS_FLOOR = 9u << 20;
const size_t FORCED_SHAPE_BYTES = 0x30000;
const size_t MANY_WORKERS_EVERY = 5;
#else
const size_t CORPUS_BYTES = 52u << 20;
const size_t CORPUS_FLOOR = 50u << 20;
const size_t FORCED_SHAPE_BYTES = 4u << 20;
const size_t MANY_WORKERS_EVERY = 2;
#endif

// A mixed corpus of 52 MB (10 MB under a sanitizer), made afresh: the run
// alone, one worker and three with small segments so that nearly every
// segment is joined, and, on every other file (every fifth under a
// sanitizer), every segment parsed early by 16 workers, as many as the
// processors reported, more than CI has; the blocks coded in forced orders.
TEST(EngineCorpus, EveryStreamIsZlibs)
{
    ReportedProcessors processors(16);
    std::vector<Bytes> files = MakeMixedCorpus(20, CORPUS_BYTES);
    size_t total = 0;
    size_t joined = 0;
    for (size_t i = 0; i < files.size(); i++) {
        const Bytes &file = files[i];
        total += file.size();
        Bytes expected = DeflateWithZlib(file);
        ASSERT_FALSE(expected.empty());
        std::string what = "file " + std::to_string(i) + " of " + std::to_string(file.size());
        ExpectZlibStream(file, 0, ENGINE_SEGMENT, expected, what);
        ExpectZlibStream(file, i % 2 == 0 ? 1 : 3, ENGINE_MIN_SEGMENT, expected, what);
        EngineTally tally = {};
        const BlockOrder ORDERS[] = {BLOCKS_REVERSED, BLOCKS_INTERLEAVED, BLOCKS_ON_WORKERS};
        ExpectZlibStream(file, 1, ENGINE_MIN_SEGMENT + 0x2F01, expected, what, ENGINE_JOIN_ALL,
                         &tally, ORDERS[i % 3]);
        EXPECT_EQ(tally.parsedAhead, tally.segments);
        joined += tally.joined;
        if (i % MANY_WORKERS_EVERY == 0)
            ExpectZlibStream(file, 16, ENGINE_MIN_SEGMENT + 0x1F03, expected, what,
                             ENGINE_JOIN_ALL);
    }
    EXPECT_GE(total, CORPUS_FLOOR);
    // Most of a mixed corpus joins: the joins, not only the run, were checked.
    EXPECT_GT(joined, 100u);
}

struct Shape {
    const char *what;
    Bytes input;
};

// Inputs where a parse started ahead never meets the true one, where the
// end meets zlib's window at its edges, and where blocks are stored.
void AddHardShapes(std::vector<Shape> *shapes)
{
    std::vector<Shape> cases = {
        {"empty", Bytes()},
        {"one byte", Bytes(1, 'x')},
        {"two bytes", Bytes(2, 'x')},
        {"three bytes", Bytes(3, 'x')},
        {"run of one byte, 3 MiB", Bytes(3u << 20, 0)},
        {"run ending just past a read", Bytes((1u << 20) + 7, 0xFF)},
        {"period 10", Repeat("abcdefghij", 3000000)},
        {"period 258", Repeat(std::string(257, 'q') + "r", 2500000)},
        {"period 3", Repeat("xyz", 1500000)},
        // A recipe step is 4 bytes: its kind, then three parameters.
        {"random then the end at the slide edge", Recipe({0, 7, 255, 255, 6, 0, 32, 148}, 4u << 20)},
        {"text to 1 MiB and a little", Recipe({4, 3, 255, 255, 6, 4, 40, 4}, 4u << 20)},
        {"far repeats at 32,506", Recipe({4, 1, 200, 0, 3, 8, 255, 255, 3, 1, 255, 255}, 4u << 20)},
        {"stride two", Recipe({5, 7, 255, 255, 5, 3, 128, 0}, 4u << 20)},
        {"random, stored blocks", Recipe({0, 7, 255, 255, 0, 7, 255, 255}, 4u << 20)},
        {"text, a run, random, text", Recipe({4, 1, 255, 0, 1, 7, 200, 0, 0, 2, 100, 0, 4, 2, 255, 0}, 4u << 20)},
        // A copy exactly 32,506 back (zlib's farthest) at the last step
        // before zlib's window slides, and one step later and earlier.
        {"copy 32,506 back at 98,042", RandomWithLoneCopy(1u << 20, 65536, 98042, 40)},
        {"copy 32,506 back at 65,274", RandomWithLoneCopy(1u << 20, 32768, 65274, 40)},
        {"copy 32,506 back at 65,275", RandomWithLoneCopy(1u << 20, 32769, 65275, 40)},
        {"copy 32,506 back at 65,273", RandomWithLoneCopy(1u << 20, 32767, 65273, 40)},
        {"copy 32,505 back at 65,274", RandomWithLoneCopy(1u << 20, 32769, 65274, 40)},
        {"copy 32,506 back past 1 MiB", RandomWithLoneCopy(3u << 20, 0x100000 + 32768, 0x100000 + 65274, 40)},
        // Near the end zlib slides at 65,274 into the window when fewer than
        // 262 bytes are ahead, and loses the copy's source: in the last
        // segment, parsed ahead under a forced schedule.
        {"copy 32,506 back, slide at the end, 100 ahead", RandomWithLoneCopy(65274 + 100, 32768, 65274, 40)},
        {"copy 32,506 back, slide at the end, 261 ahead", RandomWithLoneCopy(65274 + 261, 32768, 65274, 40)},
        {"copy 32,506 back, no slide at the end, 262 ahead", RandomWithLoneCopy(65274 + 262, 32768, 65274, 40)},
        {"copy 32,506 back, slide at the end past 1 MiB", RandomWithLoneCopy(0x100000 + 65274 + 200, 0x100000 + 32768, 0x100000 + 65274, 40)},
    };
    // The end at every phase of zlib's last window slide (the window starts
    // at 64 KiB there, after two slides), and once past a read of 1 MiB.
    Bytes text = Recipe({4, 7, 255, 255, 4, 7, 255, 255, 4, 7, 255, 255}, 4u << 20);
    ASSERT_GT(text.size(), 0x100000u + 65274 + 100);
    for (long delta = -300; delta <= 300; delta += 23) {
        Bytes input(text.begin(), text.begin() + (2 * 32768 + 65274 + delta));
        cases.push_back({"text ending near a slide", input});
    }
    cases.push_back({"text ending near a slide past 1 MiB",
                     Bytes(text.begin(), text.begin() + (0x100000 + 65274 + 100))});
    *shapes = std::move(cases);
}

// A forced schedule's segments: short enough that an input has many.
unsigned ForcedSegment(const Bytes &input)
{
    return input.size() > (1u << 20) ? 0x8F01 : FORCED_SEGMENT;
}

TEST(EngineShapes, HardInputsGiveZlibsStream)
{
    std::vector<Shape> shapes;
    ASSERT_NO_FATAL_FAILURE(AddHardShapes(&shapes));
    for (const Shape &c : shapes) {
        Bytes expected = DeflateWithZlib(c.input);
        ASSERT_FALSE(expected.empty()) << c.what;
        ExpectZlibStream(c.input, 0, ENGINE_SEGMENT, expected, c.what);
        ExpectZlibStream(c.input, 1, ENGINE_MIN_SEGMENT, expected, c.what);
        ExpectZlibStream(c.input, 3, ENGINE_MIN_SEGMENT, expected, c.what);
        if (c.input.size() <= FORCED_SHAPE_BYTES)
            ExpectEveryScheduleZlibs(c.input, expected, c.what, ForcedSegment(c.input));
    }
}

// As many workers as the processors reported, up to 16, more than the
// machine (or CI) has: every segment parsed early, and joined or refused,
// worker counts and schedules taken in turn.
TEST(EngineShapes, MoreWorkersThanProcessorsGiveZlibsStream)
{
    struct Run {
        unsigned workers;
        EngineSchedule schedule;
    };
    const Run RUNS[] = {{16, ENGINE_JOIN_ALL}, {5, ENGINE_REFUSE_JOINS}, {9, ENGINE_JOIN_ALL},
                        {16, ENGINE_REFUSE_JOINS}};
    std::vector<Shape> shapes;
    ASSERT_NO_FATAL_FAILURE(AddHardShapes(&shapes));
    size_t turn = 0;
    for (const Shape &c : shapes) {
        if (c.input.size() > FORCED_SHAPE_BYTES)
            continue;
        Bytes expected = DeflateWithZlib(c.input);
        ASSERT_FALSE(expected.empty()) << c.what;
        const Run &run = RUNS[turn++ % 4];
        ReportedProcessors processors(run.workers);
        ExpectZlibStream(c.input, run.workers, ForcedSegment(c.input), expected, c.what,
                         run.schedule);
    }
}

Bytes RandomBytes(size_t n, uint64_t seed)
{
    Bytes out(n);
    for (size_t i = 0; i < n; i++) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        out[i] = (unsigned char)(seed >> 56);
    }
    return out;
}

void Append(Bytes *out, const Bytes &more)
{
    out->insert(out->end(), more.begin(), more.end());
}

// `n` bytes in which no three follow each other twice: a literal each.
// Pairs of a high byte below 0x80 and a low byte from 0x80, counting up.
Bytes UniqueTriples(size_t n)
{
    Bytes out(n);
    for (size_t i = 0; i < n; i++)
        out[i] = (unsigned char)(i % 2 == 0 ? (i / 2) >> 7 : 0x80 | ((i / 2) & 0x7F));
    return out;
}

// Blocks of literals alone, each of `BLOCK_LITERALS`: bytes drawn from the
// first `alphabets[k]` values for block k, redrawn where three would follow
// each other a second time in the input, so that no match is found. 256
// values give a stored block, fewer a coded one of a length that varies.
const size_t BLOCK_LITERALS = 16383;

Bytes LiteralBlocks(const std::vector<unsigned> &alphabets, uint64_t seed)
{
    std::vector<bool> seen(1u << 24);
    Bytes out;
    for (unsigned alphabet : alphabets) {
        for (size_t i = 0; i < BLOCK_LITERALS; i++) {
            for (;;) {
                seed = seed * 6364136223846793005ull + 1442695040888963407ull;
                unsigned char c = (unsigned char)((seed >> 33) % alphabet);
                size_t n = out.size();
                if (n < 2) {
                    out.push_back(c);
                    break;
                }
                unsigned triple = (unsigned)out[n - 2] << 16 | (unsigned)out[n - 1] << 8 | c;
                if (!seen[triple]) {
                    seen[triple] = true;
                    out.push_back(c);
                    break;
                }
            }
        }
    }
    return out;
}

// The blocks planned and coded in every forced order, on the run alone or
// on the workers alone, give zlib's stream: on the hard shapes and on
// shapes of the blocks themselves, whose reach the run's tally shows.
TEST(EngineBlocks, EveryOrderOfCodingGivesZlibsStream)
{
    const unsigned STORED_PAIRS = 12;
    struct BlockCase {
        const char *what;
        Bytes input;
        DWORD blocks; // 0: any number
        DWORD storedPhases;
        bool emptyLast;
        bool outOfWindow;
    };
    // Every other block stored, after a coded block of each length mod 8.
    std::vector<unsigned> alphabets;
    for (unsigned k = 0; k < STORED_PAIRS; k++)
        alphabets.insert(alphabets.end(), {60 + 13 * k, 256});
    Bytes fullThenEmpty = UniqueTriples(16382);
    Bytes start(fullThenEmpty.begin() + 2, fullThenEmpty.begin() + 12);
    Append(&fullThenEmpty, start);
    std::vector<BlockCase> blockCases = {
        {"stored blocks after every phase", LiteralBlocks(alphabets, 2), 2 * STORED_PAIRS, 0xFF, false, false},
        {"a full block, then an empty last one", fullThenEmpty, 2, 0, true, false},
        {"a full block, then the held literal", UniqueTriples(16384), 2, 0, false, false},
        {"a full block held alone", UniqueTriples(16383), 1, 0, false, false},
        {"random after a run: a block out of the window", Recipe({1, 0, 200, 0, 0, 0, 160, 0}, 1u << 20), 0, 0x11, false, true},
    };
    for (const BlockCase &c : blockCases) {
        Bytes expected = DeflateWithZlib(c.input);
        EngineTally tally = {};
        ExpectZlibStream(c.input, 0, ENGINE_TEST_SEGMENT, expected, c.what, ENGINE_RUN_ALONE,
                         &tally, BLOCKS_IN_ORDER);
        EXPECT_EQ(tally.runSteps, 2 * tally.blocks) << c.what;
        if (c.blocks != 0) {
            EXPECT_EQ(tally.blocks, c.blocks) << c.what;
        }
        EXPECT_EQ(tally.storedPhases & c.storedPhases, c.storedPhases) << c.what;
        EXPECT_EQ(tally.emptyLast != FALSE, c.emptyLast) << c.what;
        EXPECT_EQ(tally.outOfWindow > 0, c.outOfWindow) << c.what;
    }

    std::vector<Shape> hard;
    ASSERT_NO_FATAL_FAILURE(AddHardShapes(&hard));
    std::vector<Shape> cases;
    for (const Shape &c : hard)
        if (c.input.size() <= FORCED_SHAPE_BYTES)
            cases.push_back(c);
    for (const BlockCase &c : blockCases)
        cases.push_back({c.what, c.input});
    for (const Shape &c : cases) {
        Bytes expected = DeflateWithZlib(c.input);
        unsigned segment = ForcedSegment(c.input);
        // All on the run's thread, parse and blocks.
        ExpectZlibStream(c.input, 0, segment, expected, c.what, ENGINE_RUN_ALONE, NULL,
                         BLOCKS_IN_ORDER);
        ExpectZlibStream(c.input, 1, segment, expected, c.what, ENGINE_JOIN_ALL, NULL,
                         BLOCKS_REVERSED);
        ExpectZlibStream(c.input, 0, segment, expected, c.what, ENGINE_REFUSE_JOINS, NULL,
                         BLOCKS_INTERLEAVED);
        // Each block on whichever worker takes it, never the run (which has
        // no workers where the input has fewer than three segments).
        EngineTally tally = {};
        ExpectZlibStream(c.input, 3, segment, expected, c.what, ENGINE_JOIN_ALL, &tally,
                         BLOCKS_ON_WORKERS);
        if (tally.segments >= 3) {
            EXPECT_EQ(tally.runSteps, 0u) << c.what;
        }
    }
}

// A 24-byte string, then `others` near misses of it (its first three bytes
// and a different fourth: the same chain), then the string again: its only
// long match lies `others` + 1 entries down the chain. The fourth bytes are
// those that put no other string on the chain.
Bytes StringBehindNearMisses(size_t others)
{
    Bytes target = RandomBytes(24, 5);
    Bytes fourths = NearMissFourths(target);
    Bytes out = RandomBytes(100, 6);
    Append(&out, target);
    for (size_t i = 0; i < others; i++) {
        out.insert(out.end(), target.begin(), target.begin() + 3);
        out.push_back(fourths[i % fourths.size()]);
    }
    // Random bytes first, so that no match from before runs into the string.
    Append(&out, RandomBytes(8, 8));
    Append(&out, target);
    Append(&out, RandomBytes(64, 7));
    return out;
}

// Strings on the chain of the one at `at`, from `from` on.
size_t ChainEntriesBefore(const Bytes &input, size_t from, size_t at)
{
    size_t n = 0;
    for (size_t p = from; p < at; p++)
        n += HashAt(input, p) == HashAt(input, at) ? 1 : 0;
    return n;
}

// A byte z and 258 bytes r: z r[0..256) occurs earlier (a match of 257 at
// z), and so does r[0..258) (a match of 258 one step later).
Bytes LongerMatchAfter257()
{
    Bytes r = RandomBytes(259, 11);
    const unsigned char z = 0x5A;
    Bytes out = RandomBytes(200, 12);
    out.push_back(z);
    out.insert(out.end(), r.begin(), r.begin() + 256);
    out.push_back((unsigned char)(r[256] ^ 0xFF));
    Append(&out, RandomBytes(50, 13));
    out.push_back((unsigned char)(z ^ 0xFF));
    out.insert(out.end(), r.begin(), r.begin() + 258);
    out.push_back((unsigned char)(r[258] ^ 0xFF));
    Append(&out, RandomBytes(50, 14));
    out.push_back(z);
    out.insert(out.end(), r.begin(), r.begin() + 258);
    Append(&out, RandomBytes(100, 15));
    return out;
}

// The input ends with 20 bytes that occur twice before: nearer followed by
// 'Q', farther by zeros, as the bytes past the end are taken to be.
Bytes EndCopiedNearAndFar()
{
    Bytes tail = RandomBytes(20, 21);
    Bytes out = RandomBytes(100, 22);
    Append(&out, tail);
    out.insert(out.end(), 24, 0);
    Append(&out, RandomBytes(100, 23));
    Append(&out, tail);
    out.push_back('Q');
    Append(&out, RandomBytes(100, 24));
    Append(&out, tail);
    return out;
}

// `n` bytes of 240 values, uniform: a block that codes to about its size.
Bytes Letters240(size_t n, uint64_t seed)
{
    Bytes out(n);
    for (size_t i = 0; i < n; i++) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        out[i] = (unsigned char)((seed >> 33) % 240);
    }
    return out;
}

// zlib's rules at its edges, each an input where breaking the rule changes
// the stream.
TEST(EngineRules, EdgesGiveZlibsStream)
{
    struct Case {
        const char *what;
        Bytes input;
    };
    std::vector<Case> cases = {
        // A chain is followed for 4,096 entries: the 4,097th is not found.
        {"long match the 4,096th chain entry", StringBehindNearMisses(4095)},
        {"long match the 4,097th chain entry", StringBehindNearMisses(4096)},
        {"long match the 4,098th chain entry", StringBehindNearMisses(4097)},
        // Only a pending match of 258 skips the search.
        {"a match of 258 one step after one of 257", LongerMatchAfter257()},
        // At the end `nice` is the remaining length: the nearer copy,
        // reaching the end, wins over one that only the padding extends.
        {"end copied near and far", EndCopiedNearAndFar()},
        // Its raw size plus 4 is exactly its coded size: zlib stores it.
        {"stored at raw plus 4", Letters240(3261, 240 * 1000 + 3261)},
    };
    // The string's first copy is at 100, its last 88 bytes before the end.
    for (size_t i = 0; i < 3; i++) {
        const Bytes &input = cases[i].input;
        EXPECT_EQ(ChainEntriesBefore(input, 100, input.size() - 88), 4096 + i) << cases[i].what;
    }
    for (const Case &c : cases) {
        Bytes expected = DeflateWithZlib(c.input);
        ASSERT_FALSE(expected.empty()) << c.what;
        ExpectZlibStream(c.input, 0, ENGINE_SEGMENT, expected, c.what);
        ExpectEveryScheduleZlibs(c.input, expected, c.what, ENGINE_TEST_SEGMENT);
    }
    // The stored one is one stored block: 2 header bytes, 5 of the block's.
    Bytes stored = DeflateWithZlib(cases.back().input);
    EXPECT_EQ(stored.size(), 2 + 5 + cases.back().input.size() + 4);
}

// From a pending match of 32 or more zlib follows 1,024 chain entries, from
// 31 4,096: a long match one short of, at and one past the limit, after a
// pending match of 31, 32 and 33 (the recipe's chain edges, all nine).
TEST(EngineRules, ChainLimitsAfterAPendingMatchGiveZlibsStream)
{
    for (uint8_t pick = 0; pick < 9; pick++) {
        Bytes input = Recipe({12, pick, 0, 0}, 1u << 20);
        std::string what = "chain edge " + std::to_string(pick);
        Bytes expected = DeflateWithZlib(input);
        ASSERT_FALSE(expected.empty()) << what;
        ExpectZlibStream(input, 0, ENGINE_SEGMENT, expected, what);
        ExpectEveryScheduleZlibs(input, expected, what, ENGINE_TEST_SEGMENT);
    }
}

// A step with no match pending and the step after it walk their chains
// side by side: each chain's limit, one short of, at and one past it, for
// the first step (the other walk ended or at its limit too) and for the
// second (after a pending match of 31 to 33, with the first walk still
// going at 1,024 entries).
TEST(EngineRules, ChainLimitsOfTwoStepsSearchedTogetherGiveZlibsStream)
{
    for (uint8_t pick = 0; pick < 15; pick++) {
        Bytes input = Recipe({12, (uint8_t)(128 + pick), 0, 0}, 1u << 20);
        std::string what = "two chains, edge " + std::to_string(pick);
        Bytes expected = DeflateWithZlib(input);
        ASSERT_FALSE(expected.empty()) << what;
        ExpectZlibStream(input, 0, ENGINE_SEGMENT, expected, what);
        ExpectEveryScheduleZlibs(input, expected, what, ENGINE_TEST_SEGMENT);
    }
}

// The last segment parsed ahead, with zlib's window sliding in its last 262
// bytes, 65,274 into the window, where the slide drops the only source of a
// copy exactly 32,506 back (or, at 262 and more ahead, does not yet).
TEST(EngineRules, LastSegmentParsedAheadThroughASlideAtTheEnd)
{
    for (size_t ahead : {3u, 40u, 100u, 261u, 262u, 300u}) {
        for (size_t start : {(size_t)0, (size_t)0x100000}) {
            size_t to = start + 65274;
            Bytes input = RandomWithLoneCopy(to + ahead, to - 32506, to, ahead < 40 ? ahead : 40);
            Bytes expected = DeflateWithZlib(input);
            std::string what = std::to_string(ahead) + " bytes after " + std::to_string(to);
            // The shortest segments in the input of 64 KiB; past 1 MiB, where
            // each puts 32 KiB into its tables first, 4 KiB.
            unsigned shortest = start == 0 ? ENGINE_TEST_SEGMENT : 0x1000u;
            for (unsigned segment : {shortest, 0x2F01u}) {
                EngineTally tally = {};
                ExpectZlibStream(input, 1, segment, expected, what, ENGINE_JOIN_ALL, &tally);
                // Every segment joined, the last too: its symbols are the
                // ones parsed ahead.
                EXPECT_EQ(tally.joined, tally.segments) << what;
            }
        }
    }
}

// A segment starting at each phase of zlib's window around a slide, in
// windows starting at 0, 32 KiB and 1 MiB - 32 KiB: at the window's second
// half, and 65,273, 65,274 and 65,275 into it, where 263, 262 and 261
// bytes of the full window are ahead (zlib slides at the first step with
// fewer than 262). A parse begun there must know where zlib's window starts
// at its first step: at 65,274 the copy there of the only string exactly
// 32,506 back, which a slide one step early drops, is its only candidate.
// The parse before comes to it with nothing pending, so the run joins the
// segment at its first step; the segment length is the start itself, and
// a third or less of it, for more segments and workers.
TEST(EngineWindow, SegmentsStartingAtEveryPhaseOfASlideGiveZlibsStream)
{
    for (size_t window : {(size_t)0, (size_t)0x8000, (size_t)0xF8000}) {
        for (size_t into : {0x8000u, 65273u, 65274u, 65275u}) {
            size_t start = window + into;
            Bytes input = RandomWithLoneCopy(start + 0x2000, start - 32506, start, 40, true);
            Bytes expected = DeflateWithZlib(input);
            std::string what = "a segment at " + std::to_string(start);
            EngineTally tally = {};
            ExpectZlibStream(input, 1, (unsigned)start, expected, what, ENGINE_JOIN_ALL, &tally);
            EXPECT_EQ(tally.segments, 2u) << what;
            EXPECT_EQ(tally.joined, 2u) << what;
            ExpectEveryScheduleZlibs(input, expected, what, (unsigned)start);
            for (unsigned part = 3; part <= start / ENGINE_TEST_SEGMENT; part++) {
                if (start % part == 0) {
                    ExpectZlibStream(input, 3, (unsigned)(start / part), expected, what,
                                     ENGINE_JOIN_ALL);
                    break;
                }
            }
        }
    }
}

// zlib ends a block at its 16,383rd symbol: a literal, a match of 3 or of
// 258 just before, at or just after it, in a coded block and a stored one
// (the recipe's block ends, all 28), and text after them; segments short
// enough that one starts near every block end.
TEST(EngineRules, BlockEndsGiveZlibsStream)
{
    for (uint8_t pick = 0; pick < 28; pick++) {
        Bytes input = Recipe({15, pick, 0, 0, 4, 0, 8, 0}, 1u << 20);
        std::string what = "block end " + std::to_string(pick);
        ASSERT_GT(input.size(), 16383u) << what;
        Bytes expected = DeflateWithZlib(input);
        ExpectZlibStream(input, 0, ENGINE_SEGMENT, expected, what);
        ExpectEveryScheduleZlibs(input, expected, what, ENGINE_TEST_SEGMENT + 1);
    }
}

// The last segment takes the input's last 4 KiB and whatever is short of a
// whole segment: one, two, and a segment less one byte past whole ones, or
// none; with two segments or three (from which workers start).
TEST(EngineRules, LastSegmentOfEveryLengthGivesZlibsStream)
{
    const unsigned SEGMENT = ENGINE_TEST_SEGMENT + 1;
    Bytes text = Recipe({4, 3, 255, 255}, 4u << 20);
    for (unsigned whole : {1u, 2u, 9u}) {
        for (unsigned past : {0u, 1u, 2u, SEGMENT - 1}) {
            size_t size = 0x1000 + whole * SEGMENT + past;
            Bytes input(text.begin(), text.begin() + size);
            std::string what = std::to_string(size) + " bytes";
            Bytes expected = DeflateWithZlib(input);
            EngineTally tally = {};
            ExpectZlibStream(input, 4, SEGMENT, expected, what, ENGINE_JOIN_ALL, &tally);
            EXPECT_EQ(tally.segments, whole == 1 && past == 0 ? 1u : whole + 1) << what;
            ExpectZlibStream(input, 4, SEGMENT, expected, what, ENGINE_REFUSE_JOINS);
        }
    }
}

struct FailingIo {
    size_t readsLeft;
    size_t writesLeft;
};

BOOL ReadZeros(void *source, BYTE *buffer, DWORD bytes)
{
    FailingIo *io = (FailingIo *)source;
    if (io->readsLeft == 0)
        return FALSE;
    io->readsLeft--;
    memset(buffer, 'z', bytes);
    return TRUE;
}

BOOL TakeBytes(void *sink, const BYTE *bytes, DWORD count)
{
    (void)bytes;
    (void)count;
    FailingIo *io = (FailingIo *)sink;
    if (io->writesLeft == 0)
        return FALSE;
    io->writesLeft--;
    return TRUE;
}

// A failing source or sink, or memory that runs out, ends the engine with
// its code and gives back every block; a worker that cannot start leaves
// its share to the run.
TEST(EngineFaults, FailuresEndWithTheirCodes)
{
    const DWORD SIZE = 3u << 20;
    for (unsigned workers : {0u, 2u}) {
        EngineSettings settings = {workers, ENGINE_MIN_SEGMENT};
        DWORD length = 0;
        DWORD blocks = CountLiveHeapBlocks();

        FailingIo readFails = {2, 1000};
        EngineIo io = {ReadZeros, TakeBytes, &readFails, &readFails};
        EXPECT_EQ(DeflateWithEngine(&io, SIZE, &settings, &length), RESULT_FILE_IO_ERROR);
        EXPECT_EQ(CountLiveHeapBlocks(), blocks);

        FailingIo writeFails = {1000, 0};
        io = {ReadZeros, TakeBytes, &writeFails, &writeFails};
        EXPECT_EQ(DeflateWithEngine(&io, SIZE, &settings, &length), RESULT_FILE_IO_ERROR);
        EXPECT_EQ(CountLiveHeapBlocks(), blocks);

        // Each of the engine's allocations in turn.
        for (DWORD nth = 1;; nth++) {
            FailingIo fine = {1000, 1000};
            io = {ReadZeros, TakeBytes, &fine, &fine};
            ArmPlatformFault(OP_HEAP_ALLOC, nth, FAULT_FAIL);
            ResultCode result = DeflateWithEngine(&io, SIZE, &settings, &length);
            BOOL fired = HasPlatformFaultFired();
            DisarmPlatformFaults();
            EXPECT_EQ(CountLiveHeapBlocks(), blocks) << "allocation " << nth;
            if (!fired) {
                EXPECT_EQ(result, RESULT_OK);
                EXPECT_GT(nth, 10u);
                break;
            }
            EXPECT_EQ(result, RESULT_COMPRESSION_ERROR) << "allocation " << nth;
        }
    }

    Bytes input = Recipe({4, 3, 255, 255, 0, 1, 255, 255, 4, 3, 255, 255}, 4u << 20);
    Bytes expected = DeflateWithZlib(input);
    for (DWORD nth = 1; nth <= 3; nth++) {
        ArmPlatformFault(OP_CREATE_THREAD, nth, FAULT_FAIL);
        Bytes ours;
        EXPECT_TRUE(DeflateWithOurEngine(input, 3, ENGINE_MIN_SEGMENT, &ours));
        DisarmPlatformFaults();
        EXPECT_TRUE(ours == expected) << "thread " << nth << " not started";
    }
}

} // namespace

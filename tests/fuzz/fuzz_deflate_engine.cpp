// Fuzzes the deflate engine against zlib: the input is three bytes that
// choose how the engine runs, then a recipe (see tests/engine/shapes.h) for
// an input shaped to reach the hard places (zlib's constants, its window's
// slides, block ends, the end). The engine's stream must be zlib's (level
// 9, 1 MiB reads), byte for byte, with every segment parsed ahead and
// joined as early as it can be, and under a second schedule: every join
// refused, the run alone, or by timing; and the workers asked for must have
// started.
//
//   byte 0   bits 0-3  the segment length's step
//            bits 4-5  the second schedule
//            bits 6-7  the largest input made (one of SHAPE_LIMITS)
//   byte 1   bits 0-6  workers, 0 to 16: (their value + 1) % 17, so that
//                      a zero byte, which mutations favour, starts one
//            bit 7     the largest input is the fourth limit (else the
//                      third), which makes the largest inputs rare
//   byte 2   how the segment length is chosen (PrepareSegments)
//
// Built twice. fuzz_deflate_engine makes inputs of at most 6, 8, 16 or
// 100 KiB, with segments from 512 bytes: many segments, so that workers
// start on nearly every input, matches of every length and at every
// distance, runs, pending matches, chains of 1,024 and 4,096, block ends,
// segment borders and the first two slides of zlib's window occur; the
// small inputs run in well under a millisecond, those of 100 KiB in tens.
// fuzz_deflate_window makes them of
// at most 24, 40, 96 or 192 KiB, for the window's slides (at 65,274 and
// every 32 KiB on) and copies from its far edge, a few dozen a second.
#include <malloc.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <vector>

#include "engine.h"
#include "fuzz_support.h"
#include "shapes.h"

#ifndef SHAPE_LIMITS
#error "SHAPE_LIMITS (the four largest inputs made) must be defined"
#endif
#ifndef SEGMENT_STEP
#error "SEGMENT_STEP (how far apart the 16 segment lengths are) must be defined"
#endif

// The end of the input the last segment always takes, and the segments an
// input is cut into at most (each parsed ahead puts up to 32 KiB into its
// tables first: more would cost more than they find).
#define LAST_SEGMENT_LEAST 0x1000u
#define MOST_SEGMENTS 32u
#define MOST_WORKERS 16u

// How often workers started, and how large the inputs made were, printed
// at the end.
static unsigned long long inputsRun;
static unsigned long long inputsWithWorkers;
static unsigned long long workersStarted;
static unsigned long long inputsPast24K;
static unsigned long long bytesMade;

static void PrintWorkerCounts(void)
{
    double share = inputsRun != 0 ? 100.0 * (double)inputsWithWorkers / (double)inputsRun : 0.0;
    fprintf(stderr,
            "inputs: %llu, with workers started: %llu (%.1f %%), workers started: %llu; "
            "past 24 KiB: %llu, %.0f bytes on average\n",
            inputsRun, inputsWithWorkers, share, workersStarted, inputsPast24K,
            inputsRun != 0 ? (double)bytesMade / (double)inputsRun : 0.0);
}

// The engine takes a few MiB for each input and gives them back: kept in
// the heap rather than mapped afresh each time, they cost no page faults.
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    (void)argc;
    (void)argv;
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    atexit(PrintWorkerCounts);
    return 0;
}

// Fills `n` bytes at the front of `input` with random letters: coded,
// joined at once, cheap.
static void PadFront(Bytes *input, size_t n, uint32_t seed)
{
    Bytes letters(n);
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        letters[i] = (unsigned char)('a' + (seed >> 27));
    }
    input->insert(input->begin(), letters.begin(), letters.end());
}

// The segment length, from the step `step` (0-15) and byte 2 (`how`), for
// `input`, which has three segments or more, so that workers start: the
// length is made shorter for a short input, and a very short one gets
// letters in front (its end stays as made). Byte 2's top bits:
//   0, 1  ENGINE_TEST_SEGMENT + step * SEGMENT_STEP + the low 7 bits
//   2     a length that puts a segment's start at a place of zlib's window:
//         B = 32 KiB * j (j = 1 + bits 0-1) and, when bit 2 is set,
//         32,506 on (65,274 into the window before, the first 32 KiB
//         slide), plus step - 8; the length is a divisor of B (bits 3-5
//         pick which)
//   3     as 0 with the low 4 bits, and the input shortened so that the
//         last segment is 4 KiB and 0, 1, 2 or length - 1 bytes
// A length that would make more than MOST_SEGMENTS is made longer.
static unsigned PrepareSegments(unsigned step, unsigned how, Bytes *input)
{
    unsigned base = ENGINE_TEST_SEGMENT + step * SEGMENT_STEP;
    unsigned length = base + (how & 0x7F);
    if ((how >> 6) == 3)
        length = base + (how & 0x0F);
    // Three segments or more: shorter ones, or letters in front.
    size_t size = input->size();
    size_t room = LAST_SEGMENT_LEAST + 3 * ENGINE_TEST_SEGMENT;
    room = size > room ? (size - LAST_SEGMENT_LEAST) / 3 : ENGINE_TEST_SEGMENT;
    if (length > room)
        length = (unsigned)room;
    if (size < LAST_SEGMENT_LEAST + 3 * length) {
        PadFront(input, LAST_SEGMENT_LEAST + 3 * length - size, how * 256 + step);
        size = input->size();
    }
    unsigned least = ENGINE_TEST_SEGMENT;
    if ((size - LAST_SEGMENT_LEAST) / MOST_SEGMENTS > least)
        least = (unsigned)((size - LAST_SEGMENT_LEAST) / MOST_SEGMENTS);
    if (length < least)
        length = least;
    if ((how >> 6) == 2) {
        unsigned start = 0x8000u * (1 + (how & 3)) + ((how & 4) != 0 ? 32506u : 0u) + step - 8;
        if (start + LAST_SEGMENT_LEAST <= size) {
            // Those that make three segments or more, else the longest.
            size_t most = (size - LAST_SEGMENT_LEAST) / 2;
            std::vector<unsigned> divisors;
            for (unsigned d = 1; d * d <= start; d++) {
                for (unsigned e : {d, start / d}) {
                    if (start % d == 0 && e >= least && e <= most &&
                        std::find(divisors.begin(), divisors.end(), e) == divisors.end())
                        divisors.push_back(e);
                }
            }
            std::sort(divisors.begin(), divisors.end());
            length = divisors.empty() ? start : divisors[((how >> 3) & 7) % divisors.size()];
        }
    } else if ((how >> 6) == 3) {
        static const unsigned PAST[] = {0, 1, 2, 0};
        unsigned past = (how >> 4) == 0xF ? length - 1 : PAST[(how >> 4) & 3];
        size_t whole = (size - LAST_SEGMENT_LEAST - past) / length;
        if (whole >= 2)
            input->resize(LAST_SEGMENT_LEAST + whole * length + past);
    }
    return length;
}

// The workers a run must have started: none under ENGINE_RUN_ALONE or with
// fewer than three segments, else those asked for, up to the engine's
// bound where it has one.
static unsigned WorkersExpected(unsigned workers, EngineSchedule schedule, const EngineTally &tally)
{
    if (schedule == ENGINE_RUN_ALONE || tally.segments < 3)
        return 0;
#ifdef ENGINE_MAX_WORKERS
    if (workers > ENGINE_MAX_WORKERS)
        return ENGINE_MAX_WORKERS;
#endif
    return workers;
}

// The workers the run started.
static unsigned RunEngine(const Bytes &input, unsigned workers, unsigned segment,
                          EngineSchedule schedule, const Bytes &expected, EngineTally *tally)
{
    Bytes ours;
    unsigned threads = 0;
    REQUIRE(DeflateWithOurEngine(input, workers, segment, &ours, schedule, tally, &threads));
    REQUIRE(ours == expected);
    REQUIRE(threads == WorkersExpected(workers, schedule, *tally));
    return threads;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    static const size_t LIMITS[4] = {SHAPE_LIMITS};
    unsigned workers = ((data[1] & 0x7F) + 1) % (MOST_WORKERS + 1);
    unsigned limit = data[0] >> 6;
    if (limit == 3 && (data[1] & 0x80) == 0)
        limit = 2;
    Bytes input = MakeShapedInput(data + 3, size - 3, LIMITS[limit]);
    unsigned segment = PrepareSegments(data[0] & 0x0F, data[2], &input);
    Bytes expected = DeflateWithZlib(input);
    REQUIRE(!expected.empty());

    EngineTally tally = {};
    unsigned threads = RunEngine(input, workers, segment, ENGINE_JOIN_ALL, expected, &tally);
    REQUIRE(tally.parsedAhead == tally.segments);
    tally = EngineTally();
    switch ((data[0] >> 4) & 3) {
    case 0:
        threads += RunEngine(input, workers, segment, ENGINE_REFUSE_JOINS, expected, &tally);
        REQUIRE(tally.joined == 0);
        break;
    case 1:
        RunEngine(input, workers, segment, ENGINE_RUN_ALONE, expected, &tally);
        REQUIRE(tally.parsedAhead == 0);
        break;
    default:
        threads += RunEngine(input, workers, ENGINE_MIN_SEGMENT, ENGINE_BY_TIMING, expected,
                             &tally);
        break;
    }
    inputsRun++;
    inputsPast24K += input.size() > 0x6000 ? 1 : 0;
    bytesMade += input.size();
    inputsWithWorkers += threads != 0 ? 1 : 0;
    workersStarted += threads;
    return 0;
}

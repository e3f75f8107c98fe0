// Fuzzes the deflate engine against zlib: the input is a recipe (see
// tests/engine/shapes.h) for an input shaped to reach the hard places
// (zlib's constants, its window's slides, the end); byte 0 picks the
// segment length, short, a second schedule and the largest input made. The
// engine's stream must be zlib's (level 9, 1 MiB reads), byte for byte,
// with every segment parsed ahead and joined as early as it can be, and
// under the second schedule: every join refused, the run alone, or by
// timing.
//
// Built twice. fuzz_deflate_engine makes inputs of at most 2, 4, 6 or
// 10 KiB, fast enough for a thousand executions a second, where matches of
// every length and at every distance, runs, pending matches, chains of
// 1,024, blocks and segment borders occur. fuzz_deflate_window makes them
// of at most 24, 40, 96 or 192 KiB, for chains of 4,096, the window's
// slides (at 65,274 and every 32 KiB on) and copies from its far edge, a
// few dozen a second.
#include <malloc.h>
#include <stddef.h>
#include <stdint.h>

#include "engine.h"
#include "fuzz_support.h"
#include "shapes.h"

#ifndef SHAPE_LIMITS
#error "SHAPE_LIMITS (the four largest inputs made) must be defined"
#endif
#ifndef SEGMENT_STEP
#error "SEGMENT_STEP (how far apart the 16 segment lengths are) must be defined"
#endif

// The engine takes a few MiB for each input and gives them back: kept in
// the heap rather than mapped afresh each time, they cost no page faults.
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    (void)argc;
    (void)argv;
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    static const size_t LIMITS[4] = {SHAPE_LIMITS};
    unsigned segment = ENGINE_TEST_SEGMENT + (data[0] & 0x0F) * SEGMENT_STEP + 1;
    Bytes input = MakeShapedInput(data + 1, size - 1, LIMITS[data[0] >> 6]);
    Bytes expected = DeflateWithZlib(input);
    REQUIRE(!expected.empty());

    Bytes ours;
    EngineTally tally = {};
    REQUIRE(DeflateWithOurEngine(input, 1, segment, &ours, ENGINE_JOIN_ALL, &tally));
    REQUIRE(ours == expected);
    REQUIRE(tally.parsedAhead == tally.segments);
    switch ((data[0] >> 4) & 3) {
    case 0:
        REQUIRE(DeflateWithOurEngine(input, 1, segment, &ours, ENGINE_REFUSE_JOINS));
        break;
    case 1:
        REQUIRE(DeflateWithOurEngine(input, 0, segment, &ours, ENGINE_RUN_ALONE));
        break;
    default:
        REQUIRE(DeflateWithOurEngine(input, (data[0] >> 4) & 3, ENGINE_MIN_SEGMENT, &ours));
        break;
    }
    REQUIRE(ours == expected);
    return 0;
}

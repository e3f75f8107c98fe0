// Fuzzes the deflate engine against zlib: the input is a recipe (see
// tests/engine/shapes.h) for an input of up to 192 KiB, shaped to reach the
// hard places (zlib's constants, its window's slides, the end); byte 0
// picks the segment length, short, and a second schedule. The engine's
// stream must be zlib's (level 9, 1 MiB reads), byte for byte, with every
// segment parsed ahead and joined as early as it can be, and under the
// second schedule: every join refused, the run alone, or by timing.
#include <stddef.h>
#include <stdint.h>

#include "engine.h"
#include "fuzz_support.h"
#include "shapes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    unsigned segment = ENGINE_TEST_SEGMENT + (data[0] & 0x0F) * 0x1100 + 1;
    Bytes input = MakeShapedInput(data + 1, size - 1, 0x30000);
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

// Fuzzes the deflate engine against zlib: the input is a recipe (see
// tests/engine/shapes.h) for an input of up to 1 MiB and 64 KiB, shaped to reach the
// hard places; byte 0 picks the workers and the segment length. The engine's
// stream must be zlib's (level 9, 1 MiB reads), byte for byte, both with the
// workers and small segments (so that segments are joined) and with the run
// parsing alone.
#include <stddef.h>
#include <stdint.h>

#include "engine.h"
#include "fuzz_support.h"
#include "shapes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    unsigned workers = 1 + data[0] % 3;
    unsigned segment = ENGINE_MIN_SEGMENT * (1 + (data[0] >> 2) % 3);
    Bytes input = MakeShapedInput(data + 1, size - 1, 0x110000);
    Bytes expected = DeflateWithZlib(input);
    REQUIRE(!expected.empty());

    Bytes ours;
    REQUIRE(DeflateWithOurEngine(input, workers, segment, &ours));
    REQUIRE(ours == expected);
    if (data[0] & 0x80) {
        REQUIRE(DeflateWithOurEngine(input, 0, ENGINE_SEGMENT, &ours));
        REQUIRE(ours == expected);
    }
    return 0;
}

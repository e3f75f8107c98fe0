// Inputs shaped to reach the deflate engine's hard places, from a short
// recipe: sizes around 1 MiB and zlib's window slides (and the slide edge
// near the end), long runs of one byte and exactly periodic data (where a
// parse started ahead never meets the true one), binaries with stride-2
// regions, random bytes, text, repeats at the window's far edge, block
// ends; plus the same input through zlib as the packer calls it.
#ifndef VELMOR_ENGINE_SHAPES_H
#define VELMOR_ENGINE_SHAPES_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "engine.h"

typedef std::vector<unsigned char> Bytes;

// zlib's hash of the three bytes at `p` (level 9: 15 bits).
unsigned HashAt(const Bytes &b, size_t p);

// The bytes x for which s[0..3) x, followed by s again, puts no string of
// s's hash but the two copies of its start: fourth bytes of near misses,
// each on s's chain once.
Bytes NearMissFourths(const Bytes &s);

// Builds an input from the recipe's bytes, at most `limit` bytes long.
Bytes MakeShapedInput(const uint8_t *recipe, size_t recipeSize, size_t limit);

// A mixed corpus of files, `total` bytes in all, from `seed`.
std::vector<Bytes> MakeMixedCorpus(uint32_t seed, size_t total);

// zlib's stream: deflateInit at level 9, reads of 1 MiB with Z_NO_FLUSH,
// then Z_FINISH with no input, an output area of 1 MiB each call.
Bytes DeflateWithZlib(const Bytes &input);

// The engine's stream for the same input; false when it fails. In
// *threads, unless it is NULL, how many threads the process had more than
// before the call at the engine's first read (0 when it read nothing):
// its workers.
bool DeflateWithOurEngine(const Bytes &input, unsigned workers, unsigned segmentBytes,
                          Bytes *stream, EngineSchedule schedule = ENGINE_BY_TIMING,
                          EngineTally *tally = NULL, unsigned *threads = NULL,
                          BlockOrder order = BLOCKS_BY_TIMING);

#endif

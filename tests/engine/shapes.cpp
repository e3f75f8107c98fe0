#include "shapes.h"

#include <pthread.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>

#include "engine.h"

unsigned HashAt(const Bytes &b, size_t p)
{
    return ((b[p] << 10) ^ (b[p + 1] << 5) ^ b[p + 2]) & 0x7FFF;
}

Bytes NearMissFourths(const Bytes &s)
{
    const unsigned hash = HashAt(s, 0);
    Bytes probe = {s[0], s[1], s[2], 0, s[0], s[1]};
    Bytes fourths;
    for (unsigned x = 0; x < 256; x++) {
        probe[3] = (unsigned char)x;
        if (x != s[3] && HashAt(probe, 1) != hash && HashAt(probe, 2) != hash &&
            HashAt(probe, 3) != hash)
            fourths.push_back((unsigned char)x);
    }
    return fourths;
}

namespace {

// A small generator of our own, so that a corpus is the same everywhere.
struct Mixer {
    uint64_t state;
};

uint32_t NextNumber(Mixer *m)
{
    m->state = m->state * 6364136223846793005ull + 1442695040888963407ull;
    return (uint32_t)(m->state >> 33);
}

const char *const WORDS[] = {"the", "deflate", "window", "of", "match", "and", "a", "segment",
                             "block", "to", "is", "zlib", "parse", "chain", "in", "stored",
                             "void", "return", "int", "{", "}", ";", "\n", "    ", "(", ")",
                             "static", "const", "for", "if", "0x", "1", "2", "length"};

void AddRandom(Bytes *out, Mixer *m, size_t n)
{
    for (size_t i = 0; i < n; i++)
        out->push_back((unsigned char)NextNumber(m));
}

void AddText(Bytes *out, Mixer *m, size_t n)
{
    size_t end = out->size() + n;
    const size_t count = sizeof WORDS / sizeof WORDS[0];
    while (out->size() < end) {
        // A skewed pick: low words far more often.
        uint32_t r = NextNumber(m);
        const char *word = WORDS[(r % count) * (r % count) / count];
        out->insert(out->end(), word, word + strlen(word));
        if (r & 0x100)
            out->push_back(' ');
    }
    out->resize(end);
}

// Instructions and tables: two-byte values with a small varying low byte,
// the shape of stride-2 regions in binaries.
void AddStrideTwo(Bytes *out, Mixer *m, size_t n)
{
    uint32_t base = NextNumber(m);
    for (size_t i = 0; i < n; i++) {
        if (i % 2 == 0)
            out->push_back((unsigned char)(base + (NextNumber(m) % 4)));
        else
            out->push_back((unsigned char)((NextNumber(m) % 8) == 0 ? NextNumber(m) : 0));
        if (i % 4096 == 0)
            base = NextNumber(m);
    }
}

void AddRun(Bytes *out, unsigned char value, size_t n)
{
    out->insert(out->end(), n, value);
}

void AddPeriodic(Bytes *out, Mixer *m, size_t period, size_t n)
{
    Bytes unit;
    AddRandom(&unit, m, period);
    for (size_t i = 0; i < n; i++)
        out->push_back(unit[i % period]);
}

// Copies of earlier bytes from near the window's far edge (32,506 back and
// around it), with a changed byte now and then.
void AddFarRepeat(Bytes *out, Mixer *m, size_t distance, size_t n)
{
    if (out->size() < distance) {
        AddRandom(out, m, n);
        return;
    }
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (*out)[out->size() - distance];
        if (NextNumber(m) % 97 == 0)
            c ^= 0x5A;
        out->push_back(c);
    }
}

// zlib's constants, each to be met give or take two: the longest match, the
// farthest a 3-byte match may be, the farthest match, the window, the point
// where the window slides.
const size_t EDGES[] = {258, 4096, 32506, 32768, 65274};

size_t NearEdge(uint32_t pick)
{
    return EDGES[pick % 5] + (pick / 5) % 5 - 2;
}

// A copy of `n` earlier bytes from `distance` back (random bytes where
// there are not enough).
void AddCopy(Bytes *out, Mixer *m, size_t distance, size_t n)
{
    if (distance == 0 || out->size() < distance) {
        AddRandom(out, m, n);
        return;
    }
    for (size_t i = 0; i < n; i++)
        out->push_back((*out)[out->size() - distance]);
}

// Runs of 257 to 259 of one byte between random bytes.
void AddRuns(Bytes *out, Mixer *m, uint32_t pick, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        AddRun(out, (unsigned char)NextNumber(m), 257 + (pick + i) % 3);
        AddRandom(out, m, 1 + NextNumber(m) % 300);
    }
}

// Three-byte matches 4,095 to 4,097 back, between random bytes.
void AddFarThrees(Bytes *out, Mixer *m, uint32_t pick, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        AddRandom(out, m, 1 + NextNumber(m) % 64);
        size_t distance = 4095 + (pick + i) % 3;
        AddCopy(out, m, distance, 3);
    }
}

// A string whose only long match is `entries` down its hash chain, searched
// one step after a match of `pending` bytes:
//   u                      100 random bytes, the long match
//   z u[0..pending-1) y    z's match of `pending` at the end; at u[0], a
//                          match of pending-1, which does not beat it
//   u[0..3) x              entries-2 times, near misses on u's chain
//   z u                    the end: a match of `pending` at z, pending while
//                          u's chain is walked, and of 100 at u[0]
// From a pending match of 32 or more zlib follows 1,024 entries, from less
// 4,096: with `pending` from 31 to 33 and `entries` one short of, at or one
// past that limit, the match of 100 is found or missed by one entry. The x
// are bytes that put no other string on u's chain; u and its neighbours are
// made again until none do.
void AddChainEdge(Bytes *out, Mixer *m, uint32_t pick)
{
    size_t pending = 31 + pick % 3;
    size_t entries = (pending >= 32 ? 1024 : 4096) + (pick / 3) % 3 - 1;
    const unsigned char z = 0xA7;
    for (;;) {
        Bytes block;
        AddRandom(&block, m, 8);
        size_t a = block.size();
        AddRandom(&block, m, 100);
        Bytes u(block.begin() + a, block.end());
        unsigned hash = HashAt(block, a);
        block.push_back(z);
        block.insert(block.end(), u.begin(), u.begin() + pending - 1);
        block.push_back((unsigned char)(u[pending - 1] ^ 0xFF));
        Bytes fourths = NearMissFourths(u);
        for (size_t i = 0; i + 2 < entries; i++) {
            block.insert(block.end(), u.begin(), u.begin() + 3);
            block.push_back(fourths[i % fourths.size()]);
        }
        AddRandom(&block, m, 8);
        size_t end = block.size() + 1;
        block.push_back(z);
        block.insert(block.end(), u.begin(), u.end());
        AddRandom(&block, m, 8);
        size_t onChain = 0;
        for (size_t p = a; p < end; p++)
            onChain += HashAt(block, p) == hash ? 1 : 0;
        if (onChain == entries) {
            out->insert(out->end(), block.begin(), block.end());
            return;
        }
    }
}

// The bytes x below 0x80 for which an entry `e` x, followed by the next
// entry's first two bytes `n`, puts no string from its `from`-th byte on on
// either chain.
Bytes FourthsOffBoth(const Bytes &e, size_t from, const Bytes &n, unsigned hashZ, unsigned hashU)
{
    Bytes probe = e;
    probe.push_back(0);
    probe.insert(probe.end(), n.begin(), n.begin() + 2);
    Bytes fourths;
    for (unsigned x = 0; x < 256; x++) {
        probe[e.size()] = (unsigned char)x;
        bool off = true;
        for (size_t p = from; p <= e.size() && off; p++)
            off = HashAt(probe, p) != hashZ && HashAt(probe, p) != hashU;
        if (off && x < 0x80)
            fourths.push_back((unsigned char)x);
    }
    return fourths;
}

// Two chains searched side by side: a step with no match pending, at z,
// and the step after it, at u (100 random bytes), each with its long match
// `entries` down its chain, one short of, at or one past a limit. By pick
// (0 to 14):
//   0-8    u's chain: z's step finds z u[0..pending-1) y, pending 31 to 33,
//          1,101 entries down z's chain (so z's walk is still going when
//          u's has passed 1,024), and u's step then follows 1,024 or 4,096
//          entries to reach u itself
//   9-11   z's chain: z u itself 4,096 down z's chain, u's chain one entry
//          long (z's walk goes on alone)
//   12-14  both: the near misses are z u[0..3) x, one entry on each chain,
//          and z u is 4,096 down both (both walks reach their limit at once)
// Near misses are made of u's first bytes and a byte x that puts no other
// string on either chain. Before z, random high bytes found nowhere
// earlier, then a copy of 20 others: z's step comes right after that match,
// with nothing pending and no search begun for it. 300 random bytes after u
// keep the end out of reach.
void AddTwoChainEdge(Bytes *out, Mixer *m, uint32_t pick)
{
    pick %= 15;
    size_t kind = pick < 9 ? 0 : pick < 12 ? 1 : 2;
    size_t pending = 31 + (pick / 3) % 3;
    size_t limit = kind == 0 && pending >= 32 ? 1024 : 4096;
    size_t entries = limit + pick % 3 - 1;
    const unsigned char z = 0xA7;
    for (;;) {
        Bytes u;
        AddRandom(&u, m, 100);
        Bytes onZ3 = {z, u[0], u[1]};
        Bytes onU3 = {u[0], u[1], u[2]};
        Bytes onBoth = {z, u[0], u[1], u[2]};
        unsigned hashZ = HashAt(onZ3, 0);
        unsigned hashU = HashAt(onU3, 0);
        Bytes block;
        AddRandom(&block, m, 8);
        // A string found nowhere else, copied just before z: z's step comes
        // right after a match, as a fresh step.
        Bytes lead;
        for (size_t i = 0; i < 20; i++)
            lead.push_back((unsigned char)(0x80 | NextNumber(m)));
        block.insert(block.end(), lead.begin(), lead.end());
        block.push_back((unsigned char)(z ^ 1));
        size_t aOnChain = 0;
        size_t uOnChain = 0;
        if (kind == 0) {
            block.insert(block.end(), u.begin(), u.end());
            block.push_back(z);
            block.insert(block.end(), u.begin(), u.begin() + pending - 1);
            block.push_back((unsigned char)(u[pending - 1] ^ 0xFF));
            Bytes fourths = FourthsOffBoth(onU3, 1, onU3, hashZ, hashU);
            if (fourths.empty())
                continue;
            for (size_t i = 0; i + 2 < entries; i++) {
                block.insert(block.end(), onU3.begin(), onU3.end());
                block.push_back(fourths[NextNumber(m) % fourths.size()]);
            }
            fourths = FourthsOffBoth(onZ3, 1, onZ3, hashZ, hashU);
            if (fourths.empty())
                continue;
            for (size_t i = 0; i < 1100; i++) {
                block.insert(block.end(), onZ3.begin(), onZ3.end());
                block.push_back(fourths[NextNumber(m) % fourths.size()]);
            }
            aOnChain = 1101;
            uOnChain = entries;
        } else {
            block.push_back(z);
            block.insert(block.end(), u.begin(), u.end());
            const Bytes &entry = kind == 1 ? onZ3 : onBoth;
            Bytes fourths = FourthsOffBoth(entry, kind == 1 ? 1 : 2, entry, hashZ, hashU);
            if (fourths.empty())
                continue;
            for (size_t i = 0; i + 1 < entries; i++) {
                block.insert(block.end(), entry.begin(), entry.end());
                block.push_back(fourths[NextNumber(m) % fourths.size()]);
            }
            aOnChain = entries;
            uOnChain = kind == 1 ? 1 : entries;
        }
        size_t quiet = block.size();
        for (size_t i = 0; i < 8; i++)
            block.push_back((unsigned char)(0x80 | NextNumber(m)));
        size_t lastQuiet = block.size();
        block.insert(block.end(), lead.begin(), lead.end());
        size_t end = block.size();
        block.push_back(z);
        block.insert(block.end(), u.begin(), u.end());
        AddRandom(&block, m, 300);
        // The chains as counted, and no three bytes from the quiet ones up
        // to the copy found earlier (the fourths are below 0x80).
        size_t onZ = 0;
        size_t onU = 0;
        for (size_t p = 0; p < end; p++) {
            onZ += HashAt(block, p) == hashZ ? 1 : 0;
            onU += HashAt(block, p) == hashU ? 1 : 0;
        }
        bool quietAlone = true;
        for (size_t p = quiet; p < lastQuiet && quietAlone; p++)
            for (size_t r = 0; r < p && quietAlone; r++)
                quietAlone = memcmp(&block[r], &block[p], 3) != 0;
        if (onZ == aOnChain && onU == uOnChain && quietAlone) {
            out->insert(out->end(), block.begin(), block.end());
            return;
        }
    }
}

// Random letters a to p: coded, never stored, so a changed parse shows in
// the stream; and never one of MakeLoneSource's high bytes.
void AddLetters(Bytes *out, Mixer *m, size_t n)
{
    for (size_t i = 0; i < n; i++)
        out->push_back((unsigned char)('a' + NextNumber(m) % 16));
}

// Overwrites the `n` bytes at `from` with random high bytes whose first
// three have a hash that no string after `from` and before `to` has: a copy
// of them at `to` has its source at the head of its chain, its only
// candidate. (Fewer than 32,768 strings lie between, so some hash is
// always free; with letters between, most are.)
void MakeLoneSource(Bytes *out, Mixer *m, size_t from, size_t to, size_t n)
{
    for (;;) {
        for (size_t i = 0; i < n; i++)
            (*out)[from + i] = (unsigned char)(0x80 | NextNumber(m));
        unsigned hash = HashAt(*out, from);
        bool alone = true;
        for (size_t p = from + 1; p < to && alone; p++)
            alone = HashAt(*out, p) != hash;
        if (alone)
            return;
    }
}

// Grows the input to a size just short of, at, or past a place where
// zlib's window slides (65,274 into a window of 32 KiB steps, the first
// slide too), then copies a few bytes from exactly 32,506 back (or one
// nearer or farther). Grown with text, the copy is one candidate among
// many; `lone`, grown with letters, the copy's source is its only
// candidate, which a slide one step early, or one missed, changes. If
// asked, the input then ends 100, 261 or 262 bytes after the copy's start:
// fewer than 262 ahead, zlib slides there and loses the copy's source.
// With `lead`, the 20 bytes before the copy are made a copy of 20 high
// bytes 3,000 back, a match that ends right before it: the parse comes to
// the copy with nothing pending, as a parse begun there does, so that a
// segment starting at the copy is joined at its first step.
void AddSlideCopy(Bytes *out, Mixer *m, uint32_t a, uint32_t b, size_t limit)
{
    static const size_t AHEAD[] = {0, 100, 261, 262};
    const size_t LEAD = 20;
    const size_t LEAD_BACK = 3000;
    size_t windows = a % 6;
    bool lone = (a / 6) % 2 != 0;
    size_t ahead = AHEAD[(a / 12) % 4];
    bool lead = (a / 48) % 2 != 0;
    long delta = (long)(b % 16) - 8;
    if (b & 0x10)
        delta -= 262;
    size_t distance = 32506 - (b >> 5) % 3 + 1;
    size_t n = 8 + b % 40;
    size_t target = (size_t)((long)(windows * 32768 + 65274) + delta);
    if (target > limit)
        target = limit;
    if (target > out->size()) {
        if (lone)
            AddLetters(out, m, target - out->size());
        else
            AddText(out, m, target - out->size());
    }
    if (out->size() >= limit)
        return;
    size_t at = out->size();
    if (lead && at >= LEAD_BACK + LEAD) {
        for (size_t i = 0; i < LEAD; i++)
            (*out)[at - LEAD_BACK - LEAD + i] = (unsigned char)(0x80 | NextNumber(m));
        std::copy(out->end() - LEAD_BACK - LEAD, out->end() - LEAD_BACK, out->end() - LEAD);
    }
    if (lone && at >= distance)
        MakeLoneSource(out, m, at - distance, at, n);
    AddCopy(out, m, distance, n);
    if (ahead != 0 && at + ahead > out->size())
        AddLetters(out, m, at + ahead - out->size());
}

// zlib ends a block at its 16,383rd symbol. From the start of a block
// (the input's, say), `n` = 16,383 give or take three literals, none a
// match (every three bytes new: 48 byte values, coded, never stored; or
// random bytes, mostly stored), then a match of 3 or 258 from 1,000 back:
// the cut falls just before, on or just after the match. Strings made
// before are not looked at: at the input's start there are none.
void AddBlockCut(Bytes *out, Mixer *m, uint32_t a, size_t limit)
{
    size_t n = 16383 - 3 + a % 7;
    bool stored = (a / 7) % 2 != 0;
    size_t length = (a / 14) % 2 != 0 ? 258 : 3;
    size_t from = out->size();
    if (from + n + length > limit)
        return;
    if (stored) {
        AddRandom(out, m, n);
    } else {
        std::vector<bool> seen(48 * 48 * 48);
        unsigned x = NextNumber(m) % 48;
        unsigned y = NextNumber(m) % 48;
        out->push_back((unsigned char)(0xC0 + x));
        out->push_back((unsigned char)(0xC0 + y));
        for (size_t i = 2; i < n; i++) {
            unsigned z = NextNumber(m) % 48;
            // A pair is followed by 48 triples; should all be used, one
            // repeats (a match: the count is off, nothing else).
            for (unsigned tries = 0; tries < 48 && seen[(x * 48 + y) * 48 + z]; tries++)
                z = (z + 1) % 48;
            seen[(x * 48 + y) * 48 + z] = true;
            out->push_back((unsigned char)(0xC0 + z));
            x = y;
            y = z;
        }
    }
    AddCopy(out, m, 1000, length);
}

} // namespace

Bytes MakeShapedInput(const uint8_t *recipe, size_t recipeSize, size_t limit)
{
    static const size_t SIZE_MARKS[] = {65274, 65536, 98304, 131072, 0x100000, 0x100000 + 65274,
                                        0x100000 + 32768, 3 * 32768 + 65274 - 32768};
    Bytes out;
    Mixer m = {0x9E3779B97F4A7C15ull};
    size_t at = 0;
    while (at + 4 <= recipeSize && out.size() < limit) {
        uint8_t kind = recipe[at];
        uint32_t a = recipe[at + 1];
        uint32_t b = recipe[at + 2];
        uint32_t c = recipe[at + 3];
        at += 4;
        m.state ^= (uint64_t)(a * 65536 + b * 256 + c) << 7;
        size_t n = (size_t)(b * 256 + c) * (1 + (a & 7)) + 1; // up to about 512 KiB
        // Nothing past the limit is made: what would be cut off costs time.
        size_t room = limit - out.size();
        size_t fit = n < room ? n : room;
        size_t fitTwice = 2 * n < room ? 2 * n : room;
        switch (kind % 16) {
        case 0:
            AddRandom(&out, &m, fit);
            break;
        case 1:
            AddRun(&out, (unsigned char)a, fitTwice);
            break;
        case 2:
            AddPeriodic(&out, &m, 1 + (a * 7 + b) % 300, fitTwice);
            break;
        case 3:
            AddFarRepeat(&out, &m, 32506 + (a % 16) - 8, fit);
            break;
        case 4:
            AddText(&out, &m, fit);
            break;
        case 5:
            AddStrideTwo(&out, &m, fit);
            break;
        case 6: {
            // Grow (with text) to a mark near 1 MiB or a window slide, give
            // or take a little: the end meets the window at every phase.
            size_t mark = SIZE_MARKS[a % (sizeof SIZE_MARKS / sizeof SIZE_MARKS[0])];
            long delta = (long)(b % 64) - 32 + (long)(c % 8) * 37 - 148;
            size_t target = (size_t)((long)mark + delta);
            if (target > limit)
                target = limit;
            if (target > out.size())
                AddText(&out, &m, target - out.size());
            break;
        }
        case 7:
            AddFarRepeat(&out, &m, 1 + b * 128 + c, fit);
            break;
        case 8:
            // The end: cut to a size a little past the last read's start.
            if (out.size() > 300)
                out.resize(out.size() - (b * 256 + c) % 300);
            break;
        case 9:
            // Periodic at a constant's period, give or take two.
            AddPeriodic(&out, &m, NearEdge(a), fitTwice);
            break;
        case 10:
            AddRuns(&out, &m, a, 1 + c % 32);
            break;
        case 11:
            AddFarThrees(&out, &m, a, 1 + c % 64);
            break;
        case 12:
            if (a < 128)
                AddChainEdge(&out, &m, a);
            else
                AddTwoChainEdge(&out, &m, a);
            break;
        case 13:
            AddSlideCopy(&out, &m, a, b * 256 + c, limit);
            break;
        case 14:
            // A copy from a constant's distance, give or take two.
            AddCopy(&out, &m, NearEdge(a), 3 + (b * 256 + c) % 300);
            break;
        default:
            AddBlockCut(&out, &m, a, limit);
            break;
        }
    }
    if (out.size() > limit)
        out.resize(limit);
    return out;
}

std::vector<Bytes> MakeMixedCorpus(uint32_t seed, size_t total)
{
    std::vector<Bytes> files;
    Mixer m = {seed * 2654435761ull + 1};
    size_t made = 0;
    while (made < total) {
        uint32_t pick = NextNumber(&m);
        // Mostly small and middling files, some of several MiB.
        size_t size = pick % 8 == 0 ? 1 + NextNumber(&m) % 6000000 : 1 + NextNumber(&m) % 700000;
        if (size > total - made)
            size = total - made;
        Bytes file;
        while (file.size() < size) {
            size_t n = 1 + NextNumber(&m) % 200000;
            if (n > size - file.size())
                n = size - file.size();
            switch (NextNumber(&m) % 10) {
            case 0:
                AddRandom(&file, &m, n);
                break;
            case 1:
                AddRun(&file, (unsigned char)NextNumber(&m), n);
                break;
            case 2:
                AddPeriodic(&file, &m, 1 + NextNumber(&m) % 400, n);
                break;
            case 3:
                AddFarRepeat(&file, &m, 32500 + NextNumber(&m) % 12, n);
                break;
            case 4:
            case 5:
            case 6:
                AddText(&file, &m, n);
                break;
            default:
                AddStrideTwo(&file, &m, n);
                break;
            }
        }
        made += file.size();
        files.push_back(file);
    }
    return files;
}

Bytes DeflateWithZlib(const Bytes &input)
{
    const size_t PIECE = 0x100000;
    Bytes stream;
    // Kept from call to call: zeroing 1 MiB each time costs a fuzzer more
    // than compressing a small input.
    thread_local Bytes area(PIECE);
    z_stream z;
    memset(&z, 0, sizeof z);
    if (deflateInit(&z, Z_BEST_COMPRESSION) != Z_OK)
        return stream;
    size_t fed = 0;
    int flush = Z_NO_FLUSH;
    for (;;) {
        if (z.avail_in == 0 && flush == Z_NO_FLUSH) {
            size_t take = input.size() - fed < PIECE ? input.size() - fed : PIECE;
            if (take == 0)
                flush = Z_FINISH;
            z.next_in = (Bytef *)input.data() + fed;
            z.avail_in = (uInt)take;
            fed += take;
        }
        z.next_out = area.data();
        z.avail_out = (uInt)area.size();
        int status = deflate(&z, flush);
        stream.insert(stream.end(), area.data(), area.data() + (area.size() - z.avail_out));
        if (status == Z_STREAM_END)
            break;
        if (status != Z_OK) {
            stream.clear();
            break;
        }
    }
    deflateEnd(&z);
    return stream;
}

namespace {

struct MemoryIo {
    const Bytes *input;
    size_t read;
    Bytes *stream;
    unsigned threadsBefore;
    unsigned *threadsAtRead; // NULL: not counted
};

void *EndAtOnce(void *parameter)
{
    return parameter;
}

// The process's threads: the entries of /proc/self/task, its links but two.
unsigned CountThreads()
{
    struct stat tasks;
    return stat("/proc/self/task", &tasks) == 0 ? (unsigned)tasks.st_nlink - 2 : 0;
}

// Waits until the process has `count` threads again: a thread that has been
// waited for can still be listed for a moment while it ends. Ten seconds at
// most; FALSE if it still has more.
bool SettleThreads(unsigned count)
{
    for (unsigned i = 0; i < 100000 && CountThreads() > count; i++)
        usleep(100);
    return CountThreads() <= count;
}

// The process's threads when none of the engine's is left: a run-time may
// start a thread of its own with the process's first (ThreadSanitizer's
// does), so one is started and ended before the first count.
unsigned CountThreadsAtRest()
{
    static bool firstStarted = false;
    if (!firstStarted) {
        unsigned before = CountThreads();
        pthread_t first;
        if (pthread_create(&first, NULL, EndAtOnce, NULL) == 0) {
            pthread_join(first, NULL);
            // Gone, unless it left the run-time's own behind.
            for (unsigned i = 0; i < 1000 && CountThreads() > before; i++)
                usleep(1000);
        }
        firstStarted = true;
    }
    return CountThreads();
}

BOOL ReadMemory(void *source, BYTE *buffer, DWORD bytes)
{
    MemoryIo *io = (MemoryIo *)source;
    // The engine's first read comes after its workers have started.
    if (io->threadsAtRead != NULL && io->read == 0)
        *io->threadsAtRead = CountThreads() - io->threadsBefore;
    if (io->input->size() - io->read < bytes)
        return FALSE;
    memcpy(buffer, io->input->data() + io->read, bytes);
    io->read += bytes;
    return TRUE;
}

BOOL WriteMemory(void *sink, const BYTE *bytes, DWORD count)
{
    MemoryIo *io = (MemoryIo *)sink;
    io->stream->insert(io->stream->end(), bytes, bytes + count);
    return TRUE;
}

} // namespace

bool DeflateWithOurEngine(const Bytes &input, unsigned workers, unsigned segmentBytes,
                          Bytes *stream, EngineSchedule schedule, EngineTally *tally,
                          unsigned *threads, BlockOrder order)
{
    stream->clear();
    if (threads != NULL)
        *threads = 0;
    MemoryIo memory = {&input, 0, stream, threads != NULL ? CountThreadsAtRest() : 0, threads};
    EngineIo io = {ReadMemory, WriteMemory, &memory, &memory};
    EngineSettings settings = {workers, segmentBytes};
    DWORD length = 0;
    ResultCode result = DeflateInBlockOrder(&io, (DWORD)input.size(), &settings, schedule, order,
                                            tally, &length);
    // The workers, waited for, leave no thread behind for the next count.
    if (threads != NULL && !SettleThreads(memory.threadsBefore))
        return false;
    return result == RESULT_OK && length == stream->size() && memory.read == input.size();
}

// engine_bench FILE [WORKERS [ROUNDS]]: the deflate engine against zlib on
// one file held in memory, with the packer's calls (level 9, 1 MiB reads,
// Z_FINISH with no input). Prints wall and CPU seconds of each, medians of
// ROUNDS (default 3), and fails when the streams differ. Not a test: a tool
// for measuring the engine on its own, without the walk and the archive.
#include "engine.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <algorithm>
#include <vector>
#include <zlib.h>

struct Memory {
    const BYTE *data;
    DWORD size;
    DWORD at;
    std::vector<BYTE> out;
};

static BOOL ReadMemory(void *source, BYTE *buffer, DWORD bytes)
{
    Memory *m = (Memory *)source;
    memcpy(buffer, m->data + m->at, bytes);
    m->at += bytes;
    return TRUE;
}

static BOOL WriteMemory(void *sink, const BYTE *bytes, DWORD count)
{
    Memory *m = (Memory *)sink;
    m->out.insert(m->out.end(), bytes, bytes + count);
    return TRUE;
}

static double Seconds(clockid_t clock)
{
    timespec t;
    clock_gettime(clock, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// Into `out`, emptied first: its room stays from round to round, so that
// neither side's time includes growing its output.
static void DeflateWithZlib(const BYTE *data, DWORD size, std::vector<BYTE> &out)
{
    out.clear();
    z_stream z;
    memset(&z, 0, sizeof z);
    if (deflateInit(&z, 9) != Z_OK)
        exit(1);
    static BYTE buffer[1 << 20];
    DWORD at = 0;
    for (int flush = Z_NO_FLUSH; flush != Z_FINISH;) {
        DWORD piece = size - at < sizeof buffer ? size - at : (DWORD)sizeof buffer;
        z.next_in = (Bytef *)data + at;
        z.avail_in = piece;
        at += piece;
        flush = piece == 0 ? Z_FINISH : Z_NO_FLUSH;
        do {
            z.next_out = buffer;
            z.avail_out = sizeof buffer;
            if (deflate(&z, flush) == Z_STREAM_ERROR)
                exit(1);
            out.insert(out.end(), buffer, buffer + (sizeof buffer - z.avail_out));
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: engine_bench FILE [WORKERS [ROUNDS]]\n");
        return 2;
    }
    FILE *f = fopen(argv[1], "rb");
    if (f == NULL)
        return 2;
    std::vector<BYTE> input;
    BYTE chunk[65536];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, f)) > 0;)
        input.insert(input.end(), chunk, chunk + n);
    fclose(f);
    DWORD workers = argc > 2 ? (DWORD)atoi(argv[2]) : 1;
    int rounds = argc > 3 ? atoi(argv[3]) : 3;

    std::vector<double> zw, zc, ew, ec;
    EngineTally tally = {};
    std::vector<BYTE> expected;
    Memory m = {input.data(), (DWORD)input.size(), 0, {}};
    m.out.reserve(deflateBound(Z_NULL, (uLong)input.size()));
    expected.reserve(m.out.capacity());
    bool same = true;
    for (int r = 0; r < rounds; r++) {
        double w = Seconds(CLOCK_MONOTONIC), c = Seconds(CLOCK_PROCESS_CPUTIME_ID);
        DeflateWithZlib(input.data(), (DWORD)input.size(), expected);
        zw.push_back(Seconds(CLOCK_MONOTONIC) - w);
        zc.push_back(Seconds(CLOCK_PROCESS_CPUTIME_ID) - c);

        m.at = 0;
        m.out.clear();
        EngineIo io = {ReadMemory, WriteMemory, &m, &m};
        EngineSettings settings = {workers, 0};
        DWORD length = 0;
        w = Seconds(CLOCK_MONOTONIC);
        c = Seconds(CLOCK_PROCESS_CPUTIME_ID);
        if (DeflateOnSchedule(&io, (DWORD)input.size(), &settings, ENGINE_BY_TIMING, &tally,
                              &length) != RESULT_OK)
            return 1;
        ew.push_back(Seconds(CLOCK_MONOTONIC) - w);
        ec.push_back(Seconds(CLOCK_PROCESS_CPUTIME_ID) - c);
        same = same && m.out == expected;
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    printf("zlib   wall %.3f cpu %.3f\n", median(zw), median(zc));
    printf("engine wall %.3f cpu %.3f  (%u workers)  wall/zlib %.3f  cpu/zlib %.3f\n", median(ew),
           median(ec), workers, median(ew) / median(zw), median(ec) / median(zc));
    printf("last round: %u segments, %u taken parsed ahead, %u joined%s\n", tally.segments,
           tally.parsedAhead, tally.joined, tally.aheadStopped ? ", parsing ahead stopped" : "");
    printf("%s\n", same ? "same bytes" : "STREAMS DIFFER");
    return same ? 0 : 1;
}

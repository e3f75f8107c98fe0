// The look-ahead: workers of the run's pool that compress into memory the
// files the walk will reach next. How it works and why the archive is the
// same with it as without it: the top of ahead.cpp.
#ifndef VELMOR_AHEAD_H
#define VELMOR_AHEAD_H

#include "platform.h"
#include "pool.h"

#include <zlib.h>

// Files listed ahead and not yet reached by the run, at most.
#define AHEAD_JOBS 32

// A file whose zlib bound is over this is never compressed ahead (see
// ChooseCompressor).
#define MAX_HELD_STREAM 0x300000u
// Files compressed ahead from this size on take the deflate engine alone
// (ChooseCompressor); smaller ones zlib, whose state is quicker to reset.
#define ENGINE_ALONE_FROM 0x8000u
// Streams held ahead, made or in the making, take at most this much memory
// together, each counted at zlib's bound for its file's size: room for every
// worker to make the largest stream it may while the run writes one more,
// so that files of any size keep all the workers busy (with two workers
// 9 MiB, with sixteen 51 MiB).
#define HELD_STREAM_BUDGET(workers) (((workers) + 1) * MAX_HELD_STREAM)

// Folder levels the look-ahead keeps open: each adds a separator and a name.
#define AHEAD_LEVELS (PATH_UNITS / 2)

// Folders the look-ahead opens past the last file it found before it waits
// for the run to ask for a file, so that a tree of folders is not listed
// twice for nothing.
#define MAX_FOLDERS_AHEAD 64

enum AheadJobState {
    JOB_LISTED,  // waiting for a worker
    JOB_WORKING, // a worker compresses it
    JOB_DONE,    // its stream is ready
    JOB_FAILED,  // the worker could not make it; the run will
    JOB_TAKEN    // the run is writing its stream
};

struct AheadJob {
    DWORD index; // the file's place among the files of the run, from 0
    AheadJobState state;
    DWORD size;     // as listed
    DWORD reserved; // share of the budget, held from WORKING to the end
    BY_HANDLE_FILE_INFORMATION read; // the file the worker opened, as it opened it
    BOOL made;      // the worker's alone while WORKING
    BYTE *stream;
    DWORD streamLength;
    WCHAR path[PATH_UNITS];
};

// What a worker keeps from file to file: its read buffer, and its deflate
// state, started at its first file and reset for each next one. deflateReset
// leaves it as deflateInit makes it, so the streams are the same; zlib's
// five blocks are not freed and taken again from the heap that all threads
// share for every small file.
struct AheadSeat {
    BYTE *input;
    z_stream stream;
    BOOL started;
};

struct AheadLevel {
    HANDLE search;
    WCHAR *end; // where the folder's own path ends
    WCHAR *insertionPoint;
};

// Lives in the context; a client of the run's pool, whose lock guards every
// field after `client`.
struct AheadState {
    BOOL started;
    WorkerPool *pool;
    PoolClient client;
    AheadSeat seats[MAX_POOL_THREADS]; // by the pool's seat, each a worker's own
    // The look-ahead walk of the current root; touched only by the one
    // worker that has set `listing`, or by the run while none has.
    BOOL listing;
    BOOL listed; // the root has no further file, or its listing failed
    DWORD nextIndex;
    DWORD foldersSinceFile;
    DWORD depth;
    AheadLevel levels[AHEAD_LEVELS];
    WCHAR path[PATH_UNITS];
    // The outcome of the listing step in hand.
    DWORD listedStep;
    DWORD listedSizeHigh;
    DWORD listedSize;
    // Listed files, in walk order, from jobs[firstJob] on (a ring).
    AheadJob jobs[AHEAD_JOBS];
    DWORD firstJob;
    DWORD jobCount;
    DWORD heldBytes;
    DWORD budget; // HELD_STREAM_BUDGET of the pool's workers
    BOOL budgetShort; // budget may stand between a worker and a job
    // The run has asked for a file of this root; it waits for file `wanted`.
    BOOL asked;
    BOOL waiting;
    DWORD wanted;
};

#endif

// The run's one pool of worker threads, shared by every kind of job: files
// compressed ahead, segments of the file in hand parsed early, its blocks
// coded.
//
// Threads: one per processor the process may run on (none on one
// processor). The run's own thread counts as one processor while it works,
// so at most processors - 1 workers hold a job then; while the run sleeps
// in WaitAsRun every thread may hold one. A worker that would go past that
// sleeps until a job ends or the run waits, so no more threads work than
// there are processors. (A notice wakes every sleeper; one that finds no
// place goes back to sleep at once.)
//
// Bound: the affinity mask has one bit per processor, so a 32-bit program
// starts at most 32 threads and the Linux program at most 64. Each worker
// reserves POOL_THREAD_STACK and, on the clients' behalf, at most
// POOL_MEMORY_PER_WORKER; the run's memory for a given number of
// processors P is therefore at most
//   P * (POOL_THREAD_STACK + POOL_MEMORY_PER_WORKER) + HELD_STREAM_BUDGET(P)
// beside the run's own, whatever the input: 32 processors come to about
// 295 MiB (196 MiB and a budget of 99 MiB), well inside a 32-bit program's
// 2 GiB.
//
// One lock guards the pool and every client's shared state; clients change
// that state only with the lock held and call NotifyPool after a change
// that may let a sleeper go on.
#ifndef VELMOR_POOL_H
#define VELMOR_POOL_H

#include "platform.h"

#define MAX_POOL_THREADS (sizeof(DWORD_PTR) * 8)
// The look-ahead, the engine and what the engine hands out besides.
#define MAX_POOL_CLIENTS 4

// The stack each worker reserves. zlib and the engine keep their state on
// the heap; the deepest a worker goes is a folder listing, a deflate call
// or a parse (tests/unit/ahead_test.cpp keeps watch at half of this).
#define POOL_THREAD_STACK 0x20000u

// What the clients keep per worker, at most: the look-ahead's read buffer
// and zlib's level-9 state (about 1.3 MiB), and either the deflate engine
// alone on a file compressed ahead (at most 4.7 MiB: three segment slots,
// two sets of match tables, four blocks, for a file just under
// MAX_HELD_STREAM) or, while a large file is in hand, the engine's match
// tables and one segment's slot (about 1.5 MiB) and two blocks being coded
// (296 KiB, BLOCK_JOBS_FOR).
#define POOL_MEMORY_PER_WORKER 0x600000u

// A kind of job. The pool asks the clients for work in turn, the client
// attached last first (the run waits on it), and calls:
struct PoolClient {
    // with the lock held: a job for `seat` (a worker's, 0 up to the thread
    // count; the run's is the thread count), or NULL for none now;
    void *(*take)(void *owner, DWORD seat);
    // without the lock: does it;
    void (*work)(void *owner, void *job, DWORD seat);
    // with the lock held: after the work.
    void (*finish)(void *owner, void *job);
    void *owner;
    // The pool's: attached, and jobs taken and not yet finished.
    BOOL attached;
    DWORD inHand;
};

struct WorkerPool;

struct PoolSeat {
    WorkerPool *pool;
    DWORD index;
};

struct WorkerPool {
    BOOL ready; // prepared and not yet stopped
    DWORD planned;
    DWORD processors;
    BOOL threadsStarted;
    DWORD threadCount;
    HANDLE threads[MAX_POOL_THREADS];
    PoolSeat seats[MAX_POOL_THREADS];
    CRITICAL_SECTION lock;
    CONDITION_VARIABLE changed;
    BOOL stopping;
    DWORD busy;     // workers with a job in hand
    BOOL heldBack;  // a worker sleeps for the bound on busy workers
    BOOL runWaits;  // the run sleeps on `changed`
    PoolClient *clients[MAX_POOL_CLIENTS];
    DWORD clientCount;
};

// The processors this process may run on; 1 when that cannot be told.
DWORD CountUsableProcessors(void);

// Prepares `threads` workers (none started yet) for a process that may run
// on `processors`. PrepareRunPool: one per usable processor, none on one.
void PreparePool(WorkerPool *pool, DWORD threads, DWORD processors);
void PrepareRunPool(WorkerPool *pool);
// Starts the prepared workers, once; a thread that cannot be started only
// leaves fewer. The threads that run, 0 when the pool is not ready.
DWORD StartPoolThreads(WorkerPool *pool);
DWORD CountPoolThreads(const WorkerPool *pool);
// Stops and joins every worker and ends the pool; every client must be
// detached. Does nothing when the pool is not ready.
void StopPool(WorkerPool *pool);

void LockPool(WorkerPool *pool);
void UnlockPool(WorkerPool *pool);
// With the lock held. A client's jobs are asked for from AttachClient to
// DetachClient, which returns once none is in a worker's hands any more.
void AttachClient(WorkerPool *pool, PoolClient *client);
void DetachClient(WorkerPool *pool, PoolClient *client);
// With the lock held: wakes every sleeper to look again.
void NotifyPool(WorkerPool *pool);
// With the lock held: the run sleeps until a notice (every worker is
// woken first, since the run's changes may have freed what one waits for).
void WaitAsRun(WorkerPool *pool);
// With the lock held: the run does one job of `client` in its own seat if
// there is one, else sleeps as WaitAsRun.
void HelpOrWait(WorkerPool *pool, PoolClient *client);

#endif

// The pool of worker threads: start, the workers' loop, the run's waits, stop.
#include "pool.h"

DWORD CountUsableProcessors(void)
{
    DWORD_PTR processMask = 0;
    DWORD_PTR systemMask = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask))
        return 1;
    DWORD count = 0;
    for (; processMask != 0; processMask &= processMask - 1)
        count++;
    return count > 0 ? count : 1;
}

void PreparePool(WorkerPool *pool, DWORD threads, DWORD processors)
{
    memset(pool, 0, sizeof *pool);
    pool->planned = threads < MAX_POOL_THREADS ? threads : MAX_POOL_THREADS;
    pool->processors = processors;
    InitializeCriticalSection(&pool->lock);
    InitializeConditionVariable(&pool->changed);
    pool->ready = TRUE;
}

void PrepareRunPool(WorkerPool *pool)
{
    DWORD processors = CountUsableProcessors();
    PreparePool(pool, processors > 1 ? processors : 0, processors);
}

void LockPool(WorkerPool *pool)
{
    EnterCriticalSection(&pool->lock);
}

void UnlockPool(WorkerPool *pool)
{
    LeaveCriticalSection(&pool->lock);
}

void NotifyPool(WorkerPool *pool)
{
    // A run woken here counts as working from now on, so that the worker
    // that woke it does not take a job past the bound meanwhile.
    pool->runWaits = FALSE;
    pool->heldBack = FALSE;
    WakeAllConditionVariable(&pool->changed);
}

void WaitAsRun(WorkerPool *pool)
{
    WakeAllConditionVariable(&pool->changed);
    pool->runWaits = TRUE;
    SleepConditionVariableCS(&pool->changed, &pool->lock, INFINITE);
    pool->runWaits = FALSE;
}

// Workers that may hold a job at once: one fewer while the run works.
static DWORD CountWorkingPlaces(const WorkerPool *pool)
{
    DWORD places = pool->processors - (pool->runWaits ? 0 : 1);
    return places > 0 ? places : 1;
}

static void DoJob(WorkerPool *pool, PoolClient *client, void *job, DWORD seat)
{
    client->inHand++;
    UnlockPool(pool);
    client->work(client->owner, job, seat);
    LockPool(pool);
    client->inHand--;
    client->finish(client->owner, job);
    if (!client->attached && client->inHand == 0)
        NotifyPool(pool);
}

static DWORD WINAPI RunPoolWorker(LPVOID parameter)
{
    PoolSeat *seat = (PoolSeat *)parameter;
    WorkerPool *pool = seat->pool;
    LockPool(pool);
    while (!pool->stopping) {
        PoolClient *client = NULL;
        void *job = NULL;
        BOOL room = pool->busy < CountWorkingPlaces(pool);
        for (DWORD i = pool->clientCount; room && job == NULL && i > 0; i--) {
            client = pool->clients[i - 1];
            job = client->take(client->owner, seat->index);
        }
        if (job == NULL) {
            pool->heldBack = pool->heldBack || !room;
            SleepConditionVariableCS(&pool->changed, &pool->lock, INFINITE);
            continue;
        }
        pool->busy++;
        DoJob(pool, client, job, seat->index);
        pool->busy--;
        if (pool->heldBack)
            NotifyPool(pool);
    }
    UnlockPool(pool);
    return 0;
}

DWORD StartPoolThreads(WorkerPool *pool)
{
    if (!pool->ready)
        return 0;
    if (pool->threadsStarted)
        return pool->threadCount;
    pool->threadsStarted = TRUE;
    for (DWORD i = 0; i < pool->planned; i++) {
        PoolSeat *seat = &pool->seats[pool->threadCount];
        seat->pool = pool;
        seat->index = pool->threadCount;
        HANDLE thread = CreateThread(NULL, POOL_THREAD_STACK, RunPoolWorker, seat,
                                     STACK_SIZE_PARAM_IS_A_RESERVATION, NULL);
        if (thread == NULL)
            break;
        // The count is read by workers only through the seats they ask for.
        LockPool(pool);
        pool->threads[pool->threadCount++] = thread;
        UnlockPool(pool);
    }
    return pool->threadCount;
}

DWORD CountPoolThreads(const WorkerPool *pool)
{
    return pool->ready ? pool->threadCount : 0;
}

void AttachClient(WorkerPool *pool, PoolClient *client)
{
    client->attached = TRUE;
    client->inHand = 0;
    pool->clients[pool->clientCount++] = client;
    NotifyPool(pool);
}

void DetachClient(WorkerPool *pool, PoolClient *client)
{
    if (!client->attached)
        return;
    client->attached = FALSE;
    DWORD kept = 0;
    for (DWORD i = 0; i < pool->clientCount; i++)
        if (pool->clients[i] != client)
            pool->clients[kept++] = pool->clients[i];
    pool->clientCount = kept;
    while (client->inHand > 0)
        WaitAsRun(pool);
}

void HelpOrWait(WorkerPool *pool, PoolClient *client)
{
    void *job = client->attached ? client->take(client->owner, pool->threadCount) : NULL;
    if (job != NULL)
        DoJob(pool, client, job, pool->threadCount);
    else
        WaitAsRun(pool);
}

void StopPool(WorkerPool *pool)
{
    if (!pool->ready)
        return;
    LockPool(pool);
    pool->stopping = TRUE;
    NotifyPool(pool);
    UnlockPool(pool);
    for (DWORD i = 0; i < pool->threadCount; i++) {
        WaitForSingleObject(pool->threads[i], INFINITE);
        CloseHandle(pool->threads[i]);
    }
    DeleteCriticalSection(&pool->lock);
    pool->threadCount = 0;
    pool->ready = FALSE;
}

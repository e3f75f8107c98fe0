// Threads, critical sections and condition variables on POSIX, by their
// Windows names, over pthreads; and the processor count.
//
// Every thread started here is a worker of the run: the fault seam counts
// its calls apart from the run's own (posix_process.cpp).
#include <errno.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include "posix_internal.h"

struct PosixThread {
    HandleKind kind; // HANDLE_THREAD; first, like every handle record
    pthread_t thread;
    BOOL joined;
};

// What the new thread runs; its own, since the handle may be closed first.
struct ThreadStart {
    LPTHREAD_START_ROUTINE start;
    LPVOID parameter;
};

static void *RunThread(void *record)
{
    ThreadStart run = *(ThreadStart *)record;
    free(record);
    MarkWorkerThread();
    run.start(run.parameter);
    return NULL;
}

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES security, SIZE_T stackSize,
                           LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                           LPDWORD threadId)
{
    FaultMode mode;
    (void)security;
    if (threadId != NULL)
        *threadId = 0;
    // Only what the logic asks for: the default stack, started at once.
    if (start == NULL || flags != 0 || stackSize != 0) {
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return NULL;
    }
    if (ShouldInjectFault(OP_CREATE_THREAD, &mode, NULL)) {
        SetLastErrorCode(ERROR_NOT_ENOUGH_MEMORY);
        return NULL;
    }
    PosixThread *thread = (PosixThread *)calloc(1, sizeof(PosixThread));
    ThreadStart *run = (ThreadStart *)malloc(sizeof(ThreadStart));
    BOOL failed = thread == NULL || run == NULL;
    if (!failed) {
        thread->kind = HANDLE_THREAD;
        run->start = start;
        run->parameter = parameter;
        failed = pthread_create(&thread->thread, NULL, RunThread, run) != 0;
    }
    if (failed) {
        free(thread);
        free(run);
        SetLastErrorCode(ERROR_NOT_ENOUGH_MEMORY);
        return NULL;
    }
    NoteHandleOpened();
    return thread;
}

// Only threads are waited for, and only until they end.
DWORD WINAPI WaitForSingleObject(HANDLE object, DWORD milliseconds)
{
    PosixThread *thread = (PosixThread *)object;
    if (object == NULL || object == INVALID_HANDLE_VALUE || thread->kind != HANDLE_THREAD ||
        milliseconds != INFINITE) {
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    if (!thread->joined) {
        if (pthread_join(thread->thread, NULL) != 0) {
            SetLastErrorCode(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        thread->joined = TRUE;
    }
    return WAIT_OBJECT_0;
}

BOOL CloseThreadHandle(HANDLE object)
{
    FaultMode mode;
    PosixThread *thread = (PosixThread *)object;
    // The thread goes on alone if it has not been waited for, as on Windows.
    if (!thread->joined)
        pthread_detach(thread->thread);
    BOOL injected = ShouldInjectFault(OP_CLOSE_HANDLE, &mode, NULL);
    free(thread);
    NoteHandleClosed();
    if (injected) {
        SetLastErrorCode(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION section)
{
    pthread_mutex_init(&section->mutex, NULL);
}

void WINAPI EnterCriticalSection(LPCRITICAL_SECTION section)
{
    pthread_mutex_lock(&section->mutex);
}

void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION section)
{
    pthread_mutex_unlock(&section->mutex);
}

void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION section)
{
    pthread_mutex_destroy(&section->mutex);
}

void WINAPI InitializeConditionVariable(PCONDITION_VARIABLE condition)
{
    pthread_cond_init(&condition->condition, NULL);
}

// Windows has no call that disposes of a condition variable, so none is
// made here either; a pthread condition holds no resources on Linux.
BOOL WINAPI SleepConditionVariableCS(PCONDITION_VARIABLE condition, LPCRITICAL_SECTION section,
                                     DWORD milliseconds)
{
    // Waits are only ever without a time limit.
    if (milliseconds != INFINITE) {
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return pthread_cond_wait(&condition->condition, &section->mutex) == 0;
}

void WINAPI WakeAllConditionVariable(PCONDITION_VARIABLE condition)
{
    pthread_cond_broadcast(&condition->condition);
}

// The processors this process may run on; tests may name another count.
void WINAPI GetSystemInfo(LPSYSTEM_INFO info)
{
    memset(info, 0, sizeof *info);
    info->dwPageSize = (DWORD)sysconf(_SC_PAGESIZE);
    info->dwAllocationGranularity = 65536;

    long processors = 0;
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
        processors = CPU_COUNT(&allowed);
    if (processors < 1)
        processors = sysconf(_SC_NPROCESSORS_ONLN);
    const char *forced = getenv(TEST_CORES_VARIABLE);
    if (forced != NULL && atol(forced) >= 1)
        processors = atol(forced);
    info->dwNumberOfProcessors = processors < 1 ? 1 : (DWORD)processors;
}

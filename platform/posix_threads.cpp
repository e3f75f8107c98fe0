// Threads, critical sections and condition variables on POSIX, by their
// Windows names, over pthreads; and the processors the process may use.
//
// Every thread started here is a worker of the run: the fault seam counts
// its calls apart from the run's own (posix_process.cpp).
#include <errno.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

#include "posix_internal.h"

// Windows reserves a thread's stack in whole units of this size.
#define STACK_RESERVE_GRANULE 0x10000u

// A stack reserved at a size is mapped here, with a guard page below it, and
// unmapped once its thread has been waited for: the C library would keep it
// mapped for a later thread, and a run that stopped its workers to get
// memory back would not get the stacks back. The thread sanitizer's runtime
// keeps its own data on a thread's stack and sizes small stacks itself, so
// that build leaves the stacks to the library.
#if defined(__SANITIZE_THREAD__)
#define OWN_STACKS 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define OWN_STACKS 0
#endif
#endif
#ifndef OWN_STACKS
#define OWN_STACKS 1
#endif

struct PosixThread {
    HandleKind kind; // HANDLE_THREAD; first, like every handle record
    pthread_t thread;
    BOOL joined;
    void *stack; // the mapping of a stack reserved here, or NULL
    size_t stackBytes;
};

// Sets the stack of `attributes` to `bytes`: mapped here (into *stack) or
// left to the library. FALSE when it cannot be had.
static BOOL ReserveStack(pthread_attr_t *attributes, size_t bytes, void **stack,
                         size_t *stackBytes)
{
    *stack = NULL;
    *stackBytes = 0;
    if (!OWN_STACKS)
        return pthread_attr_setstacksize(attributes, bytes) == 0;
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    void *mapping = mmap(NULL, bytes + page, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED)
        return FALSE;
    if (mprotect(mapping, page, PROT_NONE) != 0 ||
        pthread_attr_setstack(attributes, (char *)mapping + page, bytes) != 0) {
        munmap(mapping, bytes + page);
        return FALSE;
    }
    *stack = mapping;
    *stackBytes = bytes + page;
    return TRUE;
}

static void ReleaseStack(PosixThread *thread)
{
    if (thread->stack != NULL)
        munmap(thread->stack, thread->stackBytes);
    thread->stack = NULL;
}

// What the new thread runs; its own, since the handle may be closed first.
struct ThreadStart {
    LPTHREAD_START_ROUTINE start;
    LPVOID parameter;
};

#ifdef VELMOR_FAULT_INJECTION
// The testing build measures how deep the workers' stacks go: each new
// thread fills the unused part of its stack with a pattern, and at its end
// the first changed byte from the bottom marks the deepest point reached.
// Neither routine is instrumented, since it reads and writes below the
// stack pointer on purpose.
#define STACK_PATTERN 0xA5
static std::atomic<size_t> deepestWorkerStack;

static BOOL FindOwnStack(unsigned char **bottom, unsigned char **top)
{
    pthread_attr_t attributes;
    void *address = NULL;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0)
        return FALSE;
    BOOL found = pthread_attr_getstack(&attributes, &address, &size) == 0;
    pthread_attr_destroy(&attributes);
    *bottom = (unsigned char *)address;
    *top = *bottom + size;
    return found;
}

__attribute__((noinline, no_sanitize("address", "thread", "undefined"))) static void
FillUnusedStack(void)
{
    unsigned char *bottom;
    unsigned char *top;
    unsigned char here;
    if (!FindOwnStack(&bottom, &top))
        return;
    // Stop well short of this frame and of what the calls above use.
    uintptr_t limit = (uintptr_t)&here - 4096;
    for (volatile unsigned char *byte = bottom; (uintptr_t)byte < limit; byte++)
        *byte = STACK_PATTERN;
}

__attribute__((noinline, no_sanitize("address", "thread", "undefined"))) static void
NoteStackDepth(void)
{
    unsigned char *bottom;
    unsigned char *top;
    if (!FindOwnStack(&bottom, &top))
        return;
    volatile unsigned char *byte = bottom;
    while (byte < top && *byte == STACK_PATTERN)
        byte++;
    size_t depth = (size_t)(top - (unsigned char *)byte);
    size_t deepest = deepestWorkerStack.load();
    while (depth > deepest && !deepestWorkerStack.compare_exchange_weak(deepest, depth)) {
    }
}

size_t MeasureDeepestWorkerStack(void) { return deepestWorkerStack.load(); }
#else
static void FillUnusedStack(void) {}
static void NoteStackDepth(void) {}
size_t MeasureDeepestWorkerStack(void) { return 0; }
#endif

static void *RunThread(void *record)
{
    ThreadStart run = *(ThreadStart *)record;
    free(record);
    MarkWorkerThread();
    FillUnusedStack();
    run.start(run.parameter);
    NoteStackDepth();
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
    // Only what the logic asks for: started at once, with the default stack
    // or a stack reserved at the size given, rounded up as Windows does.
    BOOL reserve = flags == STACK_SIZE_PARAM_IS_A_RESERVATION && stackSize != 0;
    if (start == NULL || !(reserve || (flags == 0 && stackSize == 0))) {
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return NULL;
    }
    if (ShouldInjectFault(OP_CREATE_THREAD, &mode, NULL)) {
        SetLastErrorCode(ERROR_NOT_ENOUGH_MEMORY);
        return NULL;
    }
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        SetLastErrorCode(ERROR_NOT_ENOUGH_MEMORY);
        return NULL;
    }
    PosixThread *thread = (PosixThread *)calloc(1, sizeof(PosixThread));
    ThreadStart *run = (ThreadStart *)malloc(sizeof(ThreadStart));
    BOOL failed = thread == NULL || run == NULL;
    if (!failed && reserve) {
        SIZE_T granules = (stackSize + STACK_RESERVE_GRANULE - 1) / STACK_RESERVE_GRANULE;
        failed = !ReserveStack(&attributes, granules * STACK_RESERVE_GRANULE, &thread->stack,
                               &thread->stackBytes);
    }
    if (!failed) {
        thread->kind = HANDLE_THREAD;
        run->start = start;
        run->parameter = parameter;
        failed = pthread_create(&thread->thread, &attributes, RunThread, run) != 0;
    }
    pthread_attr_destroy(&attributes);
    if (failed) {
        if (thread != NULL)
            ReleaseStack(thread);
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
        ReleaseStack(thread);
    }
    return WAIT_OBJECT_0;
}

BOOL CloseThreadHandle(HANDLE object)
{
    FaultMode mode;
    PosixThread *thread = (PosixThread *)object;
    // The thread goes on alone if it has not been waited for, as on Windows;
    // a stack mapped for it then stays for the life of the process.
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

HANDLE WINAPI GetCurrentProcess(void) { return (HANDLE)(intptr_t)-1; }

// Sets in *mask one bit for each processor of `allowed`, at the processor's
// number where the mask has that bit; processors past the mask's width take
// the lowest bits still free, so that the count is right up to that width.
static void MakeProcessorMask(const cpu_set_t *allowed, DWORD_PTR *mask)
{
    const int width = (int)(sizeof(DWORD_PTR) * 8);
    int beyond = 0;
    *mask = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
        if (!CPU_ISSET(cpu, allowed))
            continue;
        if (cpu < width)
            *mask |= (DWORD_PTR)1 << cpu;
        else
            beyond++;
    }
    for (int bit = 0; bit < width && beyond > 0; bit++) {
        if (!(*mask & ((DWORD_PTR)1 << bit))) {
            *mask |= (DWORD_PTR)1 << bit;
            beyond--;
        }
    }
}

// The processors this process may run on (its affinity), and those of the
// system. Tests may name another count for the process: the lowest bits.
BOOL WINAPI GetProcessAffinityMask(HANDLE process, PDWORD_PTR processMask, PDWORD_PTR systemMask)
{
    if (process != GetCurrentProcess() || processMask == NULL || systemMask == NULL) {
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    MakeProcessorMask(&allowed, processMask);
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    cpu_set_t all;
    CPU_ZERO(&all);
    for (long cpu = 0; cpu < online && cpu < CPU_SETSIZE; cpu++)
        CPU_SET((int)cpu, &all);
    MakeProcessorMask(&all, systemMask);

    const char *forced = getenv(TEST_CORES_VARIABLE);
    long cores = forced != NULL ? atol(forced) : 0;
    if (cores >= 1) {
        const long width = (long)(sizeof(DWORD_PTR) * 8);
        *processMask = cores >= width ? ~(DWORD_PTR)0 : ((DWORD_PTR)1 << cores) - 1;
    }
    *systemMask |= *processMask;
    return TRUE;
}

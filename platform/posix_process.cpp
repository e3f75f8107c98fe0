// The process on POSIX: heap, command line, last error, and the
// fault-injection seam that tests use to fail any operation.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "posix_internal.h"

// ---- Faults and bookkeeping ----------------------------------------------

// Calls are counted, and faults armed, apart for the run's own thread and
// for the workers: the run's calls keep their numbers whatever the workers
// do, and any worker call can be made to fail. Worker counts are shared by
// all workers and guarded by a lock; the run's are its own.
struct FaultTable {
    DWORD callCounts[OP_COUNT];
    DWORD armedCall[OP_COUNT];
    FaultMode armedMode[OP_COUNT];
};
static FaultTable runFaults;
static FaultTable workerFaults;
static pthread_mutex_t faultLock = PTHREAD_MUTEX_INITIALIZER;
static thread_local BOOL onWorkerThread;
static BOOL faultFired;
static char faultTarget[4096];
static std::atomic<DWORD> openHandles;
static std::atomic<DWORD> liveHeapBlocks;
static thread_local DWORD lastError;

void MarkWorkerThread(void) { onWorkerThread = TRUE; }
BOOL IsWorkerThread(void) { return onWorkerThread; }

static std::atomic<PlatformCallHook> callHook;

void SetPlatformCallHook(PlatformCallHook hook) { callHook = hook; }

BOOL ShouldInjectFault(PlatformOperation operation, FaultMode *mode, const char *target)
{
#ifdef VELMOR_FAULT_INJECTION
    PlatformCallHook hook = callHook;
    if (hook != NULL)
        hook(operation, onWorkerThread, target);
    FaultTable *table = onWorkerThread ? &workerFaults : &runFaults;
    BOOL inject = FALSE;
    pthread_mutex_lock(&faultLock);
    DWORD call = ++table->callCounts[operation];
    if (table->armedCall[operation] != 0 && call == table->armedCall[operation]) {
        *mode = table->armedMode[operation];
        faultFired = TRUE;
        snprintf(faultTarget, sizeof faultTarget, "%s", target != NULL ? target : "");
        inject = TRUE;
    }
    pthread_mutex_unlock(&faultLock);
    return inject;
#else
    (void)operation;
    (void)mode;
    (void)target;
    return FALSE;
#endif
}

static void ArmFault(FaultTable *table, PlatformOperation operation, DWORD nth, FaultMode mode)
{
    pthread_mutex_lock(&faultLock);
    table->callCounts[operation] = 0;
    table->armedCall[operation] = nth;
    table->armedMode[operation] = mode;
    faultFired = FALSE;
    faultTarget[0] = 0;
    pthread_mutex_unlock(&faultLock);
}

void ArmPlatformFault(PlatformOperation operation, DWORD nth, FaultMode mode)
{
    ArmFault(&runFaults, operation, nth, mode);
}

void ArmWorkerFault(PlatformOperation operation, DWORD nth, FaultMode mode)
{
    ArmFault(&workerFaults, operation, nth, mode);
}

void DisarmPlatformFaults(void)
{
    pthread_mutex_lock(&faultLock);
    memset(&runFaults, 0, sizeof runFaults);
    memset(&workerFaults, 0, sizeof workerFaults);
    faultFired = FALSE;
    pthread_mutex_unlock(&faultLock);
}

static DWORD ReadCount(const FaultTable *table, PlatformOperation operation)
{
    pthread_mutex_lock(&faultLock);
    DWORD count = table->callCounts[operation];
    pthread_mutex_unlock(&faultLock);
    return count;
}

DWORD CountPlatformCalls(PlatformOperation operation) { return ReadCount(&runFaults, operation); }
DWORD CountWorkerCalls(PlatformOperation operation) { return ReadCount(&workerFaults, operation); }

BOOL HasPlatformFaultFired(void)
{
    pthread_mutex_lock(&faultLock);
    BOOL fired = faultFired;
    pthread_mutex_unlock(&faultLock);
    return fired;
}

const char *GetFaultTarget(void) { return faultTarget; }

static std::atomic<RaceHook> raceHooks[RACE_WINDOW_COUNT];

void SetRaceHook(RaceWindow window, RaceHook hook) { raceHooks[window] = hook; }

void RunRaceHook(RaceWindow window, const char *name)
{
#ifdef VELMOR_FAULT_INJECTION
    RaceHook hook = raceHooks[window];
    if (hook != NULL)
        hook(name);
#else
    (void)window;
    (void)name;
#endif
}
void NoteHandleOpened(void) { openHandles++; }
void NoteHandleClosed(void) { openHandles--; }
DWORD CountOpenHandles(void) { return openHandles; }
DWORD CountLiveHeapBlocks(void) { return liveHeapBlocks; }
void SetLastErrorCode(DWORD code) { lastError = code; }
DWORD WINAPI GetLastError(void) { return lastError; }

// ---- Memory -------------------------------------------------------------

// There is one heap: the C allocator. Its handle is any non-null value.
static int processHeap;

HANDLE WINAPI GetProcessHeap(void) { return &processHeap; }

// The C allocator is safe to call from any thread, as the process heap is.
// A zeroed block comes from calloc, which hands out pages fresh from the
// system without writing them and clears only reused memory: a block costs
// resident memory only where it is used.
LPVOID WINAPI HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes)
{
    FaultMode mode;
    if (heap == NULL || ShouldInjectFault(OP_HEAP_ALLOC, &mode, NULL))
        return NULL;
    if (bytes == 0)
        bytes = 1;
    void *block = (flags & HEAP_ZERO_MEMORY) ? calloc(1, bytes) : malloc(bytes);
    if (block == NULL)
        return NULL;
    liveHeapBlocks++;
    return block;
}

BOOL WINAPI HeapFree(HANDLE heap, DWORD flags, LPVOID block)
{
    (void)heap;
    (void)flags;
    if (block != NULL) {
        free(block);
        liveHeapBlocks--;
    }
    return TRUE;
}

HLOCAL WINAPI LocalFree(HLOCAL block)
{
    free(block);
    return NULL;
}

// ---- Command line --------------------------------------------------------

// The shell has already split the command line, so the arguments are kept
// as they came and handed out again without being joined and re-split.
static int argumentCount;
static char **argumentBytes;
static WCHAR emptyCommandLine[1];

void SetProcessArguments(int count, char **arguments)
{
    for (int i = 0; i < argumentCount; i++)
        free(argumentBytes[i]);
    free(argumentBytes);
    argumentCount = 0;
    argumentBytes = (char **)calloc((size_t)count + 1, sizeof(char *));
    if (argumentBytes == NULL)
        return;
    for (int i = 0; i < count; i++) {
        argumentBytes[i] = strdup(arguments[i]);
        if (argumentBytes[i] == NULL)
            return;
        argumentCount = i + 1;
    }
}

// Only CommandLineToArgvW reads the command line, and it ignores the text.
LPWSTR WINAPI GetCommandLineW(void) { return emptyCommandLine; }

// One block that LocalFree releases: the pointer table, then the texts.
LPWSTR *WINAPI CommandLineToArgvW(LPCWSTR commandLine, int *count)
{
    FaultMode mode;
    (void)commandLine;
    if (count == NULL || ShouldInjectFault(OP_SPLIT_COMMAND_LINE, &mode, NULL)) {
        SetLastErrorCode(ERROR_NOT_ENOUGH_MEMORY);
        return NULL;
    }
    // A byte decodes to at most one unit, so the byte length bounds each text.
    size_t units = 0;
    for (int i = 0; i < argumentCount; i++)
        units += strlen(argumentBytes[i]) + 1;
    size_t table = ((size_t)argumentCount + 1) * sizeof(LPWSTR);
    char *block = (char *)malloc(table + units * sizeof(WCHAR));
    if (block == NULL) {
        SetLastErrorCode(ERROR_NOT_ENOUGH_MEMORY);
        return NULL;
    }
    LPWSTR *vector = (LPWSTR *)block;
    WCHAR *text = (WCHAR *)(block + table);
    for (int i = 0; i < argumentCount; i++) {
        size_t length = strlen(argumentBytes[i]);
        int decoded = DecodeNativeText(argumentBytes[i], length, text, length + 1);
        vector[i] = text;
        text += decoded + 1;
    }
    vector[argumentCount] = NULL;
    *count = argumentCount;
    return vector;
}

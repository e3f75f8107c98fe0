// Compressing ahead on the other processors.
//
// The workers share one queue of jobs: the files of the current root in walk
// order, each with its place among the run's files. A free worker compresses
// the oldest job that fits the budget, or else lists on to the next file.
// The run, on reaching its n-th file, opens it as it would without workers
// and waits until the listing has passed n; if job n is its file (same path,
// same listed size) it waits for the job, and writes its stream when the
// file it has open is the one the worker read, unchanged. In every other
// case it compresses from its own handle, as it would without workers. So
// which calls the run makes does not depend on timing, and nothing a worker
// meets is ever reported: a file it cannot open, read or compress, memory
// it cannot get, a folder it cannot list, each only leaves more work to the
// run. A worker stops between two reads once the run stops it.
#include "archive.h"

static BOOL IsEligible(DWORD index, DWORD sizeHigh, DWORD size)
{
    return index < MAX_PACKED_FILES && sizeHigh == 0 && size != 0 && size <= MAX_FILE_SIZE &&
           deflateBound(Z_NULL, size) <= MAX_HELD_STREAM;
}

static AheadJob *JobAt(AheadState *ahead, DWORD position)
{
    return &ahead->jobs[(ahead->firstJob + position) % AHEAD_JOBS];
}

static void ReleaseReserve(AheadState *ahead, AheadJob *job)
{
    ahead->heldBytes -= job->reserved;
    job->reserved = 0;
}

// Wakes whoever sleeps on `changed` after a change that may let them go on:
// always when the run waits, else only when the queue is at most half full
// or a job waits for budget. A wake of a sleeper is a system call, and on
// small files there would be several a file, each for a worker that finds
// nothing to do. A worker left asleep meanwhile has more than half the queue
// listed or done ahead of the run, and the run wakes every worker before it
// waits itself, so none sleeps while the run needs it.
static void WakeIfUseful(AheadState *ahead)
{
    if (ahead->runWaits || ahead->jobCount <= AHEAD_JOBS / 2 || ahead->budgetShort) {
        ahead->budgetShort = FALSE;
        WakeAllConditionVariable(&ahead->changed);
    }
}

// The run's own wait: every worker is woken first, since the run's changes
// (drops above all) may have freed what a worker sleeps for without a wake.
static void WaitAsRun(AheadState *ahead)
{
    WakeAllConditionVariable(&ahead->changed);
    ahead->runWaits = TRUE;
    SleepConditionVariableCS(&ahead->changed, &ahead->lock, INFINITE);
    ahead->runWaits = FALSE;
}

// Gives back the first job's memory and budget and takes it off the queue.
static void DropFirstJob(AheadState *ahead)
{
    AheadJob *job = JobAt(ahead, 0);
    if (job->stream != NULL)
        HeapFree(GetProcessHeap(), 0, job->stream);
    job->stream = NULL;
    ReleaseReserve(ahead, job);
    ahead->firstJob = (ahead->firstJob + 1) % AHEAD_JOBS;
    ahead->jobCount--;
    WakeIfUseful(ahead);
}

// Jobs before `index` are files the walk did not meet (the tree changed
// since they were listed). A job a worker is on is left to finish first.
static void DropJobsBefore(AheadState *ahead, DWORD index)
{
    while (ahead->jobCount > 0 && JobAt(ahead, 0)->index < index &&
           JobAt(ahead, 0)->state != JOB_WORKING)
        DropFirstJob(ahead);
}

static void CloseAheadListing(AheadState *ahead)
{
    for (DWORD level = 0; level < ahead->depth; level++)
        if (ahead->levels[level].search != INVALID_HANDLE_VALUE)
            FindClose(ahead->levels[level].search);
    ahead->depth = 0;
}

// Opens a folder level of the listing at the end of `path`, as WalkFolder
// does: the folder's path, then a separator and the items' names.
static BOOL OpenAheadLevel(AheadState *ahead)
{
    if (ahead->depth == AHEAD_LEVELS)
        return FALSE;
    AheadLevel *level = &ahead->levels[ahead->depth++];
    level->search = INVALID_HANDLE_VALUE;
    level->end = BeginFolderLevel(ahead->path, &level->insertionPoint);
    return TRUE;
}

enum ListingStep { LISTED_FILE, LISTED_FOLDERS, LISTED_ALL };

// Lists on to the next file of the root, depth first as the walk goes; its
// path is then in ahead->path. Stops early, after each folder, once it has
// opened MAX_FOLDERS_AHEAD folders since the last file. LISTED_ALL when the
// root holds no further file, or when a listing fails where the walk's
// would end the run: then the look-ahead stops there.
static ListingStep ListNextFile(AheadState *ahead, DWORD *sizeHigh, DWORD *size)
{
    while (ahead->depth > 0) {
        AheadLevel *level = &ahead->levels[ahead->depth - 1];
        EntryInfo entry;
        ResultCode result;
        level->search = NextFolderEntry(level->search, level->insertionPoint, &entry,
                                        ahead->path, &result);
        if (level->search == INVALID_HANDLE_VALUE) {
            // As the walk: a folder it may not list holds nothing, any
            // other failure ends it (and so the look-ahead).
            if (result != RESULT_OK)
                break;
            EndFolderLevel(ahead->path, level->end);
            ahead->depth--;
        } else if (entry.flags & ENTRY_DIRECTORY) {
            if (!OpenAheadLevel(ahead))
                break;
            if (++ahead->foldersSinceFile >= MAX_FOLDERS_AHEAD)
                return LISTED_FOLDERS;
        } else {
            ahead->foldersSinceFile = 0;
            *sizeHigh = entry.sizeHigh;
            *size = entry.sizeLow;
            return LISTED_FILE;
        }
    }
    CloseAheadListing(ahead);
    return LISTED_ALL;
}

// Whether a worker may take the next listing step now: the run has asked
// for a file of this root, and the listing is near the last file it found
// or the run waits for one it has not found yet.
static BOOL MayListAhead(AheadState *ahead)
{
    return !ahead->listing && !ahead->listed && ahead->depth > 0 &&
           ahead->jobCount < AHEAD_JOBS && ahead->asked &&
           (ahead->foldersSinceFile < MAX_FOLDERS_AHEAD ||
            (ahead->waiting && ahead->wanted >= ahead->nextIndex));
}

// One listing step, by a worker that has set `listing`, with the lock held
// on entry and on return.
static void ListAhead(AheadState *ahead)
{
    DWORD sizeHigh = 0;
    DWORD size = 0;
    LeaveCriticalSection(&ahead->lock);
    ListingStep step = ListNextFile(ahead, &sizeHigh, &size);
    EnterCriticalSection(&ahead->lock);

    ahead->listing = FALSE;
    WakeIfUseful(ahead);
    if (step != LISTED_FILE) {
        ahead->listed = step == LISTED_ALL;
        return;
    }
    DWORD index = ahead->nextIndex++;
    if (!IsEligible(index, sizeHigh, size))
        return;
    AheadJob *job = JobAt(ahead, ahead->jobCount++);
    job->index = index;
    job->state = JOB_LISTED;
    job->size = size;
    lstrcpyW(job->path, ahead->path);
}

static BOOL IsStopping(AheadState *ahead)
{
    EnterCriticalSection(&ahead->lock);
    BOOL stopping = ahead->stopping;
    LeaveCriticalSection(&ahead->lock);
    return stopping;
}

// A worker's deflate state, started at its first file and reset for each
// next one. deflateReset leaves it as deflateInit makes it, so the streams
// are the same; zlib's five blocks are not freed and taken again from the
// heap that all threads share for every small file.
struct WorkerDeflate {
    z_stream stream;
    BOOL started;
};

static BOOL ResetWorkerDeflate(WorkerDeflate *deflater)
{
    if (deflater->started)
        return deflateReset(&deflater->stream) == Z_OK;
    deflater->started = StartDeflate(&deflater->stream);
    return deflater->started;
}

// DeflateFileInto's loop, with the same reads, calls and settings, into one
// block of the job's reserved size instead of the archive.
static BOOL CompressAhead(PackContext *context, AheadJob *job, BYTE *input,
                          WorkerDeflate *deflater)
{
    AheadState *ahead = &context->ahead;
    HANDLE file = CreateFileW(job->path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return FALSE;
    // Taken before the first read: any change after it moves the times.
    if (!GetFileInformationByHandle(file, &job->read)) {
        CloseHandle(file);
        return FALSE;
    }

    BYTE *held = (BYTE *)HeapAlloc(GetProcessHeap(), 0, job->reserved);
    DWORD remaining = job->size;
    int flush = Z_NO_FLUSH;
    z_stream *stream = &deflater->stream;
    BOOL started = held != NULL && ResetWorkerDeflate(deflater);
    BOOL made = FALSE;
    // deflate's output does not depend on how much room each call gets;
    // the block holds zlib's bound, so one area serves the whole stream.
    if (started) {
        stream->next_out = held;
        stream->avail_out = job->reserved;
    }
    while (started && !IsStopping(ahead)) {
        if (!FeedDeflate(stream, file, input, context->bufferSize, &remaining, &flush))
            break;
        int status = deflate(stream, flush);
        if (status != Z_OK && status != Z_STREAM_END)
            break;
        if (status == Z_STREAM_END) {
            job->stream = held;
            job->streamLength = (DWORD)stream->total_out;
            made = TRUE;
            break;
        }
    }

    CloseHandle(file);
    if (!made && held != NULL)
        HeapFree(GetProcessHeap(), 0, held);
    return made;
}

// The oldest job waiting for a worker, if it fits the budget now: it is
// then the worker's, with its share of the budget. Jobs are
// taken in order, so the one the run needs next is always taken first.
static AheadJob *TakeJobToCompress(AheadState *ahead)
{
    for (DWORD position = 0; position < ahead->jobCount; position++) {
        AheadJob *job = JobAt(ahead, position);
        if (job->state != JOB_LISTED)
            continue;
        DWORD reserve = (DWORD)deflateBound(Z_NULL, job->size);
        if (ahead->heldBytes + reserve > HELD_STREAM_BUDGET) {
            ahead->budgetShort = TRUE;
            return NULL;
        }
        job->state = JOB_WORKING;
        job->reserved = reserve;
        ahead->heldBytes += reserve;
        return job;
    }
    return NULL;
}

static DWORD WINAPI RunAheadWorker(LPVOID parameter)
{
    PackContext *context = (PackContext *)parameter;
    AheadState *ahead = &context->ahead;
    BYTE *input = (BYTE *)HeapAlloc(GetProcessHeap(), 0, context->bufferSize);
    WorkerDeflate deflater;
    deflater.started = FALSE;

    EnterCriticalSection(&ahead->lock);
    while (input != NULL && !ahead->stopping) {
        AheadJob *job = TakeJobToCompress(ahead);
        if (job != NULL) {
            LeaveCriticalSection(&ahead->lock);
            BOOL made = CompressAhead(context, job, input, &deflater);
            EnterCriticalSection(&ahead->lock);
            job->state = made ? JOB_DONE : JOB_FAILED;
            if (!made) {
                ReleaseReserve(ahead, job);
                ahead->budgetShort = TRUE;
            }
            WakeIfUseful(ahead);
        } else if (MayListAhead(ahead)) {
            ahead->listing = TRUE;
            ListAhead(ahead);
        } else {
            SleepConditionVariableCS(&ahead->changed, &ahead->lock, INFINITE);
        }
    }
    ahead->liveWorkers--;
    WakeAllConditionVariable(&ahead->changed);
    LeaveCriticalSection(&ahead->lock);
    if (input != NULL)
        HeapFree(GetProcessHeap(), 0, input);
    if (deflater.started)
        deflateEnd(&deflater.stream);
    return 0;
}

DWORD CountUsableProcessors(void)
{
    DWORD_PTR processMask = 0;
    DWORD_PTR systemMask = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask))
        return 1;
    DWORD count = 0;
    for (; processMask != 0; processMask &= processMask - 1)
        count++;
    return count;
}

void StartAhead(PackContext *context)
{
    AheadState *ahead = &context->ahead;
    DWORD processors = CountUsableProcessors();
    if (processors < 2)
        return;
    ahead->plannedWorkers = processors < MAX_AHEAD_WORKERS ? processors : MAX_AHEAD_WORKERS;
    InitializeCriticalSection(&ahead->lock);
    InitializeConditionVariable(&ahead->changed);
    ahead->started = TRUE;
    ahead->listed = TRUE; // nothing to list before the first root
}

// The workers start when the run first asks for a file, so that a run with
// nothing for them to do (a tree of folders) never has more than one thread.
static void StartWorkers(PackContext *context)
{
    AheadState *ahead = &context->ahead;
    ahead->workersStarted = TRUE;
    for (DWORD i = 0; i < ahead->plannedWorkers; i++) {
        EnterCriticalSection(&ahead->lock);
        ahead->liveWorkers++;
        LeaveCriticalSection(&ahead->lock);
        HANDLE worker = CreateThread(NULL, AHEAD_WORKER_STACK, RunAheadWorker, context,
                                     STACK_SIZE_PARAM_IS_A_RESERVATION, NULL);
        if (worker == NULL) {
            EnterCriticalSection(&ahead->lock);
            ahead->liveWorkers--;
            LeaveCriticalSection(&ahead->lock);
            break;
        }
        ahead->workers[ahead->workerCount++] = worker;
    }
}

// Drops every job and closes the listing, with the lock held; a worker
// still busy with either is waited for.
static void ClearAhead(AheadState *ahead)
{
    for (;;) {
        DropJobsBefore(ahead, 0xFFFFFFFFu);
        if (!ahead->listing && ahead->jobCount == 0)
            break;
        WaitAsRun(ahead);
    }
    CloseAheadListing(ahead);
}

void BeginAheadRoot(PackContext *context)
{
    AheadState *ahead = &context->ahead;
    if (!ahead->started)
        return;
    EnterCriticalSection(&ahead->lock);
    ahead->listed = TRUE;
    ClearAhead(ahead);

    memset(ahead->path, 0, sizeof ahead->path);
    lstrcpyW(ahead->path, context->path);
    ahead->nextIndex = context->packedFiles;
    ahead->foldersSinceFile = 0;
    ahead->asked = FALSE;
    ahead->listed = !OpenAheadLevel(ahead);
    WakeAllConditionVariable(&ahead->changed);
    LeaveCriticalSection(&ahead->lock);
}

// Whether two looks at a file saw the same file, unchanged.
static BOOL IsSameFile(const BY_HANDLE_FILE_INFORMATION *first,
                       const BY_HANDLE_FILE_INFORMATION *second)
{
    return first->dwVolumeSerialNumber == second->dwVolumeSerialNumber &&
           first->nFileIndexHigh == second->nFileIndexHigh &&
           first->nFileIndexLow == second->nFileIndexLow &&
           first->nFileSizeHigh == second->nFileSizeHigh &&
           first->nFileSizeLow == second->nFileSizeLow &&
           first->ftLastWriteTime.dwLowDateTime == second->ftLastWriteTime.dwLowDateTime &&
           first->ftLastWriteTime.dwHighDateTime == second->ftLastWriteTime.dwHighDateTime &&
           first->ftCreationTime.dwLowDateTime == second->ftCreationTime.dwLowDateTime &&
           first->ftCreationTime.dwHighDateTime == second->ftCreationTime.dwHighDateTime;
}

// Whether `path` names the file the worker looked at before its first read,
// unchanged. The run's look comes after the worker's reads, so a file
// changed, replaced or moved since the worker opened it shows here. It asks
// for attributes alone: the worker's bytes are what goes into the archive,
// and the run would only open the file to read it itself.
static BOOL IsFileAsRead(const WCHAR *path, const BY_HANDLE_FILE_INFORMATION *read)
{
    HANDLE look = CreateFileW(path, FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (look == INVALID_HANDLE_VALUE)
        return FALSE;
    BY_HANDLE_FILE_INFORMATION now;
    BOOL same = GetFileInformationByHandle(look, &now) && IsSameFile(&now, read);
    CloseHandle(look);
    return same;
}

BOOL WriteStreamMadeAhead(PackContext *context, ResultCode *result)
{
    AheadState *ahead = &context->ahead;
    DWORD index = context->packedFiles;
    DWORD size = context->entry.sizeLow;
    if (!ahead->started || !IsEligible(index, context->entry.sizeHigh, size))
        return FALSE;
    if (!ahead->workersStarted)
        StartWorkers(context);
    if (ahead->workerCount == 0)
        return FALSE;

    // Wait until job `index` is settled, or until it is clear that there is
    // none: the listing passed it, or can list no further.
    // The workers hear of it only if the run has to wait: a job already
    // settled was listed after an earlier ask, and needs nobody woken.
    EnterCriticalSection(&ahead->lock);
    ahead->asked = TRUE;
    ahead->waiting = TRUE;
    ahead->wanted = index;
    AheadJob *job = NULL;
    for (;;) {
        DropJobsBefore(ahead, index);
        AheadJob *first = ahead->jobCount > 0 ? JobAt(ahead, 0) : NULL;
        if (first != NULL && first->index == index &&
            (first->state == JOB_DONE || first->state == JOB_FAILED)) {
            job = first;
            break;
        }
        BOOL pending = first != NULL && first->index <= index;
        if (ahead->liveWorkers == 0 ||
            (!pending && (ahead->listed || ahead->nextIndex > index)))
            break;
        WaitAsRun(ahead);
    }
    ahead->waiting = FALSE;
    BOOL usable = job != NULL && job->state == JOB_DONE && job->size == size &&
                  AreTextsEqual(job->path, context->path);
    if (usable)
        job->state = JOB_TAKEN;
    else if (job != NULL)
        DropFirstJob(ahead);
    LeaveCriticalSection(&ahead->lock);

    if (usable && !IsFileAsRead(context->path, &job->read)) {
        EnterCriticalSection(&ahead->lock);
        DropFirstJob(ahead);
        LeaveCriticalSection(&ahead->lock);
        usable = FALSE;
    }
    if (!usable)
        return FALSE;

    DWORD written = 0;
    *result = RESULT_OK;
    if (!WriteFile(context->archive, job->stream, job->streamLength, &written, NULL) ||
        written != job->streamLength)
        *result = RESULT_FILE_IO_ERROR;
    else
        context->entry.compressedSize = job->streamLength;

    EnterCriticalSection(&ahead->lock);
    DropFirstJob(ahead);
    LeaveCriticalSection(&ahead->lock);
    return TRUE;
}

BOOL StopAheadToFreeMemory(PackContext *context)
{
    AheadState *ahead = &context->ahead;
    if (!ahead->started || ahead->workerCount == 0)
        return FALSE;
    StopAhead(context);
    return TRUE;
}

void StopAhead(PackContext *context)
{
    AheadState *ahead = &context->ahead;
    if (!ahead->started)
        return;
    EnterCriticalSection(&ahead->lock);
    ahead->stopping = TRUE;
    WakeAllConditionVariable(&ahead->changed);
    LeaveCriticalSection(&ahead->lock);

    for (DWORD i = 0; i < ahead->workerCount; i++) {
        WaitForSingleObject(ahead->workers[i], INFINITE);
        CloseHandle(ahead->workers[i]);
    }
    EnterCriticalSection(&ahead->lock);
    ClearAhead(ahead);
    LeaveCriticalSection(&ahead->lock);
    DeleteCriticalSection(&ahead->lock);
    ahead->started = FALSE;
    ahead->workerCount = 0;
}

// Compressing ahead on the other processors: the design, told once here.
//
// While the run packs one file, workers list the same tree in the walk's
// order (with the walk's own NextFolderEntry) and compress the files the
// run will reach next into memory, with the run's own zlib loop (RunZlib):
// the same deflateInit at level 9, reads of at most 1 MiB, Z_FINISH after
// the last. Deflate's output does not depend on the room of each call, so
// the stream is the one the run would make.
//
// The workers share one queue of jobs: the files of the current root in
// walk order, each with its place among the run's files. A free worker
// compresses the oldest job that fits the held streams' budget, or else
// lists on to the next file. The run, on reaching its n-th file, waits
// until the listing has passed n; if job n is its file (same path, same
// listed size) it waits for the job, and takes its stream only when a look
// at the name (a handle for attributes alone, which reads nothing) shows
// the file the worker read, unchanged: the same volume and file index,
// size, last-write and creation times, as the worker's handle showed them
// before its first read. In every other case it opens and compresses the
// file itself, as it would without workers. So what the run reports does
// not depend on timing, and nothing a worker meets is ever reported: a
// file it cannot open, read or compress, memory it cannot get, a folder it
// cannot list, each only leaves more work to the run. A worker stops
// between two reads once the run stops it.
//
// The look-ahead is a client of the run's pool: its jobs are a listing step
// or a file to compress, and the pool's lock guards its queue. The run
// never takes one of its jobs itself: every call a job makes is a worker's.
// What the user sees of it, and the cases a look cannot tell: docs/velmor.md,
// "Workers"; what it costs: docs/performance.md.
#include "archive.h"
#include "engine.h"

static BOOL IsEligible(DWORD index, DWORD sizeHigh, DWORD size)
{
    return index < MAX_PACKED_FILES && sizeHigh == 0 && size != 0 && size <= MAX_FILE_SIZE &&
           ChooseCompressor(size, FALSE) != COMPRESS_ON_POOL;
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
    if (ahead->pool->runWaits || ahead->jobCount <= AHEAD_JOBS / 2 || ahead->budgetShort) {
        ahead->budgetShort = FALSE;
        NotifyPool(ahead->pool);
    }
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

// The end of a listing step, by the worker that set `listing`, with the
// lock held: the file it found becomes a job if the workers may take it.
static void EndListingStep(AheadState *ahead)
{
    ahead->listing = FALSE;
    WakeIfUseful(ahead);
    if (ahead->listedStep != LISTED_FILE) {
        ahead->listed = ahead->listedStep == LISTED_ALL;
        return;
    }
    DWORD index = ahead->nextIndex++;
    if (!IsEligible(index, ahead->listedSizeHigh, ahead->listedSize))
        return;
    AheadJob *job = JobAt(ahead, ahead->jobCount++);
    job->index = index;
    job->state = JOB_LISTED;
    job->size = ahead->listedSize;
    lstrcpyW(job->path, ahead->path);
}

static BOOL IsStopping(void *owner)
{
    AheadState *ahead = (AheadState *)owner;
    LockPool(ahead->pool);
    BOOL stopping = !ahead->client.attached;
    UnlockPool(ahead->pool);
    return stopping;
}

static BOOL ResetSeatDeflate(AheadSeat *seat)
{
    if (seat->started)
        return deflateReset(&seat->stream) == Z_OK;
    seat->started = StartDeflate(&seat->stream);
    return seat->started;
}

// The engine's source and sink on a worker: the file, read while the run
// does not stop the look-ahead, and the held block, never past its reserve.
struct HeldStream {
    HANDLE file;
    AheadState *ahead;
    BYTE *area;
    DWORD room;
    DWORD used;
};

static BOOL ReadToHold(void *source, BYTE *buffer, DWORD bytes)
{
    HeldStream *held = (HeldStream *)source;
    DWORD got = 0;
    return !IsStopping(held->ahead) && ReadFile(held->file, buffer, bytes, &got, NULL) &&
           got == bytes;
}

static BOOL Hold(void *sink, const BYTE *bytes, DWORD count)
{
    HeldStream *held = (HeldStream *)sink;
    if (count > held->room - held->used)
        return FALSE;
    memcpy(held->area + held->used, bytes, count);
    held->used += count;
    return TRUE;
}

// The file's stream into one block of the job's reserved size (zlib's
// bound, which the stream never passes): with the engine alone on this
// worker where it takes the file, else with the run's zlib loop, the same
// reads, calls and settings. The engine fails for memory before it reads
// anything, so zlib then starts where the engine would have.
static BOOL CompressAhead(PackContext *context, AheadJob *job, AheadSeat *seat)
{
    AheadState *ahead = &context->ahead;
    if (seat->input == NULL)
        seat->input = (BYTE *)HeapAlloc(GetProcessHeap(), 0, context->bufferSize);
    if (seat->input == NULL)
        return FALSE;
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
    ResultCode result = RESULT_COMPRESSION_ERROR;
    DWORD length = 0;
    if (held != NULL && ChooseCompressor(job->size, TRUE) == COMPRESS_WITH_ENGINE) {
        HeldStream stream = {file, ahead, held, job->reserved, 0};
        EngineIo io = {ReadToHold, Hold, &stream, &stream};
        EngineSettings alone = {0, 0};
        result = DeflateWithEngine(&io, job->size, &alone, &length);
    }
    if (held != NULL && result == RESULT_COMPRESSION_ERROR && ResetSeatDeflate(seat)) {
        // deflate's output does not depend on how much room each call
        // gets; the block holds zlib's bound, so one area serves it all.
        ZlibOutput output = {held, job->reserved, NULL, NULL, IsStopping, ahead};
        result = RunZlib(&seat->stream, file, job->size, seat->input, context->bufferSize,
                         &output);
        length = (DWORD)seat->stream.total_out;
    }
    BOOL made = result == RESULT_OK;
    if (made) {
        job->stream = held;
        job->streamLength = length;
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
        if (ahead->heldBytes + reserve > ahead->budget) {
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

// A worker's job: one listing step (the marker is `listing` itself) or
// the oldest file that fits the budget.
static void *TakeAheadJob(void *owner, DWORD seat)
{
    (void)seat;
    AheadState *ahead = &((PackContext *)owner)->ahead;
    AheadJob *job = TakeJobToCompress(ahead);
    if (job != NULL)
        return job;
    if (!MayListAhead(ahead))
        return NULL;
    ahead->listing = TRUE;
    return &ahead->listing;
}

static void DoAheadJob(void *owner, void *job, DWORD seat)
{
    PackContext *context = (PackContext *)owner;
    AheadState *ahead = &context->ahead;
    if (job == &ahead->listing) {
        DWORD sizeHigh = 0;
        DWORD size = 0;
        ahead->listedStep = ListNextFile(ahead, &sizeHigh, &size);
        ahead->listedSizeHigh = sizeHigh;
        ahead->listedSize = size;
    } else {
        AheadJob *file = (AheadJob *)job;
        file->made = CompressAhead(context, file, &ahead->seats[seat]);
    }
}

static void FinishAheadJob(void *owner, void *job)
{
    AheadState *ahead = &((PackContext *)owner)->ahead;
    if (job == &ahead->listing) {
        EndListingStep(ahead);
        return;
    }
    AheadJob *file = (AheadJob *)job;
    file->state = file->made ? JOB_DONE : JOB_FAILED;
    if (!file->made) {
        ReleaseReserve(ahead, file);
        ahead->budgetShort = TRUE;
    }
    WakeIfUseful(ahead);
}

void StartAhead(PackContext *context)
{
    AheadState *ahead = &context->ahead;
    WorkerPool *pool = &context->pool;
    if (!pool->ready || pool->planned == 0)
        return;
    ahead->pool = pool;
    ahead->budget = HELD_STREAM_BUDGET(pool->planned);
    // Before any worker runs the engine alone.
    PrepareEngineTables();
    ahead->listed = TRUE; // nothing to list before the first root
    ahead->client.take = TakeAheadJob;
    ahead->client.work = DoAheadJob;
    ahead->client.finish = FinishAheadJob;
    ahead->client.owner = context;
    LockPool(pool);
    AttachClient(pool, &ahead->client);
    UnlockPool(pool);
    ahead->started = TRUE;
}

// Drops every job and closes the listing, with the lock held; a worker
// still busy with either is waited for.
static void ClearAhead(AheadState *ahead)
{
    for (;;) {
        DropJobsBefore(ahead, 0xFFFFFFFFu);
        if (!ahead->listing && ahead->jobCount == 0)
            break;
        WaitAsRun(ahead->pool);
    }
    CloseAheadListing(ahead);
}

void BeginAheadRoot(PackContext *context)
{
    AheadState *ahead = &context->ahead;
    if (!ahead->started)
        return;
    LockPool(ahead->pool);
    ahead->listed = TRUE;
    ClearAhead(ahead);

    memset(ahead->path, 0, sizeof ahead->path);
    lstrcpyW(ahead->path, context->path);
    ahead->nextIndex = context->packedFiles;
    ahead->foldersSinceFile = 0;
    ahead->asked = FALSE;
    ahead->listed = !OpenAheadLevel(ahead);
    NotifyPool(ahead->pool);
    UnlockPool(ahead->pool);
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
    // The workers start when the run first asks for a file, so that a run
    // with nothing for them to do (a tree of folders) never has more than
    // one thread.
    if (!ahead->started || !IsEligible(index, context->entry.sizeHigh, size) ||
        StartPoolThreads(ahead->pool) == 0)
        return FALSE;

    // Wait until job `index` is settled, or until it is clear that there is
    // none: the listing passed it, or can list no further.
    // The workers hear of it only if the run has to wait: a job already
    // settled was listed after an earlier ask, and needs nobody woken.
    LockPool(ahead->pool);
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
        if (!pending && (ahead->listed || ahead->nextIndex > index))
            break;
        WaitAsRun(ahead->pool);
    }
    ahead->waiting = FALSE;
    BOOL usable = job != NULL && job->state == JOB_DONE && job->size == size &&
                  AreTextsEqual(job->path, context->path);
    if (usable)
        job->state = JOB_TAKEN;
    else if (job != NULL)
        DropFirstJob(ahead);
    UnlockPool(ahead->pool);

    if (usable && !IsFileAsRead(context->path, &job->read)) {
        LockPool(ahead->pool);
        DropFirstJob(ahead);
        UnlockPool(ahead->pool);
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

    LockPool(ahead->pool);
    DropFirstJob(ahead);
    UnlockPool(ahead->pool);
    return TRUE;
}

BOOL StopAheadToFreeMemory(PackContext *context)
{
    if (!context->ahead.started || CountPoolThreads(&context->pool) == 0)
        return FALSE;
    StopAhead(context);
    StopPool(&context->pool);
    return TRUE;
}

void StopAhead(PackContext *context)
{
    AheadState *ahead = &context->ahead;
    if (!ahead->started)
        return;
    LockPool(ahead->pool);
    DetachClient(ahead->pool, &ahead->client);
    ClearAhead(ahead);
    UnlockPool(ahead->pool);
    for (DWORD i = 0; i < MAX_POOL_THREADS; i++) {
        AheadSeat *seat = &ahead->seats[i];
        if (seat->input != NULL)
            HeapFree(GetProcessHeap(), 0, seat->input);
        if (seat->started)
            deflateEnd(&seat->stream);
        seat->input = NULL;
        seat->started = FALSE;
    }
    ahead->started = FALSE;
}

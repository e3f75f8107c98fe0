// File packing: one entry header, then the file as one zlib stream at level 9.
//
// The header carries the stream's length, known only at the end, so room is
// left for it, the stream is written behind the room, and the header goes
// into the room afterwards.
#include "archive.h"
#include "engine.h"

BOOL MultiplyBlockSize(unsigned items, unsigned size, SIZE_T largest, SIZE_T *bytes)
{
    if (size != 0 && items > largest / size)
        return FALSE;
    *bytes = (SIZE_T)items * size;
    return TRUE;
}

void *HeapAllocForDeflate(void *opaque, unsigned items, unsigned size)
{
    (void)opaque;
    // On a 32-bit system the product could wrap to a small block.
    SIZE_T bytes = 0;
    if (!MultiplyBlockSize(items, size, (SIZE_T)-1, &bytes))
        return NULL;
    return HeapAlloc(GetProcessHeap(), 0, bytes);
}

void HeapFreeForDeflate(void *opaque, void *block)
{
    (void)opaque;
    HeapFree(GetProcessHeap(), 0, block);
}

BOOL StartDeflate(z_stream *stream)
{
    memset(stream, 0, sizeof *stream);
    stream->zalloc = HeapAllocForDeflate;
    stream->zfree = HeapFreeForDeflate;
    stream->opaque = Z_NULL;
    return deflateInit(stream, Z_BEST_COMPRESSION) == Z_OK;
}

BOOL FeedDeflate(z_stream *stream, HANDLE file, BYTE *input, DWORD bufferSize, DWORD *remaining,
                 int *flush)
{
    // Refill only once deflate has taken all of the last read. The file is
    // read for exactly its listed size; Z_FINISH comes with no input.
    if (stream->avail_in != 0 || *flush != Z_NO_FLUSH)
        return TRUE;
    DWORD take = *remaining < bufferSize ? *remaining : bufferSize;
    if (take == 0) {
        *flush = Z_FINISH;
    } else {
        DWORD got = 0;
        if (!ReadFile(file, input, take, &got, NULL) || got != take)
            return FALSE;
        *remaining -= take;
    }
    stream->next_in = input;
    stream->avail_in = take;
    return TRUE;
}

Compressor ChooseCompressor(DWORD size, BOOL ahead)
{
    // A file too large to be held ahead is the run's, and the engine shares
    // its work on the pool; on one processor it runs alone: it does a large
    // file's work in less time than zlib.
    //
    // The same limit holds at every processor count. Split, one real
    // library of 1.6 or 2.6 MB alone takes 0.5-0.7 of zlib's time on two
    // processors and about 0.4 on four to six; but a tree of thirty of
    // 1-2.7 MB, each split in turn, took 1.2, 1.5 and 1.8 times as long on
    // two, four and six processors as with every file one worker's, the
    // budget letting all of them work: a split file keeps fewer processors
    // busy than as many whole files do.
    if (deflateBound(Z_NULL, size) > MAX_HELD_STREAM)
        return COMPRESS_ON_POOL;
    // Smaller files the workers compress ahead of the run, each alone: with
    // the engine from ENGINE_ALONE_FROM on, where its byte is cheaper than
    // zlib's once its tables are set up (one thread: 0.69 x zlib's CPU on
    // 64 KB of headers, 0.88 on 16 KB, 1.13 on 4 KB; 0.39 to 0.45 x on
    // shared libraries of 64 KB to 1.6 MB). A file the run compresses
    // itself takes zlib, so the run's calls stay those of one processor.
    if (ahead && size >= ENGINE_ALONE_FROM)
        return COMPRESS_WITH_ENGINE;
    return COMPRESS_WITH_ZLIB;
}

ResultCode RunZlib(z_stream *stream, HANDLE file, DWORD size, BYTE *input, DWORD bufferSize,
                   const ZlibOutput *output)
{
    DWORD remaining = size;
    int flush = Z_NO_FLUSH;
    stream->next_out = output->area;
    stream->avail_out = output->room;
    for (;;) {
        if (output->stopped != NULL && output->stopped(output->owner))
            return RESULT_COMPRESSION_ERROR;
        if (!FeedDeflate(stream, file, input, bufferSize, &remaining, &flush))
            return RESULT_FILE_IO_ERROR;
        int status = deflate(stream, flush);
        if (status != Z_OK && status != Z_STREAM_END)
            return RESULT_COMPRESSION_ERROR;
        // Drain everything this call produced before the next one.
        if (output->take != NULL) {
            DWORD produced = output->room - stream->avail_out;
            if (produced > 0 && !output->take(output->sink, output->area, produced))
                return RESULT_FILE_IO_ERROR;
            stream->next_out = output->area;
            stream->avail_out = output->room;
        }
        if (status == Z_STREAM_END)
            return RESULT_OK;
    }
}

struct EngineFiles {
    HANDLE file;
    HANDLE archive;
};

static BOOL ReadForEngine(void *source, BYTE *buffer, DWORD bytes)
{
    DWORD got = 0;
    return ReadFile(((EngineFiles *)source)->file, buffer, bytes, &got, NULL) && got == bytes;
}

static BOOL WriteForEngine(void *sink, const BYTE *bytes, DWORD count)
{
    DWORD written = 0;
    return WriteFile(((EngineFiles *)sink)->archive, bytes, count, &written, NULL) &&
           written == count;
}

ResultCode DeflateFileInto(PackContext *context)
{
    ResultCode result = RESULT_COMPRESSION_ERROR;
    if (WriteStreamMadeAhead(context, &result))
        return result;

    HANDLE file = CreateFileW(context->path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return RESULT_FILE_IO_ERROR;

    EngineFiles files = {file, context->archive};
    // A large file: our engine writes zlib's stream, with the pool's
    // workers where there are any.
    if (ChooseCompressor(context->entry.sizeLow, FALSE) == COMPRESS_ON_POOL) {
        EngineIo io = {ReadForEngine, WriteForEngine, &files, &files};
        StartPoolThreads(&context->pool);
        result = DeflateOnPool(&io, context->entry.sizeLow, &context->pool,
                               &context->entry.compressedSize);
        // The engine fails for memory before it reads or writes anything,
        // so it can start again once the workers have given theirs back
        // (then alone: the pool is stopped).
        if (result == RESULT_COMPRESSION_ERROR && StopAheadToFreeMemory(context))
            result = DeflateOnPool(&io, context->entry.sizeLow, &context->pool,
                                   &context->entry.compressedSize);
        // Still short, it leaves the file to zlib, which needs far less and
        // writes the same stream: as on one processor. Nothing was read nor
        // written, so zlib starts where the engine would have.
        if (result != RESULT_COMPRESSION_ERROR) {
            CloseHandle(file);
            return result;
        }
    }

    z_stream stream;
    BOOL started = StartDeflate(&stream);
    // The workers' memory is the run's to take back when it needs it.
    if (!started && StopAheadToFreeMemory(context))
        started = StartDeflate(&stream);
    if (started) {
        ZlibOutput output = {context->outputBuffer, context->bufferSize, WriteForEngine, &files,
                             NULL, NULL};
        result = RunZlib(&stream, file, context->entry.sizeLow, context->inputBuffer,
                         context->bufferSize, &output);
        if (result == RESULT_OK)
            context->entry.compressedSize = (DWORD)stream.total_out;
    }

    CloseHandle(file);
    if (started)
        deflateEnd(&stream);
    return result;
}

ResultCode PackFile(PackContext *context)
{
    if (context->packedFiles >= MAX_PACKED_FILES)
        return RESULT_TOO_MANY_OR_TOO_LARGE;
    WriteProgressLine(context);
    if (context->entry.sizeHigh != 0 || context->entry.sizeLow > MAX_FILE_SIZE)
        return RESULT_TOO_MANY_OR_TOO_LARGE;

    ResultCode result = BuildEntryHeader(context);
    if (result != RESULT_OK)
        return result;

    // An empty file is only a header: never opened, no data, no size test.
    if (context->entry.sizeLow == 0) {
        result = WriteEntryHeader(context);
        if (result == RESULT_OK)
            context->packedFiles++;
        return result;
    }

    HANDLE archive = context->archive;
    DWORD headerPosition = SetFilePointer(archive, 0, NULL, FILE_CURRENT);
    if (headerPosition == INVALID_SET_FILE_POINTER ||
        SetFilePointer(archive, (LONG)context->headerLength, NULL, FILE_CURRENT) ==
            INVALID_SET_FILE_POINTER)
        return RESULT_FILE_IO_ERROR;

    result = DeflateFileInto(context);
    if (result != RESULT_OK)
        return result;

    if (SetFilePointer(archive, (LONG)headerPosition, NULL, FILE_BEGIN) ==
        INVALID_SET_FILE_POINTER)
        return RESULT_FILE_IO_ERROR;
    PutBigEndian32(context->header + 8, context->entry.compressedSize);
    result = WriteEntryHeader(context);
    if (result != RESULT_OK)
        return result;

    DWORD archiveLength = SetFilePointer(archive, 0, NULL, FILE_END);
    if (archiveLength == INVALID_SET_FILE_POINTER)
        return RESULT_FILE_IO_ERROR;
    if (archiveLength > MAX_ARCHIVE_SIZE)
        return RESULT_TOO_MANY_OR_TOO_LARGE;
    context->packedFiles++;
    return RESULT_OK;
}

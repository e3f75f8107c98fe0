// Reading an archive front to back: headers checked field by field, streams
// inflated through fixed buffers and held to their stated sizes.
#include <errno.h>
#include <stdarg.h>
#include <string.h>
#include <unistd.h>

#include "system.h"
#include "unvelmor.h"

// Records the first problem; later ones are consequences.
static void NoteProblem(Reading *reading, uint64_t offset, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

static void NoteProblem(Reading *reading, uint64_t offset, const char *format, ...)
{
    reading->problem.offset = offset;
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(reading->problem.text, sizeof reading->problem.text, format, arguments);
    va_end(arguments);
}

// Bytes buffered and not yet taken.
static size_t Buffered(const Reading *reading)
{
    return reading->inputEnd - reading->inputStart;
}

// Reads more of the archive behind what is buffered; false at its end or on
// a read error (then readError is set).
static bool FillInput(Reading *reading)
{
    if (reading->inputStart > 0) {
        size_t kept = Buffered(reading);
        memmove(reading->input, reading->input + reading->inputStart, kept);
        reading->inputStart = 0;
        reading->inputEnd = kept;
    }
    if (reading->inputEnd == sizeof reading->input)
        return true;
    for (;;) {
        ssize_t got = read(reading->fd, reading->input + reading->inputEnd,
                           sizeof reading->input - reading->inputEnd);
        if (got > 0) {
            reading->inputEnd += (size_t)got;
            return true;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            reading->readError = errno;
        return false;
    }
}

// Makes `count` bytes (at most the buffer) available at inputStart; false
// when the archive ends or cannot be read first.
static bool NeedBytes(Reading *reading, size_t count)
{
    while (Buffered(reading) < count) {
        if (!FillInput(reading))
            return false;
    }
    return true;
}

static void TakeBytes(Reading *reading, size_t count)
{
    reading->inputStart += count;
    reading->offset += count;
}

// The problem of an archive that ends early: where it ends, or why it could
// not be read.
static void NoteEarlyEnd(Reading *reading, uint64_t offset, const char *what)
{
    reading->ended = true;
    if (reading->readError != 0)
        NoteProblem(reading, offset, "%s cannot be read: %s", what, strerror(reading->readError));
    else
        NoteProblem(reading, offset, "the archive ends at offset %llu, inside %s",
                    (unsigned long long)(reading->offset + Buffered(reading)), what);
}

static unsigned BigEndian16(const unsigned char *bytes)
{
    return (unsigned)bytes[0] << 8 | bytes[1];
}

static uint32_t BigEndian32(const unsigned char *bytes)
{
    return (uint32_t)bytes[0] << 24 | (uint32_t)bytes[1] << 16 | (uint32_t)bytes[2] << 8 |
           bytes[3];
}

bool StartReading(Reading *reading, int fd)
{
    memset(reading, 0, offsetof(Reading, input));
    reading->fd = fd;
    if (inflateInit(&reading->inflater) != Z_OK) {
        NoteProblem(reading, 0, "no memory for inflate");
        return false;
    }
    reading->inflateReady = true;

    if (!NeedBytes(reading, ARCHIVE_HEADER_BYTES)) {
        NoteEarlyEnd(reading, 0, "the archive header");
        return false;
    }
    const unsigned char *header = reading->input + reading->inputStart;
    if (header[0] != 0x43 || header[1] != 0x42) {
        NoteProblem(reading, 0, "not a VELMOR archive: it begins %02X %02X, not 43 42",
                    header[0], header[1]);
        return false;
    }
    if (BigEndian32(header + 4) != 0) {
        NoteProblem(reading, 4, "the reserved bytes 4 to 7 of the archive header are not zero");
        return false;
    }
    reading->entryCount = BigEndian16(header + 2);
    TakeBytes(reading, ARCHIVE_HEADER_BYTES);
    return true;
}

void FinishReading(Reading *reading)
{
    if (reading->inflateReady)
        inflateEnd(&reading->inflater);
    reading->inflateReady = false;
}

// Checks the fixed part and the name of the header at input[inputStart];
// false with the problem noted at the entry's offset.
static bool CheckEntryHeader(Reading *reading, const unsigned char *header, Entry *entry)
{
    uint64_t at = reading->offset;
    entry->offset = at;
    entry->headerLength = BigEndian16(header);
    entry->letter = (char)header[2];
    entry->attributes = header[3];
    entry->size = BigEndian32(header + 4);
    entry->compressedSize = BigEndian32(header + 8);
    bool isFolder = (entry->attributes & ATTRIBUTE_DIRECTORY) != 0;

    if (header[2] < 'A' || header[2] > 'E') {
        NoteProblem(reading, at, "entry header: volume letter byte %02X is not A to E", header[2]);
        return false;
    }
    if ((entry->attributes & ~(ATTRIBUTE_DIRECTORY | ATTRIBUTE_READ_ONLY)) != 0) {
        NoteProblem(reading, at, "entry header: attributes %02X use bits other than 10 and 01",
                    entry->attributes);
        return false;
    }
    for (unsigned i = 12; i < ENTRY_FIXED_BYTES; i++) {
        if (header[i] != 0) {
            NoteProblem(reading, at, "entry header: reserved byte at offset %llu is %02X, not 0",
                        (unsigned long long)(at + i), header[i]);
            return false;
        }
    }
    // Exactly one NUL, at the end of the stated length.
    const unsigned char *name = header + ENTRY_FIXED_BYTES;
    size_t nameLength = entry->headerLength - ENTRY_FIXED_BYTES - 1;
    const void *nul = memchr(name, 0, nameLength);
    if (nul != NULL || name[nameLength] != 0) {
        NoteProblem(reading, at,
                    "entry header: header length %u does not end the name at its NUL",
                    entry->headerLength);
        return false;
    }
    memcpy(entry->name, name, nameLength + 1);
    entry->nameLength = nameLength;

    if (isFolder && (entry->size != 0 || entry->compressedSize != 0)) {
        NoteProblem(reading, at, "folder entry with size %lu and %lu data bytes",
                    (unsigned long)entry->size, (unsigned long)entry->compressedSize);
        return false;
    }
    if (!isFolder && entry->size > MAX_FILE_SIZE) {
        NoteProblem(reading, at, "file size %lu is over the limit of %lu bytes",
                    (unsigned long)entry->size, (unsigned long)MAX_FILE_SIZE);
        return false;
    }
    if (!isFolder && (entry->size == 0) != (entry->compressedSize == 0)) {
        NoteProblem(reading, at, "file of %lu bytes with %lu data bytes",
                    (unsigned long)entry->size, (unsigned long)entry->compressedSize);
        return false;
    }
    if (!isFolder && reading->filesSeen == MAX_PACKED_FILES) {
        NoteProblem(reading, at, "more than %u files", MAX_PACKED_FILES);
        return false;
    }
    return true;
}

NextResult ReadNextEntry(Reading *reading, Entry *entry)
{
    uint64_t at = reading->offset;
    unsigned seen = reading->filesSeen + reading->foldersSeen;
    // What follows the entries the header counts can only be junk, unless the
    // count is what is wrong: that shows at the end.
    const char *what = seen >= reading->entryCount
                           ? "bytes after the last entry the archive header counts"
                           : "an entry header";

    if (!NeedBytes(reading, 1)) {
        if (reading->readError != 0) {
            NoteEarlyEnd(reading, at, "the archive");
            return NEXT_DAMAGED;
        }
        if (seen != reading->entryCount) {
            NoteProblem(reading, 2, "the archive header counts %u entries, the archive holds %u",
                        reading->entryCount, seen);
            return NEXT_DAMAGED;
        }
        return NEXT_END;
    }
    // The count cannot state more entries: whatever this is, reading ends.
    if (seen == MAX_ENTRIES) {
        NoteProblem(reading, at, "a 65,536th entry: the archive header cannot count it");
        return NEXT_DAMAGED;
    }
    if (!NeedBytes(reading, 2)) {
        NoteEarlyEnd(reading, at, what);
        return NEXT_DAMAGED;
    }
    unsigned headerLength = BigEndian16(reading->input + reading->inputStart);
    if (headerLength < MIN_ENTRY_HEADER_BYTES || headerLength > MAX_ENTRY_HEADER_BYTES) {
        if (seen >= reading->entryCount)
            NoteProblem(reading, at, "%s", what);
        else
            NoteProblem(reading, at, "entry header: header length %u is not 22 to 273",
                        headerLength);
        return NEXT_DAMAGED;
    }
    if (!NeedBytes(reading, headerLength)) {
        NoteEarlyEnd(reading, at, what);
        return NEXT_DAMAGED;
    }
    if (!CheckEntryHeader(reading, reading->input + reading->inputStart, entry))
        return NEXT_DAMAGED;
    TakeBytes(reading, headerLength);

    if (entry->attributes & ATTRIBUTE_DIRECTORY)
        reading->foldersSeen++;
    else
        reading->filesSeen++;
    return NEXT_ENTRY;
}

bool SkipEntryData(Reading *reading, const Entry *entry)
{
    uint64_t end = entry->offset + entry->headerLength + entry->compressedSize;
    uint64_t left = end - reading->offset;
    while (left > 0) {
        if (Buffered(reading) == 0 && !FillInput(reading)) {
            NoteEarlyEnd(reading, entry->offset, "the entry's data");
            return false;
        }
        size_t step = Buffered(reading) < left ? Buffered(reading) : (size_t)left;
        TakeBytes(reading, step);
        left -= step;
    }
    return true;
}

// Writes all of `length` bytes; false with errno set when it cannot.
static bool WriteAll(int fd, const unsigned char *bytes, size_t length)
{
    while (length > 0) {
        ssize_t written = write(fd, bytes, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            if (written == 0)
                errno = EIO;
            return false;
        }
        bytes += written;
        length -= (size_t)written;
    }
    return true;
}

// Gives `length` inflated bytes to the sink; 0 or an errno.
static int GiveToSink(Sink sink, const unsigned char *bytes, size_t length)
{
    if (sink.fd >= 0)
        return WriteAll(sink.fd, bytes, length) ? 0 : errno;
    if (sink.stream != NULL) {
        errno = 0;
        if (fwrite(bytes, 1, length, sink.stream) != length)
            return errno != 0 ? TakeWriteError(errno) : EIO;
    }
    return 0;
}

StreamResult InflateEntry(Reading *reading, const Entry *entry, Sink sink, int *writeError)
{
    *writeError = 0;
    if (entry->compressedSize == 0)
        return STREAM_OK;
    uint64_t at = entry->offset;
    uint64_t streamStart = entry->offset + entry->headerLength;
    z_stream *stream = &reading->inflater;
    if (inflateReset(stream) != Z_OK) {
        NoteProblem(reading, at, "inflate cannot be reset");
        return STREAM_DAMAGED;
    }

    // The packer writes level 9 with a 32 KiB window and no dictionary.
    if (!NeedBytes(reading, entry->compressedSize < 2 ? entry->compressedSize : 2)) {
        NoteEarlyEnd(reading, at, "the entry's stream");
        return STREAM_DAMAGED;
    }
    const unsigned char *head = reading->input + reading->inputStart;
    if (entry->compressedSize < 2 || head[0] != 0x78 || head[1] != 0xDA) {
        NoteProblem(reading, at, "the stream at offset %llu does not begin 78 DA",
                    (unsigned long long)streamStart);
        return STREAM_DAMAGED;
    }

    uint64_t inputLeft = entry->compressedSize;  // of this stream, not yet given to zlib
    uint64_t outputLeft = entry->size;           // bytes the stream may still give
    for (;;) {
        if (Buffered(reading) == 0 && inputLeft > 0 && !FillInput(reading)) {
            NoteEarlyEnd(reading, at, "the entry's stream");
            return STREAM_DAMAGED;
        }
        size_t given = Buffered(reading) < inputLeft ? Buffered(reading) : (size_t)inputLeft;
        stream->next_in = reading->input + reading->inputStart;
        stream->avail_in = (uInt)given;
        // Room for what is still due and one byte more: a stream that gives
        // that byte is longer than its entry says, and stops there.
        size_t room = outputLeft < sizeof reading->output ? (size_t)outputLeft + 1
                                                            : sizeof reading->output;
        stream->next_out = reading->output;
        stream->avail_out = (uInt)room;

        int status = inflate(stream, Z_NO_FLUSH);
        size_t used = given - stream->avail_in;
        size_t produced = room - stream->avail_out;
        TakeBytes(reading, used);
        inputLeft -= used;

        if (status == Z_NEED_DICT || status == Z_DATA_ERROR || status == Z_STREAM_ERROR ||
            status == Z_MEM_ERROR) {
            NoteProblem(reading, at, "the stream at offset %llu is damaged: %s",
                        (unsigned long long)streamStart,
                        status == Z_NEED_DICT ? "it asks for a dictionary"
                        : stream->msg != NULL ? stream->msg
                                              : "inflate failed");
            return STREAM_DAMAGED;
        }
        if (produced > outputLeft) {
            NoteProblem(reading, at, "the stream at offset %llu gives more than the %lu bytes "
                        "of its entry", (unsigned long long)streamStart,
                        (unsigned long)entry->size);
            return STREAM_DAMAGED;
        }
        outputLeft -= produced;
        if (produced > 0 && *writeError == 0) {
            // After a failed write the stream is still checked to its end,
            // unless it went to a pipe no one reads any more.
            *writeError = GiveToSink(sink, reading->output, produced);
            if (*writeError == EPIPE)
                return STREAM_WRITE_FAILED;
        }
        if (status == Z_STREAM_END) {
            if (inputLeft != 0) {
                NoteProblem(reading, at, "the stream at offset %llu ends %llu bytes before its "
                            "compressed size", (unsigned long long)streamStart,
                            (unsigned long long)inputLeft);
                return STREAM_DAMAGED;
            }
            if (outputLeft != 0) {
                NoteProblem(reading, at, "the stream at offset %llu gives %lu bytes, its entry "
                            "says %lu", (unsigned long long)streamStart,
                            (unsigned long)(entry->size - outputLeft),
                            (unsigned long)entry->size);
                return STREAM_DAMAGED;
            }
            return *writeError == 0 ? STREAM_OK : STREAM_WRITE_FAILED;
        }
        if (inputLeft == 0 && stream->avail_in == 0 && produced == 0 && used == 0) {
            NoteProblem(reading, at, "the stream at offset %llu is cut short: it has not ended "
                        "at its compressed size of %lu bytes", (unsigned long long)streamStart,
                        (unsigned long)entry->compressedSize);
            return STREAM_DAMAGED;
        }
        if (used == 0 && produced == 0) {
            NoteProblem(reading, at, "the stream at offset %llu makes no progress",
                        (unsigned long long)streamStart);
            return STREAM_DAMAGED;
        }
    }
}

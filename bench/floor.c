/*
 * floor.c - the "floor" for VELMOR's benchmark: only the work that any
 * packer with the same output must do, done as tightly as plain C allows.
 *
 *   usage:  floor OUTFILE DIR...
 *   build:  cc -O2 bench/floor.c -lz -o floor
 *
 * For every DIR in order it walks the tree depth first, the items of each
 * folder in the packer's order (names compared bytewise with a-z taken as
 * A-Z; names equal that way fall back to plain bytewise order), and
 * compresses every non-empty regular file as one zlib stream at level 9
 * through a 1 MiB input and a 1 MiB output buffer, appending the streams to
 * OUTFILE. Nothing else is written: no headers, no names, no log, no
 * progress lines, no seeking back.
 *
 * Where it is tighter than the packer is allowed to be, on purpose:
 *   - one deflate state for the whole run (deflateInit once, deflateReset
 *     per file) instead of deflateInit/deflateEnd per file;
 *   - Z_FINISH goes with the last block of input instead of a separate
 *     empty call;
 *   - folders are opened relative to their parent (openat), so no path
 *     strings are built, and nothing is converted between encodings;
 *   - the buffers come from malloc and are not zero-filled.
 * The deflate work is the packer's: the same zlib, level 9 with zlib's
 * defaults, the same input split into reads of at most 1 MiB, and a 1 MiB
 * output area per deflate call.
 *
 * Exit status: 0 on success, 1 on any error (message on stderr).
 */
#define _GNU_SOURCE 1
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <zlib.h>

#define IO_BUFFER_SIZE 0x100000u /* 1 MiB, as the packer's IO_BUFFER_SIZE */

static unsigned char *inputBuffer;
static unsigned char *outputBuffer;
static z_stream stream;
static int outputFd = -1;
static unsigned long long filesPacked;
static unsigned long long bytesIn;
static unsigned long long bytesOut;

static void Fail(const char *what, const char *name)
{
    fprintf(stderr, "floor: %s%s%s: %s\n", what, name ? " " : "", name ? name : "",
            errno ? strerror(errno) : "error");
    exit(1);
}

static void WriteAll(const unsigned char *data, size_t length)
{
    while (length > 0) {
        ssize_t n = write(outputFd, data, length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            Fail("cannot write", "output");
        }
        data += n;
        length -= (size_t)n;
    }
}

/* Reads exactly `length` bytes; fails if the file ends early. */
static void ReadExactly(int fd, unsigned char *data, size_t length, const char *name)
{
    while (length > 0) {
        ssize_t n = read(fd, data, length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            Fail("cannot read", name);
        }
        if (n == 0) {
            errno = 0;
            Fail("file shrank while reading", name);
        }
        data += n;
        length -= (size_t)n;
    }
}

/* One zlib stream for the `size` bytes of the open file `fd`. */
static void DeflateFile(int fd, unsigned long long size, const char *name)
{
    unsigned long long remaining = size;
    int flush = Z_NO_FLUSH;
    int status;

    if (deflateReset(&stream) != Z_OK) {
        errno = 0;
        Fail("deflateReset failed for", name);
    }
    stream.avail_in = 0;
    do {
        if (stream.avail_in == 0 && flush == Z_NO_FLUSH) {
            size_t k = remaining < IO_BUFFER_SIZE ? (size_t)remaining : IO_BUFFER_SIZE;
            ReadExactly(fd, inputBuffer, k, name);
            remaining -= k;
            stream.next_in = inputBuffer;
            stream.avail_in = (uInt)k;
            if (remaining == 0)
                flush = Z_FINISH;
        }
        stream.next_out = outputBuffer;
        stream.avail_out = IO_BUFFER_SIZE;
        status = deflate(&stream, flush);
        if (status != Z_OK && status != Z_STREAM_END) {
            errno = 0;
            Fail("deflate failed for", name);
        }
        if (stream.avail_out != IO_BUFFER_SIZE)
            WriteAll(outputBuffer, IO_BUFFER_SIZE - stream.avail_out);
    } while (status != Z_STREAM_END);
    bytesIn += size;
    bytesOut += stream.total_out;
}

static void PackFile(int dirFd, const char *name)
{
    struct stat info;
    int fd = openat(dirFd, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        Fail("cannot open", name);
    if (fstat(fd, &info) != 0)
        Fail("cannot stat", name);
    if (info.st_size > 0)
        DeflateFile(fd, (unsigned long long)info.st_size, name);
    close(fd);
    filesPacked++;
}

/* The packer's order: bytes compared with a-z upper-cased. */
static int CompareNames(const void *a, const void *b)
{
    const unsigned char *x = *(const unsigned char *const *)a;
    const unsigned char *y = *(const unsigned char *const *)b;
    const unsigned char *p = x, *q = y;
    for (;;) {
        unsigned c = *p, d = *q;
        if (c - 'a' < 26u)
            c -= 'a' - 'A';
        if (d - 'a' < 26u)
            d -= 'a' - 'A';
        if (c != d)
            return c < d ? -1 : 1;
        if (c == 0)
            break;
        p++;
        q++;
    }
    return strcmp((const char *)x, (const char *)y);
}

/* Walks the folder open as `dirFd` (which it takes over and closes). */
static void WalkFolder(int dirFd, const char *name)
{
    DIR *dir = fdopendir(dirFd);
    struct dirent *item;
    char *names = NULL;      /* the names, NUL-terminated, back to back; */
    size_t namesUsed = 0;    /* one type byte precedes each name */
    size_t namesSize = 0;
    char **order = NULL;
    size_t count = 0;
    size_t i;

    if (dir == NULL)
        Fail("cannot open folder", name);
    errno = 0;
    while ((item = readdir(dir)) != NULL) {
        const char *n = item->d_name;
        size_t length;
        if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)))
            continue;
        length = strlen(n) + 2;
        if (namesUsed + length > namesSize) {
            namesSize = namesSize ? namesSize * 2 : 4096;
            while (namesUsed + length > namesSize)
                namesSize *= 2;
            names = realloc(names, namesSize);
            if (names == NULL)
                Fail("out of memory in", name);
        }
        names[namesUsed] = (char)item->d_type;
        memcpy(names + namesUsed + 1, n, length - 1);
        namesUsed += length;
        count++;
        errno = 0;
    }
    if (errno != 0)
        Fail("cannot read folder", name);

    if (count > 0) {
        char *p = names;
        order = malloc(count * sizeof *order);
        if (order == NULL)
            Fail("out of memory in", name);
        for (i = 0; i < count; i++) {
            order[i] = p + 1;
            p += strlen(p + 1) + 2;
        }
        qsort(order, count, sizeof *order, CompareNames);
    }

    for (i = 0; i < count; i++) {
        const char *itemName = order[i];
        unsigned char type = (unsigned char)itemName[-1];
        if (type == DT_UNKNOWN || type == DT_LNK) {
            struct stat info;
            if (fstatat(dirfd(dir), itemName, &info, 0) != 0)
                Fail("cannot stat", itemName);
            type = S_ISDIR(info.st_mode) ? DT_DIR : DT_REG;
        }
        if (type == DT_DIR) {
            int fd = openat(dirfd(dir), itemName, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0)
                Fail("cannot open folder", itemName);
            WalkFolder(fd, itemName);
        } else {
            PackFile(dirfd(dir), itemName);
        }
    }

    free(order);
    free(names);
    closedir(dir);
}

int main(int argc, char **argv)
{
    int i;

    if (argc < 3) {
        fprintf(stderr, "usage: floor OUTFILE DIR...\n");
        return 2;
    }
    inputBuffer = malloc(IO_BUFFER_SIZE);
    outputBuffer = malloc(IO_BUFFER_SIZE);
    if (inputBuffer == NULL || outputBuffer == NULL)
        Fail("out of memory", NULL);
    if (deflateInit(&stream, 9) != Z_OK) {
        errno = 0;
        Fail("deflateInit failed", NULL);
    }
    outputFd = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (outputFd < 0)
        Fail("cannot create", argv[1]);

    for (i = 2; i < argc; i++) {
        int fd = open(argv[i], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            Fail("cannot open folder", argv[i]);
        WalkFolder(fd, argv[i]);
    }

    if (close(outputFd) != 0)
        Fail("cannot close", argv[1]);
    deflateEnd(&stream);
    free(inputBuffer);
    free(outputBuffer);
    if (getenv("FLOOR_VERBOSE") != NULL)
        fprintf(stderr, "floor: %llu files, %llu bytes in, %llu bytes out\n", filesPacked,
                bytesIn, bytesOut);
    return 0;
}

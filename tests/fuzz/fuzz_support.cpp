#include "fuzz_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

void FailCheck(const char *condition, const char *file, int line)
{
    fprintf(stderr, "check failed: %s (%s:%d)\n", condition, file, line);
    abort();
}

GuardedContext *CreateGuardedContext(void)
{
    GuardedContext *guarded = (GuardedContext *)malloc(sizeof(GuardedContext));
    REQUIRE(guarded != NULL);
    ResetGuardedContext(guarded);
    return guarded;
}

void DestroyGuardedContext(GuardedContext *guarded) { free(guarded); }

void ResetGuardedContext(GuardedContext *guarded)
{
    memset(guarded->before, GUARD_PATTERN, sizeof guarded->before);
    memset(guarded->after, GUARD_PATTERN, sizeof guarded->after);
    PackContext *context = &guarded->context;
    memset(context, 0, sizeof *context);
    context->archive = INVALID_HANDLE_VALUE;
    context->log = INVALID_HANDLE_VALUE;
    context->consoleOut = INVALID_HANDLE_VALUE;
    context->consoleErr = INVALID_HANDLE_VALUE;
    context->bufferSize = IO_BUFFER_SIZE;
}

BOOL AreGuardsIntact(const GuardedContext *guarded)
{
    for (size_t i = 0; i < GUARD_BYTES; i++) {
        if (guarded->before[i] != GUARD_PATTERN || guarded->after[i] != GUARD_PATTERN)
            return FALSE;
    }
    return TRUE;
}

// The scratch folder of this process, removed when it exits.
static char scratchFolder[4096];

static void RemoveScratchFolder(void)
{
    if (scratchFolder[0] != 0)
        RemoveTree(scratchFolder);
}

void MakeScratchFolder(const char *tag, char *folder, size_t capacity)
{
    REQUIRE(scratchFolder[0] == 0);
    const char *base = getenv("TMPDIR");
    if (base == NULL || base[0] != '/')
        base = "/tmp";
    int length = snprintf(folder, capacity, "%s/velmor-%s-XXXXXX", base, tag);
    REQUIRE(length > 0 && (size_t)length < capacity && (size_t)length < sizeof scratchFolder);
    for (int i = 0; i < length; i++)
        REQUIRE((unsigned char)folder[i] >= 0x20 && (unsigned char)folder[i] < 0x7F);
    REQUIRE(mkdtemp(folder) != NULL);
    memcpy(scratchFolder, folder, (size_t)length + 1);
    atexit(RemoveScratchFolder);
}

void RemoveTree(const char *folder)
{
    // A read-only folder's items could not be removed.
    chmod(folder, 0700);
    DIR *directory = opendir(folder);
    if (directory != NULL) {
        struct dirent *item;
        while ((item = readdir(directory)) != NULL) {
            if (strcmp(item->d_name, ".") == 0 || strcmp(item->d_name, "..") == 0)
                continue;
            char child[4096];
            int length = snprintf(child, sizeof child, "%s/%s", folder, item->d_name);
            REQUIRE(length > 0 && (size_t)length < sizeof child);
            struct stat status;
            if (lstat(child, &status) == 0 && S_ISDIR(status.st_mode))
                RemoveTree(child);
            else
                unlink(child);
        }
        closedir(directory);
    }
    rmdir(folder);
}

size_t MeasureStrictUtf8(const BYTE *bytes, size_t left)
{
    BYTE lead = bytes[0];
    if (lead < 0x80)
        return 1;
    size_t length;
    DWORD point;
    DWORD smallest;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        point = lead & 0x1F;
        smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        point = lead & 0x0F;
        smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        point = lead & 0x07;
        smallest = 0x10000;
    } else {
        return 0;
    }
    if (length > left)
        return 0;
    for (size_t i = 1; i < length; i++) {
        if ((bytes[i] & 0xC0) != 0x80)
            return 0;
        point = (point << 6) | (bytes[i] & 0x3F);
    }
    if (point < smallest || point > 0x10FFFF || (point >= 0xD800 && point < 0xE000))
        return 0;
    return length;
}

BOOL IsStrictUtf8(const BYTE *bytes, size_t length)
{
    size_t i = 0;
    while (i < length) {
        size_t step = MeasureStrictUtf8(bytes + i, length - i);
        if (step == 0)
            return FALSE;
        i += step;
    }
    return TRUE;
}

size_t ModelDecodeName(const BYTE *bytes, size_t length, WCHAR *units)
{
    size_t out = 0;
    size_t i = 0;
    while (i < length) {
        size_t step = MeasureStrictUtf8(bytes + i, length - i);
        if (step == 0) {
            units[out++] = (WCHAR)(0xDC00 + bytes[i]);
            i++;
            continue;
        }
        DWORD point = step == 1 ? bytes[i] : (DWORD)(bytes[i] & (0x7F >> step));
        for (size_t k = 1; k < step; k++)
            point = (point << 6) | (bytes[i + k] & 0x3F);
        if (point >= 0x10000) {
            units[out++] = (WCHAR)(0xD800 + ((point - 0x10000) >> 10));
            units[out++] = (WCHAR)(0xDC00 + ((point - 0x10000) & 0x3FF));
        } else {
            units[out++] = (WCHAR)point;
        }
        i += step;
    }
    return out;
}

int ModelExactCp1252(WCHAR unit)
{
    static const WCHAR HIGH[32] = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
        0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
        0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
        0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
    if (unit < 0x80 || (unit >= 0xA0 && unit <= 0xFF))
        return unit;
    for (int i = 0; i < 32; i++) {
        if (HIGH[i] == unit)
            return 0x80 + i;
    }
    return -1;
}

// Fuzzes root-argument parsing: any UTF-16 text as the argument, parsed
// with the current directory at any of a range of lengths (short, around the
// point where it no longer fits behind the long-path prefix, and far past
// it), spelled in ASCII, in two-byte UTF-8, in bytes that are not UTF-8, or
// in characters outside the Basic Multilingual Plane.
//
// Input: byte 0 picks the directory's length, byte 1 its spelling (bits 0-1)
// and an injected failure (bits 2-3: 2 fails GetCurrentDirectoryW, 3 fails
// GetFileAttributesW); the rest is the argument as UTF-16LE units.
//
// Every outcome is checked against what the argument and the directory
// call for: the result code, the exact text in `path` (the canonical path:
// separators collapsed, "." and ".." resolved, never above "/"), where
// relative names start, the folder's flags, and that nothing outside
// `path`, `volumeLetter`, `relativeName` and `entry.flags` changed.
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fuzz_support.h"
#include "posix_internal.h"

static const size_t MAX_ARGUMENT_UNITS = 4096;

enum FolderSpelling { SPELL_ASCII, SPELL_TWO_BYTE, SPELL_RAW_BYTE, SPELL_PAIR, SPELL_COUNT };

// One current directory to parse against: its bytes and, independently of
// the platform, the UTF-16 text GetCurrentDirectoryW must report for it.
struct WorkFolder {
    char bytes[PATH_MAX];
    size_t byteCount;
    WCHAR units[PATH_MAX];
    size_t unitCount;
};

static char scratch[PATH_MAX];
static size_t scratchLength;
static int startFolder = -1;
static WorkFolder *workFolders[256][SPELL_COUNT];

static void AppendByte(WorkFolder *folder, BYTE byte)
{
    REQUIRE(folder->byteCount + 1 < sizeof folder->bytes);
    folder->bytes[folder->byteCount++] = (char)byte;
    folder->bytes[folder->byteCount] = 0;
}

static void AppendUnit(WorkFolder *folder, WCHAR unit)
{
    REQUIRE(folder->unitCount + 1 < sizeof folder->units / sizeof folder->units[0]);
    folder->units[folder->unitCount++] = unit;
    folder->units[folder->unitCount] = 0;
}

static void AppendAscii(WorkFolder *folder, const char *text)
{
    for (; *text != 0; text++) {
        AppendByte(folder, (BYTE)*text);
        AppendUnit(folder, (WCHAR)*text);
    }
}

// Appends `units` units of one spelling; returns false if a pair would
// not fit, and then appends nothing.
static BOOL AppendSpelled(WorkFolder *folder, FolderSpelling spelling, size_t units)
{
    switch (spelling) {
    case SPELL_ASCII:
        if (units < 1)
            return FALSE;
        AppendAscii(folder, "a");
        return TRUE;
    case SPELL_TWO_BYTE: // U+00E9
        AppendByte(folder, 0xC3);
        AppendByte(folder, 0xA9);
        AppendUnit(folder, 0x00E9);
        return TRUE;
    case SPELL_RAW_BYTE: // not UTF-8: the platform names it U+DCFF
        AppendByte(folder, 0xFF);
        AppendUnit(folder, 0xDCFF);
        return TRUE;
    case SPELL_PAIR: // U+1F600
        if (units < 2)
            return FALSE;
        AppendByte(folder, 0xF0);
        AppendByte(folder, 0x9F);
        AppendByte(folder, 0x98);
        AppendByte(folder, 0x80);
        AppendUnit(folder, 0xD83D);
        AppendUnit(folder, 0xDE00);
        return TRUE;
    default:
        return FALSE;
    }
}

// Fills one folder name of `units` units, starting with `tag`.
static void AppendComponent(WorkFolder *folder, FolderSpelling spelling, const char *tag,
                            size_t units)
{
    size_t start = folder->unitCount;
    AppendAscii(folder, tag);
    while (folder->unitCount - start < units) {
        size_t left = units - (folder->unitCount - start);
        if (!AppendSpelled(folder, spelling, left))
            AppendAscii(folder, "a");
    }
    REQUIRE(folder->unitCount - start == units);
}

// Creates the folder's own contents: the folders x, x/y and ro (read-only)
// and the file "file", so that relative arguments can name something.
static void FurnishFolder(const WorkFolder *folder)
{
    static const char *const FOLDERS[] = {"x", "x/y", "ro"};
    char child[PATH_MAX];
    for (const char *name : FOLDERS) {
        REQUIRE((size_t)snprintf(child, sizeof child, "%s/%s", folder->bytes, name) <
                sizeof child);
        REQUIRE(mkdir(child, 0755) == 0);
    }
    REQUIRE((size_t)snprintf(child, sizeof child, "%s/ro", folder->bytes) < sizeof child);
    REQUIRE(chmod(child, 0555) == 0);
    REQUIRE((size_t)snprintf(child, sizeof child, "%s/file", folder->bytes) < sizeof child);
    int file = open(child, O_CREAT | O_EXCL | O_WRONLY, 0644);
    REQUIRE(file >= 0);
    close(file);
}

// Length in units of the directory that byte `choice` asks for: short,
// 420 to 611 (a directory of 516 units or more is not read; a relative
// root fits up to 511 units), or 700 and up, past any fit.
static size_t ChooseFolderUnits(BYTE choice, FolderSpelling spelling)
{
    if (choice < 32)
        return 0;
    if (choice < 224)
        return 420 + (size_t)(choice - 32);
    // Spellings with more bytes than units stay below PATH_MAX.
    size_t step = spelling == SPELL_ASCII || spelling == SPELL_RAW_BYTE ? 100 : 40;
    return 700 + (size_t)(choice - 224) * step;
}

static const WorkFolder *FindWorkFolder(BYTE choice, FolderSpelling spelling)
{
    size_t units = ChooseFolderUnits(choice, spelling);
    BYTE slot = units == 0 ? 0 : choice;
    WorkFolder *folder = workFolders[slot][spelling];
    if (folder != NULL)
        return folder;

    folder = (WorkFolder *)calloc(1, sizeof(WorkFolder));
    REQUIRE(folder != NULL);
    AppendAscii(folder, scratch);
    char tag[32];
    if (units == 0) {
        AppendAscii(folder, "/s");
        AppendSpelled(folder, spelling, 2);
        REQUIRE(mkdir(folder->bytes, 0755) == 0);
    } else {
        // Folder names of at most 120 units (240 bytes in the wider
        // spellings), spread evenly over what must be added.
        REQUIRE(units > scratchLength + 40);
        size_t added = units - scratchLength;
        size_t levels = (added + 120) / 121;
        size_t nameUnits = added - levels;
        for (size_t level = 0; level < levels; level++) {
            size_t share = nameUnits / levels + (level < nameUnits % levels ? 1 : 0);
            tag[0] = 0;
            if (level == 0)
                snprintf(tag, sizeof tag, "%zu-%d-", units, (int)spelling);
            AppendAscii(folder, "/");
            AppendComponent(folder, spelling, tag, share);
            REQUIRE(mkdir(folder->bytes, 0755) == 0);
        }
        REQUIRE(folder->unitCount == units);
    }
    REQUIRE(folder->byteCount + 16 < PATH_MAX);
    FurnishFolder(folder);
    workFolders[slot][spelling] = folder;
    return folder;
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    (void)argc;
    (void)argv;
    char made[PATH_MAX];
    MakeScratchFolder("root", made, sizeof made);
    // The directory as getcwd() reports it, links resolved.
    REQUIRE(realpath(made, scratch) != NULL);
    scratchLength = strlen(scratch);
    for (size_t i = 0; i < scratchLength; i++)
        REQUIRE((BYTE)scratch[i] >= 0x20 && (BYTE)scratch[i] < 0x7F);
    REQUIRE(scratchLength < 200);
    startFolder = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    REQUIRE(startFolder >= 0);
    return 0;
}

static BOOL IsFormValid(const WCHAR *argument, size_t length)
{
    if (length < 3 || argument[1] != u'=')
        return FALSE;
    WCHAR letter = argument[0];
    return (letter >= u'A' && letter <= u'E') || (letter >= u'a' && letter <= u'e');
}

// The canonical form of `text` (`length` units, starting with "/"):
// repeated separators as one, "." components gone, ".." taking back the
// component before it but never the root. Returns its length.
static size_t MakeCanonical(const WCHAR *text, size_t length, WCHAR *out)
{
    size_t n = 0;
    out[n++] = u'/';
    size_t i = 0;
    while (i < length) {
        while (i < length && text[i] == u'/')
            i++;
        size_t start = i;
        while (i < length && text[i] != u'/')
            i++;
        size_t units = i - start;
        if (units == 0 || (units == 1 && text[start] == u'.'))
            continue;
        if (units == 2 && text[start] == u'.' && text[start + 1] == u'.') {
            while (n > 1 && out[n - 1] != u'/')
                n--;
            if (n > 1)
                n--;
            continue;
        }
        if (n > 1)
            out[n++] = u'/';
        memcpy(out + n, text + start, units * sizeof(WCHAR));
        n += units;
    }
    out[n] = 0;
    return n;
}

// The outcome the argument calls for, given the directory it is parsed in.
static void CheckOutcome(const PackContext *context, ResultCode result, const WCHAR *argument,
                         size_t length, const WorkFolder *folder, BOOL faultFired)
{
    const WCHAR *path = context->path;
    if (!IsFormValid(argument, length)) {
        REQUIRE(result == RESULT_SYNTAX_ERROR);
        for (size_t i = 0; i < PATH_UNITS; i++)
            REQUIRE(path[i] == 0);
        REQUIRE(context->relativeName == NULL);
        REQUIRE(context->entry.flags == 0);
        return;
    }
    WCHAR letter = argument[0] >= u'a' ? (WCHAR)(argument[0] - 32) : argument[0];
    REQUIRE(context->volumeLetter == letter);
    if (faultFired) {
        REQUIRE(result == RESULT_PATH_NOT_FOUND);
        return;
    }

    // The absolute part, or the directory, a separator and the part; a
    // directory that does not fit in the path buffer behind the prefix is
    // not read.
    const WCHAR *part = argument + 2;
    BOOL relative = part[0] != u'/';
    if (relative && folder->unitCount + 1 > PATH_UNITS - 4) {
        REQUIRE(result == RESULT_PATH_NOT_FOUND);
        return;
    }
    static WCHAR full[MAX_ARGUMENT_UNITS + PATH_MAX + 8];
    size_t fullLength = 0;
    if (relative) {
        memcpy(full, folder->units, folder->unitCount * sizeof(WCHAR));
        fullLength = folder->unitCount;
        full[fullLength++] = u'/';
    }
    memcpy(full + fullLength, part, (length - 2) * sizeof(WCHAR));
    fullLength += length - 2;

    // Prefix, then the canonical path.
    static WCHAR expected[MAX_ARGUMENT_UNITS + PATH_MAX + 8];
    const WCHAR prefix[] = {u'\\', u'\\', u'?', u'\\'};
    memcpy(expected, prefix, sizeof prefix);
    size_t n = 4 + MakeCanonical(full, fullLength, expected + 4);

    // Defined only while a separator and "*.*" with its NUL still fit behind
    // it, so that the walk can list it.
    if (n + 5 > PATH_UNITS) {
        REQUIRE(result == RESULT_PATH_NOT_FOUND);
        return;
    }
    DWORD attributes = GetFileAttributesW(expected);
    BOOL isFolder =
        attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
    REQUIRE(result == (isFolder ? RESULT_OK : RESULT_PATH_NOT_FOUND));
    if (result != RESULT_OK)
        return;

    REQUIRE(memcmp(path, expected, (n + 1) * sizeof(WCHAR)) == 0);
    for (size_t i = n + 1; i < PATH_UNITS; i++)
        REQUIRE(path[i] == 0);
    const WCHAR *start = path[n - 1] == u'/' ? path + n : path + n + 1;
    REQUIRE(context->relativeName == start);
    REQUIRE(context->relativeName >= path && context->relativeName < path + PATH_UNITS);
    REQUIRE(context->relativeName[0] == 0);

    DWORD flags = ENTRY_DIRECTORY;
    if (attributes & FILE_ATTRIBUTE_READONLY)
        flags |= ENTRY_READ_ONLY;
    REQUIRE(context->entry.flags == flags);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    BYTE choice = size > 0 ? data[0] : 0;
    BYTE mode = size > 1 ? data[1] : 0;
    FolderSpelling spelling = (FolderSpelling)(mode & 3);
    int fault = (mode >> 2) & 3;

    // The argument in an allocation of its own, so reads past its NUL are
    // caught.
    size_t units = size > 2 ? (size - 2) / 2 : 0;
    if (units > MAX_ARGUMENT_UNITS)
        units = MAX_ARGUMENT_UNITS;
    WCHAR *argument = (WCHAR *)malloc((units + 1) * sizeof(WCHAR));
    REQUIRE(argument != NULL);
    for (size_t i = 0; i < units; i++)
        argument[i] = (WCHAR)(data[2 + 2 * i] | (data[3 + 2 * i] << 8));
    argument[units] = 0;
    size_t length = 0;
    while (argument[length] != 0)
        length++;

    const WorkFolder *folder = FindWorkFolder(choice, spelling);
    REQUIRE(chdir(folder->bytes) == 0);

    static GuardedContext *guarded = CreateGuardedContext();
    ResetGuardedContext(guarded);
    PackContext *context = &guarded->context;
    PackContext before;
    memcpy(&before, context, sizeof before);
    DWORD handles = CountOpenHandles();
    DWORD blocks = CountLiveHeapBlocks();

    DisarmPlatformFaults();
    if (fault == 2)
        ArmPlatformFault(OP_CURRENT_DIRECTORY, 1, FAULT_FAIL);
    else if (fault == 3)
        ArmPlatformFault(OP_GET_ATTRIBUTES, 1, FAULT_FAIL);
    ResultCode result = ParseRootArgument(context, argument);
    BOOL faultFired = HasPlatformFaultFired();
    DisarmPlatformFaults();

    REQUIRE(AreGuardsIntact(guarded));
    REQUIRE(CountOpenHandles() == handles);
    REQUIRE(CountLiveHeapBlocks() == blocks);
    REQUIRE(result == RESULT_OK || result == RESULT_PATH_NOT_FOUND ||
            result == RESULT_SYNTAX_ERROR);

    // Only the per-root fields may change: copy them over the record as it
    // was and compare everything, padding included.
    PackContext after;
    memcpy(&after, context, sizeof after);
    before.volumeLetter = after.volumeLetter;
    memcpy(before.path, after.path, sizeof before.path);
    before.relativeName = after.relativeName;
    before.entry.flags = after.entry.flags;
    REQUIRE(memcmp(&before, &after, sizeof before) == 0);

    CheckOutcome(context, result, argument, length, folder, faultFired);

    REQUIRE(fchdir(startFolder) == 0);
    free(argument);
    return 0;
}

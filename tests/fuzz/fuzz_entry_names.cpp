// Fuzzes entry names: any file-name bytes through the folder enumeration,
// the text conversions and the entry header.
//
// Input: byte 0 holds options (bit 0: the names go into a sub-folder named
// by the first name; bit 1: the files are read-only; bits 2-7 modulo 5 pick
// the volume letter, written in lower case in the argument when bit 7 is
// set; bit 5 makes FindNextFileW call 1 + bits 6-7 fail, with access denied
// when bit 6 is set, else as a failing device). The rest, split
// at NUL and "/", gives up to five names of at most 255 bytes.
//
// Per input the names are created as empty files in a fresh folder, which
// is then listed as the walk lists it. Each listed item must name one
// created file exactly once and be found again under the listed path;
// each entry header must carry the exact fixed fields and a name that
// converts unit by unit to Windows-1252, with a backslash only where the
// relative name had its separator, no "/", and no name "." or "..". The
// folder is removed afterwards.
#include <errno.h>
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

static const size_t MAX_NAMES = 5;
static const size_t MAX_NAME_BYTES_ON_DISK = 255;

struct CreatedName {
    BYTE bytes[MAX_NAME_BYTES_ON_DISK + 1];
    size_t byteCount;
    WCHAR units[MAX_NAME_BYTES_ON_DISK + 1]; // as the platform must decode it
    size_t unitCount;
    BOOL isFolder;
    BOOL seen;
};

struct NameSet {
    CreatedName names[MAX_NAMES];
    size_t count;
};

static char scratch[PATH_MAX];
static char rootBytes[PATH_MAX];

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    (void)argc;
    (void)argv;
    MakeScratchFolder("names", scratch, sizeof scratch);
    REQUIRE((size_t)snprintf(rootBytes, sizeof rootBytes, "%s/t", scratch) < sizeof rootBytes);
    return 0;
}

// ---- Text conversions of one name ---------------------------------------

// The strict UTF-8 the platform must make of a decoded name: valid
// sequences as they were, every other byte as U+FFFD, then the NUL.
static size_t ModelUtf8(const BYTE *bytes, size_t length, BYTE *out)
{
    size_t n = 0;
    size_t i = 0;
    while (i < length) {
        size_t step = MeasureStrictUtf8(bytes + i, length - i);
        if (step == 0) {
            out[n++] = 0xEF;
            out[n++] = 0xBF;
            out[n++] = 0xBD;
            i++;
        } else {
            memcpy(out + n, bytes + i, step);
            n += step;
            i += step;
        }
    }
    out[n++] = 0;
    return n;
}

static BOOL IsSurrogate(WCHAR unit) { return unit >= 0xD800 && unit <= 0xDFFF; }

// The 1252 byte of one unit taken alone, best fit included.
static BYTE ConvertUnitToAnsi(WCHAR unit)
{
    WCHAR text[2] = {unit, 0};
    char bytes[2];
    REQUIRE(WideCharToMultiByte(CP_ACP, 0, text, -1, bytes, sizeof bytes, "_", NULL) == 2);
    return (BYTE)bytes[0];
}

// What the conversions do with one name's bytes, before the name meets
// the file system.
static void CheckConversions(const BYTE *bytes, size_t length)
{
    WCHAR modelUnits[MAX_NAME_BYTES_ON_DISK + 1];
    WCHAR units[MAX_PATH];
    size_t unitCount = ModelDecodeName(bytes, length, modelUnits);
    int decoded = DecodeNativeText((const char *)bytes, length, units, MAX_PATH);
    REQUIRE(decoded == (int)unitCount);
    REQUIRE(memcmp(units, modelUnits, unitCount * sizeof(WCHAR)) == 0);
    REQUIRE(units[unitCount] == 0);

    char native[1024];
    REQUIRE(EncodeNativeText(units, native, sizeof native) == (int)length);
    REQUIRE(memcmp(native, bytes, length) == 0);

    BYTE expected[4 * MAX_NAME_BYTES_ON_DISK];
    size_t expectedLength = ModelUtf8(bytes, length, expected);
    char utf8[1024];
    int converted = WideCharToMultiByte(CP_UTF8, 0, units, -1, utf8, sizeof utf8, NULL, NULL);
    REQUIRE(converted == (int)expectedLength);
    REQUIRE(memcmp(utf8, expected, expectedLength) == 0);
    REQUIRE(IsStrictUtf8((const BYTE *)utf8, expectedLength - 1));
    REQUIRE(WideCharToMultiByte(CP_UTF8, 0, units, -1, NULL, 0, NULL, NULL) ==
            (int)expectedLength);
    REQUIRE(WideCharToMultiByte(CP_UTF8, 0, units, -1, utf8, (int)expectedLength - 1, NULL,
                                NULL) == 0);

    // 1252 is one byte a unit; a surrogate has no mapping and takes "_".
    char ansi[1024];
    BOOL usedDefault = FALSE;
    converted = WideCharToMultiByte(CP_ACP, 0, units, -1, ansi, sizeof ansi, "_", &usedDefault);
    REQUIRE(converted == (int)unitCount + 1);
    REQUIRE(ansi[unitCount] == 0);
    BOOL anySurrogate = FALSE;
    BOOL allExact = TRUE;
    for (size_t i = 0; i < unitCount; i++) {
        BYTE got = (BYTE)ansi[i];
        int exact = ModelExactCp1252(units[i]);
        if (exact >= 0) {
            REQUIRE(got == exact);
        } else if (IsSurrogate(units[i])) {
            REQUIRE(got == '_');
            anySurrogate = TRUE;
            allExact = FALSE;
        } else {
            REQUIRE(got != 0);
            allExact = FALSE;
        }
    }
    if (anySurrogate)
        REQUIRE(usedDefault);
    if (allExact)
        REQUIRE(!usedDefault);
    REQUIRE(WideCharToMultiByte(CP_ACP, 0, units, -1, NULL, 0, "_", NULL) == converted);
    REQUIRE(WideCharToMultiByte(CP_ACP, 0, units, -1, ansi, converted - 1, "_", NULL) == 0);
}

// ---- Input to names ------------------------------------------------------

static BOOL HasName(const NameSet *set, const BYTE *bytes, size_t length)
{
    for (size_t i = 0; i < set->count; i++) {
        if (set->names[i].byteCount == length && memcmp(set->names[i].bytes, bytes, length) == 0)
            return TRUE;
    }
    return FALSE;
}

// Splits the input at NUL and "/" into names the file system can hold,
// leaving out empty ones, "." and "..", and repeats.
static void SplitNames(const BYTE *data, size_t size, const BYTE **starts, size_t *lengths,
                       size_t *count)
{
    *count = 0;
    size_t i = 0;
    while (i < size && *count < MAX_NAMES) {
        size_t start = i;
        while (i < size && data[i] != 0 && data[i] != '/')
            i++;
        size_t length = i - start;
        if (length > MAX_NAME_BYTES_ON_DISK)
            length = MAX_NAME_BYTES_ON_DISK;
        i++;
        if (length == 0 || (length == 1 && data[start] == '.') ||
            (length == 2 && data[start] == '.' && data[start + 1] == '.'))
            continue;
        starts[*count] = data + start;
        lengths[*count] = length;
        (*count)++;
    }
}

// Creates a name below `folder`; it joins the set only if the file system
// took it.
static void CreateName(NameSet *set, const char *folder, const BYTE *bytes, size_t length,
                       BOOL isFolder, BOOL readOnly)
{
    if (HasName(set, bytes, length))
        return;
    char path[PATH_MAX];
    size_t folderLength = strlen(folder);
    REQUIRE(folderLength + 1 + length < sizeof path);
    memcpy(path, folder, folderLength);
    path[folderLength] = '/';
    memcpy(path + folderLength + 1, bytes, length);
    path[folderLength + 1 + length] = 0;
    if (isFolder) {
        if (mkdir(path, 0755) != 0)
            return;
    } else {
        int file = open(path, O_CREAT | O_EXCL | O_WRONLY, 0644);
        if (file < 0)
            return;
        if (readOnly)
            REQUIRE(fchmod(file, 0444) == 0);
        close(file);
    }
    CreatedName *name = &set->names[set->count++];
    memcpy(name->bytes, bytes, length);
    name->byteCount = length;
    name->unitCount = ModelDecodeName(bytes, length, name->units);
    name->units[name->unitCount] = 0;
    name->isFolder = isFolder;
    name->seen = FALSE;
}

// ---- Listing and headers -------------------------------------------------

// The listed item at `insertionPoint`: one created name not listed before,
// found again under the listed path, described as created.
static CreatedName *CheckListedItem(NameSet *set, const PackContext *context,
                                    const WCHAR *insertionPoint, BOOL readOnly)
{
    size_t length = (size_t)lstrlenW(insertionPoint);
    CreatedName *name = NULL;
    for (size_t i = 0; i < set->count; i++) {
        if (set->names[i].unitCount == length &&
            memcmp(set->names[i].units, insertionPoint, length * sizeof(WCHAR)) == 0)
            name = &set->names[i];
    }
    REQUIRE(name != NULL);
    REQUIRE(!name->seen);
    name->seen = TRUE;

    char native[1024];
    REQUIRE(EncodeNativeText(insertionPoint, native, sizeof native) == (int)name->byteCount);
    REQUIRE(memcmp(native, name->bytes, name->byteCount) == 0);

    DWORD attributes = GetFileAttributesW(context->path);
    REQUIRE(attributes != INVALID_FILE_ATTRIBUTES);
    REQUIRE(((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) == name->isFolder);

    DWORD flags = name->isFolder ? ENTRY_DIRECTORY : ENTRY_FILE;
    if (readOnly && !name->isFolder)
        flags |= ENTRY_READ_ONLY;
    REQUIRE(context->entry.flags == flags);
    REQUIRE(context->entry.sizeLow == 0);
    REQUIRE(context->entry.sizeHigh == 0);
    REQUIRE(context->entry.compressedSize == 0);
    return name;
}

// The header of the item in hand, from the relative name in `path`.
static void CheckEntryHeader(PackContext *context, WCHAR letter)
{
    WCHAR pathBefore[PATH_UNITS];
    memcpy(pathBefore, context->path, sizeof pathBefore);
    ResultCode result = BuildEntryHeader(context);
    REQUIRE(memcmp(pathBefore, context->path, sizeof pathBefore) == 0);

    const WCHAR *name = context->relativeName;
    size_t units = (size_t)lstrlenW(name);
    if (units + 1 > MAX_NAME_BYTES) {
        REQUIRE(result == RESULT_TOO_MANY_OR_TOO_LARGE);
        return;
    }
    REQUIRE(result == RESULT_OK);

    const BYTE *header = context->header;
    size_t n = strlen((const char *)header + ENTRY_FIXED_BYTES) + 1;
    REQUIRE(n == units + 1);
    REQUIRE(n <= MAX_NAME_BYTES);
    REQUIRE(context->headerLength == ENTRY_FIXED_BYTES + n);
    REQUIRE(header[0] == (BYTE)(context->headerLength >> 8));
    REQUIRE(header[1] == (BYTE)context->headerLength);
    REQUIRE(header[2] == letter);
    BYTE attributes = (context->entry.flags & ENTRY_DIRECTORY) ? ATTRIBUTE_DIRECTORY : 0;
    if (context->entry.flags & ENTRY_READ_ONLY)
        attributes |= ATTRIBUTE_READ_ONLY;
    REQUIRE(header[3] == attributes);
    for (size_t i = 4; i < ENTRY_FIXED_BYTES; i++)
        REQUIRE(header[i] == 0);
    for (size_t i = ENTRY_FIXED_BYTES + n; i < HEADER_BYTES; i++)
        REQUIRE(header[i] == 0);

    // Unit by unit, then each name that came out exactly "." or ".." as
    // "_" or "__".
    BYTE expected[MAX_NAME_BYTES];
    for (size_t i = 0; i < units; i++) {
        WCHAR unit = name[i];
        int exact = ModelExactCp1252(unit);
        if (unit == u'/') {
            expected[i] = '\\';
        } else if (unit == u'\\') {
            expected[i] = '_';
        } else if (exact >= 0) {
            expected[i] = (BYTE)exact;
        } else if (IsSurrogate(unit)) {
            expected[i] = '_';
        } else {
            // The code page's best fit, unless it would be a separator.
            BYTE fit = (BYTE)ConvertUnitToAnsi(unit);
            expected[i] = fit == '\\' || fit == '/' ? '_' : fit;
            REQUIRE(expected[i] != 0);
        }
    }
    size_t start = 0;
    for (size_t i = 0; i <= units; i++) {
        if (i < units && name[i] != u'/')
            continue;
        size_t length = i - start;
        if ((length == 1 || length == 2) && expected[start] == '.' && expected[i - 1] == '.')
            memset(expected + start, '_', length);
        start = i + 1;
    }
    REQUIRE(memcmp(header + ENTRY_FIXED_BYTES, expected, units) == 0);
    for (size_t i = 0; i < units; i++)
        REQUIRE(expected[i] != '/');
}

// How the armed listing failure fails.
static FaultMode listingFault;

// Lists one folder level the way the walk does, checking every item.
// Returns the result of the listing; `tooLong` tells whether a name or the
// search pattern had no room in `path`, which alone may end it with 4.
static ResultCode ListLevel(PackContext *context, NameSet *set, WCHAR *insertionPoint,
                            BOOL readOnly, WCHAR letter, BOOL *descended, NameSet *inner,
                            BOOL innerReadOnly)
{
    ResultCode result = RESULT_OK;
    HANDLE search = NextFolderEntry(INVALID_HANDLE_VALUE, insertionPoint, &context->entry,
                                    context->path, &result);
    while (search != INVALID_HANDLE_VALUE) {
        REQUIRE(result == RESULT_OK);
        CreatedName *name = CheckListedItem(set, context, insertionPoint, readOnly);
        CheckEntryHeader(context, letter);
        if (name->isFolder && inner != NULL) {
            *descended = TRUE;
            WCHAR *end = insertionPoint + lstrlenW(insertionPoint);
            *end = u'/';
            ResultCode innerResult =
                ListLevel(context, inner, end + 1, innerReadOnly, letter, NULL, NULL, FALSE);
            for (WCHAR *unit = end; unit < context->path + PATH_UNITS && *unit != 0; unit++)
                *unit = 0;
            if (innerResult != RESULT_OK) {
                FindClose(search);
                return innerResult;
            }
        }
        search = NextFolderEntry(search, insertionPoint, &context->entry, context->path,
                                 &result);
    }

    // Every name must have come, unless an injected failure cut the listing
    // short (access denied) or ended it with 3 (a failing device); a name
    // without room in `path` must have stopped it with 4.
    size_t room = (size_t)(context->path + PATH_UNITS - insertionPoint);
    BOOL anyTooLong = room < 4;
    BOOL allSeen = TRUE;
    for (size_t i = 0; i < set->count; i++) {
        if (!set->names[i].seen) {
            allSeen = FALSE;
            if (set->names[i].unitCount + 1 > room)
                anyTooLong = TRUE;
        }
    }
    if (result == RESULT_TOO_MANY_OR_TOO_LARGE) {
        REQUIRE(anyTooLong);
    } else if (result == RESULT_FILE_IO_ERROR) {
        REQUIRE(HasPlatformFaultFired() && listingFault == FAULT_FAIL);
    } else {
        REQUIRE(result == RESULT_OK);
        REQUIRE(allSeen || HasPlatformFaultFired());
    }
    return result;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    BYTE options = data[0];
    BOOL nested = (options & 1) != 0;
    BOOL readOnly = (options & 2) != 0;
    WCHAR letter = (WCHAR)(u'A' + (options >> 2) % 5);
    WCHAR argumentLetter = (options & 0x80) ? (WCHAR)(letter + 32) : letter;
    BOOL failNext = (options & 0x20) != 0;

    const BYTE *starts[MAX_NAMES];
    size_t lengths[MAX_NAMES];
    size_t count = 0;
    SplitNames(data + 1, size - 1, starts, lengths, &count);
    for (size_t i = 0; i < count; i++)
        CheckConversions(starts[i], lengths[i]);

    REQUIRE(mkdir(rootBytes, 0755) == 0);
    static NameSet top;
    static NameSet inner;
    memset(&top, 0, sizeof top);
    memset(&inner, 0, sizeof inner);
    char innerFolder[PATH_MAX];
    size_t first = 0;
    if (nested && count > 0) {
        CreateName(&top, rootBytes, starts[0], lengths[0], TRUE, FALSE);
        REQUIRE(top.count == 1);
        size_t rootLength = strlen(rootBytes);
        memcpy(innerFolder, rootBytes, rootLength);
        innerFolder[rootLength] = '/';
        memcpy(innerFolder + rootLength + 1, starts[0], lengths[0]);
        innerFolder[rootLength + 1 + lengths[0]] = 0;
        first = 1;
    }
    NameSet *files = nested && count > 0 ? &inner : &top;
    for (size_t i = first; i < count; i++)
        CreateName(files, files == &inner ? innerFolder : rootBytes, starts[i], lengths[i],
                   FALSE, readOnly);

    // The root, set up by the parser from "X=<folder>".
    static GuardedContext *guarded = CreateGuardedContext();
    ResetGuardedContext(guarded);
    PackContext *context = &guarded->context;
    WCHAR argument[PATH_MAX];
    size_t rootLength = strlen(rootBytes);
    argument[0] = argumentLetter;
    argument[1] = u'=';
    for (size_t i = 0; i <= rootLength; i++)
        argument[2 + i] = (WCHAR)(BYTE)rootBytes[i];
    REQUIRE(ParseRootArgument(context, argument) == RESULT_OK);
    WCHAR *path = context->path;
    WCHAR *end = path + lstrlenW(path);
    REQUIRE(end[-1] != u'/');
    REQUIRE(context->relativeName == end + 1);

    DWORD handles = CountOpenHandles();
    DWORD blocks = CountLiveHeapBlocks();
    DisarmPlatformFaults();
    listingFault = (options & 0x40) ? FAULT_DENIED : FAULT_FAIL;
    if (failNext)
        ArmPlatformFault(OP_FIND_NEXT, 1 + (options >> 6), listingFault);
    *end = u'/';
    BOOL descended = FALSE;
    ResultCode result = ListLevel(context, &top, end + 1, readOnly, letter, &descended,
                                  nested ? &inner : NULL, readOnly);
    BOOL failed = HasPlatformFaultFired() && listingFault == FAULT_FAIL;
    DisarmPlatformFaults();
    for (WCHAR *unit = end; unit < path + PATH_UNITS && *unit != 0; unit++)
        *unit = 0;

    REQUIRE(AreGuardsIntact(guarded));
    REQUIRE(CountOpenHandles() == handles);
    REQUIRE(CountLiveHeapBlocks() == blocks);
    REQUIRE(result == RESULT_OK || (result == RESULT_TOO_MANY_OR_TOO_LARGE && descended) ||
            (result == RESULT_FILE_IO_ERROR && failed));
    REQUIRE(context->archive == INVALID_HANDLE_VALUE && context->log == INVALID_HANDLE_VALUE);
    REQUIRE(context->consoleOut == INVALID_HANDLE_VALUE &&
            context->consoleErr == INVALID_HANDLE_VALUE);
    REQUIRE(context->packedFiles == 0 && context->entriesWritten == 0);
    REQUIRE(context->bufferSize == IO_BUFFER_SIZE);

    RemoveTree(rootBytes);
    return 0;
}

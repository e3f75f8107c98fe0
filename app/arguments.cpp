// Root arguments: "X=folder", X one of A to E in either case.
#include "archive.h"

// Behind a root the walk puts a separator and the search pattern "*.*"
// with its NUL; a root that leaves no room for them cannot be listed.
#define ROOT_SPARE_UNITS 5

DWORD QueryPathKind(const WCHAR *path)
{
    if (path == NULL || path[0] == 0)
        return 0;
    DWORD attributes = GetFileAttributesW(path);
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return 0;
    DWORD kind = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? ENTRY_DIRECTORY : ENTRY_FILE;
    if (attributes & FILE_ATTRIBUTE_READONLY)
        kind |= ENTRY_READ_ONLY;
    return kind;
}

// The canonical path as it is built in `path`: the root (which ends with a
// separator) up to `rootEnd`, then components joined by separators up to
// `used`. Components that do not fit are only counted, in `overflow`, so
// that a ".." further on can still take them back.
struct CanonicalPath {
    WCHAR *path;
    int rootEnd;
    int used;
    DWORD overflow;
};

static BOOL StartsWith(const WCHAR *text, const WCHAR *prefix)
{
    while (*prefix != 0 && *text == *prefix) {
        text++;
        prefix++;
    }
    return *prefix == 0;
}

static BOOL IsDotComponent(const WCHAR *start, int length)
{
    return start[0] == UTF16('.') && (length == 1 || (length == 2 && start[1] == UTF16('.')));
}

// Adds one component, with a separator before it unless it follows the root.
static void PushComponent(CanonicalPath *canonical, const WCHAR *start, int length)
{
    int separator = canonical->used > canonical->rootEnd ? 1 : 0;
    if (canonical->overflow > 0 ||
        canonical->used + separator + length + ROOT_SPARE_UNITS > PATH_UNITS) {
        canonical->overflow++;
        return;
    }
    if (separator)
        canonical->path[canonical->used++] = PATH_SEPARATOR;
    memcpy(canonical->path + canonical->used, start, length * sizeof(WCHAR));
    canonical->used += length;
}

// ".." takes back the last component; the root itself stays.
static void PopComponent(CanonicalPath *canonical)
{
    if (canonical->overflow > 0) {
        canonical->overflow--;
        return;
    }
    int end = canonical->used;
    while (end > canonical->rootEnd && canonical->path[end - 1] != PATH_SEPARATOR)
        end--;
    canonical->used = end > canonical->rootEnd ? end - 1 : canonical->rootEnd;
}

static BOOL IsTrimmedUnit(WCHAR unit)
{
    return unit == UTF16('.') || unit == UTF16(' ');
}

// Whether the component that ends at `text` is the path's last name:
// nothing follows but "." components, and no separator closes the path.
static BOOL IsLastName(const WCHAR *text)
{
    for (;;) {
        if (*text == 0)
            return TRUE;
        while (IsPathSeparator(*text))
            text++;
        if (*text == 0)
            return FALSE;
        if (text[0] != UTF16('.') || (text[1] != 0 && !IsPathSeparator(text[1])))
            return FALSE;
        text++;
    }
}

// The last name in the canonical path loses the dots and spaces that end
// it, and goes with its separator if nothing is left of it. The root stays.
static void TrimLastName(CanonicalPath *canonical)
{
    if (canonical->overflow > 0)
        return;
    while (canonical->used > canonical->rootEnd &&
           IsTrimmedUnit(canonical->path[canonical->used - 1]))
        canonical->used--;
    if (canonical->used > canonical->rootEnd &&
        canonical->path[canonical->used - 1] == PATH_SEPARATOR)
        canonical->used--;
}

// Takes the components of `text` as GetFullPathNameW does: repeated
// separators count as one, "." goes, ".." removes the component before it.
// In a typed path on Windows a name that ends in "." before a separator
// loses that dot (a name of dots alone keeps them), and the last name loses
// all its trailing dots and spaces: before it is added, so that what is left
// is what must fit, and again once ".." has taken names back ("a. \x\.."
// is "a").
static void AppendComponents(CanonicalPath *canonical, const WCHAR *text, BOOL typed)
{
    BOOL trim = typed && PATH_TRIMS_NAME_ENDS;
    BOOL closed = FALSE;
    while (*text != 0) {
        while (IsPathSeparator(*text))
            text++;
        const WCHAR *start = text;
        while (*text != 0 && !IsPathSeparator(*text))
            text++;
        int length = (int)(text - start);
        closed = length == 0;
        if (length == 0 || (length == 1 && start[0] == UTF16('.')))
            continue;
        if (IsDotComponent(start, length)) {
            PopComponent(canonical);
            continue;
        }
        if (trim && IsLastName(text)) {
            while (length > 0 && IsTrimmedUnit(start[length - 1]))
                length--;
        } else if (trim && start[length - 1] == UTF16('.')) {
            int dots = 0;
            while (dots < length && start[dots] == UTF16('.'))
                dots++;
            if (dots < length)
                length--;
        }
        if (length > 0)
            PushComponent(canonical, start, length);
    }
    if (trim && !closed)
        TrimLastName(canonical);
}

// The length of the component at `text`, which must be a name: not empty,
// not "." or "..", and not "?" (the start of a device path, "\\?\").
static int MeasureRootComponent(const WCHAR *text)
{
    int length = 0;
    while (text[length] != 0 && !IsPathSeparator(text[length]))
        length++;
    if (length == 0 || IsDotComponent(text, length) || (length == 1 && text[0] == UTF16('?')))
        return 0;
    return length;
}

// Writes the long form of the root that `text` starts with behind the
// prefix in `path`: "X:\" for a drive, "UNC\server\share\" for a network
// share, "/" on Linux. Returns the text after the root, or NULL when it
// starts with no root or the root does not fit.
static const WCHAR *WriteRoot(CanonicalPath *canonical, const WCHAR *text)
{
    WCHAR *path = canonical->path;
    int used = LONG_PATH_PREFIX_UNITS;
    if (IsUncPathPart(text)) {
        const WCHAR *server = text + 2;
        int serverLength = MeasureRootComponent(server);
        if (serverLength == 0)
            return NULL;
        const WCHAR *share = server + serverLength;
        while (IsPathSeparator(*share))
            share++;
        int shareLength = MeasureRootComponent(share);
        // The root ends in the separator that the spare units count.
        if (shareLength == 0 ||
            UNC_PREFIX_UNITS + serverLength + 1 + shareLength + ROOT_SPARE_UNITS > PATH_UNITS)
            return NULL;
        lstrcpyW(path, UNC_PREFIX);
        used = UNC_PREFIX_UNITS;
        memcpy(path + used, server, serverLength * sizeof(WCHAR));
        used += serverLength;
        path[used++] = PATH_SEPARATOR;
        memcpy(path + used, share, shareLength * sizeof(WCHAR));
        used += shareLength;
        path[used++] = PATH_SEPARATOR;
        text = share + shareLength;
    } else if (IsAbsolutePathPart(text)) {
        memcpy(path + used, text, VOLUME_ROOT_UNITS * sizeof(WCHAR));
        used += VOLUME_ROOT_UNITS;
        path[used++] = PATH_SEPARATOR;
        text += VOLUME_ROOT_UNITS + 1;
    } else {
        return NULL;
    }
    canonical->rootEnd = used;
    canonical->used = used;
    return text;
}

ResultCode ParseRootArgument(PackContext *context, const WCHAR *argument)
{
    int length = lstrlenW(argument);
    if (length < 3 || argument[1] != UTF16('='))
        return RESULT_SYNTAX_ERROR;
    context->volumeLetter = (DWORD)towupper(argument[0]);
    if (context->volumeLetter < UTF16('A') || context->volumeLetter > UTF16('E'))
        return RESULT_SYNTAX_ERROR;

    // An absolute path part brings its own root; a relative one is taken
    // behind the current directory, whose root the path then takes.
    const WCHAR *part = argument + 2;
    const WCHAR *base = part;
    WCHAR directory[PATH_UNITS - LONG_PATH_PREFIX_UNITS];
    if (!IsAbsolutePathPart(part)) {
        DWORD directoryLength = GetCurrentDirectoryW(PATH_UNITS - LONG_PATH_PREFIX_UNITS, directory);
        if (directoryLength == 0 || directoryLength >= PATH_UNITS - LONG_PATH_PREFIX_UNITS)
            return RESULT_PATH_NOT_FOUND;
        base = directory;
        // A current directory in long form: "\\?\X:\..." is read as
        // "X:\...", "\\?\UNC\server\..." as "\\server\...".
        if (StartsWith(directory, UNC_PREFIX)) {
            directory[UNC_PREFIX_UNITS - 2] = UTF16('\\');
            base = directory + UNC_PREFIX_UNITS - 2;
        } else if (StartsWith(directory, LONG_PATH_PREFIX)) {
            base = directory + LONG_PATH_PREFIX_UNITS;
        }
    }

    // The path is made canonical before it is tested and walked, so that
    // both read the same folder and names start after its canonical root.
    WCHAR *path = context->path;
    CanonicalPath canonical = {path, 0, 0, 0};
    lstrcpyW(path, LONG_PATH_PREFIX);
    const WCHAR *text = WriteRoot(&canonical, base);
    if (text == NULL)
        return RESULT_PATH_NOT_FOUND;
    AppendComponents(&canonical, text, base == part);
    if (base != part)
        AppendComponents(&canonical, part, TRUE);
    for (int i = canonical.used; i < PATH_UNITS; i++)
        path[i] = 0;
    if (canonical.overflow > 0)
        return RESULT_PATH_NOT_FOUND;

    context->entry.flags = QueryPathKind(path);
    if (!(context->entry.flags & ENTRY_DIRECTORY))
        return RESULT_PATH_NOT_FOUND;

    // Names start after the root's own separator, or one past the NUL where
    // the walk will put that separator.
    int n = canonical.used;
    context->relativeName = path[n - 1] == PATH_SEPARATOR ? path + n : path + n + 1;
    return RESULT_OK;
}

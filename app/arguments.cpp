// Root arguments: "X=folder", X one of A to E in either case.
#include "archive.h"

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

ResultCode ParseRootArgument(PackContext *context, const WCHAR *argument)
{
    int length = lstrlenW(argument);
    if (length < 3 || argument[1] != UTF16('='))
        return RESULT_SYNTAX_ERROR;
    context->volumeLetter = (DWORD)towupper(argument[0]);
    if (context->volumeLetter < UTF16('A') || context->volumeLetter > UTF16('E'))
        return RESULT_SYNTAX_ERROR;

    const WCHAR *part = argument + 2;
    int partLength = length - 2;
    WCHAR *path = context->path;
    lstrcpyW(path, LONG_PATH_PREFIX);

    // Whatever the form, the root's text is followed later by a separator
    // and a name (or a NUL), so it must leave two units free; a longer path
    // is refused before anything is written past the buffer.
    int used = LONG_PATH_PREFIX_UNITS;
    if (!IsAbsolutePathPart(part)) {
        DWORD directoryLength =
            GetCurrentDirectoryW(PATH_UNITS - LONG_PATH_PREFIX_UNITS, path + used);
        if (directoryLength == 0 || directoryLength >= PATH_UNITS - LONG_PATH_PREFIX_UNITS)
            return RESULT_PATH_NOT_FOUND;
        used += (int)directoryLength;
        if (used + 1 + partLength + 2 > PATH_UNITS)
            return RESULT_PATH_NOT_FOUND;
        path[used++] = PATH_SEPARATOR;
    } else if (used + partLength + 2 > PATH_UNITS) {
        return RESULT_PATH_NOT_FOUND;
    }
    lstrcpyW(path + used, part);

    // The folder is tested in exactly the form the walk will open, prefix
    // included, so a path that only resolves without it is not taken.
    context->entry.flags = QueryPathKind(path);
    if (!(context->entry.flags & ENTRY_DIRECTORY))
        return RESULT_PATH_NOT_FOUND;

    // Names start after the root's own separator, or one past the NUL where
    // the walk will put that separator.
    int n = lstrlenW(path);
    context->relativeName = path[n - 1] == PATH_SEPARATOR ? path + n : path + n + 1;
    return RESULT_OK;
}

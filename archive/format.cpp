// Archive and entry headers.
#include "archive.h"

void PutBigEndian32(BYTE *target, DWORD value)
{
    target[0] = (BYTE)(value >> 24);
    target[1] = (BYTE)(value >> 16);
    target[2] = (BYTE)(value >> 8);
    target[3] = (BYTE)value;
}

// Converts to the ANSI code page, "_" standing for a unit it cannot write.
// Where that code page is UTF-8 every unit has a form, and Windows refuses
// a default character there.
static int ConvertToAnsi(const WCHAR *text, int length, char *bytes, int capacity)
{
    LPCSTR defaultChar = GetACP() == CP_UTF8 ? NULL : "_";
    return WideCharToMultiByte(CP_ACP, 0, text, length, bytes, capacity, defaultChar, NULL);
}

// Whether the ANSI code page writes this one unit as a path separator, "\\"
// or "/". Each unit converts on its own (a best fit is per unit), so the
// test is on the character it becomes: in a double-byte code page a unit
// whose second byte is 0x5C or 0x2F is one other character, not a separator.
static BOOL IsBestFitSeparator(WCHAR unit)
{
    char converted[4];
    int length = ConvertToAnsi(&unit, 1, converted, sizeof converted);
    return length == 1 && (converted[0] == '\\' || converted[0] == '/');
}

// Whether converted bytes are exactly "." or "..". No code page in use as
// an ANSI code page has 0x2E as the first byte of a longer character, so
// these bytes are those characters.
static BOOL IsDotName(const char *bytes, int length)
{
    return (length == 1 || length == 2) && bytes[0] == '.' && bytes[length - 1] == '.';
}

HANDLE CreateArchiveFile(BOOL *marked)
{
    HANDLE archive = OpenOutputFile(ARCHIVE_NAME, marked);
    if (archive == INVALID_HANDLE_VALUE)
        return INVALID_HANDLE_VALUE;
    // The archive header is written last, once the entry count is known.
    if (SetFilePointer(archive, ARCHIVE_HEADER_BYTES, NULL, FILE_BEGIN) ==
        INVALID_SET_FILE_POINTER) {
        // Marked, it goes with the close; unmarked, it stays empty.
        CloseHandle(archive);
        *marked = FALSE;
        return INVALID_HANDLE_VALUE;
    }
    return archive;
}

ResultCode WriteArchiveHeader(PackContext *context)
{
    BYTE header[ARCHIVE_HEADER_BYTES] = {0x43, 0x42, (BYTE)(context->entriesWritten >> 8),
                                         (BYTE)context->entriesWritten, 0, 0, 0, 0};
    DWORD written = 0;
    if (SetFilePointer(context->archive, 0, NULL, FILE_BEGIN) == INVALID_SET_FILE_POINTER)
        return RESULT_FILE_IO_ERROR;
    if (!WriteFile(context->archive, header, sizeof header, &written, NULL) ||
        written != sizeof header)
        return RESULT_FILE_IO_ERROR;
    return RESULT_OK;
}

ResultCode BuildEntryHeader(PackContext *context)
{
    BYTE *header = context->header;
    memset(header, 0, HEADER_BYTES);
    header[2] = (BYTE)context->volumeLetter;
    header[3] = (context->entry.flags & ENTRY_DIRECTORY) ? ATTRIBUTE_DIRECTORY : 0;
    if (context->entry.flags & ENTRY_READ_ONLY)
        header[3] |= ATTRIBUTE_READ_ONLY;
    PutBigEndian32(header + 4, context->entry.sizeLow);
    PutBigEndian32(header + 8, context->entry.compressedSize);

    // Entry names are backslash-separated whatever the system's separator.
    // Nothing else may become a separator: not a backslash inside a file
    // name (where the separator is another character), nor a look-alike that
    // the code page's best fit turns into "\\" or "/" (the fullwidth reverse
    // solidus and solidus, the set minus, the division and fraction slashes).
    // All become "_", so a name cannot pass for a path. `path` itself is
    // left alone: it is opened afterwards.
    WCHAR name[PATH_UNITS];
    const WCHAR *source = context->relativeName;
    int i = 0;
    for (; source[i] != 0 && i < PATH_UNITS - 1; i++) {
        WCHAR unit = source[i];
        if (unit == PATH_SEPARATOR)
            unit = UTF16('\\');
        else if (unit == UTF16('\\') || (unit >= 0x80 && IsBestFitSeparator(unit)))
            unit = UTF16('_');
        name[i] = unit;
    }
    name[i] = 0;

    // Each name converts on its own, so that the bytes it becomes can be
    // checked: a name that the best fit makes "." or ".." (the fullwidth
    // full stop) is stored as "_" or "__". Folder items are never "." or
    // ".." themselves. Joined with "\\", the names give the bytes the
    // whole converted at once would: "\\" is 0x5C in every ANSI code page,
    // and no character spans it.
    char *stored = (char *)header + ENTRY_FIXED_BYTES;
    int length = 0;
    const WCHAR *component = name;
    for (;;) {
        const WCHAR *end = component;
        while (*end != 0 && *end != UTF16('\\'))
            end++;
        // A name already too long stops here; what is left of the area is
        // then never 0, which would only measure.
        if (length >= MAX_NAME_BYTES)
            return RESULT_TOO_MANY_OR_TOO_LARGE;
        if (end > component) {
            int converted = ConvertToAnsi(component, (int)(end - component), stored + length,
                                          ENTRY_NAME_AREA - 1 - length);
            if (converted <= 0)
                return RESULT_TOO_MANY_OR_TOO_LARGE;
            if (IsDotName(stored + length, converted))
                memset(stored + length, '_', converted);
            length += converted;
        }
        if (*end == 0)
            break;
        stored[length++] = '\\';
        component = end + 1;
    }
    stored[length++] = 0;
    if (length > MAX_NAME_BYTES)
        return RESULT_TOO_MANY_OR_TOO_LARGE;
    context->headerLength = (DWORD)length + ENTRY_FIXED_BYTES;
    header[0] = (BYTE)(context->headerLength >> 8);
    header[1] = (BYTE)context->headerLength;
    return RESULT_OK;
}

ResultCode WriteEntryHeader(PackContext *context)
{
    DWORD written = 0;
    // The count field holds 16 bits; one entry more could not be counted.
    if (context->entriesWritten >= MAX_ENTRIES)
        return RESULT_TOO_MANY_OR_TOO_LARGE;
    if (!WriteFile(context->archive, context->header, context->headerLength, &written, NULL) ||
        written != context->headerLength)
        return RESULT_FILE_IO_ERROR;
    context->entriesWritten++;
    return RESULT_OK;
}

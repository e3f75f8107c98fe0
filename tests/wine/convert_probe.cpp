// Writes, to convert_probe.txt in the current directory, what
// WideCharToMultiByte makes of every UTF-16 unit under CP_ACP, and of a
// table of sequences under CP_ACP and CP_UTF8, called the way the packer
// calls it. Built for Windows and run under Wine, and built against the
// POSIX platform layer, it must write the same file on both.
#include "platform.h"

#define LINE_BYTES 128

struct ConversionCase {
    const char *label;
    UINT codePage;
    WCHAR text[8]; // NUL-terminated
    int area;      // bytes offered for the result
};

static const ConversionCase CASES[] = {
    {"pair", CP_ACP, {0xD83D, 0xDE00, 0}, 520},
    {"pair then letter", CP_ACP, {0xD83D, 0xDE00, 'a', 0}, 520},
    {"high then letter", CP_ACP, {0xD83D, 'a', 0}, 520},
    {"low then letter", CP_ACP, {0xDE00, 'a', 0}, 520},
    {"letter then high", CP_ACP, {'a', 0xD83D, 0}, 520},
    {"low then high", CP_ACP, {0xDE00, 0xD83D, 0}, 520},
    {"two highs", CP_ACP, {0xD83D, 0xD83D, 0}, 520},
    {"best fit and default", CP_ACP, {0x0101, '\\', 0x0218, '.', 't', 0}, 520},
    {"exact area", CP_ACP, {0x20AC, 0x0101, 0}, 3},
    {"area one short", CP_ACP, {0x20AC, 0x0101, 0}, 2},
    {"utf8 pair", CP_UTF8, {0xD83D, 0xDE00, 0}, 520},
    {"utf8 high then letter", CP_UTF8, {0xD83D, 'a', 0}, 520},
    {"utf8 low then letter", CP_UTF8, {0xDE00, 'a', 0}, 520},
    {"utf8 letter then high", CP_UTF8, {'a', 0xD83D, 0}, 520},
    {"utf8 mixed", CP_UTF8, {0x0101, 0x20AC, 0x0218, 0}, 520},
    {"utf8 exact area", CP_UTF8, {0x0101, 0}, 3},
    {"utf8 area one short", CP_UTF8, {0x0101, 0}, 2},
};

// Appends text to line at *length.
static void AppendText(char *line, int *length, const char *text)
{
    while (*text != 0 && *length < LINE_BYTES - 1)
        line[(*length)++] = *text++;
}

// Appends value as `digits` upper-case hexadecimal digits.
static void AppendHex(char *line, int *length, unsigned value, int digits)
{
    static const char HEX[] = "0123456789ABCDEF";
    for (int shift = (digits - 1) * 4; shift >= 0 && *length < LINE_BYTES - 1; shift -= 4)
        line[(*length)++] = HEX[(value >> shift) & 0xF];
}

// One line: the label, the result of the call and the bytes it wrote.
static BOOL WriteResultLine(HANDLE file, char *line, int length, int result, const char *bytes)
{
    AppendText(line, &length, " -> ");
    AppendHex(line, &length, (unsigned)result, 4);
    AppendText(line, &length, ":");
    for (int i = 0; i < result; i++) {
        AppendText(line, &length, " ");
        AppendHex(line, &length, (unsigned char)bytes[i], 2);
    }
    AppendText(line, &length, "\n");
    DWORD written = 0;
    return WriteFile(file, line, (DWORD)length, &written, NULL) && written == (DWORD)length;
}

static BOOL WriteEveryUnit(HANDLE file)
{
    for (DWORD value = 1; value <= 0xFFFF; value++) {
        WCHAR unit = (WCHAR)value;
        char bytes[8];
        char line[LINE_BYTES];
        int length = 0;
        int result = WideCharToMultiByte(CP_ACP, 0, &unit, 1, bytes, sizeof bytes, "_", NULL);
        AppendHex(line, &length, value, 4);
        if (!WriteResultLine(file, line, length, result, bytes))
            return FALSE;
    }
    return TRUE;
}

static BOOL WriteEveryCase(HANDLE file)
{
    for (const ConversionCase &item : CASES) {
        char bytes[520];
        char line[LINE_BYTES];
        int length = 0;
        const char *defaultChar = item.codePage == CP_ACP ? "_" : NULL;
        int result = WideCharToMultiByte(item.codePage, 0, item.text, -1, bytes, item.area,
                                         defaultChar, NULL);
        AppendText(line, &length, item.label);
        if (!WriteResultLine(file, line, length, result, bytes))
            return FALSE;
    }
    return TRUE;
}

int main()
{
    HANDLE file = CreateFileW(UTF16("convert_probe.txt"), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return 1;
    BOOL written = WriteEveryUnit(file) && WriteEveryCase(file);
    return CloseHandle(file) && written ? 0 : 1;
}

// Entry names from the packing system's code page to UTF-8, on Windows:
// through UTF-16 with the system's own tables, as the packer's system wrote
// them. The default is the system's ANSI code page, since an archive most
// likely comes from the machine that reads it.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "unvelmor.h"

// Names the Linux reader takes through iconv, for the code pages Windows
// has under a number.
struct NamedCodePage {
    const char *name;
    unsigned number;
};
static const NamedCodePage NAMED_CODE_PAGES[] = {
    {"UTF-8", 65001}, {"UTF8", 65001}, {"SHIFT_JIS", 932}, {"SJIS", 932},
    {"WINDOWS-31J", 932}, {"GBK", 936}, {"GB2312", 936}, {"GB18030", 54936},
    {"BIG5", 950}, {"BIG-5", 950}, {"UHC", 949}, {"EUC-KR", 51949}, {"EUC-JP", 20932},
    {"KOI8-R", 20866}, {"KOI8-U", 21866}, {"ISO-8859-1", 28591}, {"LATIN1", 28591},
    {"ISO-8859-2", 28592}, {"ISO-8859-5", 28595}, {"ISO-8859-7", 28597},
    {"ISO-8859-15", 28605}, {"US-ASCII", 20127}, {"ASCII", 20127}};

// The number a -C value names, or 0.
static unsigned ParseCodePage(const char *codePage)
{
    const char *digits = codePage;
    if (_strnicmp(digits, "CP", 2) == 0)
        digits += 2;
    else if (_strnicmp(digits, "WINDOWS-", 8) == 0)
        digits += 8;
    if (digits[0] != 0 && strspn(digits, "0123456789") == strlen(digits) && strlen(digits) <= 5)
        return (unsigned)atoi(digits);
    for (const NamedCodePage &named : NAMED_CODE_PAGES) {
        if (_stricmp(codePage, named.name) == 0)
            return named.number;
    }
    return 0;
}

bool StartNameDecoder(NameDecoder *decoder, const char *codePage)
{
    decoder->ownTable = false;
    if (codePage == NULL) {
        decoder->number = GetACP();
        char number[16];
        snprintf(number, sizeof number, "%u", decoder->number);
        decoder->codePage = number;
        return true;
    }
    decoder->codePage = codePage;
    decoder->number = ParseCodePage(codePage);
    return decoder->number != 0 && IsValidCodePage(decoder->number);
}

void FinishNameDecoder(NameDecoder *decoder)
{
    (void)decoder;
}

// The code pages that take no flags, so that bad bytes cannot be found.
static bool TakesNoFlags(unsigned number)
{
    return (number >= 50220 && number <= 50229) || number == 52936 ||
           (number >= 57002 && number <= 57011) || number == 65000 || number == 42;
}

void DecodeEntryName(NameDecoder *decoder, Entry *entry)
{
    entry->textDecodes = true;
    const char *bytes = (const char *)entry->name;
    int length = (int)entry->nameLength;
    DWORD flags = TakesNoFlags(decoder->number) ? 0 : MB_ERR_INVALID_CHARS;
    // Each byte gives at most one unit, or two for four bytes.
    wchar_t wide[MAX_NAME_BYTES + 1];
    int units = MultiByteToWideChar(decoder->number, flags, bytes, length, wide, MAX_NAME_BYTES);
    if (units <= 0 && length > 0) {
        // One character at a time: the shortest run of bytes that decodes,
        // or U+FFFD for a byte that starts none.
        entry->textDecodes = false;
        units = 0;
        for (int at = 0; at < length;) {
            int step = 1, got = 0;
            for (; step <= 4 && at + step <= length && got <= 0; step++)
                got = MultiByteToWideChar(decoder->number, flags, bytes + at, step, wide + units,
                                          MAX_NAME_BYTES - units);
            if (got > 0) {
                units += got;
                at += step - 1;
            } else {
                wide[units++] = 0xFFFD;
                at++;
            }
        }
    }
    int put = units == 0 ? 0
                         : WideCharToMultiByte(CP_UTF8, 0, wide, units, entry->text,
                                               (int)sizeof entry->text - 1, NULL, NULL);
    entry->text[put] = 0;
    entry->textLength = (size_t)put;
}

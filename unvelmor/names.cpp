// Entry names: from the packing system's code page to UTF-8, the names
// that are refused, the patterns that select them, and text made safe to
// show on a terminal.
#include <errno.h>
#include <string.h>
#include <strings.h>

#include "unvelmor.h"

// Code points of bytes 80 to 9F in code page 1252. The five bytes it leaves
// undefined decode to the C1 control of the same number, as Windows
// decodes them.
static const uint16_t CODE_POINTS_80_TO_9F[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Appends the UTF-8 form of a code point below U+10000; returns its length.
static size_t PutUtf8(unsigned point, char *out)
{
    if (point < 0x80) {
        out[0] = (char)point;
        return 1;
    }
    if (point < 0x800) {
        out[0] = (char)(0xC0 | point >> 6);
        out[1] = (char)(0x80 | (point & 0x3F));
        return 2;
    }
    out[0] = (char)(0xE0 | point >> 12);
    out[1] = (char)(0x80 | (point >> 6 & 0x3F));
    out[2] = (char)(0x80 | (point & 0x3F));
    return 3;
}

size_t DecodeCp1252(const unsigned char *bytes, size_t length, char *out)
{
    size_t put = 0;
    for (size_t i = 0; i < length; i++) {
        unsigned point = bytes[i];
        if (point >= 0x80 && point < 0xA0)
            point = CODE_POINTS_80_TO_9F[point - 0x80];
        put += PutUtf8(point, out + put);
    }
    out[put] = 0;
    return put;
}

static const char REPLACEMENT[] = "\xEF\xBF\xBD";

// Length of the UTF-8 sequence at `text` (shortest form, no surrogates, at
// most U+10FFFF) with its code point in *point; 0 when there is none.
static size_t MeasureUtf8(const unsigned char *text, size_t left, unsigned *point)
{
    unsigned lead = text[0];
    size_t length;
    unsigned smallest;
    if (lead < 0x80) {
        *point = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2; *point = lead & 0x1F; smallest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3; *point = lead & 0x0F; smallest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4; *point = lead & 0x07; smallest = 0x10000;
    } else {
        return 0;
    }
    if (length > left)
        return 0;
    for (size_t i = 1; i < length; i++) {
        if ((text[i] & 0xC0) != 0x80)
            return 0;
        *point = *point << 6 | (text[i] & 0x3F);
    }
    if (*point < smallest || *point > 0x10FFFF || (*point >= 0xD800 && *point < 0xE000))
        return 0;
    return length;
}

// Whether a character may reach the terminal as it is: not a control, and
// none of the marks that break a line or reorder what follows it (the
// Arabic letter mark, the left-to-right and right-to-left marks, the line
// and paragraph separators, the embeddings, overrides and isolates).
static bool IsShownAsItIs(unsigned point)
{
    if (point < 0x20 || (point >= 0x7F && point < 0xA0))
        return false;
    return point != 0x061C && point != 0x200E && point != 0x200F &&
           !(point >= 0x2028 && point <= 0x202E) && !(point >= 0x2066 && point <= 0x2069);
}

void WriteShownText(FILE *stream, const char *text, size_t length)
{
    const unsigned char *bytes = (const unsigned char *)text;
    // Runs of text that can be shown go out in one piece.
    size_t shown = 0;
    size_t i = 0;
    while (i < length) {
        unsigned point;
        size_t step = MeasureUtf8(bytes + i, length - i, &point);
        if (step != 0 && IsShownAsItIs(point)) {
            i += step;
            continue;
        }
        fwrite(bytes + shown, 1, i - shown, stream);
        fputs(REPLACEMENT, stream);
        i += step == 0 ? 1 : step;
        shown = i;
    }
    fwrite(bytes + shown, 1, length - shown, stream);
}

const char *RefuseEntryName(const char *name, size_t length)
{
    if (length == 0)
        return "the name is empty";
    // A decoded name may hold a NUL (UTF-7 "+AAA-", byte 80 in ISIRI-3342):
    // the path would end there when opened, so "..<NUL>\x" would reach "x".
    if (memchr(name, 0, length) != NULL)
        return "the name holds U+0000, which no file name can hold";
    if (name[0] == '\\')
        return "the name starts with \"\\\"";
    if (memchr(name, '/', length) != NULL)
        return "the name holds a \"/\"";
    size_t start = 0;
    for (size_t i = 0; i <= length; i++) {
        if (i < length && name[i] != '\\')
            continue;
        size_t part = i - start;
        if (part == 0)
            return "the name has an empty component";
        if (name[start] == '.' && (part == 1 || (part == 2 && name[start + 1] == '.')))
            return "the name has a \".\" or \"..\" component";
        start = i + 1;
    }
    return NULL;
}

bool MatchPattern(const char *pattern, const char *text, size_t length)
{
    const unsigned char *p = (const unsigned char *)pattern;
    const unsigned char *t = (const unsigned char *)text;
    const unsigned char *end = t + length;
    // The last "*" and where in the text its run ends so far: on a mismatch
    // the run grows by one character and matching resumes behind the "*".
    const unsigned char *star = NULL;
    const unsigned char *resume = NULL;
    unsigned point;
    while (t < end) {
        // A character of the text: one UTF-8 sequence, or one stray byte.
        size_t step = MeasureUtf8(t, (size_t)(end - t), &point);
        step = step == 0 ? 1 : step;
        if (*p == '*') {
            star = ++p;
            resume = t;
            continue;
        }
        if (*p == '?') {
            p++;
            t += step;
            continue;
        }
        bool separator = *p == '/' || *p == '\\';
        bool same = separator ? (*t == '\\' || *t == '/') : (*p != 0 && *p == *t);
        // A NAME that ends in a separator is a folder: all below it.
        if (same && separator && p[1] == 0)
            return true;
        if (same) {
            p++;
            t++;
            continue;
        }
        if (star == NULL)
            return false;
        p = star;
        point = 0;
        size_t grown = MeasureUtf8(resume, (size_t)(end - resume), &point);
        resume += grown == 0 ? 1 : grown;
        t = resume;
    }
    while (*p == '*')
        p++;
    // The folder itself, for "A/docs/".
    return *p == 0 || ((*p == '/' || *p == '\\') && p[1] == 0);
}

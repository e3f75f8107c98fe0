// Entry names: code page 1252 to UTF-8, the names that are refused, and
// text made safe to show on a terminal.
#include <string.h>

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

void WriteShownText(FILE *stream, const char *text, size_t length)
{
    static const char REPLACEMENT[] = "\xEF\xBF\xBD";
    const unsigned char *bytes = (const unsigned char *)text;
    // Runs of text that can be shown go out in one piece.
    size_t shown = 0;
    size_t i = 0;
    while (i < length) {
        unsigned point;
        size_t step = MeasureUtf8(bytes + i, length - i, &point);
        if (step != 0 && point >= 0x20 && (point < 0x7F || point >= 0xA0)) {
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

const char *RefuseEntryName(const unsigned char *name, size_t length)
{
    if (length == 0)
        return "the name is empty";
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

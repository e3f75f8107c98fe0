// Text on POSIX: UTF-16 inside, bytes outside.
//
// File names and arguments are bytes. Valid UTF-8 decodes to UTF-16; any
// other byte b becomes the lone surrogate U+DC00 + b (b >= 0x80), and turns
// back into b on the way out, so every name the file system lists can be
// opened again. The ANSI code page is Windows-1252 with Windows' best-fit
// substitutions; UTF-8 output is strict, with U+FFFD for a lone surrogate.
#include <stdarg.h>
#include <stdio.h>

#include "posix_internal.h"

static const WCHAR REPLACEMENT = 0xFFFD;

// Length of the valid UTF-8 sequence at `s` (at most `left` bytes), with its
// code point in *point; 0 when the bytes there are not valid UTF-8.
static int MeasureUtf8Sequence(const unsigned char *s, size_t left, DWORD *point)
{
    unsigned char lead = s[0];
    int length;
    DWORD value;
    DWORD smallest;
    if (lead < 0x80) {
        *point = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2; value = lead & 0x1F; smallest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3; value = lead & 0x0F; smallest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4; value = lead & 0x07; smallest = 0x10000;
    } else {
        return 0;
    }
    if ((size_t)length > left)
        return 0;
    for (int i = 1; i < length; i++) {
        if ((s[i] & 0xC0) != 0x80)
            return 0;
        value = (value << 6) | (s[i] & 0x3F);
    }
    if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    *point = value;
    return length;
}

int DecodeNativeText(const char *bytes, size_t length, WCHAR *units, size_t capacity)
{
    const unsigned char *s = (const unsigned char *)bytes;
    size_t out = 0;
    size_t i = 0;
    while (i < length) {
        DWORD point;
        int step = MeasureUtf8Sequence(s + i, length - i, &point);
        size_t need = (step != 0 && point >= 0x10000) ? 2 : 1;
        if (out + need >= capacity)
            return -1;
        if (step == 0) {
            units[out++] = (WCHAR)(0xDC00 + s[i]);
            i++;
        } else if (point >= 0x10000) {
            point -= 0x10000;
            units[out++] = (WCHAR)(0xD800 + (point >> 10));
            units[out++] = (WCHAR)(0xDC00 + (point & 0x3FF));
            i += step;
        } else {
            units[out++] = (WCHAR)point;
            i += step;
        }
    }
    if (out >= capacity)
        return -1;
    units[out] = 0;
    return (int)out;
}

// Appends the UTF-8 form of one code point, or with no `bytes` only counts
// it; false when it does not fit.
static BOOL PutUtf8(DWORD point, char *bytes, size_t capacity, size_t *out)
{
    unsigned char buffer[4];
    size_t length;
    if (point < 0x80) {
        buffer[0] = (unsigned char)point;
        length = 1;
    } else if (point < 0x800) {
        buffer[0] = (unsigned char)(0xC0 | (point >> 6));
        buffer[1] = (unsigned char)(0x80 | (point & 0x3F));
        length = 2;
    } else if (point < 0x10000) {
        buffer[0] = (unsigned char)(0xE0 | (point >> 12));
        buffer[1] = (unsigned char)(0x80 | ((point >> 6) & 0x3F));
        buffer[2] = (unsigned char)(0x80 | (point & 0x3F));
        length = 3;
    } else {
        buffer[0] = (unsigned char)(0xF0 | (point >> 18));
        buffer[1] = (unsigned char)(0x80 | ((point >> 12) & 0x3F));
        buffer[2] = (unsigned char)(0x80 | ((point >> 6) & 0x3F));
        buffer[3] = (unsigned char)(0x80 | (point & 0x3F));
        length = 4;
    }
    if (*out + length > capacity)
        return FALSE;
    if (bytes != NULL)
        memcpy(bytes + *out, buffer, length);
    *out += length;
    return TRUE;
}

// The code point at units[*i], advancing *i; a lone surrogate comes back as
// itself with *lone set.
static DWORD TakeCodePoint(const WCHAR *units, int length, int *i, BOOL *lone)
{
    DWORD unit = units[*i];
    *lone = FALSE;
    (*i)++;
    if (unit >= 0xD800 && unit <= 0xDBFF && *i < length && units[*i] >= 0xDC00 &&
        units[*i] <= 0xDFFF) {
        DWORD low = units[*i];
        (*i)++;
        return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    if (unit >= 0xD800 && unit <= 0xDFFF)
        *lone = TRUE;
    return unit;
}

int EncodeUtf8(const WCHAR *units, int length, char *bytes, size_t capacity)
{
    if (length < 0)
        length = lstrlenW(units);
    size_t out = 0;
    int i = 0;
    while (i < length) {
        BOOL lone;
        DWORD point = TakeCodePoint(units, length, &i, &lone);
        if (!PutUtf8(lone ? REPLACEMENT : point, bytes, capacity, &out))
            return -1;
    }
    return (int)out;
}

int EncodeNativeText(const WCHAR *units, char *bytes, size_t capacity)
{
    int length = lstrlenW(units);
    size_t out = 0;
    int i = 0;
    while (i < length) {
        BOOL lone;
        DWORD point = TakeCodePoint(units, length, &i, &lone);
        if (lone && point >= 0xDC80 && point <= 0xDCFF) {
            if (out + 1 > capacity)
                return -1;
            bytes[out++] = (char)(point - 0xDC00);
        } else if (!PutUtf8(point, bytes, capacity, &out)) {
            return -1;
        }
    }
    if (out + 1 > capacity)
        return -1;
    bytes[out] = 0;
    return (int)out;
}

// Windows-1252: bytes 0x80 to 0x9F. The five bytes 1252 leaves undefined map
// to the C1 controls of the same value, as Windows does.
static const WCHAR CP1252_HIGH[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

struct BestFit {
    WCHAR unit;
    unsigned char byte;
};

// Windows' best-fit substitutions for 1252, sorted by unit; the last row is
// a sentinel that is never searched. The table is generated: run
// tools/regenerate_best_fit.sh, which asks Windows' own conversion under Wine.
static const BestFit BEST_FIT_1252[] = {
#include "cp1252_best_fit.inc"
    {0xFFFF, 0}};
static const size_t BEST_FIT_COUNT = sizeof BEST_FIT_1252 / sizeof BEST_FIT_1252[0] - 1;

// The 1252 byte for one unit, exact or best fit; -1 when there is none.
static int MapToCp1252(WCHAR unit)
{
    if (unit < 0x80 || (unit >= 0xA0 && unit <= 0xFF))
        return unit;
    for (int i = 0; i < 32; i++)
        if (CP1252_HIGH[i] == unit)
            return 0x80 + i;
    size_t low = 0;
    size_t high = BEST_FIT_COUNT;
    while (low < high) {
        size_t middle = (low + high) / 2;
        if (BEST_FIT_1252[middle].unit < unit)
            low = middle + 1;
        else
            high = middle;
    }
    if (low < BEST_FIT_COUNT && BEST_FIT_1252[low].unit == unit)
        return BEST_FIT_1252[low].byte;
    return -1;
}

// The ANSI code page. Read by the run and its workers, set only by tests
// while no run is going.
static UINT ansiCodePage = 1252;

UINT WINAPI GetACP(void)
{
    return ansiCodePage;
}

void SetAnsiCodePage(UINT codePage)
{
#ifdef VELMOR_FAULT_INJECTION
    if (codePage == 1252 || codePage == CP_UTF8)
        ansiCodePage = codePage;
#else
    (void)codePage;
#endif
}

int WINAPI WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wideText, int wideLength,
                               LPSTR bytes, int byteLength, LPCSTR defaultChar,
                               LPBOOL usedDefaultChar)
{
    FaultMode mode;
    BOOL ansi = codePage == CP_ACP;
    if (usedDefaultChar != NULL)
        *usedDefaultChar = FALSE;
    if (ansi && ansiCodePage == CP_UTF8)
        codePage = CP_UTF8;
    // Like Windows, UTF-8 has no default character: asking for one (or
    // whether it was used) is an invalid parameter.
    if (wideText == NULL || byteLength < 0 || flags != 0 ||
        (codePage != CP_ACP && codePage != CP_UTF8) ||
        (codePage == CP_UTF8 && (defaultChar != NULL || usedDefaultChar != NULL))) {
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (ShouldInjectFault(ansi ? OP_CONVERT_ANSI : OP_CONVERT_UTF8, &mode, NULL)) {
        SetLastErrorCode(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    int length = wideLength < 0 ? lstrlenW(wideText) + 1 : wideLength;

    // With no output area, only measure.
    char *target = byteLength == 0 ? NULL : bytes;
    size_t capacity = byteLength == 0 ? (size_t)-1 : (size_t)byteLength;
    size_t out = 0;

    if (codePage == CP_UTF8) {
        int produced = EncodeUtf8(wideText, length, target, capacity);
        if (produced < 0)
            SetLastErrorCode(ERROR_INSUFFICIENT_BUFFER);
        return produced < 0 ? 0 : produced;
    }

    // Every unit is converted on its own, as Windows does for a single-byte
    // code page: a surrogate pair gives two default characters, a lone
    // surrogate one.
    char fallback = defaultChar != NULL ? defaultChar[0] : '?';
    for (int i = 0; i < length; i++) {
        int mapped = MapToCp1252(wideText[i]);
        if (mapped < 0) {
            mapped = (unsigned char)fallback;
            if (usedDefaultChar != NULL)
                *usedDefaultChar = TRUE;
        }
        if (target != NULL) {
            if (out >= capacity) {
                SetLastErrorCode(ERROR_INSUFFICIENT_BUFFER);
                return 0;
            }
            target[out] = (char)mapped;
        }
        out++;
    }
    return (int)out;
}

int WINAPI lstrlenW(LPCWSTR text)
{
    int length = 0;
    if (text == NULL)
        return 0;
    while (text[length] != 0)
        length++;
    return length;
}

LPWSTR WINAPI lstrcpyW(LPWSTR target, LPCWSTR source)
{
    int i = 0;
    do {
        target[i] = source[i];
    } while (source[i++] != 0);
    return target;
}

LPWSTR WINAPI lstrcatW(LPWSTR target, LPCWSTR source)
{
    lstrcpyW(target + lstrlenW(target), source);
    return target;
}

int WINAPI lstrcmpW(LPCWSTR first, LPCWSTR second)
{
    // Ordinal; the packer only asks whether two names are equal.
    while (*first != 0 && *first == *second) {
        first++;
        second++;
    }
    return (*first > *second) - (*first < *second);
}

// The subset of wsprintfW the packer uses: %d, %u, %s (UTF-16) and %%.
// Like Windows, it writes at most 1024 units with the NUL.
int wsprintfW(LPWSTR target, LPCWSTR format, ...)
{
    const int LIMIT = 1024;
    va_list arguments;
    va_start(arguments, format);
    int out = 0;
    for (const WCHAR *f = format; *f != 0 && out < LIMIT - 1; f++) {
        if (*f != u'%' || f[1] == 0) {
            target[out++] = *f;
            continue;
        }
        f++;
        if (*f == u'd' || *f == u'u') {
            char digits[16];
            if (*f == u'd')
                snprintf(digits, sizeof digits, "%d", va_arg(arguments, int));
            else
                snprintf(digits, sizeof digits, "%u", va_arg(arguments, unsigned));
            for (const char *d = digits; *d != 0 && out < LIMIT - 1; d++)
                target[out++] = (WCHAR)*d;
        } else if (*f == u's') {
            const WCHAR *text = va_arg(arguments, const WCHAR *);
            while (text != NULL && *text != 0 && out < LIMIT - 1)
                target[out++] = *text++;
        } else {
            target[out++] = *f;
        }
    }
    target[out] = 0;
    va_end(arguments);
    return out;
}

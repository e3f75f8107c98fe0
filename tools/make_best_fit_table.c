/*
 * Writes the best-fit table of code page 1252 that the POSIX platform layer
 * uses for WideCharToMultiByte(CP_ACP, ...): one line "{0xUUUU, 0xBB}," per
 * UTF-16 unit that has no exact byte in 1252 but that Windows still turns
 * into a single byte other than the default "_", sorted by unit.
 *
 * A unit is exact when one of the 256 bytes decodes to it; those are mapped
 * by the layer itself (0x00-0x7F, 0xA0-0xFF and the units of the 32 bytes
 * 0x80-0x9F).
 *
 * It must run on Windows, or under Wine, with 1252 as the ANSI code page
 * (Wine takes it from an English or C locale). To regenerate the table:
 *
 *   tools/regenerate_best_fit.sh
 *
 * which does, in a fresh Wine prefix:
 *
 *   x86_64-w64-mingw32-gcc -O2 -Wall -o make_best_fit_table.exe \
 *       tools/make_best_fit_table.c
 *   WINEDEBUG=-all LC_ALL=C.UTF-8 /usr/lib/wine/wine64 make_best_fit_table.exe \
 *       > platform/cp1252_best_fit.inc
 *
 * (or the same as a 32-bit program: tools/regenerate_best_fit.sh --bits 32).
 */
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <windows.h>

#define EXPECTED_CODE_PAGE 1252
#define UNIT_COUNT 0x10000

static unsigned char exactUnits[UNIT_COUNT];

/* Marks the units the 256 bytes decode to; false when the code page is not
   a single-byte one with 256 distinct units. */
static BOOL MarkExactUnits(void)
{
    int distinct = 0;
    for (int byte = 0; byte < 256; byte++) {
        char text = (char)byte;
        WCHAR unit = 0;
        if (MultiByteToWideChar(CP_ACP, 0, &text, 1, &unit, 1) != 1)
            return FALSE;
        if (!exactUnits[unit])
            distinct++;
        exactUnits[unit] = 1;
    }
    return distinct == 256;
}

int main(void)
{
    if (GetACP() != EXPECTED_CODE_PAGE) {
        fprintf(stderr, "the ANSI code page is %u, not %u\n", GetACP(), EXPECTED_CODE_PAGE);
        return 1;
    }
    if (!MarkExactUnits()) {
        fprintf(stderr, "code page %u does not decode 256 distinct units\n", GetACP());
        return 1;
    }

    /* The table must have "\n" line ends whatever the system's. */
    _setmode(_fileno(stdout), _O_BINARY);
    for (int value = 0x80; value < UNIT_COUNT; value++) {
        WCHAR unit = (WCHAR)value;
        char bytes[8];
        BOOL usedDefault = FALSE;
        if (exactUnits[unit])
            continue;
        int length = WideCharToMultiByte(CP_ACP, 0, &unit, 1, bytes, sizeof bytes, "_",
                                         &usedDefault);
        if (length == 1 && !usedDefault && bytes[0] != '_')
            printf("{0x%04X, 0x%02X},\n", (unsigned)value, (unsigned)(unsigned char)bytes[0]);
    }
    return fflush(stdout) == 0 ? 0 : 1;
}

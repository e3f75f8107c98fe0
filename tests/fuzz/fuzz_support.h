// Shared by the fuzz targets: checks that abort with a message (libFuzzer
// then keeps the input), a context fenced by guard bytes, scratch folders,
// and an independent model of how file-name bytes become UTF-16 and back.
#ifndef VELMOR_FUZZ_SUPPORT_H
#define VELMOR_FUZZ_SUPPORT_H

#include <stddef.h>

#include "archive.h"

// Aborts with the failed condition and its place in the source.
#define REQUIRE(condition)                                                     \
    do {                                                                       \
        if (!(condition))                                                      \
            FailCheck(#condition, __FILE__, __LINE__);                         \
    } while (0)

[[noreturn]] void FailCheck(const char *condition, const char *file, int line);

// A context with fenced memory on both sides: a write that runs off the
// record's end, which AddressSanitizer cannot see inside one allocation,
// changes a guard byte.
#define GUARD_BYTES 256
#define GUARD_PATTERN 0xA5

struct GuardedContext {
    BYTE before[GUARD_BYTES];
    PackContext context;
    BYTE after[GUARD_BYTES];
};

GuardedContext *CreateGuardedContext(void);
void DestroyGuardedContext(GuardedContext *guarded);
// Zero-fills the context as the driver gets it, with every handle set to
// INVALID_HANDLE_VALUE and no buffers, and puts the pattern in the guards.
void ResetGuardedContext(GuardedContext *guarded);
BOOL AreGuardsIntact(const GuardedContext *guarded);

// A fresh folder below $TMPDIR (or /tmp) whose absolute path is plain
// ASCII; `tag` names the target. It is removed, with all it holds, when the
// process exits. One per process; aborts when none can be made.
void MakeScratchFolder(const char *tag, char *folder, size_t capacity);

// Removes a folder and everything below it, read-only folders too (no
// links are followed).
void RemoveTree(const char *folder);

// The decoding the platform documents for file-system bytes, written
// independently: valid UTF-8 becomes its UTF-16 form, every other byte b
// the lone surrogate U+DC00 + b. Returns the units written (no NUL added).
size_t ModelDecodeName(const BYTE *bytes, size_t length, WCHAR *units);

// Length of the strict UTF-8 sequence at `bytes` (shortest form, no
// surrogates, at most U+10FFFF); 0 when the bytes there are not one.
size_t MeasureStrictUtf8(const BYTE *bytes, size_t left);

// Whether `length` bytes are strict UTF-8 throughout.
BOOL IsStrictUtf8(const BYTE *bytes, size_t length);

// The exact Windows-1252 byte of a unit whose mapping the code page
// itself fixes: ASCII, U+00A0 to U+00FF and the 27 letters and signs at
// 0x80 to 0x9F, and the five C1 controls 1252 leaves undefined, which map
// to themselves. -1 for every other unit.
int ModelExactCp1252(WCHAR unit);

#endif

// The one header through which the logic reaches the operating system.
//
// On Windows it is the real SDK. Elsewhere it is a stand-in that offers the
// same operations, by the same names and signatures, over POSIX; the logic in
// app/ and archive/ cannot tell the two apart.
#ifndef VELMOR_PLATFORM_H
#define VELMOR_PLATFORM_H

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <shellapi.h>
#include <wctype.h>
#include <string.h>

// A UTF-16 string literal.
#define UTF16(s) L##s

// The separator the operating system puts between path components.
#define PATH_SEPARATOR L'\\'

// A path part is absolute in the drive form: "X:\...". The first unit is not
// examined.
static inline BOOL IsAbsolutePathPart(const WCHAR *part)
{
    return part[0] != 0 && part[1] == L':' && part[2] == L'\\';
}

#else
#include "win32_posix.h"

#define UTF16(s) u##s
#define PATH_SEPARATOR u'/'

static inline BOOL IsAbsolutePathPart(const WCHAR *part)
{
    return part[0] == u'/';
}
#endif

#endif

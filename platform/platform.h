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

// Units that separate the components of a path as typed: both slashes, as
// the system's own path rules take them.
static inline BOOL IsPathSeparator(WCHAR unit)
{
    return unit == L'\\' || unit == L'/';
}

// A path part names a network share as "\\server\share\...", either
// slash in either place ("//server/share" too).
static inline BOOL IsUncPathPart(const WCHAR *part)
{
    return IsPathSeparator(part[0]) && IsPathSeparator(part[1]);
}

// A path part is absolute in the drive form "X:\..." or "X:/..." (the first
// unit is not examined) or as a network share.
static inline BOOL IsAbsolutePathPart(const WCHAR *part)
{
    return (part[0] != 0 && part[1] == L':' && IsPathSeparator(part[2])) || IsUncPathPart(part);
}

// Windows drops the dots and spaces that end a path's last name, and one
// dot that ends any other name ("data. " is "data", "a.\b" is "a\b"), as
// GetFullPathNameW does.
#define PATH_TRIMS_NAME_ENDS TRUE

// Units of a drive-form root before its separator: "X:".
#define VOLUME_ROOT_UNITS 2

#else
#include "win32_posix.h"

#define UTF16(s) u##s
#define PATH_SEPARATOR u'/'

// On Linux a backslash is an ordinary character of a name.
static inline BOOL IsPathSeparator(WCHAR unit)
{
    return unit == u'/';
}

static inline BOOL IsUncPathPart(const WCHAR *part)
{
    (void)part;
    return FALSE;
}

static inline BOOL IsAbsolutePathPart(const WCHAR *part)
{
    return part[0] == u'/';
}

// Names are taken as typed, trailing dots and spaces included.
#define PATH_TRIMS_NAME_ENDS FALSE

// The file system's root is "/" alone.
#define VOLUME_ROOT_UNITS 0
#endif

#endif

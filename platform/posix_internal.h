// Shared by the POSIX layer's own files; the logic never includes it. The
// layer implements the hooks of posix_startup.h and posix_testing.h, whose
// types its seam uses.
#ifndef VELMOR_POSIX_INTERNAL_H
#define VELMOR_POSIX_INTERNAL_H

#include "posix_startup.h"
#include "posix_testing.h"

// Decode file-system bytes to UTF-16: valid UTF-8 decodes as such, and every
// byte that is not part of valid UTF-8 becomes the lone surrogate
// U+DC00 + byte, so that EncodeNativeText gives the same bytes back.
// Writes at most `capacity` units including the NUL; returns the units
// written without the NUL, or -1 when they do not fit.
int DecodeNativeText(const char *bytes, size_t length, WCHAR *units, size_t capacity);

// Encode UTF-16 to file-system bytes, the inverse of DecodeNativeText.
// Returns bytes written without the NUL, or -1 when they do not fit.
int EncodeNativeText(const WCHAR *units, char *bytes, size_t capacity);

// Encode UTF-16 as strict UTF-8 (a lone surrogate becomes U+FFFD); `length`
// units, or up to the NUL when -1. With no `bytes`, only measures.
// Returns the bytes, or -1 when they do not fit.
int EncodeUtf8(const WCHAR *units, int length, char *bytes, size_t capacity);

// What a HANDLE of the layer points at; every handle record starts with it.
enum HandleKind { HANDLE_FILE = 1, HANDLE_SEARCH, HANDLE_CONSOLE, HANDLE_THREAD };

// Threads: mark the calling thread as a worker, whose calls the fault seam
// counts apart and whose descriptors leave one free for the run, or ask
// whether it is one (posix_process.cpp); close a thread's handle
// (posix_threads.cpp).
void MarkWorkerThread(void);
BOOL IsWorkerThread(void);
BOOL CloseThreadHandle(HANDLE object);

// Record the error of the last failed call, for GetLastError (per thread).
void SetLastErrorCode(DWORD code);

// Counts a call of `operation` and tells whether it must fail now, and how.
// `target` names the file or folder the call concerns (NULL if none); it is
// kept for the test that armed the fault. Always false in the production
// build.
BOOL ShouldInjectFault(PlatformOperation operation, FaultMode *mode, const char *target);

// Calls the test's hook for this window, if one is set (testing build only).
void RunRaceHook(RaceWindow window, const char *name);

// Bookkeeping of open handles, for leak checks in tests.
void NoteHandleOpened(void);
void NoteHandleClosed(void);

// The descriptors behind the standard handles; -1 when closed at start.
int GetStandardDescriptor(DWORD stdHandle);

#endif

// The reader's seam to its system for what is not the destination: opening
// the archive, whether standard input is a terminal, how a failed write to
// standard output reads, and what happens when the process is being ended.
// Each system has its own (system_posix.cpp, system_windows.cpp; the build
// picks one).
#ifndef SYSTEM_H
#define SYSTEM_H

// Opens the file named `path` (UTF-8) for reading, from the same file
// system as the destination. ARCHIVE_FAILED leaves the reason in errno.
enum ArchiveOpen { ARCHIVE_OPEN, ARCHIVE_IS_FOLDER, ARCHIVE_FAILED };
ArchiveOpen OpenArchiveFile(const char *path, int *fd);

// Whether standard input is a terminal (a console), where no archive can
// come from. Not every character device is one: /dev/null and NUL are not.
bool IsInputTerminal(void);

// The errno of a failed write to standard output as the reader takes it:
// a pipe whose reader has gone is EPIPE on every system (Windows' C library
// gives EINVAL for a write to it, the pipe's ERROR_NO_DATA, or Wine's
// ERROR_PIPE_NOT_CONNECTED, left in GetLastError). Call right after the
// failed write.
int TakeWriteError(int error);

// Has every event that would end the process stop the destination's work
// first (StopDestinationWork): on POSIX each signal whose default action
// ends the process and that can be caught, which then ends it as it would
// have; on Windows Ctrl+C, Ctrl+Break, the console closed, logoff and
// shutdown, which end it with the code of Ctrl+C. A signal ignored at start
// stays ignored, and one that already has a handler keeps it.
void InstallCleanupHandlers(void);

#endif

// What the process entry (posix_main.cpp) hands the POSIX layer before it
// runs wWinMain, and asks of it after: what Windows would have set up for
// the process, and the console text still held at the end.
#ifndef VELMOR_POSIX_STARTUP_H
#define VELMOR_POSIX_STARTUP_H

#include "win32_posix.h"

// Hand the process's arguments to GetCommandLineW and CommandLineToArgvW.
// The strings are bytes as the shell gave them; they are copied.
void SetProcessArguments(int count, char **arguments);

// Tell the layer which standard streams were open at start; a closed one has
// no handle and no console is found when both output streams are closed.
void SetStandardStreams(BOOL outputOpen, BOOL errorOpen);

// Catch every signal whose default action ends the process and that can be
// caught (SIGINT, SIGTERM, SIGHUP, the real-time signals, ...), so that files
// marked for deletion (SetFileInformationByHandle) are emptied and removed
// before the process ends by the same signal. A signal ignored at start
// stays ignored, and one that already has a handler keeps it.
void InstallInterruptCleanup(void);

// Sends console text still held for its line end.
void SendConsoleText(void);

#endif

// The reader as a Windows console process (console_windows.cpp).
#ifndef CONSOLE_WINDOWS_H
#define CONSOLE_WINDOWS_H

// Runs the reader on its UTF-16 command line with its text going to the
// console, files or pipes; returns the exit code.
int RunWindowsReader(int argc, wchar_t **argv);

#endif

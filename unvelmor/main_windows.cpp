// unvelmor.exe's entry: the command line as UTF-16.
#include "console_windows.h"

int wmain(int argc, wchar_t **argv)
{
    return RunWindowsReader(argc, argv);
}

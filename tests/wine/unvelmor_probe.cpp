// unvelmor.exe with the destination's fault injection within reach:
//   unvelmor_probe --pretend-reparse NAME ARGUMENTS...
// runs the reader on ARGUMENTS with every item named NAME taken for a
// reparse point (a link or a junction), which Wine cannot make.
#include <wchar.h>

#include "console_windows.h"
#include "destination_testing.h"

int wmain(int argc, wchar_t **argv)
{
    if (argc < 3 || wcscmp(argv[1], L"--pretend-reparse") != 0)
        return 100;
    PretendReparsePoint(argv[2]);
    // The reader sees its own name, then ARGUMENTS.
    argv[2] = argv[0];
    return RunWindowsReader(argc - 2, argv + 2);
}

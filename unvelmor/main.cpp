// The process: signals, then the command line.
#include <signal.h>
#include <stdio.h>

#include "system.h"
#include "unvelmor.h"

int main(int argc, char **argv)
{
    // A closed pipe or a file-size limit fails the write, not the process.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    InstallCleanupHandlers();
    // Whole lines at a time; every message ends with a line end.
    setvbuf(stdout, NULL, _IOLBF, 0);
    setvbuf(stderr, NULL, _IOLBF, 0);
    return RunUnvelmor(argc, argv, stdout, stderr);
}

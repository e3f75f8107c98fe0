// The process: signals, then the command line.
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include "unvelmor.h"

// Interrupted or stopped: the file being written goes, then the signal
// ends the process as it would have.
static void HandleStop(int signalNumber)
{
    RemoveTemporaryFile();
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
}

int main(int argc, char **argv)
{
    static const int STOPS[] = {SIGINT, SIGTERM, SIGHUP};
    for (int signalNumber : STOPS) {
        struct sigaction action;
        if (sigaction(signalNumber, NULL, &action) != 0 || action.sa_handler == SIG_IGN)
            continue; // nohup and background jobs keep ignoring it
        memset(&action, 0, sizeof action);
        action.sa_handler = HandleStop;
        sigemptyset(&action.sa_mask);
        sigaction(signalNumber, &action, NULL);
    }
    // A closed pipe or a file-size limit fails the write, not the process.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    // Whole lines at a time; every message ends with a line end.
    setvbuf(stdout, NULL, _IOLBF, 0);
    setvbuf(stderr, NULL, _IOLBF, 0);
    return RunUnvelmor(argc, argv, stdout, stderr);
}

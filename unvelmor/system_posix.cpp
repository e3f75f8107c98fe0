// The reader's system seam on POSIX: the archive opened as a file, a
// terminal as isatty tells it, write errors as they come, and the signals
// that would end the process.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "destination.h"
#include "system.h"

ArchiveOpen OpenArchiveFile(const char *path, int *fd)
{
    *fd = open(path, O_RDONLY | O_CLOEXEC);
    if (*fd < 0)
        return ARCHIVE_FAILED;
    struct stat status;
    if (fstat(*fd, &status) == 0 && S_ISDIR(status.st_mode)) {
        close(*fd);
        *fd = -1;
        return ARCHIVE_IS_FOLDER;
    }
    return ARCHIVE_OPEN;
}

bool IsInputTerminal(void)
{
    return isatty(0);
}

int TakeWriteError(int error)
{
    return error;
}

// Whether a signal's default action ends the process. It does for every
// signal but these, which are ignored or stop the process by default; the
// real-time signals and any the system adds end it.
static bool EndsProcessByDefault(int signalNumber)
{
    switch (signalNumber) {
    case SIGCHLD:
    case SIGCONT:
    case SIGURG:
    case SIGWINCH:
    case SIGSTOP:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
        return false;
    default:
        return true;
    }
}

// Interrupted or stopped: the file being written goes, then the signal
// ends the process as it would have.
static void HandleStop(int signalNumber)
{
    StopDestinationWork();
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
}

void InstallCleanupHandlers(void)
{
    for (int signalNumber = 1; signalNumber < NSIG; signalNumber++) {
        // A signal ignored at start stays ignored (nohup, background jobs);
        // one with a handler of its own (a sanitizer's) keeps it. The
        // system refuses what cannot be caught: SIGKILL, SIGSTOP and the
        // signals the C library keeps for itself.
        struct sigaction action;
        if (!EndsProcessByDefault(signalNumber) || sigaction(signalNumber, NULL, &action) != 0 ||
            (action.sa_handler != SIG_DFL && action.sa_handler != HandleStop))
            continue;
        memset(&action, 0, sizeof action);
        action.sa_handler = HandleStop;
        sigfillset(&action.sa_mask);  // one handler at a time
        sigaction(signalNumber, &action, NULL);
    }
}

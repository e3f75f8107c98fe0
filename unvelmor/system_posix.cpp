// The reader's system seam on POSIX: the archive opened as a file, write
// errors as they come, and the signals that would end the process.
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

int TakeWriteError(int error)
{
    return error;
}

// The signals that end a run, as the packer's.
static const int CLEANUP_SIGNALS[] = {SIGINT,  SIGTERM,   SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2,
                                      SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGPWR};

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
    for (int signalNumber : CLEANUP_SIGNALS) {
        struct sigaction action;
        if (sigaction(signalNumber, NULL, &action) != 0 || action.sa_handler == SIG_IGN)
            continue; // nohup and background jobs keep ignoring it
        memset(&action, 0, sizeof action);
        action.sa_handler = HandleStop;
        sigfillset(&action.sa_mask);  // one handler at a time
        sigaction(signalNumber, &action, NULL);
    }
}

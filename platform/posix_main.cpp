// The process entry on POSIX: prepares what Windows would have set up, then
// runs wWinMain as the Windows start-up code does.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include "archive.h"
#include "posix_startup.h"

int main(int argc, char **argv)
{
    // A descriptor closed at start would be handed to the next file opened,
    // and console text would then land in the log or the archive. Park
    // /dev/null there instead, and remember that the stream was closed.
    BOOL wasOpen[3];
    for (int descriptor = 0; descriptor < 3; descriptor++) {
        wasOpen[descriptor] = fcntl(descriptor, F_GETFD) != -1;
        if (!wasOpen[descriptor]) {
            int parked = open("/dev/null", descriptor == 0 ? O_RDONLY : O_WRONLY);
            if (parked >= 0 && parked != descriptor) {
                dup2(parked, descriptor);
                close(parked);
            }
        }
    }
    SetStandardStreams(wasOpen[1], wasOpen[2]);

    // A closed pipe or a file-size limit makes a write fail, not the process.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);

    // An interrupted run leaves no archive: a signal that would end the
    // process removes the files marked for deletion first, then ends it.
    InstallInterruptCleanup();

    // zlib's state is allocated and freed for every file. Keep freed memory
    // in the process instead of handing it back and faulting it in again.
    // Large blocks (the buffers, streams made ahead) are mappings of their
    // own, resident only where written and gone when freed.
    mallopt(M_TRIM_THRESHOLD, 8 << 20);
    mallopt(M_MMAP_THRESHOLD, 256 << 10);
    // One heap for every thread, as the process heap is on Windows: no
    // arena of its own for each worker (each would reserve 64 MiB of
    // address space), and what a worker frees is there for the run.
    mallopt(M_ARENA_MAX, 1);

    SetProcessArguments(argc, argv);
    int code = wWinMain(NULL, NULL, NULL, 0);
    SendConsoleText();
    return code;
}

// portsession SECONDS [flock]: another session on the emulated ARM board whose
// controlling terminal is /dev/ttyS2 (and which, with flock, holds the port's
// flock as a serial terminal program does) until it ends after SECONDS; the
// kernel then hangs the port up. It says "holding" once it holds the port.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    bool locking = argc == 3 && strcmp(argv[2], "flock") == 0;
    if (argc != 2 && !locking)
        return 1;
    // Only a process that leads no group may start a session.
    if (getpgrp() == getpid() && fork() != 0)
        return 0;
    setsid();
    // The first terminal a session leader opens becomes its controlling terminal.
    int port = open("/dev/ttyS2", O_RDWR | O_NONBLOCK);
    if (port < 0 || (locking && flock(port, LOCK_EX) != 0))
        return 1;
    puts("holding");
    fflush(stdout);
    usleep(static_cast<useconds_t>(atof(argv[1]) * 1e6));
    return 0;
}

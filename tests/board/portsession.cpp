// portsession [flock]: another session on the emulated ARM board whose
// controlling terminal is /dev/ttyS2 (and which, with flock, holds the port's
// flock as a serial terminal program does). It says "holding" once it holds
// the port, and ends once a line comes on its standard input, or the input
// ends; the kernel then hangs the port up.

#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    bool locking = argc == 2 && strcmp(argv[1], "flock") == 0;
    if (argc != 1 && !locking)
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
    char line[16];
    if (!fgets(line, sizeof line, stdin)) {
        // The input ended: end all the same.
    }
    return 0;
}

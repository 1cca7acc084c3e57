// portlock SECONDS: another session on the emulated ARM board whose
// controlling terminal is /dev/ttyS2 and which holds the port's flock, as a
// serial terminal program does, until it ends after SECONDS; the kernel then
// hangs the port up.

#include <cstdlib>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    // Only a process that leads no group may start a session.
    if (argc != 2 || (getpgrp() == getpid() && fork() != 0))
        return argc == 2 ? 0 : 1;
    setsid();
    // The first terminal a session leader opens becomes its controlling terminal.
    int port = open("/dev/ttyS2", O_RDWR | O_NONBLOCK);
    if (port < 0 || flock(port, LOCK_EX) != 0)
        return 1;
    usleep(static_cast<useconds_t>(atof(argv[1]) * 1e6));
    return 0;
}

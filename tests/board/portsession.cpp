// portsession [flock] [rts] [ahead N]: another session on the emulated ARM board whose
// controlling terminal is /dev/ttyS2 (and which, with flock, holds the port's
// flock as a serial terminal program does). With rts it clears RTS, as
// picocom --lower-rts does, and marks its time on the wire: STX (0x02) once it
// holds the port, ETX (0x03) as it lets go, bytes that the board's console
// never writes; it then writes its RTS as it finds it (the driver's modem
// control) to /tmp/modem. With ahead N, once it holds the port it takes N
// more flocks on files of its own (/tmp/ahead.K), which the kernel then lists
// ahead of the port's: some 7 KiB of list for N 150. It says "holding" once it holds the
// port, and ends once a line comes on its standard input, or the input ends;
// the kernel then hangs the port up.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

static bool mark(int port, char byte)
{
    return write(port, &byte, 1) == 1 && tcdrain(port) == 0;
}

int main(int argc, char **argv)
{
    bool locking = false, rts = false;
    int ahead = 0;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "flock") == 0)
            locking = true;
        else if (strcmp(argv[i], "rts") == 0)
            rts = true;
        else if (strcmp(argv[i], "ahead") == 0 && i + 1 < argc)
            ahead = atoi(argv[++i]);
        else
            return 1;
    }
    // Only a process that leads no group may start a session.
    if (getpgrp() == getpid() && fork() != 0)
        return 0;
    setsid();
    // The first terminal a session leader opens becomes its controlling terminal.
    int port = open("/dev/ttyS2", O_RDWR | O_NONBLOCK);
    const int rts_line = TIOCM_RTS;
    if (port < 0 || (locking && flock(port, LOCK_EX) != 0) || (rts && (ioctl(port, TIOCMBIC, &rts_line) != 0 || !mark(port, '\x02'))))
        return 1;
    for (int i = 0; i < ahead; i++) {
        char name[32];
        snprintf(name, sizeof name, "/tmp/ahead.%d", i);
        int other = open(name, O_RDWR | O_CREAT, 0644);
        if (other < 0 || flock(other, LOCK_EX) != 0)
            return 1;
    }
    puts("holding");
    fflush(stdout);
    char line[16];
    if (!fgets(line, sizeof line, stdin)) {
        // The input ended: end all the same.
    }
    int lines = 0;
    if (rts && (!mark(port, '\x03') || ioctl(port, TIOCMGET, &lines) != 0))
        return 1;
    if (rts) {
        FILE *modem = fopen("/tmp/modem", "w");
        if (!modem || fprintf(modem, "RTS %s\n", lines & TIOCM_RTS ? "set" : "clear") < 0 || fclose(modem) != 0)
            return 1;
    }
    return 0;
}

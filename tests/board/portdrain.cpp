// portdrain [RX BYTES]: another program at /dev/ttyS2 of the emulated ARM
// board, beside a run whose output comes on its standard input and goes on
// to its own. At the run's second line, which the run prints just before it
// puts the port back, it starts the port's output again (as tcflow does).
// With RX and BYTES it is also another writer: once the run's first line has
// come and the port has received more than RX bytes (the MICOM's first reply
// byte), it stops the port's output and writes BYTES there, to wait in the
// port's queue.
//
// It runs only while nothing else on the board can (SCHED_IDLE): a run that
// puts the port back without waiting for its queue never lets it start the
// output first, and a run that waits lets it at once.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <linux/serial.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

static bool pass_line()
{
    char line[128];
    if (!fgets(line, sizeof line, stdin))
        return false;
    fputs(line, stdout);
    fflush(stdout);
    return true;
}

static bool received_above(int port, int rx)
{
    struct serial_icounter_struct count = {};
    return ioctl(port, TIOCGICOUNT, &count) == 0 && count.rx > rx;
}

// Returns true once BYTES wait in the stopped port's queue.
static bool queue_stopped(int port, int rx, const char *bytes)
{
    // The run waits 2 s for more reply bytes: time enough, in 10 ms steps.
    for (int tries = 0; !received_above(port, rx); tries++) {
        if (tries == 200)
            return false;
        usleep(10000);
    }
    const size_t length = strlen(bytes);
    return tcflow(port, TCOOFF) == 0 && write(port, bytes, length) == static_cast<ssize_t>(length);
}

int main(int argc, char **argv)
{
    if (argc != 1 && argc != 3)
        return 2;
    struct sched_param none = {};
    int port = open("/dev/ttyS2", O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (port < 0 || sched_setscheduler(0, SCHED_IDLE, &none) != 0)
        return 1;
    bool more = pass_line();
    if (more && argc == 3 && !queue_stopped(port, atoi(argv[1]), argv[2]))
        return 1;
    more = more && pass_line();
    tcflow(port, TCOON);
    while (more)
        more = pass_line();
    close(port);
    return 0;
}

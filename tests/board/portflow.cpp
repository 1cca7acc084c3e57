// portflow SECONDS: another program on the emulated ARM board that stops the
// output of /dev/ttyS2 (as tcflow does) for SECONDS, then starts it again. It
// says "stopped" once the output is stopped.

#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    int port = open("/dev/ttyS2", O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (argc != 2 || port < 0 || tcflow(port, TCOOFF) != 0)
        return 1;
    puts("stopped");
    fflush(stdout);
    usleep(static_cast<useconds_t>(atof(argv[1]) * 1e6));
    tcflow(port, TCOON);
    close(port);
    return 0;
}

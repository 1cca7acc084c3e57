// portflow SECONDS: another program on the emulated ARM board that stops the
// output of /dev/ttyS2 (as tcflow does) for SECONDS, then starts it again.

#include <cstdlib>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    int port = open("/dev/ttyS2", O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (argc != 2 || port < 0 || tcflow(port, TCOOFF) != 0)
        return 1;
    sleep(static_cast<unsigned>(atoi(argv[1])));
    tcflow(port, TCOON);
    close(port);
    return 0;
}

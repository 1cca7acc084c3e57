// portflow: another program on the emulated ARM board that stops the output
// of /dev/ttyS2 (as tcflow does), says "stopped", and starts the output again
// once a line comes on its standard input, or the input ends.

#include <cstdio>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

int main()
{
    int port = open("/dev/ttyS2", O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (port < 0 || tcflow(port, TCOOFF) != 0)
        return 1;
    puts("stopped");
    fflush(stdout);
    char line[16];
    if (!fgets(line, sizeof line, stdin)) {
        // The input ended: start the output all the same.
    }
    tcflow(port, TCOON);
    close(port);
    return 0;
}

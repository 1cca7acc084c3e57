// The kernel's own attribute record; <asm/termbits.h> cannot share a file
// with <termios.h>, so it has this one to itself.

#include "emu_port.h"

#include <sys/ioctl.h>
#include <asm/termbits.h>

bool emu_port_set_speed(int fd, unsigned speed)
{
    struct termios2 mode;
    if (ioctl(fd, TCGETS2, &mode) != 0)
        return false;
    mode.c_cflag = (mode.c_cflag & ~(CBAUD | CIBAUD)) | BOTHER | (BOTHER << IBSHIFT);
    mode.c_ispeed = speed;
    mode.c_ospeed = speed;
    return ioctl(fd, TCSETS2, &mode) == 0;
}

unsigned emu_port_speed(int fd)
{
    struct termios2 mode;
    return ioctl(fd, TCGETS2, &mode) == 0 ? mode.c_ospeed : 0;
}

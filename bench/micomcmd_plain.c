/* Reference for the cost figures: micomcmd's exchange alone, written as a
 * plain C program with the same lines: the look for a terminal program's
 * flock on the port in the kernel's list of locks (the node named as the list
 * names it, the list read to its end, a memmem over each read; twice, as the
 * kernel may lose a line of a list longer than a read), open, save
 * and set the line mode, RTS around the letter, the reads, the restore.
 * Everything else that micomcmd adds for a shared board (signals, lock
 * files, bounded waits, descriptor checks, the letter's drain) is what the
 * figure measures against this. */

#define _GNU_SOURCE
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    uint8_t letter = argc > 1 ? (uint8_t)argv[1][0] : 0;
    if (letter >= 'a' && letter <= 'z')
        letter = (uint8_t)(letter - 'a' + 'A');
    if (!letter || !strchr("SVHRW", letter)) {
        printf("%s argument error !!!\n", argv[0]);
        printf("%s usage : %s S/V/H/R/W/\n", argv[0], argv[0]);
        return 0;
    }
    struct stat node;
    char needle[48], list[4096];
    int held = 0;
    if (stat("/dev/ttyS2", &node) == 0) {
        int length = snprintf(needle, sizeof needle, " %02x:%02x:%lu 0 EOF\n", (unsigned)(node.st_dev >> 8) & 0xfff,
                              (unsigned)(node.st_dev & 0xff), (unsigned long)node.st_ino);
        for (int look = 0; look < 2 && !held; look++) {
            int locks = open("/proc/locks", O_RDONLY);
            ssize_t got;
            while (!held && (got = read(locks, list, sizeof list)) > 0)
                held = memmem(list, (size_t)got, needle, (size_t)length) != NULL;
            close(locks);
        }
    }
    int fd = held ? -1 : open("/dev/ttyS2", O_RDWR);
    if (fd < 0) {
        puts("MICOM OPEN FAILED");
        return 255;
    }
    struct termios saved, mode;
    memset(&saved, 0, sizeof saved);
    tcgetattr(fd, &saved);
    mode = saved;
    mode.c_iflag = 0;
    mode.c_oflag = 0;
    mode.c_cflag = B57600 | CS8 | CREAD | CLOCAL;
    mode.c_lflag &= ~(tcflag_t)(ISIG | ICANON | ECHO);
    mode.c_cc[VTIME] = 1;
    mode.c_cc[VMIN] = 0;
    tcflush(fd, TCIFLUSH);
    tcsetattr(fd, TCSANOW, &mode);

    int bits = TIOCM_RTS;
    ioctl(fd, TIOCMBIC, &bits);
    printf("SEND %c TO MICOM\n", letter);
    fflush(stdout);
    if (write(fd, &letter, 1) != 1) {
        /* a failed write is not noticed: the reply wait ends on silence */
    }
    ioctl(fd, TIOCMBIS, &bits);

    uint8_t reply[4];
    int count = 0, silent = 0;
    while (letter != 'H' && letter != 'R' && count < 4 && silent < 20) {
        ssize_t got = read(fd, &reply[count], 1);
        if (got < 0)
            break;
        if (got == 1) {
            count++;
            silent = 0;
        } else {
            silent++;
        }
    }
    for (int i = 0; i < count; i++)
        printf("READ DATA(0x%02X)\n", reply[i]);
    tcsetattr(fd, TCSANOW, &saved);
    close(fd);
    return 0;
}

/* Reference for the cost figures: micomcmd's exchange written as a plain C
 * program, with the same calls and the same lines: standard descriptors kept,
 * the port taken with a lock, bounded polls for every wait, the letter drained
 * before the exact settings return. */

#define _GNU_SOURCE

#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

struct termios2_record {
    tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
    cc_t c_line;
    cc_t c_cc[19];
    speed_t c_ispeed, c_ospeed;
};

/* fd ready (or in error) within ms; a pending held signal (on sigfd) ends the wait. */
static int wait_fd(int sigfd, int fd, short events, int ms)
{
    struct pollfd p[2] = {{fd, events, 0}, {sigfd, POLLIN, 0}};
    poll(p, 2, ms);
    return p[0].revents != 0;
}

static size_t flush_out(int sigfd, char *text, size_t start, size_t length)
{
    while (start < length && wait_fd(sigfd, 1, POLLOUT, 1000)) {
        ssize_t n = write(1, text + start, length - start);
        if (n <= 0)
            break;
        start += (size_t)n;
    }
    return start;
}

int main(int argc, char **argv)
{
    int null;
    do
        null = open("/dev/null", O_RDWR);
    while (null >= 0 && null <= 2);
    close(null);
    uint8_t letter = argc > 1 ? (uint8_t)argv[1][0] : 0;
    if (letter >= 'a' && letter <= 'z')
        letter = (uint8_t)(letter - 'a' + 'A');
    if (!letter || !strchr("SVHRW", letter)) {
        printf("%s argument error !!!\n", argv[0]);
        printf("%s usage : %s S/V/H/R/W/\n", argv[0], argv[0]);
        return 0;
    }
    struct termios saved, mode;
    int fd = open("/dev/ttyS2", O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0 && tcgetattr(fd, &saved) != 0) {
        close(fd);
        fd = -1;
    }
    for (int waited = 0; fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0; waited += 20) {
        if (waited >= 12000) {
            close(fd);
            fd = -1;
        } else {
            poll(NULL, 0, 20);
        }
    }
    if (fd < 0) {
        puts("MICOM OPEN FAILED");
        return 255;
    }
    sigset_t held, before;
    sigemptyset(&held);
    sigaddset(&held, SIGINT);
    sigaddset(&held, SIGTERM);
    sigaddset(&held, SIGHUP);
    sigaddset(&held, SIGQUIT);
    sigaddset(&held, SIGPIPE);
    sigprocmask(SIG_BLOCK, &held, &before);
    int sigfd = signalfd(-1, &held, SFD_CLOEXEC);

    struct termios2_record exact;
    memset(&saved, 0, sizeof saved);
    memset(&mode, 0, sizeof mode);
    tcgetattr(fd, &saved);
    int exact_saved = ioctl(fd, _IOR('T', 0x2A, struct termios2_record), &exact) == 0;
    mode = saved;
    mode.c_iflag = 0;
    mode.c_oflag = 0;
    mode.c_cflag = B57600 | CS8 | CREAD | CLOCAL;
    mode.c_lflag &= ~(tcflag_t)(ISIG | ICANON | ECHO);
    mode.c_cc[VTIME] = 1;
    mode.c_cc[VMIN] = 0;
    tcflush(fd, TCIFLUSH);
    tcsetattr(fd, TCSANOW, &mode);

    char out[128];
    int bits = TIOCM_RTS;
    ioctl(fd, TIOCMBIC, &bits);
    size_t length = (size_t)snprintf(out, sizeof out, "SEND %c TO MICOM\n", letter);
    size_t start = flush_out(sigfd, out, 0, length);
    if (start == length || !wait_fd(sigfd, sigfd, POLLIN, 0)) {
        ssize_t written = write(fd, &letter, 1);
        if (written < 0 && errno == EAGAIN && wait_fd(sigfd, fd, POLLOUT, 1000))
            written = write(fd, &letter, 1);
    } else {
        length = start;
    }
    bits = TIOCM_RTS;
    ioctl(fd, TIOCMBIS, &bits);

    uint8_t reply[4];
    int count = 0, silent = 0;
    while (letter != 'H' && letter != 'R' && count < 4) {
        ssize_t got = wait_fd(sigfd, fd, POLLIN, 100) ? read(fd, &reply[count], 1) : wait_fd(sigfd, sigfd, POLLIN, 0) ? -1 : 0;
        if (got < 0 && errno == EAGAIN)
            got = 0;
        if (got < 0)
            break;
        if (got > 0) {
            count++;
            silent = 0;
        } else if (++silent == 20) {
            break;
        }
    }
    for (int i = 0; i < count; i++)
        length += (size_t)snprintf(out + length, sizeof out - length, "READ DATA(0x%02X)\n", reply[i]);
    flush_out(sigfd, out, start, length);

    for (int waited = 0;; waited++) {
        int queued = 0, lsr = TIOCSER_TEMT;
        ioctl(fd, TIOCOUTQ, &queued);
        ioctl(fd, TIOCSERGETLSR, &lsr);
        if (queued == 0 && (lsr & TIOCSER_TEMT))
            break;
        if (waited == 50) {
            tcflush(fd, TCOFLUSH);
            break;
        }
        poll(NULL, 0, 1);
    }
    if (!exact_saved || ioctl(fd, _IOW('T', 0x2B, struct termios2_record), &exact) != 0)
        tcsetattr(fd, TCSANOW, &saved);
    close(fd);
    close(sigfd);
    sigprocmask(SIG_SETMASK, &before, NULL);
    return 0;
}

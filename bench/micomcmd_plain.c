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
#include <time.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

struct termios2_record {
    tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
    cc_t c_line;
    cc_t c_cc[19];
    speed_t c_ispeed, c_ospeed;
};

static int64_t now_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

static int interrupted(const sigset_t *held)
{
    sigset_t pending;
    sigpending(&pending);
    sigandset(&pending, &pending, held);
    return !sigisemptyset(&pending);
}

static int wait_fd(const sigset_t *held, int fd, short events, int ms)
{
    int64_t deadline = now_ms() + ms;
    for (;;) {
        int64_t left = interrupted(held) ? 0 : deadline - now_ms();
        int step = left < 50 ? (int)left : 50;
        struct pollfd p = {fd, events, 0};
        if (poll(&p, 1, step > 0 ? step : 0) > 0)
            return 1;
        if (step <= 0)
            return 0;
    }
}

static size_t flush_out(const sigset_t *held, char *text, size_t length)
{
    size_t done = 0;
    while (done < length && wait_fd(held, 1, POLLOUT, 1000)) {
        ssize_t n = write(1, text + done, length - done);
        if (n <= 0)
            break;
        done += (size_t)n;
    }
    memmove(text, text + done, length - done);
    return length - done;
}

int main(int argc, char **argv)
{
    for (int fd = 0; fd <= 2; fd++)
        if (fcntl(fd, F_GETFD) < 0)
            open("/dev/null", O_RDWR);
    uint8_t letter = argc > 1 ? (uint8_t)argv[1][0] : 0;
    if (letter >= 'a' && letter <= 'z')
        letter = (uint8_t)(letter - 'a' + 'A');
    if (!letter || !strchr("SVHRW", letter)) {
        printf("%s argument error !!!\n", argv[0]);
        printf("%s usage : %s S/V/H/R/W/\n", argv[0], argv[0]);
        return 0;
    }
    int fd = open("/dev/ttyS2", O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0 && !isatty(fd)) {
        close(fd);
        fd = -1;
    }
    int64_t lock_deadline = now_ms() + 12000;
    while (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK || now_ms() >= lock_deadline) {
            close(fd);
            fd = -1;
        }
        poll(NULL, 0, 20);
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

    struct termios saved, mode;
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
    length = flush_out(&held, out, length);
    if (length == 0 || !interrupted(&held)) {
        ssize_t written = write(fd, &letter, 1);
        if (written < 0 && errno == EAGAIN && wait_fd(&held, fd, POLLOUT, 1000))
            written = write(fd, &letter, 1);
    } else {
        length = 0;
    }
    bits = TIOCM_RTS;
    ioctl(fd, TIOCMBIS, &bits);

    uint8_t reply[4];
    int count = 0, silent = 0;
    while (letter != 'H' && letter != 'R' && count < 4) {
        ssize_t got = 0;
        if (wait_fd(&held, fd, POLLIN, 100)) {
            got = read(fd, &reply[count], 1);
            if (got < 0 && errno == EAGAIN)
                got = 0;
            else if (got == 0)
                got = -1;
        }
        if (got < 0)
            break;
        if (got > 0) {
            count++;
            silent = 0;
            continue;
        }
        if (++silent == 20 || interrupted(&held))
            break;
    }
    for (int i = 0; i < count; i++)
        length += (size_t)snprintf(out + length, sizeof out - length, "READ DATA(0x%02X)\n", reply[i]);
    flush_out(&held, out, length);

    int64_t drain_deadline = now_ms() + 50;
    for (;;) {
        int queued = 0, lsr = TIOCSER_TEMT;
        ioctl(fd, TIOCOUTQ, &queued);
        ioctl(fd, TIOCSERGETLSR, &lsr);
        if (queued == 0 && (lsr & TIOCSER_TEMT))
            break;
        if (now_ms() >= drain_deadline) {
            tcflush(fd, TCOFLUSH);
            break;
        }
        poll(NULL, 0, 1);
    }
    if (!exact_saved || ioctl(fd, _IOW('T', 0x2B, struct termios2_record), &exact) != 0)
        tcsetattr(fd, TCSANOW, &saved);
    close(fd);
    sigprocmask(SIG_SETMASK, &before, NULL);
    return 0;
}

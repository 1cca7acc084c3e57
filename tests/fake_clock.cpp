// micomcmd held up at every wait at once, on a clock that only its waits move:
// the tool's own sources, linked against this stand-in of board_wait, with
// write, ioctl, syscall and close wrapped (ld --wrap) to watch the port and
// the lock file. The worst that a run can meet while it still has the whole
// exchange:
//   - every wait ends a millisecond short of its bound (and none takes less
//     than a millisecond), and what it waited for is there then: room on
//     stdout, the MICOM's next byte;
//   - the port has no room for the letter's first write;
//   - each drain finds output in the port, which leaves a millisecond before
//     the farthest deadline that the drain has looked at.
// At the close of the lock file, stderr gets "held N ms, U unbounded waits":
// the time on this clock since its flock was taken, and how many waits
// without a bound the run made meanwhile.

#include <errno.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "board_wait.h"

extern "C" {
ssize_t __real_write(int fd, const void *bytes, size_t count);
int __real_ioctl(int fd, unsigned long request, ...);
long __real_syscall(long number, ...);
int __real_close(int fd);
}

static board_wait_moment fake_now = 1000000;
static int fake_lock_file = -1;             // the run's lock file, once its flock is taken...
static board_wait_moment fake_taken;        // ...then
static int fake_unbounded;
static bool fake_room_refused;              // the port's first write has met no room
static bool fake_draining;                  // the port's calls since the last other one are a drain's looks
static bool fake_queued;                    // the port holds output that has not left...
static board_wait_moment fake_farthest;     // ...and this is the farthest deadline looked at since; 0: none

// The port is the one terminal above the standard descriptors.
static bool fake_is_port(int fd)
{
    return fd > STDERR_FILENO && isatty(fd);
}

static void fake_wait(int ms)
{
    if (ms < 0)
        fake_unbounded += fake_lock_file >= 0;
    else
        fake_now += ms > 1 ? ms - 1 : 1;
}

// The real poll, for what is ready.
static int fake_poll(int fd, short events, int watch, int ms)
{
    struct pollfd ready[2] = {{fd, events, 0}, {watch, POLLIN, 0}};
    int n = poll(ready, watch >= 0 ? 2 : 1, ms);
    return n < 0 ? -1 : ready[0].revents;
}

// What a wait with a bound waits for comes, however busy the machine: the
// MICOM's bytes, room on stdout (a pipe that the test reads). The real wait
// for it has a bound against a hang alone.
static const int fake_hang_ms = 20000;

bool board_wait_ready(int fd, short events, int watch, int ms)
{
    fake_wait(ms);
    return fake_poll(fd, events, watch, ms > 0 ? fake_hang_ms : ms) != 0;
}

bool board_wait_signal_within(int watch, int ms)
{
    fake_wait(ms);
    return fake_poll(watch, POLLIN, -1, 0) > 0;
}

bool board_wait_signalled(int watch)
{
    return board_wait_signal_within(watch, 0);
}

board_wait_moment board_wait_deadline(int ms)
{
    return ms < 0 ? fake_now : fake_now + static_cast<board_wait_moment>(ms);
}

int board_wait_left_ms(board_wait_moment deadline)
{
    if (fake_queued && (fake_farthest == 0 || static_cast<int>(deadline - fake_farthest) > 0))
        fake_farthest = deadline;
    int left = static_cast<int>(deadline - fake_now);
    return left > 0 ? left : 0;
}

extern "C" ssize_t __wrap_write(int fd, const void *bytes, size_t count)
{
    if (!fake_is_port(fd))
        return __real_write(fd, bytes, count);
    fake_draining = false;
    if (!fake_room_refused) {
        fake_room_refused = true;
        errno = EAGAIN;
        return -1;
    }
    return __real_write(fd, bytes, count);
}

extern "C" int __wrap_ioctl(int fd, unsigned long request, ...)
{
    va_list arguments;
    va_start(arguments, request);
    void *argument = va_arg(arguments, void *);
    va_end(arguments);
    if (fake_is_port(fd) && request == TIOCOUTQ) {
        if (!fake_draining)
            fake_draining = fake_queued = true, fake_farthest = 0;
        if (fake_queued && (fake_farthest == 0 || static_cast<int>(fake_farthest - fake_now) > 1)) {
            *static_cast<int *>(argument) = 1;
            return 0;
        }
        fake_queued = false;
    } else if (fake_is_port(fd) && request != TIOCSERGETLSR) {
        fake_draining = false;
    }
    return __real_ioctl(fd, request, argument);
}

extern "C" long __wrap_syscall(long number, ...)
{
    va_list arguments;
    va_start(arguments, number);
    long a[6];
    for (long &argument : a)
        argument = va_arg(arguments, long);
    va_end(arguments);
    long result = __real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
    if (number == SYS_flock && result == 0 && (a[1] & LOCK_EX) && fake_lock_file < 0
        && !fake_is_port(static_cast<int>(a[0])))
        fake_lock_file = static_cast<int>(a[0]), fake_taken = fake_now;
    return result;
}

extern "C" int __wrap_close(int fd)
{
    if (fd >= 0 && fd == fake_lock_file) {
        dprintf(STDERR_FILENO, "held %u ms, %d unbounded waits\n", fake_now - fake_taken, fake_unbounded);
        fake_lock_file = -1;
    }
    return __real_close(fd);
}

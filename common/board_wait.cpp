// Bounded waits of the board tools, by poll, which every kernel has.

#include "board_wait.h"

#include <errno.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include "board_kernel.h"

// A signal that the tool catches (a kernel without signalfd) interrupts the
// poll: the wait goes on, and sees its pipe.
bool board_wait_ready(int fd, short events, int watch, int ms)
{
    struct pollfd ready[2] = {{fd, events, 0}, {watch, POLLIN, 0}};
    int n;
    do
        n = poll(ready, watch >= 0 ? 2 : 1, ms);
    while (n < 0 && errno == EINTR);
    return n < 0 || ready[0].revents != 0;
}

bool board_wait_signal_within(int watch, int ms)
{
    struct pollfd signalled = {watch, POLLIN, 0};
    return poll(&signalled, watch >= 0 ? 1 : 0, ms) > 0 && signalled.revents != 0;
}

bool board_wait_signalled(int watch)
{
    return board_wait_signal_within(watch, 0);
}

// The kernel's own call, which every kernel since 2.6 has: glibc before 2.17
// keeps clock_gettime in librt, and a board's C library may be older. Its
// record is of longs on every architecture built here (32-bit time on 32-bit
// ARM).
static bool board_wait_now(board_wait_moment *moment)
{
    struct {
        long seconds, nanoseconds;
    } now;
    // A read refused once is made again: a deadline taken as passed would end
    // a send whose letter is already in the transmitter, and leaves anyway.
    if (syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now) != 0
        && syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now) != 0)
        return false;
    // ns / 1024 * 1074 / 2^20, within 0.03 % of ns / 10^6, and no division:
    // ARMv5TE's Thumb code would call the library's divide, whose handler of a
    // divide by zero imports raise from the C library.
    *moment = static_cast<board_wait_moment>(now.seconds) * 1000
              + static_cast<board_wait_moment>((now.nanoseconds >> 10) * 1074 >> 20);
    return true;
}

// Moments wrap, so no moment is earlier than every other: 0 is kept for the
// deadline of a clock that could not be read, which has passed at any uptime.
// A deadline that falls on 0 itself comes a millisecond later.
static const board_wait_moment board_wait_unknown = 0;

board_wait_moment board_wait_deadline(int ms)
{
    board_wait_moment now;
    if (!board_wait_now(&now))
        return board_wait_unknown;
    board_wait_moment deadline = now + static_cast<board_wait_moment>(ms);
    return deadline == board_wait_unknown ? deadline + 1 : deadline;
}

int board_wait_left_ms(board_wait_moment deadline)
{
    board_wait_moment now;
    if (deadline == board_wait_unknown || !board_wait_now(&now))
        return 0;
    int left = static_cast<int>(deadline - now);
    return left > 0 ? left : 0;
}

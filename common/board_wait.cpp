// Bounded waits of the board tools, by poll, which every kernel has.

#include "board_wait.h"

#include <errno.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include "board_kernel.h"

// Returns the events of fd once it is ready (or in error) or a held signal
// comes; 0 once ms pass first; -1 when the wait itself failed. A signal that
// the tool catches (a kernel without signalfd) interrupts the poll: the wait
// goes on, and sees its pipe. One frame holds the poll's records for every
// wait.
static int board_wait_poll(int fd, short events, int watch, int ms)
{
    struct pollfd ready[2] = {{fd, events, 0}, {watch, POLLIN, 0}};
    int n;
    do
        n = poll(ready, watch >= 0 ? 2 : 1, ms);
    while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : ready[0].revents;
}

bool board_wait_ready(int fd, short events, int watch, int ms)
{
    return board_wait_poll(fd, events, watch, ms) != 0;
}

bool board_wait_signal_within(int watch, int ms)
{
    return board_wait_poll(watch, POLLIN, -1, ms) > 0;
}

bool board_wait_signalled(int watch)
{
    return board_wait_signal_within(watch, 0);
}

// Moments wrap, so no moment is earlier than every other: 0 is kept for a
// clock that could not be read, whose deadline has passed at any uptime. A
// reading or a deadline that falls on 0 itself comes a millisecond later.
static const board_wait_moment board_wait_unknown = 0;

static board_wait_moment board_wait_known(board_wait_moment moment)
{
    return moment == board_wait_unknown ? moment + 1 : moment;
}

// Returns the moment now, or board_wait_unknown. By the kernel's own call,
// which every kernel since 2.6 has: glibc before 2.17 keeps clock_gettime in
// librt, and a board's C library may be older. Its record is of longs on every
// architecture built here (32-bit time on 32-bit ARM).
static board_wait_moment board_wait_now()
{
    struct {
        long seconds, nanoseconds;
    } now;
    // A read refused once is made again: a deadline taken as passed would end
    // a send whose letter is already in the transmitter, and leaves anyway.
    if (syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now) != 0
        && syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now) != 0)
        return board_wait_unknown;
    // ns / 1024 * 1074 / 2^20, within 0.03 % of ns / 10^6, and no division:
    // ARMv5TE's Thumb code would call the library's divide, whose handler of a
    // divide by zero imports raise from the C library.
    return board_wait_known(static_cast<board_wait_moment>(now.seconds) * 1000
                            + static_cast<board_wait_moment>((now.nanoseconds >> 10) * 1074 >> 20));
}

board_wait_moment board_wait_deadline(int ms)
{
    const board_wait_moment now = board_wait_now();
    return now == board_wait_unknown ? now : board_wait_known(now + static_cast<board_wait_moment>(ms));
}

int board_wait_left_ms(board_wait_moment deadline)
{
    const board_wait_moment now = deadline == board_wait_unknown ? deadline : board_wait_now();
    const int left = static_cast<int>(deadline - now);
    return now != board_wait_unknown && left > 0 ? left : 0;
}

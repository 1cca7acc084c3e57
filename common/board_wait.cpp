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

bool board_wait_pause(int watch, int ms)
{
    struct pollfd signalled = {watch, POLLIN, 0};
    return poll(&signalled, watch >= 0 ? 1 : 0, ms) > 0 && signalled.revents != 0;
}

bool board_wait_signalled(int watch)
{
    return board_wait_pause(watch, 0);
}

// The kernel's own call, which every kernel since 2.6 has: glibc before 2.17
// keeps clock_gettime in librt, and a board's C library may be older. Its
// record is of longs on every architecture built here (32-bit time on 32-bit
// ARM). Asked twice: one failure is no reason to end a wait.
static long long board_wait_now_ms()
{
    struct {
        long seconds, nanoseconds;
    } now;
    if (syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now) != 0 && syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now) != 0)
        return -1;
    return static_cast<long long>(now.seconds) * 1000 + now.nanoseconds / 1000000;
}

// A clock that cannot be read gives a deadline already passed.
long long board_wait_deadline(int ms)
{
    if (ms < 0)
        return -1;
    long long now = board_wait_now_ms();
    return now < 0 ? 0 : now + ms;
}

int board_wait_left_ms(long long deadline)
{
    if (deadline < 0)
        return -1;
    long long now = board_wait_now_ms();
    return now < 0 || now >= deadline ? 0 : static_cast<int>(deadline - now);
}

// Bounded waits of the board tools, by poll, which every kernel has.

#include "board_wait.h"

#include <errno.h>
#include <poll.h>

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

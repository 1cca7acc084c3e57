// Bounded waits of the board tools, by poll, which every kernel has.

#include "board_wait.h"

#include <poll.h>

bool board_wait_ready(int fd, short events, int watch, int ms)
{
    struct pollfd ready[2] = {{fd, events, 0}, {watch, POLLIN, 0}};
    poll(ready, watch >= 0 ? 2 : 1, ms);
    return ready[0].revents != 0;
}

bool board_wait_signalled(int watch)
{
    return board_wait_ready(watch, POLLIN, -1, 0);
}

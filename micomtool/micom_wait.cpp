// Bounded waits of micomcmd, by poll, which every kernel has.

#include "micom_wait.h"

#include <poll.h>

bool micom_wait_ready(int fd, short events, int watch, int ms)
{
    struct pollfd ready[2] = {{fd, events, 0}, {watch, POLLIN, 0}};
    poll(ready, watch >= 0 ? 2 : 1, ms);
    return ready[0].revents != 0;
}

bool micom_wait_signalled(int watch)
{
    return micom_wait_ready(watch, POLLIN, -1, 0);
}

// Descriptors above the standard ones, on every kernel since 2.6.16.

#include "micom_fd.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

// The number that kernel headers before 2.6.24 lack.
#ifndef F_DUPFD_CLOEXEC
#define F_DUPFD_CLOEXEC 1030
#endif

int micom_fd_above_standard(int fd)
{
    if (fd < 0 || fd > STDERR_FILENO)
        return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    // A kernel before 2.6.24 refuses the request: the plain copy, then the flag.
    if (moved < 0 && errno == EINVAL) {
        moved = fcntl(fd, F_DUPFD, STDERR_FILENO + 1);
        if (moved >= 0)
            fcntl(moved, F_SETFD, FD_CLOEXEC);
    }
    close(fd);
    return moved;
}

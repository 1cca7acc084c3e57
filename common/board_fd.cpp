// Descriptors kept above the standard ones, on every kernel since 2.6.16.

#include "board_fd.h"

#include <fcntl.h>
#include <unistd.h>

// The plain copy, which every kernel makes (F_DUPFD_CLOEXEC came with 2.6.24):
// the tools start no program, so the copy's close-on-exec flag is moot.
int board_fd_above_standard(int fd)
{
    if (fd < 0 || fd > STDERR_FILENO)
        return fd;
    int moved = fcntl(fd, F_DUPFD, STDERR_FILENO + 1);
    close(fd);
    return moved;
}

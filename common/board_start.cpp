// Start-up shared by mdinreg and micomcmd, on every kernel since 2.6.16.

#include "board_start.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static const char board_start_null_path[] = "/dev/null";
// The null device, 1:3 (makedev spelt out: at -Os the macro is a call into the
// C library, one more symbol for the loader to bind at every start).
static const dev_t board_start_null_device = 1 << 8 | 3;

static bool board_start_is_null_device(int fd)
{
    struct stat node;
    return fstat(fd, &node) == 0 && S_ISCHR(node.st_mode) && node.st_rdev == board_start_null_device;
}

// The lowest free descriptor is taken first, so each open fills the next gap.
void board_start_keep_standard_streams()
{
    for (;;) {
        int fd = open(board_start_null_path, O_RDWR | O_NOCTTY);
        if (fd < 0)
            return;
        if (fd > STDERR_FILENO || !board_start_is_null_device(fd)) {
            close(fd);
            return;
        }
    }
}

const char *board_start_name(int argc, char **argv, const char *fallback)
{
    return argc > 0 && argv[0][0] ? argv[0] : fallback;
}

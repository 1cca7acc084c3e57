// mdinreg: read or write one 16-bit register of the MDIN200 video chip.
//
//   mdinreg ADDR          read the register at ADDR
//   mdinreg ADDR DATA     write DATA to the register at ADDR
//
// Numbers are read as C reads them (0x hexadecimal, leading 0 octal, else
// decimal); text that is no number reads as 0.

#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "mdin_access.h"

static const char mdin_device_node[] = "/dev/p41och07";
static const char mdin_frame[] = "###########################################";
// The library's handle is 8 bits wide.
static const int mdin_highest_handle = 255;
static const int mdin_status_open_failed = 255;
// The null device, 1:3, the only safe filler for a closed standard descriptor
// (makedev(1, 3) spelt out: at -Os the macro is a call into the C library).
static const dev_t mdin_null_device = 1 << 8 | 3;

static bool mdin_is_null_device(int fd)
{
    struct stat node;
    return fstat(fd, &node) == 0 && S_ISCHR(node.st_mode) && node.st_rdev == mdin_null_device;
}

// Closed standard descriptors get the null device, so that writing the report
// touches nothing. Whatever else sits at "/dev/null" is left closed.
static void mdin_keep_standard_streams()
{
    for (;;) {
        int fd = open("/dev/null", O_RDWR);
        if (fd < 0)
            return;
        if (fd > STDERR_FILENO || !mdin_is_null_device(fd)) {
            close(fd);
            return;
        }
    }
}

static int mdin_usage(const char *name)
{
    printf("%s argument error !!!\n", name);
    printf("%s usage : %s [reg addr]  [(if write)data]\n", name, name);
    return 0;
}

// The board's strtol works in 32 bits, as int does on every build; clamping
// gives every build the board's results.
static uint16_t mdin_number(const char *word)
{
    long number = strtol(word, nullptr, 0);
    if (number > INT_MAX)
        number = INT_MAX;
    if (number < INT_MIN)
        number = INT_MIN;
    return static_cast<uint16_t>(number);
}

static int mdin_open_device()
{
    int fd = open(mdin_device_node, O_RDWR);
    if (fd >= 0 && fd <= STDERR_FILENO) {
        // In the place of a closed standard descriptor the report would be
        // written into the chip.
        int moved = fcntl(fd, F_DUPFD, STDERR_FILENO + 1);
        close(fd);
        fd = moved;
    }
    if (fd > mdin_highest_handle) {
        // Its low 8 bits would name another open file.
        close(fd);
        return -1;
    }
    return fd;
}

// A microsecond between the transfer and the close. nanosleep, not usleep:
// every C library has it, and POSIX keeps it.
static void mdin_pause()
{
    const struct timespec microsecond = {0, 1000};
    nanosleep(&microsecond, nullptr);
}

static void mdin_read_report(uint8_t handle, const char *address_word)
{
    uint16_t address = mdin_number(address_word);
    uint16_t value = mdin_reg_read(handle, address);
    printf("MDIN200 READ REG ADDR(0x%04X) DATA(0x%04X)\n", address, value);
}

static void mdin_write_report(uint8_t handle, const char *address_word, const char *value_word)
{
    uint16_t address = mdin_number(address_word);
    uint16_t value = mdin_number(value_word);
    mdin_reg_write(handle, address, value);
    printf("MDIN200 WRITE REG ADDR(0x%04X) DATA(0x%04X)\n", address, value);
}

int main(int argc, char **argv)
{
    mdin_keep_standard_streams();
    putchar('\n');
    if (argc < 2)
        return mdin_usage(argc > 0 && argv[0][0] ? argv[0] : "mdinreg");

    int fd = mdin_open_device();
    if (fd < 0) {
        puts("MDIN200 OPEN FAILED");
        return mdin_status_open_failed;
    }

    printf("\n%s\n", mdin_frame);
    if (argc == 2)
        mdin_read_report(static_cast<uint8_t>(fd), argv[1]);
    else
        mdin_write_report(static_cast<uint8_t>(fd), argv[1], argv[2]);
    printf("%s\n\n", mdin_frame);

    mdin_pause();
    close(fd);
    putchar('\n');
    return 0;
}

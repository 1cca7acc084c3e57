// mdinreg: read or write one 16-bit register of the MDIN200 video chip.
//
//   mdinreg ADDR          read the register at ADDR
//   mdinreg ADDR DATA     write DATA to the register at ADDR
//
// Numbers are read as C reads them (0x hexadecimal, leading 0 octal, else
// decimal); text that is no number reads as 0. The manual page, mdinreg(8),
// holds the one list of its lines and exit statuses.

#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "board_fd.h"
#include "board_output.h"
#include "board_start.h"
#include "mdin_access.h"

static const char mdin_device_node[] = "/dev/p41och07";
static const char mdin_frame[] = "###########################################\n";
// The library's handle is 8 bits wide.
static const int mdin_highest_handle = 255;
static const int mdin_status_output_failed = 2;
static const int mdin_status_open_failed = 255;

// Returns 0 once stdout has taken every line, 2 when it refused any: a script
// must not read an empty or cut report as a success. The chip is let go by
// now: a stopped terminal holds nothing up.
static int mdin_flush_status(board_output *out)
{
    return board_output_flush(out, -1, -1) ? 0 : mdin_status_output_failed;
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
    // In the place of a closed standard descriptor the report would be
    // written into the chip.
    int fd = board_fd_above_standard(open(mdin_device_node, O_RDWR));
    if (fd > mdin_highest_handle) {
        // Its low 8 bits would name another open file.
        close(fd);
        return -1;
    }
    return fd;
}

// A microsecond between the transfer and the close, as the firmware's own tool
// has always left the support library's driver: nothing says that its close
// may come at once. nanosleep, not usleep: every C library has it, and POSIX
// keeps it.
static void mdin_pause()
{
    const struct timespec microsecond = {0, 1000};
    nanosleep(&microsecond, nullptr);
}

static void mdin_read_and_report(board_output *out, uint8_t handle, const char *address_word)
{
    uint16_t address = mdin_number(address_word);
    uint16_t value = mdin_reg_read(handle, address);
    board_output_print(out, "MDIN200 READ REG ADDR(0x%04X) DATA(0x%04X)\n", address, value);
}

static void mdin_write_and_report(board_output *out, uint8_t handle, const char *address_word, const char *value_word)
{
    uint16_t address = mdin_number(address_word);
    uint16_t value = mdin_number(value_word);
    mdin_reg_write(handle, address, value);
    board_output_print(out, "MDIN200 WRITE REG ADDR(0x%04X) DATA(0x%04X)\n", address, value);
}

int main(int argc, char **argv)
{
    board_start_keep_standard_streams();
    board_output out = {};
    board_output_add(&out, "\n");
    if (argc < 2) {
        board_output_usage(&out, board_start_name(argc, argv, "mdinreg"), "[reg addr]  [(if write)data]");
        return mdin_flush_status(&out);
    }

    int fd = mdin_open_device();
    if (fd < 0) {
        board_output_add(&out, "MDIN200 OPEN FAILED\n");
        mdin_flush_status(&out);
        return mdin_status_open_failed;
    }

    board_output_add(&out, "\n");
    board_output_add(&out, mdin_frame);
    if (argc == 2)
        mdin_read_and_report(&out, static_cast<uint8_t>(fd), argv[1]);
    else
        mdin_write_and_report(&out, static_cast<uint8_t>(fd), argv[1], argv[2]);
    board_output_add(&out, mdin_frame);
    board_output_add(&out, "\n");

    mdin_pause();
    close(fd);
    board_output_add(&out, "\n");
    return mdin_flush_status(&out);
}

// Stand-in for the firmware's libpelt4100 on a machine without the board.
//
// It emulates one MDIN200 on the bus. The chip's 65536 16-bit registers live in
// the device node itself: register r at byte offset 2 * r, high byte first. A
// 128 KiB regular file at "/dev/p41och07" is thus a chip whose registers keep
// their values from run to run.

#include "p41_i2c.h"

#include <sys/types.h>
#include <unistd.h>

static const uint8_t p41_emu_mdin200_bus_address = 0xDC;
static const int p41_emu_register_bytes = 2;

static bool p41_emu_addresses_mdin200(uint8_t bus_address, int reg_bytes, int data_bytes)
{
    return bus_address == p41_emu_mdin200_bus_address
        && reg_bytes == p41_emu_register_bytes
        && data_bytes == p41_emu_register_bytes;
}

static off_t p41_emu_offset(uint16_t reg)
{
    return static_cast<off_t>(reg) * p41_emu_register_bytes;
}

int p41_i2c_read(uint8_t handle, uint8_t bus_address, uint16_t reg,
                 uint8_t *data, int reg_bytes, int data_bytes)
{
    if (!p41_emu_addresses_mdin200(bus_address, reg_bytes, data_bytes))
        return -1;
    // Read into a cell of our own so that a short read leaves the caller's buffer as it was.
    uint8_t cell[2];
    if (pread(handle, cell, sizeof cell, p41_emu_offset(reg)) != sizeof cell)
        return -1;
    data[0] = cell[0];
    data[1] = cell[1];
    return 0;
}

int p41_i2c_write(uint8_t handle, uint8_t bus_address, uint16_t reg,
                  const uint8_t *data, int reg_bytes, int data_bytes)
{
    if (!p41_emu_addresses_mdin200(bus_address, reg_bytes, data_bytes))
        return -1;
    if (pwrite(handle, data, p41_emu_register_bytes, p41_emu_offset(reg)) != p41_emu_register_bytes)
        return -1;
    return 0;
}

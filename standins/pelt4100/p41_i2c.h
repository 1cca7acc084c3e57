// I2C register access of the system-on-chip support library libpelt4100.
//
// Both calls move one register between a chip on the bus and a caller's buffer,
// through the handle of the library's opened device node "/dev/p41och07".
// bus_address is the chip's 8-bit bus address (write form); reg_bytes and
// data_bytes are the widths of the register address and of the data.

#ifndef P41_I2C_H
#define P41_I2C_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Returns 0 once data holds the register's data_bytes bytes, negative on failure.
int p41_i2c_read(uint8_t handle, uint8_t bus_address, uint16_t reg,
                 uint8_t *data, int reg_bytes, int data_bytes);

// Returns 0 once the register holds the data_bytes bytes of data, negative on failure.
int p41_i2c_write(uint8_t handle, uint8_t bus_address, uint16_t reg,
                  const uint8_t *data, int reg_bytes, int data_bytes);

#ifdef __cplusplus
}
#endif

#endif

// Register access to the MDIN200 video chip through the support library.
//
// Each call makes exactly one library transfer with the chip's bus address and
// a two-byte, big-endian data buffer; neither looks at the transfer's outcome.
// handle is the low 8 bits of the descriptor of the opened "/dev/p41och07".

#ifndef MDIN_ACCESS_H
#define MDIN_ACCESS_H

#include <stdint.h>

// Returns the register's value; 0x0000 when the library fills nothing.
uint16_t mdin_reg_read(uint8_t handle, uint16_t address);

// Returns the library's result for the write, unchanged.
int mdin_reg_write(uint8_t handle, uint16_t address, uint16_t value);

#endif

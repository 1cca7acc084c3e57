// MDIN200 register access: one p41_i2c_read or p41_i2c_write per register.

#include "mdin_access.h"

#include "p41_i2c.h"

// The chip's 7-bit I2C address 0x6E, in the library's 8-bit write form.
static const uint8_t mdin_bus_address = 0xDC;
// The MDIN200 has 16-bit register addresses and 16-bit registers.
static const int mdin_address_bytes = 2;
static const int mdin_data_bytes = 2;

uint16_t mdin_reg_read(uint8_t handle, uint16_t address)
{
    uint8_t data[2] = {0, 0};
    p41_i2c_read(handle, mdin_bus_address, address, data, mdin_address_bytes, mdin_data_bytes);
    return static_cast<uint16_t>(data[0] << 8 | data[1]);
}

int mdin_reg_write(uint8_t handle, uint16_t address, uint16_t value)
{
    const uint8_t data[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value & 0xFF)};
    return p41_i2c_write(handle, mdin_bus_address, address, data, mdin_address_bytes, mdin_data_bytes);
}

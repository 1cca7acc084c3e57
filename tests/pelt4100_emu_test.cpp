// The stand-in support library: an MDIN200 whose registers live in the device node.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "board_test.h"
#include "p41_i2c.h"

namespace {

// GoogleTest builds a new fixture for each test, so every test opens its own descriptor. chip must
// stay declared before fd, because members initialise in declaration order and open() needs the
// path.
struct emu_fixture : ::testing::Test {
    std::string chip = board_test_chip();
    int fd = open(chip.c_str(), O_RDWR);
    void TearDown() override
    {
        close(fd);
        unlink(chip.c_str());
    }
};

TEST_F(emu_fixture, registers_sit_at_twice_their_address_high_byte_first)
{
    const uint8_t value[2] = {0xAB, 0xCD};
    ASSERT_EQ(p41_i2c_write(static_cast<uint8_t>(fd), 0xDC, 0xFFFF, value, 2, 2), 0);
    uint8_t raw[2] = {0, 0};
    // Register 0xFFFF maps to byte offset 0xFFFF * 2 = 0x1FFFE; reading the node directly checks
    // the layout independently of p41_i2c_read.
    ASSERT_EQ(pread(fd, raw, 2, 0x1FFFE), 2);
    EXPECT_EQ(raw[0], 0xAB);
    EXPECT_EQ(raw[1], 0xCD);

    uint8_t back[2] = {0, 0};
    EXPECT_EQ(p41_i2c_read(static_cast<uint8_t>(fd), 0xDC, 0xFFFF, back, 2, 2), 0);
    EXPECT_EQ(back[0], 0xAB);
    EXPECT_EQ(back[1], 0xCD);
}

struct refused_case {
    uint8_t bus_address;
    int reg_bytes, data_bytes;
};

TEST_F(emu_fixture, another_chip_or_width_fails_and_leaves_buffer_and_chip_alone)
{
    // Each row breaks one part of the accepted 0xDC, 2, 2 combination; 0x6E is 0xDC shifted right
    // by one, the 7-bit form. The last row asks for four bytes against a two-byte buffer, so
    // refusal must come before any copying.
    const refused_case cases[] = {{0xDE, 2, 2}, {0x6E, 2, 2}, {0xDC, 1, 2}, {0xDC, 2, 1}, {0xDC, 2, 4}};
    for (const refused_case &c : cases) {
        SCOPED_TRACE(c.bus_address);
        uint8_t data[2] = {0x5A, 0xA5};
        EXPECT_LT(p41_i2c_read(static_cast<uint8_t>(fd), c.bus_address, 0x10, data, c.reg_bytes, c.data_bytes), 0);
        EXPECT_EQ(data[0], 0x5A);
        EXPECT_EQ(data[1], 0xA5);
        EXPECT_LT(p41_i2c_write(static_cast<uint8_t>(fd), c.bus_address, 0x10, data, c.reg_bytes, c.data_bytes), 0);
        // The data is non-zero, so a write that landed would show here.
        EXPECT_EQ(board_test_chip_register(chip, 0x10), 0);
    }
}

TEST_F(emu_fixture, a_read_beyond_the_node_fails_and_leaves_the_buffer_alone)
{
    // Register 0x100 starts at byte 0x200, so a 0x201-byte node keeps only its high byte.
    ASSERT_EQ(ftruncate(fd, 0x201), 0);     // register 0x100 is cut in half
    uint8_t data[2] = {0x5A, 0xA5};
    EXPECT_LT(p41_i2c_read(static_cast<uint8_t>(fd), 0xDC, 0x100, data, 2, 2), 0);
    EXPECT_EQ(data[0], 0x5A);
    EXPECT_EQ(data[1], 0xA5);
}

}  // namespace

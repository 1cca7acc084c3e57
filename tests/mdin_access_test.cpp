// The MDIN200 access layer against a recording support library.

#include <gtest/gtest.h>

#include <cstring>

#include "mdin_access.h"
#include "p41_i2c.h"

namespace {

// One call as the access layer made it. Both fakes fill it through record(), and the tests compare
// it with what mdin_reg_write() or mdin_reg_read() was asked to do.
struct p41_call {
    int count;
    uint8_t handle, bus_address;
    uint16_t reg;
    uint8_t data[2];
    int reg_bytes, data_bytes;
};

// What the fake library saw, what it fills a read's buffer with (when fill is
// set) and what it returns.
p41_call seen;
bool fill;
uint8_t fill_data[2];
int result;

void record(uint8_t handle, uint8_t bus_address, uint16_t reg, const uint8_t *data, int reg_bytes, int data_bytes)
{
    // Only the latest call's arguments are kept, so the count is what reveals a transfer split
    // into several calls.
    seen.count++;
    seen.handle = handle;
    seen.bus_address = bus_address;
    seen.reg = reg;
    // Copies two bytes whatever data_bytes says, so the caller's buffer must hold at least two.
    memcpy(seen.data, data, 2);
    seen.reg_bytes = reg_bytes;
    seen.data_bytes = data_bytes;
}

struct access_fixture : ::testing::Test {
    void SetUp() override
    {
        // Runs before each test, not each table row: tests that check the count per row clear seen
        // themselves. fill_data keeps its old bytes, which are unused while fill is false.
        seen = {};
        fill = false;
        result = 0;
    }
};

}  // namespace

// Defined outside the unnamed namespace, which would give it internal linkage and hide it from the
// access layer at link time.
extern "C" int p41_i2c_read(uint8_t handle, uint8_t bus_address, uint16_t reg,
                            uint8_t *data, int reg_bytes, int data_bytes)
{
    // Recorded before the fill, so seen.data holds what the buffer contained on entry, not what
    // the read delivers.
    record(handle, bus_address, reg, data, reg_bytes, data_bytes);
    if (fill)
        memcpy(data, fill_data, 2);
    return result;
}

extern "C" int p41_i2c_write(uint8_t handle, uint8_t bus_address, uint16_t reg,
                             const uint8_t *data, int reg_bytes, int data_bytes)
{
    record(handle, bus_address, reg, data, reg_bytes, data_bytes);
    return result;
}

namespace {

struct write_case {
    uint8_t handle;
    uint16_t reg, value;
    uint8_t high, low;
};

TEST_F(access_fixture, a_write_sends_the_value_high_byte_first_in_one_call)
{
    // 0x00FF and 0xFF00 catch swapped bytes; handle 255 and register 0xFFFF catch narrowing at the
    // top of their ranges.
    const write_case cases[] = {
        {3, 0x0100, 0x1234, 0x12, 0x34},
        {3, 0x0000, 0x00FF, 0x00, 0xFF},
        {255, 0xFFFF, 0xFF00, 0xFF, 0x00},
        {0, 0x8001, 0x0000, 0x00, 0x00},
    };
    for (const write_case &c : cases) {
        SCOPED_TRACE(c.value);
        seen = {};
        mdin_reg_write(c.handle, c.reg, c.value);
        EXPECT_EQ(seen.count, 1);
        EXPECT_EQ(seen.handle, c.handle);
        EXPECT_EQ(seen.bus_address, 0xDC);
        EXPECT_EQ(seen.reg, c.reg);
        EXPECT_EQ(seen.data[0], c.high);
        EXPECT_EQ(seen.data[1], c.low);
        EXPECT_EQ(seen.reg_bytes, 2);
        EXPECT_EQ(seen.data_bytes, 2);
    }
}

TEST_F(access_fixture, a_write_returns_the_library_result_unchanged)
{
    for (int r : {0, -1, -22, 7}) {
        result = r;
        EXPECT_EQ(mdin_reg_write(4, 0x10, 0x20), r);
    }
}

struct read_case {
    uint8_t handle;
    uint16_t reg;
    uint8_t high, low;
    uint16_t value;
};

TEST_F(access_fixture, a_read_joins_the_buffer_high_byte_first_from_one_call)
{
    const read_case cases[] = {
        {3, 0x0100, 0xAB, 0xCD, 0xABCD},
        {3, 0x0000, 0x00, 0xFF, 0x00FF},
        {255, 0xFFFF, 0xFF, 0x00, 0xFF00},
    };
    // Without this the fake leaves the buffer alone and the bytes set below never reach the
    // reader. For 0xAB then 0xCD the joined value is 0xABCD.
    fill = true;
    for (const read_case &c : cases) {
        SCOPED_TRACE(c.value);
        seen = {};
        memcpy(fill_data, &c.high, 1);
        memcpy(fill_data + 1, &c.low, 1);
        EXPECT_EQ(mdin_reg_read(c.handle, c.reg), c.value);
        EXPECT_EQ(seen.count, 1);
        EXPECT_EQ(seen.handle, c.handle);
        EXPECT_EQ(seen.bus_address, 0xDC);
        EXPECT_EQ(seen.reg, c.reg);
        EXPECT_EQ(seen.reg_bytes, 2);
        EXPECT_EQ(seen.data_bytes, 2);
    }
}

// Leaves the stack below the caller full of 0xA5, where the next call's frame will be.
__attribute__((noinline)) void dirty_the_stack()
{
    // volatile keeps the compiler from dropping stores to an array nobody reads.
    volatile uint8_t junk[4096];
    for (size_t i = 0; i < sizeof junk; i++)
        junk[i] = 0xA5;
}

TEST_F(access_fixture, a_read_the_library_leaves_unfilled_gives_0x0000)
{
    // mdin_reg_read() returns just the register value, so a failed call shows up as 0x0000, the
    // same as a register holding zero.
    result = -1;
    dirty_the_stack();
    EXPECT_EQ(mdin_reg_read(3, 0x0100), 0x0000);
    EXPECT_EQ(seen.data[0], 0);     // the buffer the library was handed was already zeroed
    EXPECT_EQ(seen.data[1], 0);
}

}  // namespace

// mdinreg end to end: the shipped binary on the emulated board.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <unistd.h>

#include "board_test.h"

namespace {

const std::string frame = "###########################################";

std::string mdin_block(const char *kind, const char *address, const char *value)
{
    return "\n\n" + frame + "\nMDIN200 " + kind + " REG ADDR(0x" + address + ") DATA(0x" + value + ")\n" + frame + "\n\n\n";
}

std::string mdin_usage(const std::string &name)
{
    return "\n" + name + " argument error !!!\n" + name + " usage : " + name + " [reg addr]  [(if write)data]\n";
}

const std::string open_failed = "\nMDIN200 OPEN FAILED\n";

struct chip_fixture : ::testing::Test {
    std::string chip = board_test_chip();
    emu_board board = {};
    emu_run run;
    void SetUp() override { board.chip = chip.c_str(); }
    void TearDown() override { unlink(chip.c_str()); }

    std::string mdinreg(const std::vector<std::string> &words)
    {
        board_test_call call;
        call.words = words;
        return mdinreg_as(call);
    }

    std::string mdinreg_as(const board_test_call &call)
    {
        EXPECT_EQ(board_test_run(&board, "mdinreg", call, &run), 0) << board_test_err(&run);
        EXPECT_EQ(board_test_err(&run), "");
        return board_test_out(&run);
    }
};

struct conversion_case {
    const char *word;
    const char *low16;
};

// The board's strtol: automatic base, 32-bit range, then the low 16 bits.
const conversion_case conversions[] = {
    {"0x1F", "001F"}, {"0X1f", "001F"}, {"037", "001F"}, {"31", "001F"},
    {"010", "0008"}, {"08", "0000"}, {"09", "0000"},
    {"+5", "0005"}, {"-1", "FFFF"}, {"-0x10", "FFF0"},
    {"  42", "002A"}, {"\t0x10", "0010"},
    {"12ab", "000C"}, {"0x", "0000"}, {"abc", "0000"}, {"", "0000"},
    {"0x12345", "2345"}, {"65535", "FFFF"}, {"65536", "0000"},
    {"2147483647", "FFFF"}, {"2147483648", "FFFF"}, {"0x80000000", "FFFF"},
    {"4294967296", "FFFF"}, {"4294967297", "FFFF"}, {"99999999999999999999", "FFFF"},
    {"-2147483648", "0000"}, {"-2147483649", "0000"}, {"-4294967297", "0000"},
    {"-99999999999999999999", "0000"},
};

TEST_F(chip_fixture, every_number_converts_as_on_the_board)
{
    for (const conversion_case &c : conversions) {
        SCOPED_TRACE(std::string("word '") + c.word + "'");
        EXPECT_EQ(mdinreg({"0x0100", c.word}), mdin_block("WRITE", "0100", c.low16));
        EXPECT_EQ(mdinreg({c.word}), mdin_block("READ", c.low16, "0000"));
        EXPECT_EQ(board_test_ending(&run), "exit 0");
    }
}

struct register_case {
    const char *address, *value;
    uint16_t reg, data;
};

const register_case registers[] = {
    {"0", "1", 0x0000, 0x0001},
    {"0xFFFF", "0xFFFF", 0xFFFF, 0xFFFF},
    {"0x100", "0xabcd", 0x0100, 0xABCD},
    {"0x101", "0x00FF", 0x0101, 0x00FF},
    {"0x0102", "0xFF00", 0x0102, 0xFF00},
};

TEST_F(chip_fixture, written_registers_read_back_and_persist_high_byte_first)
{
    for (const register_case &r : registers) {
        char address[5], value[5];
        snprintf(address, sizeof address, "%04X", r.reg);
        snprintf(value, sizeof value, "%04X", r.data);
        EXPECT_EQ(mdinreg({r.address, r.value}), mdin_block("WRITE", address, value));
    }
    for (const register_case &r : registers) {
        char address[5], value[5];
        snprintf(address, sizeof address, "%04X", r.reg);
        snprintf(value, sizeof value, "%04X", r.data);
        EXPECT_EQ(mdinreg({r.address}), mdin_block("READ", address, value));
        EXPECT_EQ(board_test_chip_register(chip, r.reg), r.data);
    }
    EXPECT_EQ(board_test_chip_register(chip, 0x0103), 0);
}

TEST_F(chip_fixture, words_after_the_value_are_ignored)
{
    EXPECT_EQ(mdinreg({"0x10", "0x55AA", "junk", "0x1234"}), mdin_block("WRITE", "0010", "55AA"));
    EXPECT_EQ(board_test_ending(&run), "exit 0");
    EXPECT_EQ(board_test_chip_register(chip, 0x10), 0x55AA);
}

TEST_F(chip_fixture, usage_shows_the_name_as_typed_and_opens_nothing)
{
    board.chip = nullptr;   // an open would fail and say so
    struct usage_case {
        board_test_call call;
        std::string name;
    } cases[] = {
        {{{}, board_test_name_given, "/opt/board tools/bin/mdinreg"}, "/opt/board tools/bin/mdinreg"},
        {{{}, board_test_name_given, "mdinreg"}, "mdinreg"},
        {{{}, board_test_name_none, ""}, "mdinreg"},
    };
    for (const usage_case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mdinreg_as(c.call), mdin_usage(c.name));
        EXPECT_EQ(board_test_ending(&run), "exit 0");
    }
}

TEST_F(chip_fixture, a_device_that_cannot_be_opened_ends_with_255_and_the_chip_untouched)
{
    struct open_case {
        const char *label;
        const char *chip;
        bool read_only, crowded;
    } cases[] = {
        {"missing node", nullptr, false, false},
        {"read-only node", chip.c_str(), true, false},
        {"descriptor above 255", chip.c_str(), false, true},
    };
    for (const open_case &c : cases) {
        SCOPED_TRACE(c.label);
        board.chip = c.chip;
        board.chip_read_only = c.read_only;
        board.crowd_descriptors = c.crowded;
        for (const std::vector<std::string> &words : {std::vector<std::string>{"0x10", "0x1234"}, {"not a number"}}) {
            EXPECT_EQ(mdinreg(words), open_failed);
            EXPECT_EQ(board_test_ending(&run), "exit 255");
        }
        EXPECT_EQ(board_test_chip_register(chip, 0x10), 0);
    }
}

TEST_F(chip_fixture, a_failed_transfer_still_prints_the_block_with_status_0)
{
    std::string empty = board_test_chip(0);     // every read falls short
    board.chip = empty.c_str();
    EXPECT_EQ(mdinreg({"0x20"}), mdin_block("READ", "0020", "0000"));
    EXPECT_EQ(board_test_ending(&run), "exit 0");
    unlink(empty.c_str());

    board.chip = "/dev/full";                   // every write fails
    EXPECT_EQ(mdinreg({"0x20", "0x1234"}), mdin_block("WRITE", "0020", "1234"));
    EXPECT_EQ(board_test_ending(&run), "exit 0");
}

// The device node opened as descriptor 1 would take the report into the chip.
TEST_F(chip_fixture, closed_standard_descriptors_never_become_the_device)
{
    const struct {
        const char *label;
        int closed;
        std::string out;
    } cases[] = {
        {"stdout closed", 1 << 1, ""},
        {"stdin closed", 1 << 0, mdin_block("WRITE", "0010", "1234")},
        {"all three closed", 7, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        board.closed_descriptors = c.closed;
        EXPECT_EQ(mdinreg({"0x10", "0x1234"}), c.out);
        EXPECT_EQ(board_test_ending(&run), "exit 0");
        EXPECT_EQ(board_test_chip_register(chip, 0x10), 0x1234);
        for (uint16_t reg = 0; reg < 0x10; reg++)
            EXPECT_EQ(board_test_chip_register(chip, reg), 0) << "register " << reg;
    }
}

// A libpelt4100.so in ../lib of the working directory marks stdout when loaded.
TEST_F(chip_fixture, a_library_beside_the_working_directory_is_never_loaded)
{
    std::string mark_bin = board_test_tool("../markroot/bin");
    board.cwd = mark_bin.c_str();
    EXPECT_EQ(mdinreg({"0x30", "7"}), mdin_block("WRITE", "0030", "0007"));
    EXPECT_EQ(mdinreg({"0x30"}), mdin_block("READ", "0030", "0007"));
    EXPECT_EQ(board_test_chip_register(chip, 0x30), 7);
}

TEST(mdinreg_binary, needs_only_libc_and_the_support_library_from_beside_its_bin)
{
    std::string tool = board_test_tool("mdinreg");
    EXPECT_EQ(board_test_dynamic(tool, "NEEDED"), (std::vector<std::string>{"libpelt4100.so", "libc.so.6"}));
    EXPECT_EQ(board_test_dynamic(tool, "RUNPATH"), (std::vector<std::string>{"$ORIGIN/../lib"}));
    EXPECT_EQ(board_test_dynamic(tool, "RPATH"), (std::vector<std::string>{}));
}

}  // namespace

// mdinreg end to end: the shipped binary on the emulated board.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <vector>

#include <unistd.h>

#include "board_test.h"

namespace {

const auto mdin_block = board_test_mdin_block;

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
        board_test_name naming = board_test_name_given;
        std::string name = "mdinreg";      // as invoked, and so in the usage lines
    };
    // The usage lines name the tool three times: for a name of some 66
    // characters they overflow the output's buffer of 256 bytes, and the rest
    // follows once the first part is written.
    const usage_case cases[] = {
        {.name = "/opt/board tools/bin/mdinreg"},
        {},
        {.naming = board_test_name_none},
        {.name = "/opt/" + std::string(80, 'd') + "/bin/mdinreg"},
        {.name = "/opt/" + std::string(300, 'd') + "/bin/mdinreg"},
    };
    for (const usage_case &c : cases) {
        SCOPED_TRACE(c.name);
        board_test_call call;
        call.name = c.naming;
        call.given_name = c.name;
        EXPECT_EQ(mdinreg_as(call), mdin_usage(c.name));
        EXPECT_EQ(board_test_ending(&run), "exit 0");
    }
}

TEST_F(chip_fixture, a_device_that_cannot_be_opened_ends_with_255_and_the_chip_untouched)
{
    struct open_case {
        const char *label;
        const char *chip;       // the chip's file behind the node; null: no node
        bool read_only = false;
        int crowd_to = 0;       // descriptors taken below it before the run
    } cases[] = {
        {.label = "missing node", .chip = nullptr},
        {.label = "read-only node", .chip = chip.c_str(), .read_only = true},
        {.label = "descriptor above 255", .chip = chip.c_str(), .crowd_to = 255},
    };
    for (const open_case &c : cases) {
        SCOPED_TRACE(c.label);
        board.chip = c.chip;
        board.chip_read_only = c.read_only;
        board.crowd_to = c.crowd_to;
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

// Returns the descriptor of each pread or pwrite in a system-call trace once
// the device node is open: the library's transfers (the loader's come before).
// uClibc 0.9.33 makes them of a seek to the register, a read or write, and a
// seek back: there the read or write that follows a seek on its descriptor.
std::vector<int> transfer_descriptors(const std::string &trace_file)
{
    std::vector<int> fds;
    FILE *trace = fopen(trace_file.c_str(), "r");
    char line[1024];
    bool node_open = false;
    int fd, seeked = -1;
    while (trace && fgets(line, sizeof line, trace)) {
        node_open = node_open || strstr(line, "\"/dev/p41och07\"");
        bool by_seek = (sscanf(line, "write(%d,", &fd) == 1 || sscanf(line, "read(%d,", &fd) == 1) && fd == seeked;
        if (node_open && (sscanf(line, "pwrite64(%d,", &fd) == 1 || sscanf(line, "pread64(%d,", &fd) == 1 || by_seek))
            fds.push_back(fd);
        if (!strstr(line, ", SEEK_SET)") || sscanf(line, "lseek(%d,", &seeked) != 1)
            seeked = -1;
    }
    if (trace)
        fclose(trace);
    return fds;
}

// The device node in the place of a closed standard descriptor would take the
// report into the chip. The report goes out only once the node is closed, so
// the chip's registers need not show it: the trace of the library's transfers
// shows where the node went.
TEST_F(chip_fixture, closed_standard_descriptors_never_become_the_device)
{
    BOARD_TEST_SKIP_IF_SANITIZED("the runtime opens descriptors of its own");
    if (access("/usr/bin/strace", X_OK) != 0)
        GTEST_FAIL() << "strace is needed to see the node's descriptor";
    const std::string full = mdin_block("WRITE", "0010", "1234");
    const std::string fake_null = board_test_chip(0);
    std::string other_device;
    int other_side = board_test_terminal(&other_device);
    ASSERT_GE(other_side, 0);
    std::string trace = "/tmp/mdinreg-trace." + std::to_string(getpid());
    for (const board_test_closed_case &c : board_test_closed_cases(fake_null, other_device)) {
        SCOPED_TRACE(c.label);
        board.closed_descriptors = c.closed;
        board.null_node = c.null_node;
        board_test_call call;
        call.words = {"0x10", "0x1234"};
        call.wrapper = {"/usr/bin/strace", "-o", trace};
        EXPECT_EQ(mdinreg_as(call), c.prints ? full : "");
        EXPECT_EQ(board_test_ending(&run), c.ending);
        EXPECT_EQ(board_test_chip_register(chip, 0x10), 0x1234);
        for (uint16_t reg = 0; reg < 0x10; reg++)
            EXPECT_EQ(board_test_chip_register(chip, reg), 0) << "register " << reg;
        std::vector<int> fds = transfer_descriptors(trace);
        ASSERT_EQ(fds.size(), 1u);
        EXPECT_GT(fds[0], 2) << "the node took a standard descriptor's place";
        unlink(trace.c_str());
        EXPECT_EQ(board_test_chip_register(fake_null, 0), -1) << "the report went into what stood at /dev/null";
        char got[64];
        EXPECT_LE(read(other_side, got, sizeof got), 0) << "the report went into the device at /dev/null";
    }
    close(other_side);
    unlink(fake_null.c_str());
}

// A full disk under stdout (a small board's /tmp): a report that could not be
// written is no success. The transfer is made all the same.
TEST_F(chip_fixture, a_report_that_stdout_refuses_ends_with_2)
{
    const struct {
        const char *label;
        std::vector<std::string> words;
        bool chip = true;
        const char *status = "2\n";
    } cases[] = {
        {.label = "read", .words = {"0x10"}},
        {.label = "write", .words = {"0x10", "0x1234"}},
        {.label = "usage", .words = {}},
        {.label = "node missing: 255 stays", .words = {"0x10"}, .chip = false, .status = "255\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        board.chip = c.chip ? chip.c_str() : nullptr;
        board_test_call call;
        call.words = c.words;
        call.wrapper = {"/bin/sh", "-c", "\"$@\" >/dev/full; echo $?", "sh"};
        EXPECT_EQ(mdinreg_as(call), c.status);
    }
    EXPECT_EQ(board_test_chip_register(chip, 0x10), 0x1234);
}

// A report that waits for stdout (a pipe already full, drained half a second
// on) comes whole once it can, whatever stdin holds; and while it waits, a
// run holds the node no longer, even one whose node could not serve (a
// descriptor above 255).
TEST_F(chip_fixture, a_report_waits_for_stdout_with_the_node_closed)
{
    const struct {
        const char *label;
        std::vector<std::string> words;
        int crowd_to = 0;
        std::string out;
        const char *status;
        const char *node_held;  // the run's descriptors of the node while it waited
    } cases[] = {
        {.label = "a read, stdin readable", .words = {"0x10"}, .out = mdin_block("READ", "0010", "0000"), .status = "0\n",
         .node_held = "0\n"},
        {.label = "descriptor above 255", .words = {"0x10"}, .crowd_to = 255, .out = open_failed, .status = "255\n",
         .node_held = "0\n"},
    };
    char dir[] = "/tmp/mdinreg-wait.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string d = dir;
    // The pipe takes 64 KiB first; the reader drops them once it has looked.
    const char *script = R"(d=$1; shift
        { head -c 65536 /dev/zero; "$@" </dev/zero & echo $! >"$d/pid"; wait $!; echo $? >"$d/status"; } |
        { sleep 0.5; ls -l /proc/$(cat "$d/pid")/fd | grep -c p41och07 >"$d/held"; tail -c +65537; })";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        board.crowd_to = c.crowd_to;
        board_test_call call;
        call.words = c.words;
        call.wrapper = {"/bin/sh", "-c", script, "sh", d};
        EXPECT_EQ(mdinreg_as(call), c.out);
        EXPECT_EQ(board_test_take(d, "status"), c.status);
        EXPECT_EQ(board_test_take(d, "held"), c.node_held);
        board_test_take(d, "pid");
    }
    EXPECT_EQ(rmdir(dir), 0);
}

// The library's handle is 8 bits wide: the highest descriptor that fits still works.
TEST_F(chip_fixture, a_node_on_descriptor_255_still_works)
{
    board.crowd_to = 254;
    EXPECT_EQ(mdinreg({"0x20", "0xbeef"}), mdin_block("WRITE", "0020", "BEEF"));
    EXPECT_EQ(mdinreg({"0x20"}), mdin_block("READ", "0020", "BEEF"));
    EXPECT_EQ(board_test_ending(&run), "exit 0");
    EXPECT_EQ(board_test_chip_register(chip, 0x20), 0xBEEF);
}

// A libpelt4100.so in markroot/lib marks stdout when it is loaded: started in
// markroot/bin, a loader that took the firmware's old name "../lib" would find
// it; started in markroot, which holds a folder named "$ORIGIN", so would one
// that read "$ORIGIN/../lib" as a path (uClibc before 1.0 expands no $ORIGIN).
TEST_F(chip_fixture, a_library_beside_the_working_directory_is_never_loaded)
{
    const struct {
        const char *cwd;
        const char *value, *value16;
    } cases[] = {
        {.cwd = "../markroot/bin", .value = "7", .value16 = "0007"},
        {.cwd = "../markroot", .value = "8", .value16 = "0008"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cwd);
        std::string dir = board_test_tool(c.cwd);
        board.cwd = dir.c_str();
        EXPECT_EQ(mdinreg({"0x30", c.value}), mdin_block("WRITE", "0030", c.value16));
        EXPECT_EQ(mdinreg({"0x30"}), mdin_block("READ", "0030", c.value16));
        EXPECT_EQ(board_test_chip_register(chip, 0x30), (int)strtol(c.value, nullptr, 0));
    }
}

// The search path is a DT_RPATH, the one in which every loader that can expands
// $ORIGIN; a loader that cannot has none, rather than one relative to the
// working directory.
TEST(mdinreg_binary, needs_only_libc_and_the_support_library_from_beside_its_bin)
{
    BOARD_TEST_SKIP_IF_SANITIZED("the runtime is NEEDED too");
    std::string tool = board_test_tool("mdinreg");
    const board_test_libc &libc = board_test_tools_libc();
    std::vector<std::string> search_path;
    if (libc.expands_origin)
        search_path.push_back("$ORIGIN/../lib");
    EXPECT_EQ(board_test_dynamic(tool, "NEEDED"), (std::vector<std::string>{"libpelt4100.so", libc.soname}));
    EXPECT_EQ(board_test_dynamic(tool, "RPATH"), search_path);
    EXPECT_EQ(board_test_dynamic(tool, "RUNPATH"), (std::vector<std::string>{}));
}

}  // namespace

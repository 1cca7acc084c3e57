// The fixture of the micomcmd suites: the shipped binary on the emulated
// board, the simulated MICOM on /dev/ttyS2 with the port's settings as the
// tool finds them, and what a run printed, sent and left.

#ifndef MICOM_FIXTURE_H
#define MICOM_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <termios.h>
#include <unistd.h>

#include "board_test.h"

const auto reply = board_test_micom_reply;
const auto not_sent = board_test_micom_not_sent;

const tcflag_t line_control = B57600 | CS8 | CREAD | CLOCAL;

struct micom_fixture : ::testing::Test {
    micom_sim_script script = {};
    struct termios port_before = {};
    emu_board board = {};
    emu_run run;

    void SetUp() override
    {
        port_before = board_test_port_found();
        surround({});
    }

    // Takes what surrounds the run from a row; the MICOM and the port's
    // settings stay the fixture's.
    void surround(const emu_board &around)
    {
        board = around;
        board.micom = &script;
        board.port_mode = &port_before;
    }

    void answer(const char *steps)
    {
        for (uint8_t letter : {'S', 'V', 'H', 'R', 'W'})
            script.answer[letter] = steps;
    }

    std::string micomcmd(const board_test_call &call)
    {
        EXPECT_EQ(board_test_run(&board, "micomcmd", call, &run), 0) << board_test_err(&run);
        EXPECT_EQ(board_test_err(&run), "");
        return board_test_out(&run);
    }

    std::string micomcmd(const std::vector<std::string> &words)
    {
        board_test_call call;
        call.words = words;
        return micomcmd(call);
    }

    std::string sent() { return std::string(reinterpret_cast<char *>(run.micom.received), run.micom.received_count); }

    void expect_port_restored()
    {
        ASSERT_TRUE(run.port_after_known);
        EXPECT_EQ(board_test_termios(run.port_after), board_test_termios(port_before));
    }
};

// The MICOM's answer of four bytes.
const char *const four = "01 02 03 04";

// Runs beside other runs, users and programs (tests/shell/shared_port.sh);
// each row there says what it leaves in its folder.
const char *const shared_port = BOARD_TEST_SHELL "/shared_port.sh";

inline std::string take(const std::string &dir, const char *name)
{
    return board_test_take(dir, name);
}

#endif

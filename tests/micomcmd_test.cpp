// micomcmd end to end: the shipped binary on the emulated board, talking to
// the simulated MICOM on /dev/ttyS2.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "board_test.h"

namespace {

std::string usage(const std::string &name)
{
    return name + " argument error !!!\n" + name + " usage : " + name + " S/V/H/R/W/\n";
}

std::string reply(char letter, std::vector<const char *> bytes)
{
    std::string out = std::string("SEND ") + letter + " TO MICOM\n";
    for (const char *byte : bytes)
        out += std::string("READ DATA(0x") + byte + ")\n";
    return out;
}

const tcflag_t line_control = B57600 | CS8 | CREAD | CLOCAL;

// Every run starts from a port that is canonical, echoing and at 9600 baud,
// with an unusual interrupt character, so that a restore that misses anything shows.
struct micom_fixture : ::testing::Test {
    micom_sim_script script = {};
    struct termios port_before = {};
    emu_board board = {};
    emu_run run;

    void SetUp() override
    {
        port_before.c_iflag = ICRNL | IXON;
        port_before.c_oflag = OPOST | ONLCR;
        port_before.c_cflag = CS8 | CREAD | HUPCL;
        port_before.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHONL | IEXTEN;
        const uint8_t cc[] = {0x07, 0x1c, 0x7f, 0x15, 0x04, 0, 1, 0, 0x11, 0x13, 0x1a, 0, 0x12, 0x0f, 0x17, 0x16, 0};
        for (size_t i = 0; i < sizeof cc; i++)
            port_before.c_cc[i] = cc[i];
        cfsetspeed(&port_before, B9600);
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

struct ending_case {
    const char *label;
    std::vector<std::string> words;
    const char *answer;         // the MICOM's answer to any command
    std::string out;
    const char *sent;           // the first byte the MICOM saw; empty when none
    double min_ms, max_ms;      // how long the run may take
};

void expect_endings(micom_fixture *f, const std::vector<ending_case> &cases)
{
    for (const ending_case &c : cases) {
        SCOPED_TRACE(c.label);
        f->script = {};
        f->answer(c.answer);
        EXPECT_EQ(f->micomcmd(c.words), c.out);
        EXPECT_EQ(board_test_ending(&f->run), "exit 0");
        EXPECT_EQ(f->sent().substr(0, 1), c.sent);
        EXPECT_GE(f->run.ms, c.min_ms);
        EXPECT_LE(f->run.ms, c.max_ms);
        if (!strstr(c.answer, "hangup"))
            f->expect_port_restored();
    }
}

TEST_F(micom_fixture, prompt_replies_and_letters_without_reply)
{
    expect_endings(this, {
        {"H reads nothing", {"H"}, "01 02", reply('H', {}), "H", 0, 1000},
        {"r reads nothing", {"r"}, "01 02", reply('R', {}), "R", 0, 1000},
        {"h reads nothing", {"h"}, "", reply('H', {}), "H", 0, 1000},
        {"s, four bytes", {"s"}, "00 ff 7f 80", reply('S', {"00", "FF", "7F", "80"}), "S", 0, 1000},
        {"V, only four of six", {"V"}, "01 02 03 04 05 06", reply('V', {"01", "02", "03", "04"}), "V", 0, 1000},
        {"first character only", {"wH", "H"}, "41 42 43 44", reply('W', {"41", "42", "43", "44"}), "W", 0, 1000},
        {"line control bytes as data", {"W"}, "03 0a 0d 11", reply('W', {"03", "0A", "0D", "11"}), "W", 0, 1000},
        {"flow control bytes as data", {"S"}, "13 ff 00 1a", reply('S', {"13", "FF", "00", "1A"}), "S", 0, 1000},
        {"pauses between bytes", {"v"}, "01 wait250 02 wait400 03 04", reply('V', {"01", "02", "03", "04"}), "V", 650, 1500},
    });
}

TEST_F(micom_fixture, short_replies_end_on_hang_up_or_two_seconds_of_silence)
{
    expect_endings(this, {
        {"hang-up after two bytes", {"S"}, "41 42 wait200 hangup", reply('S', {"41", "42"}), "S", 0, 3000},
        {"hang-up before any byte", {"S"}, "hangup", reply('S', {}), "S", 0, 3000},
        {"silent MICOM", {"V"}, "", reply('V', {}), "V", 2000, 2800},
        {"silence after two bytes", {"W"}, "01 02", reply('W', {"01", "02"}), "W", 2000, 2800},
        {"silence counted afresh after each byte", {"S"}, "01 wait1500 02 wait1500 03 04",
         reply('S', {"01", "02", "03", "04"}), "S", 3000, 4000},
    });
}

TEST_F(micom_fixture, usage_for_anything_but_a_command_letter_opens_nothing)
{
    struct usage_case {
        const char *label;
        board_test_call call;
        std::string name;
    } cases[] = {
        {"no argument, name with a path", {{}, board_test_name_given, "/opt/board tools/bin/micomcmd"}, "/opt/board tools/bin/micomcmd"},
        {"no argv at all", {{}, board_test_name_none, ""}, "micomcmd"},
        {"empty argument", {{""}, board_test_name_given, "micomcmd"}, "micomcmd"},
        {"other letter", {{"x"}, board_test_name_given, "micomcmd"}, "micomcmd"},
        {"digit", {{"1"}, board_test_name_given, "micomcmd"}, "micomcmd"},
        {"blank before the letter", {{" S"}, board_test_name_given, "micomcmd"}, "micomcmd"},
        {"UTF-8 letter", {{"\xc3\xa9"}, board_test_name_given, "micomcmd"}, "micomcmd"},
        {"byte 0xFF", {{"\xff"}, board_test_name_given, "micomcmd"}, "micomcmd"},
        {"byte 0xD3, S with the top bit set", {{"\xd3"}, board_test_name_given, "micomcmd"}, "micomcmd"},
    };
    answer("01 02 03 04");
    for (const usage_case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(micomcmd(c.call), usage(c.name));
        EXPECT_EQ(board_test_ending(&run), "exit 0");
        EXPECT_EQ(sent(), "");
        expect_port_restored();
    }
}

TEST_F(micom_fixture, a_missing_port_ends_with_255)
{
    board.micom = nullptr;
    EXPECT_EQ(micomcmd({"S"}), "MICOM OPEN FAILED\n");
    EXPECT_EQ(board_test_ending(&run), "exit 255");
}

TEST_F(micom_fixture, the_line_mode_is_in_force_while_the_micom_answers)
{
    answer("01 02 03 04");
    EXPECT_EQ(micomcmd({"S"}), reply('S', {"01", "02", "03", "04"}));
    ASSERT_TRUE(run.micom.commanded);
    const struct termios &mode = run.micom.mode_at_command;
    EXPECT_EQ(mode.c_iflag, 0u);
    EXPECT_EQ(mode.c_oflag, 0u);
    EXPECT_EQ(mode.c_cflag, line_control);
    EXPECT_EQ(cfgetospeed(&mode), static_cast<speed_t>(B57600));
    EXPECT_EQ(mode.c_lflag, port_before.c_lflag & ~static_cast<tcflag_t>(ISIG | ICANON | ECHO));
    EXPECT_EQ(mode.c_cc[VMIN], 0);
    EXPECT_EQ(mode.c_cc[VTIME], 1);
    EXPECT_EQ(mode.c_cc[VINTR], port_before.c_cc[VINTR]);
    EXPECT_EQ(mode.c_cc[VEOF], port_before.c_cc[VEOF]);
    EXPECT_EQ(sent(), "S");
    expect_port_restored();
}

TEST_F(micom_fixture, bytes_waiting_before_the_run_are_never_reported)
{
    script.stale = "aa bb cc 53 0a";
    answer("01 02 03 04");
    EXPECT_EQ(micomcmd({"V"}), reply('V', {"01", "02", "03", "04"}));
    EXPECT_EQ(sent().substr(0, 1), "V");
    expect_port_restored();
}

struct signal_case {
    int signal;
    const char *answer;
    std::string out;
};

TEST_F(micom_fixture, a_signal_during_the_wait_ends_the_run_with_the_line_restored)
{
    const signal_case cases[] = {
        {SIGINT, "wait300 signal2", reply('S', {})},
        {SIGTERM, "01 02 wait300 signal15", reply('S', {"01", "02"})},
        {SIGHUP, "7f wait200 signal1", reply('S', {"7F"})},
    };
    for (const signal_case &c : cases) {
        SCOPED_TRACE(c.signal);
        answer(c.answer);
        EXPECT_EQ(micomcmd({"S"}), c.out);
        EXPECT_EQ(board_test_ending(&run), "signal " + std::to_string(c.signal));
        EXPECT_GT(run.micom.signal_ms, 0);
        EXPECT_LT(run.ms - run.micom.signal_ms, 300) << "the signal took effect late";
        expect_port_restored();
    }
}

// The tool's calls on the port, as strace saw them.
struct port_trace {
    std::string open;
    std::vector<std::string> calls;
};

port_trace trace_port(const std::string &file)
{
    port_trace trace;
    std::ifstream in(file);
    std::string fd;
    for (std::string line; std::getline(in, line);) {
        if (line.find("\"/dev/ttyS2\"") != std::string::npos) {
            trace.open = line;
            fd = line.substr(line.rfind("= ") + 2);
            continue;
        }
        size_t paren = line.find('(');
        if (!fd.empty() && paren != std::string::npos
            && (line.compare(paren + 1, fd.size() + 1, fd + ",") == 0 || line.compare(paren + 1, fd.size() + 1, fd + ")") == 0)) {
            // strace pads the result into a column
            size_t pad = line.rfind(") ");
            size_t result = line.find_first_not_of(' ', pad + 1);
            trace.calls.push_back(line.substr(0, pad + 1) + " " + line.substr(result));
        }
    }
    return trace;
}

size_t find_call(const port_trace &trace, const std::string &text, size_t from = 0)
{
    for (size_t i = from; i < trace.calls.size(); i++)
        if (trace.calls[i].find(text) != std::string::npos)
            return i;
    return std::string::npos;
}

TEST_F(micom_fixture, the_port_calls_clear_rts_write_the_byte_and_set_rts_at_once)
{
    if (access("/usr/bin/strace", X_OK) != 0)
        GTEST_FAIL() << "strace is needed to see the calls on the port";
    for (const char *letter : {"v", "R"}) {
        SCOPED_TRACE(letter);
        std::string file = "/tmp/micomcmd-trace." + std::to_string(getpid());
        board_test_call call;
        call.words = {letter};
        call.wrapper = {"/usr/bin/strace", "-v", "-x", "-o", file};
        answer("01 02 03 04");
        micomcmd(call);
        port_trace trace = trace_port(file);
        unlink(file.c_str());
        bool replies = letter[0] == 'v';
        EXPECT_EQ(board_test_out(&run), replies ? reply('V', {"01", "02", "03", "04"}) : reply('R', {}));

        EXPECT_NE(trace.open.find("\"/dev/ttyS2\", O_RDWR)"), std::string::npos) << trace.open;
        size_t flush = find_call(trace, "TCFLSH, TCIFLUSH)");
        size_t mode = find_call(trace, "TCSETS, {");
        size_t clear = find_call(trace, "TIOCMBIC, [TIOCM_RTS]");
        size_t write = find_call(trace, "write(", clear);
        ASSERT_NE(mode, std::string::npos);
        ASSERT_NE(write, std::string::npos);
        EXPECT_LT(flush, mode);
        EXPECT_NE(trace.calls[mode].find("c_cflag=B57600|CS8|CREAD|CLOCAL,"), std::string::npos) << trace.calls[mode];
        EXPECT_NE(trace.calls[mode].find("[VTIME]=0x1, [VMIN]=0,"), std::string::npos) << trace.calls[mode];
        EXPECT_LT(mode, clear);
        EXPECT_EQ(write, clear + 1);
        EXPECT_NE(trace.calls[write].find(replies ? "\"V\", 1) = 1" : "\"R\", 1) = 1"), std::string::npos) << trace.calls[write];
        ASSERT_LT(write + 1, trace.calls.size());
        EXPECT_NE(trace.calls[write + 1].find("TIOCMBIS, [TIOCM_RTS]"), std::string::npos) << trace.calls[write + 1];

        size_t last_read = std::string::npos;
        for (size_t i = write; i < trace.calls.size(); i++)
            if (trace.calls[i].rfind("read(", 0) == 0)
                last_read = i;
        if (replies) {
            ASSERT_NE(last_read, std::string::npos);
            EXPECT_NE(trace.calls[last_read].find(", 1) = 1"), std::string::npos) << "a read after the fourth byte";
        } else {
            EXPECT_EQ(last_read, std::string::npos) << "a read after " << letter;
        }

        ASSERT_GE(trace.calls.size(), 2u);
        EXPECT_EQ(trace.calls.back().rfind("close(", 0), 0u) << trace.calls.back();
        size_t restore = find_call(trace, "TCSETS, {", write);
        ASSERT_NE(restore, std::string::npos);
        EXPECT_NE(trace.calls[restore].find("c_cflag=B9600|CS8|CREAD|HUPCL,"), std::string::npos) << trace.calls[restore];
        for (const char *never : {"TCSETSW", "TCSETSF", "TCSBRK", "TIOCMGET", "TIOCMSET"})
            EXPECT_EQ(find_call(trace, never), std::string::npos) << never;
    }
}

TEST(micomcmd_binary, needs_only_libc)
{
    std::string tool = board_test_tool("micomcmd");
    EXPECT_EQ(board_test_dynamic(tool, "NEEDED"), (std::vector<std::string>{"libc.so.6"}));
}

}  // namespace

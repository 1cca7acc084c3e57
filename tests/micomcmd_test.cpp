// micomcmd end to end: the shipped binary on the emulated board, talking to
// the simulated MICOM on /dev/ttyS2.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "board_test.h"
#include "micom_bounds.h"
#include "micom_fixture.h"

namespace {

std::string usage(const std::string &name)
{
    return name + " argument error !!!\n" + name + " usage : " + name + " S/V/H/R/W/\n";
}

// Returns the signals as a mask, bit n-1 for signal n.
uint64_t signal_bits(std::initializer_list<int> signals)
{
    uint64_t bits = 0;
    for (int signal : signals)
        bits |= uint64_t(1) << (signal - 1);
    return bits;
}

// A run, and what surrounds it.
struct run_case {
    const char *label;
    std::vector<std::string> words;
    const char *answer;         // the MICOM's answer to any command; it may send a signal itself
    std::string out;
    const char *sent;           // what the MICOM received first (later bytes are the
                                // restored port's echo of its own answer); "": nothing
    std::string ending;
    double min_ms = 0, max_ms = 1000;  // how long the run may take
    // How the caller started the run, and what else on a shared board holds
    // it up or ends it meanwhile; a signal comes 300 ms after the start
    // unless the row says when. The MICOM and the port's settings are the fixture's.
    emu_board around;
    struct {
        int stops;              // times the run was stopped by the kernel (and continued)
        bool out_at_once;       // the announcement came before the MICOM had the letter
        double silence_ms;      // a reply ended this long after the letter arrived, -50 to +90 ms (0: unchecked)
        bool port_gone;         // the MICOM closes its side: the port's settings go with it, unchecked
    } also;
    const char *unprompted;     // the MICOM talks from the start, before any command
};

void expect_runs(micom_fixture *f, const std::vector<run_case> &cases)
{
    for (const run_case &c : cases) {
        SCOPED_TRACE(c.label);
        const emu_board &a = c.around;
        f->script = {};
        f->answer(c.answer);
        f->script.unprompted = c.unprompted;
        f->surround(a);
        if (a.signal_ms == 0)
            f->board.signal_ms = 300;
        EXPECT_EQ(f->micomcmd(c.words), c.out);
        EXPECT_EQ(board_test_ending(&f->run), c.ending);
        EXPECT_EQ(f->sent().substr(0, std::max<size_t>(strlen(c.sent), 1)), c.sent);
        EXPECT_GE(f->run.ms, c.min_ms);
        EXPECT_LE(f->run.ms, c.max_ms);
        EXPECT_EQ(f->run.stops, c.also.stops);
        if (c.also.out_at_once) {
            EXPECT_GT(f->run.first_out_ms, 0);
            EXPECT_LE(f->run.first_out_ms, f->run.micom.command_ms) << "the lines were held back";
        }
        // The tool counts the silence from the moment its letter has left; the
        // simulated MICOM notes the letter when it next wakes, which a busy
        // machine delays. Seen once: 0.3 ms short of 2 s under qemu-user.
        if (c.also.silence_ms > 0) {
            EXPECT_GE(f->run.ms - f->run.micom.command_ms, c.also.silence_ms - 50);
            EXPECT_LE(f->run.ms - f->run.micom.command_ms, c.also.silence_ms + 90);
        }
        if (c.ending.rfind("signal", 0) == 0 && !a.out_closed && a.out_full_gone_ms == 0) {
            EXPECT_GT(f->run.micom.signal_ms, 0);
            EXPECT_LT(f->run.ms - f->run.micom.signal_ms, 200) << "the signal took effect late";
        }
        if (a.port_session_locks) {
            // Settings it could not read are never put back: the port stays as the hang-up left it.
            ASSERT_TRUE(f->run.port_at_hangup_known && f->run.port_after_known);
            EXPECT_EQ(board_test_termios(f->run.port_after), board_test_termios(f->run.port_at_hangup));
        } else if (!c.also.port_gone) {
            f->expect_port_restored();
        }
    }
}

TEST_F(micom_fixture, prompt_replies_and_letters_without_reply)
{
    expect_runs(this, {
        {.label = "H reads nothing", .words = {"H"}, .answer = "01 02", .out = reply('H', {}), .sent = "H", .ending = "exit 0"},
        {.label = "r reads nothing", .words = {"r"}, .answer = "01 02", .out = reply('R', {}), .sent = "R", .ending = "exit 0"},
        {.label = "h reads nothing", .words = {"h"}, .answer = "", .out = reply('H', {}), .sent = "H", .ending = "exit 0"},
        {.label = "s, four bytes", .words = {"s"}, .answer = "00 ff 7f 80", .out = reply('S', {"00", "FF", "7F", "80"}),
         .sent = "S", .ending = "exit 0"},
        {.label = "V, only four of six", .words = {"V"}, .answer = "01 02 03 04 05 06",
         .out = reply('V', {"01", "02", "03", "04"}), .sent = "V", .ending = "exit 0"},
        {.label = "first character only", .words = {"wH", "H"}, .answer = "41 42 43 44",
         .out = reply('W', {"41", "42", "43", "44"}), .sent = "W", .ending = "exit 0"},
        {.label = "line control bytes as data", .words = {"W"}, .answer = "03 0a 0d 11",
         .out = reply('W', {"03", "0A", "0D", "11"}), .sent = "W", .ending = "exit 0"},
        {.label = "flow control bytes as data", .words = {"S"}, .answer = "13 ff 00 1a",
         .out = reply('S', {"13", "FF", "00", "1A"}), .sent = "S", .ending = "exit 0"},
        {.label = "pauses between bytes", .words = {"v"}, .answer = "01 wait250 02 wait400 03 04",
         .out = reply('V', {"01", "02", "03", "04"}), .sent = "V", .ending = "exit 0", .min_ms = 650, .max_ms = 1500},
    });
}

TEST_F(micom_fixture, short_replies_end_on_hang_up_or_two_seconds_of_silence)
{
    expect_runs(this, {
        {.label = "hang-up after two bytes", .words = {"S"}, .answer = "41 42 wait200 hangup", .out = reply('S', {"41", "42"}),
         .sent = "S", .ending = "exit 0", .min_ms = 0, .max_ms = 3000, .also = {.port_gone = true}},
        {.label = "hang-up before any byte", .words = {"S"}, .answer = "hangup", .out = reply('S', {}), .sent = "S",
         .ending = "exit 0", .min_ms = 0, .max_ms = 3000, .also = {.port_gone = true}},
        {.label = "silent MICOM", .words = {"V"}, .answer = "", .out = reply('V', {}), .sent = "V", .ending = "exit 0",
         .min_ms = 2000, .max_ms = 2800, .also = {.silence_ms = 2000}},
        {.label = "silence after two bytes", .words = {"W"}, .answer = "01 02", .out = reply('W', {"01", "02"}), .sent = "W",
         .ending = "exit 0", .min_ms = 2000, .max_ms = 2800, .also = {.silence_ms = 2000}},
        {.label = "silence counted afresh after each byte", .words = {"S"}, .answer = "01 wait1500 02 wait1500 03 04",
         .out = reply('S', {"01", "02", "03", "04"}), .sent = "S", .ending = "exit 0", .min_ms = 3000, .max_ms = 4000},
    });
}

TEST_F(micom_fixture, usage_for_anything_but_a_command_letter_opens_nothing)
{
    struct usage_case {
        const char *label;
        std::vector<std::string> words;
        board_test_name naming = board_test_name_given;
        std::string name = "micomcmd";     // as invoked, and so in the usage lines
    };
    // Three usage lines that name the tool three times overflow the output's
    // buffer of 256 bytes for a name of some 72 characters: the rest follows
    // once the first part is written.
    const std::string deep = "/opt/" + std::string(80, 'd') + "/bin/micomcmd";
    const std::string deeper = "/opt/" + std::string(300, 'd') + "/bin/micomcmd";
    const usage_case cases[] = {
        {.label = "no argument, name with a path", .name = "/opt/board tools/bin/micomcmd"},
        {.label = "no argv at all", .naming = board_test_name_none},
        {.label = "empty argument", .words = {""}},
        {.label = "other letter", .words = {"x"}},
        {.label = "digit", .words = {"1"}},
        {.label = "blank before the letter", .words = {" S"}},
        {.label = "UTF-8 letter", .words = {"\xc3\xa9"}},
        {.label = "byte 0xFF", .words = {"\xff"}},
        {.label = "byte 0xD3, S with the top bit set", .words = {"\xd3"}},
        {.label = "a name that fills the output's buffer", .name = deep},
        {.label = "a name longer than the output's buffer", .name = deeper},
    };
    answer("01 02 03 04");
    for (const usage_case &c : cases) {
        SCOPED_TRACE(c.label);
        board_test_call call;
        call.words = c.words;
        call.name = c.naming;
        call.given_name = c.name;
        EXPECT_EQ(micomcmd(call), usage(c.name));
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


TEST_F(micom_fixture, every_held_signal_ends_every_wait_with_the_line_restored)
{
    const std::string sent_s = reply('S', {});
    // Every other held signal, after one reply byte: the real-time ones 34 (the
    // first left to programs), 40 and 64 among them. qemu-user keeps two of the
    // host's real-time signals for itself and hands the guest the host's 34 + n
    // as 32 + n, so there the guest's 34 is the host's 36; the guest's 32 and 33
    // are the two that the C library keeps for threads, which uClibc handles
    // from the start, and a run rightly leaves them to it.
    const int first_for_programs = board_test_native() ? 34 : 36;
    const int signals[] = {SIGQUIT, SIGALRM, SIGUSR2, SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGPOLL,
                           SIGPWR, SIGSYS, first_for_programs, 40, 64};
    std::vector<std::string> labels, answers;
    labels.reserve(std::size(signals));
    answers.reserve(std::size(signals));
    std::vector<run_case> after_a_byte;
    for (int signal : signals) {
        labels.push_back("reply, signal " + std::to_string(signal) + " after a byte");
        answers.push_back("01 wait200 signal" + std::to_string(signal));
        after_a_byte.push_back({.label = labels.back().c_str(), .words = {"S"}, .answer = answers.back().c_str(),
                                .out = reply('S', {"01"}), .sent = "S", .ending = "signal " + std::to_string(signal)});
    }
    expect_runs(this, after_a_byte);
    // Signal 32, the first real-time one. glibc, musl and uClibc 0.9.33 keep
    // it for their threads, but leave it at its default action in a program
    // that makes none: a run holds it as every other, and it ends the run once
    // the port is back. uClibc-ng, whose threads live in its libc, catches it
    // from the start (their cancellation) and ignores one that another process
    // sends: a run leaves it to the C library and finishes its exchange.
    // Without signalfd, a build off ARM catches signals through the C library,
    // which refuses 32: there it is merely held, and ends the run once the
    // exchange is over and the port back. Under qemu-user the guest's 32 is
    // the host's 34.
    const int first_real_time = board_test_native() ? 32 : 34;
    const std::string first_real_time_answer = "01 wait200 signal" + std::to_string(first_real_time) + " wait200 02 03 04";
#if defined(__arm__)
    const bool caught_by_the_c_library = false;
#else
    const bool caught_by_the_c_library = board_test_native() && board_test_old_kernel();
#endif
    if (std::string(board_test_tools_libc().name) == "uclibc-ng") {
        expect_runs(this, {{.label = "reply, signal 32 after a byte, which uClibc-ng keeps", .words = {"S"},
                            .answer = first_real_time_answer.c_str(), .out = reply('S', {"01", "02", "03", "04"}),
                            .sent = "S", .ending = "exit 0"}});
    } else if (caught_by_the_c_library) {
        SCOPED_TRACE("reply, signal 32 after a byte, merely held without signalfd");
        script = {};
        answer(first_real_time_answer.c_str());
        EXPECT_EQ(micomcmd({"S"}), reply('S', {"01", "02", "03", "04"}));
        EXPECT_EQ(board_test_ending(&run), "signal 32");
        expect_port_restored();
    } else {
        expect_runs(this, {{.label = "reply, signal 32 after a byte", .words = {"S"},
                            .answer = first_real_time_answer.c_str(), .out = reply('S', {"01"}), .sent = "S",
                            .ending = "signal " + std::to_string(first_real_time)}});
    }
    expect_runs(this, {
        {.label = "reply, SIGINT", .words = {"S"}, .answer = "wait300 signal2", .out = sent_s, .sent = "S", .ending = "signal 2"},
        {.label = "reply, SIGTERM after two bytes", .words = {"S"}, .answer = "01 02 wait300 signal15",
         .out = reply('S', {"01", "02"}), .sent = "S", .ending = "signal 15"},
        {.label = "reply, SIGHUP after a byte", .words = {"S"}, .answer = "7f wait200 signal1", .out = reply('S', {"7F"}),
         .sent = "S", .ending = "signal 1"},
        {.label = "reply, SIGPIPE after three bytes", .words = {"S"}, .answer = "01 02 03 wait200 signal13",
         .out = reply('S', {"01", "02", "03"}), .sent = "S", .ending = "signal 13"},
        {.label = "reply, SIGUSR1 after two bytes", .words = {"S"}, .answer = "01 02 wait200 signal10",
         .out = reply('S', {"01", "02"}), .sent = "S", .ending = "signal 10"},
        {.label = "announcement on a stopped terminal, SIGINT", .words = {"S"}, .answer = four, .out = "", .sent = "",
         .ending = "signal 2", .min_ms = 0, .max_ms = 1500,
         .around = {.out_stopped_ms = 5000, .signal = SIGINT, .from_port_open = true}},
        {.label = "announcement on a stopped terminal, SIGTERM", .words = {"S"}, .answer = four, .out = "", .sent = "",
         .ending = "signal 15", .min_ms = 0, .max_ms = 1500,
         .around = {.out_stopped_ms = 5000, .signal = SIGTERM, .from_port_open = true}},
        {.label = "announcement into a pipe whose reader has gone", .words = {"S"}, .answer = four, .out = "", .sent = "",
         .ending = "signal 13", .around = {.out_closed = true}},
        {.label = "announcement into a full pipe whose reader goes", .words = {"S"}, .answer = four, .out = "", .sent = "",
         .ending = "signal 13", .min_ms = 300, .max_ms = 1000, .around = {.out_full_gone_ms = 300}},
        // Sent by the MICOM once it has the letter, or once the announcement is out.
        {.label = "background job on a tostop terminal, SIGTERM", .words = {"S"},
         .answer = "01 wait200 signal15 wait1000 02 03 04", .out = "", .sent = "S", .ending = "signal 15", .min_ms = 0,
         .max_ms = 1000, .around = {.out_background = true, .out_tostop = true}},
        {.label = "background job without tostop, SIGTERM", .words = {"S"}, .answer = "01 wait200 signal15 wait1000 02 03 04",
         .out = reply('S', {"01"}), .sent = "S", .ending = "signal 15",
         .around = {.out_background = true}},
        {.label = "stopped port, SIGINT", .words = {"S"}, .answer = four, .out = not_sent('S'), .sent = "", .ending = "signal 2", .around = {.port_stopped_ms = 60000, .signal = SIGINT, .signal_after_output = true}},
        {.label = "stopped port, SIGTERM", .words = {"S"}, .answer = four, .out = not_sent('S'), .sent = "",
         .ending = "signal 15",
         .around = {.port_stopped_ms = 60000, .signal = SIGTERM, .signal_after_output = true}},
        // The run waits off the port while the kernel lists its holder...
        {.label = "port locked, SIGINT", .words = {"S"}, .answer = four, .out = "", .sent = "", .ending = "signal 2", .min_ms = 0,
         .max_ms = 1500, .around = {.port_locked = true, .signal = SIGINT}},
        {.label = "port locked, SIGTERM", .words = {"S"}, .answer = four, .out = "", .sent = "", .ending = "signal 15",
         .min_ms = 0, .max_ms = 1500, .around = {.port_locked = true, .signal = SIGTERM}},
        // ...and with the port open where the list shows no holder.
        {.label = "port locked, unlisted, SIGINT", .words = {"S"}, .answer = four, .out = "", .sent = "", .ending = "signal 2",
         .min_ms = 0, .max_ms = 1500,
         .around = {.locks_unlisted = true, .port_locked = true, .signal = SIGINT, .from_port_open = true}},
        {.label = "port locked, unlisted, SIGTERM", .words = {"S"}, .answer = four, .out = "", .sent = "",
         .ending = "signal 15", .min_ms = 0, .max_ms = 1500,
         .around = {.locks_unlisted = true, .port_locked = true, .signal = SIGTERM, .from_port_open = true}},
    });
}

// What strace makes of the set-up, before anything waits: a signal on the
// port's flock announces and sends nothing; a kernel without signalfd has the
// run as ever; a signal watch that cannot be made leaves the port untouched,
// also where one end of its pipe cannot be moved above the standard
// descriptors; a kernel before 2.6.26 that refuses the capability record's
// version still keeps root out of an exclusive port, and gives up that
// capability alone: root still opens another user's port; a caller's signal
// mask that cannot be read leaves the port untouched.
TEST_F(micom_fixture, faults_during_set_up_announce_and_send_nothing)
{
    BOARD_TEST_SKIP_IF_SANITIZED("strace's faults land in the runtime's calls too");
    if (access("/usr/bin/strace", X_OK) != 0)
        GTEST_FAIL() << "strace is needed to make the faults";
    const std::string whole = reply('S', {"01", "02", "03", "04"});
    const struct {
        const char *label;
        std::vector<std::string> strace;
        std::string out = "MICOM OPEN FAILED\n";
        const char *ending = "exit 255";
        bool exclusive = false;
        int closed = 0;         // standard descriptors closed, with no /dev/null
        bool port_not_ours = false;     // the port another user's, mode 0600: root opens it by its capabilities
        const char *sent = nullptr;     // what the MICOM received; null: nothing
        bool native_only = false;       // under qemu-user, strace counts the emulator's own calls of that name too
    } cases[] = {
        {.label = "SIGINT on the port's flock", .strace = {"-e", "trace=flock", "-e", "inject=flock:signal=INT:when=2"},
         .out = "", .ending = "signal 2"},
        {.label = "no descriptor for the signal watch", .strace = {"-e", "trace=signalfd4", "-e", "inject=signalfd4:error=EMFILE"}},
        // Also a kernel built without signalfd, which an embedded one may be:
        // the 64-bit ARM tools then make their pipe by pipe2, having no pipe.
        {.label = "no signalfd (before 2.6.27, or a kernel built without it)",
         .strace = {"-e", "trace=signalfd4", "-e", "inject=signalfd4:error=ENOSYS"}, .out = whole, .ending = "exit 0", .sent = "S"},
        {.label = "no signalfd before 2.6.27, and no descriptor for its pipe",
         .strace = {"-e", "trace=signalfd4,pipe,pipe2", "-e", "inject=signalfd4:error=ENOSYS", "-e", "inject=pipe,pipe2:error=EMFILE"}},
        // The pipe's ends come as 0 and 1: the third fcntl moves the writing end.
        {.label = "no signalfd, and no descriptor above the standard ones for the pipe's writing end",
         .strace = {"-e", "trace=signalfd4,fcntl", "-e", "inject=signalfd4:error=ENOSYS", "-e", "inject=fcntl:error=EMFILE:when=3"},
         .out = "", .closed = 7},
        // Without the caller's mask the run would not know what it blocks: it
        // gives up before it touches the port, rather than guess.
        {.label = "the caller's signal mask unread",
         .strace = {"-e", "trace=rt_sigprocmask", "-e", "inject=rt_sigprocmask:error=EIO:when=1"}, .native_only = true},
        {.label = "exclusive use, the capability record's version refused",
         .strace = {"-e", "trace=capget", "-e", "inject=capget:error=EINVAL:when=1"}, .exclusive = true},
        // Only CAP_SYS_ADMIN is given up: the kernel's own record is read, not a blank one.
        {.label = "the capability record's version refused, the port another user's",
         .strace = {"-e", "trace=capget", "-e", "inject=capget:error=EINVAL:when=1"}, .out = whole, .ending = "exit 0",
         .port_not_ours = true, .sent = "S"},
    };
    answer(four);
    std::string not_run;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // Under qemu-user, strace counts the emulator's own calls too.
        if ((c.closed || c.native_only) && !board_test_native()) {
            not_run += std::string("\n") + c.label;
            continue;
        }
        board.port_exclusive = c.exclusive;
        board.closed_descriptors = c.closed;
        board.null_node = c.closed ? "" : nullptr;
        board_test_call call;
        call.words = {"S"};
        call.wrapper = {"/usr/bin/strace", "-o", "/dev/null"};
        if (c.port_not_ours)
            call.wrapper.insert(call.wrapper.begin(), {"/bin/sh", "-c", "chown 65534 /dev/ttyS2 && chmod 600 /dev/ttyS2 && exec \"$@\"", "sh"});
        call.wrapper.insert(call.wrapper.end(), c.strace.begin(), c.strace.end());
        EXPECT_EQ(micomcmd(call), c.out);
        EXPECT_EQ(board_test_ending(&run), c.ending);
        EXPECT_EQ(sent(), c.sent ? c.sent : "");
        expect_port_restored();
    }
    if (!not_run.empty())
        GTEST_SKIP() << "rows not run under an emulator:" << not_run;
}

// nohup, trap '', a background job of a script, a service: what the caller
// ignores or blocks never cuts the reply short or stops the letter.
TEST_F(micom_fixture, signals_the_caller_ignores_or_blocks_never_cut_a_run_short)
{
    const std::string full = reply('S', {"01", "02", "03", "04"});
    const uint64_t usual = signal_bits({SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE});
    expect_runs(this, {
        {.label = "ignored: HUP", .words = {"S"}, .answer = "01 wait200 signal1 wait200 02 03 04", .out = full, .sent = "S",
         .ending = "exit 0", .min_ms = 400, .max_ms = 1500, .around = {.ignored_signals = usual}},
        {.label = "ignored: INT", .words = {"S"}, .answer = "01 wait200 signal2 wait200 02 03 04", .out = full, .sent = "S",
         .ending = "exit 0", .min_ms = 400, .max_ms = 1500, .around = {.ignored_signals = usual}},
        {.label = "ignored: QUIT", .words = {"S"}, .answer = "01 wait200 signal3 wait200 02 03 04", .out = full, .sent = "S",
         .ending = "exit 0", .min_ms = 400, .max_ms = 1500, .around = {.ignored_signals = usual}},
        {.label = "ignored: TERM", .words = {"S"}, .answer = "01 wait200 signal15 wait200 02 03 04", .out = full, .sent = "S",
         .ending = "exit 0", .min_ms = 400, .max_ms = 1500, .around = {.ignored_signals = usual}},
        {.label = "ignored: PIPE", .words = {"S"}, .answer = "01 wait200 signal13 wait200 02 03 04", .out = full, .sent = "S",
         .ending = "exit 0", .min_ms = 400, .max_ms = 1500, .around = {.ignored_signals = usual}},
        {.label = "ignored PIPE, stdout's reader gone: the letter still goes, and the lines' loss is status 2", .words = {"S"},
         .answer = four, .out = "", .sent = "S", .ending = "exit 2",
         .around = {.ignored_signals = usual, .out_closed = true}},
        {.label = "blocked: INT", .words = {"S"}, .answer = "01 wait200 signal2 wait200 02 03 04", .out = full, .sent = "S",
         .ending = "exit 0", .min_ms = 400, .max_ms = 1500, .around = {.blocked_signals = usual}},
        {.label = "blocked: TERM", .words = {"S"}, .answer = "01 wait200 signal15 wait200 02 03 04", .out = full, .sent = "S",
         .ending = "exit 0", .min_ms = 400, .max_ms = 1500, .around = {.blocked_signals = usual}},
        {.label = "blocked: HUP", .words = {"S"}, .answer = "01 wait200 signal1 wait200 02 03 04", .out = full, .sent = "S",
         .ending = "exit 0", .min_ms = 400, .max_ms = 1500, .around = {.blocked_signals = usual}},
        {.label = "a window size change ends nothing", .words = {"S"}, .answer = "01 wait200 signal28 wait200 02 03 04",
         .out = full, .sent = "S", .ending = "exit 0", .min_ms = 400, .max_ms = 1500},
        {.label = "a background job on a terminal without tostop prints as it goes", .words = {"S"},
         .answer = "01 wait600 02 03 04", .out = full, .sent = "S", .ending = "exit 0", .min_ms = 600, .max_ms = 1600,
         .around = {.out_background = true}, .also = {.out_at_once = true}},
        {.label = "a background job on a tostop terminal prints once the port is put back, and stops there", .words = {"S"},
         .answer = "01 wait600 02 03 04", .out = full, .sent = "S", .ending = "exit 0", .min_ms = 600, .max_ms = 1600,
         .around = {.out_background = true, .out_tostop = true}, .also = {.stops = 1}},
        {.label = "the same with TTOU ignored: it prints as it goes", .words = {"S"}, .answer = "01 wait600 02 03 04",
         .out = full, .sent = "S", .ending = "exit 0", .min_ms = 600, .max_ms = 1600,
         .around = {.ignored_signals = signal_bits({SIGTTOU}), .out_background = true, .out_tostop = true},
         .also = {.out_at_once = true}},
        {.label = "a foreground job on a tostop terminal prints as it goes", .words = {"S"}, .answer = "01 wait600 02 03 04",
         .out = full, .sent = "S", .ending = "exit 0", .min_ms = 600, .max_ms = 1600,
         .around = {.out_foreground = true, .out_tostop = true}, .also = {.out_at_once = true}},
        // Its lines, once it is continued, still get their second on a terminal stopped with Ctrl-S.
        {.label = "the same on a terminal also stopped for 0.8 s", .words = {"S"}, .answer = "01 wait600 02 03 04", .out = full,
         .sent = "S", .ending = "exit 0", .min_ms = 700, .max_ms = 1800,
         .around = {.out_background = true, .out_tostop = true, .out_stopped_ms = 800}, .also = {.stops = 1}},
    });
}

// Ctrl-Z mid-reply: the run finishes its exchange, puts the port back and
// lets go of it, then stops; a second run meanwhile has the port to itself,
// and the stopped run has no descriptor of it left, also where a hang-up made
// it put the settings back through a fresh one.
TEST_F(micom_fixture, a_stop_mid_reply_comes_after_the_exchange_and_holds_nothing)
{
    const struct {
        const char *stop;
        const char *answer;     // the MICOM's answer to S
        std::string first;      // what the stopped run prints once continued
    } cases[] = {
        {.stop = "TSTP", .answer = "01 wait300 02 wait300 03 04", .first = reply('S', {"01", "02", "03", "04"})},
        {.stop = "TTIN", .answer = "01 wait300 02 wait300 03 04", .first = reply('S', {"01", "02", "03", "04"})},
        {.stop = "TTOU", .answer = "01 wait300 02 wait300 03 04", .first = reply('S', {"01", "02", "03", "04"})},
        {.stop = "TSTP", .answer = "01 wait300 vhangup", .first = reply('S', {"01"})},
    };
    char dir[] = "/tmp/micomcmd-stop.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string d = dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.stop) + ", S answered " + c.answer);
        script = {};
        script.every_command = true;
        script.answer[uint8_t('S')] = c.answer;
        script.answer[uint8_t('V')] = "a1 a2 a3 a4";
        board_test_call call;
        call.wrapper = {"/bin/sh", shared_port, "stopped", d, c.stop, "--"};
        EXPECT_EQ(micomcmd(call), "");
        EXPECT_EQ(take(d, "state"), "T\n") << "the run did not stop";
        EXPECT_EQ(take(d, "stopped"), take(d, "found")) << "stopped with the port in its mode";
        EXPECT_EQ(take(d, "held"), "") << "stopped with the port open";
        EXPECT_EQ(take(d, "second"), reply('V', {"A1", "A2", "A3", "A4"}));
        EXPECT_EQ(take(d, "second-status"), "0\n");
        EXPECT_EQ(take(d, "first"), c.first);
        EXPECT_EQ(take(d, "first-status"), "0\n");
        EXPECT_EQ(sent(), "SV");
        expect_port_restored();
    }
    rmdir(dir);
}

TEST_F(micom_fixture, every_wait_has_a_bound_whatever_holds_it_up)
{
    const std::string full = reply('S', {"01", "02", "03", "04"});
    expect_runs(this, {
        {.label = "terminal stopped for 1.5 s: all lines, in order", .words = {"S"}, .answer = four, .out = full, .sent = "S",
         .ending = "exit 0", .min_ms = 1500, .max_ms = 2500, .around = {.out_stopped_ms = 1500}},
        // The port is put back after a second for each output; the lines wait for the terminal.
        {.label = "terminal stopped for 3.5 s: every line once it goes on", .words = {"S"}, .answer = four, .out = full,
         .sent = "S", .ending = "exit 0", .min_ms = 3500, .max_ms = 4500, .around = {.out_stopped_ms = 3500}},
        {.label = "a byte while the announcement waits is no reply", .words = {"S"}, .answer = four, .out = full, .sent = "S",
         .ending = "exit 0", .min_ms = 600, .max_ms = 1600, .around = {.out_stopped_ms = 600}, .also = {},
         .unprompted = "wait300 aa"},
        {.label = "port stopped past the bound: S is not sent, no reply awaited", .words = {"S"}, .answer = four,
         .out = not_sent('S'), .sent = "", .ending = "exit 1", .min_ms = 1000, .max_ms = 1500, .around = {.port_stopped_ms = 1300}},
        {.label = "port stopped past the bound: H is not sent", .words = {"H"}, .answer = four, .out = not_sent('H'), .sent = "",
         .ending = "exit 1", .min_ms = 1000, .max_ms = 1500, .around = {.port_stopped_ms = 1300}},
        {.label = "port stopped for 0.5 s: the letter still goes", .words = {"S"}, .answer = four, .out = full, .sent = "S",
         .ending = "exit 0", .min_ms = 500, .max_ms = 1500, .around = {.port_stopped_ms = 500}},
        {.label = "port hung up mid-reply: the run ends at once", .words = {"S"}, .answer = "01 wait300 vhangup 02 03 04",
         .out = reply('S', {"01"}), .sent = "S", .ending = "exit 0", .min_ms = 300, .max_ms = 1500, .around = {},
         .also = {.silence_ms = 300}},
        {.label = "port locked throughout: about 12 s", .words = {"S"}, .answer = four, .out = "MICOM OPEN FAILED\n", .sent = "",
         .ending = "exit 255", .min_ms = 12000, .max_ms = 13000, .around = {.port_locked = true}},
        {.label = "port locked throughout, unlisted: about 12 s", .words = {"S"}, .answer = four, .out = "MICOM OPEN FAILED\n",
         .sent = "", .ending = "exit 255", .min_ms = 12000, .max_ms = 13000, .around = {.locks_unlisted = true, .port_locked = true}},
        // Waiting with the port open, where the kernel's list shows no holder.
        {.label = "port's holder hangs it up while the run waits: settings never read are never put back", .words = {"S"},
         .answer = four, .out = "MICOM OPEN FAILED\n", .sent = "", .ending = "exit 255", .min_ms = 300, .max_ms = 1500,
         .around = {.locks_unlisted = true, .port_hangup_ms = 300, .port_session_locks = true, .from_port_open = true}},
        // Waiting off the port: once its holder has let go, the run opens it.
        {.label = "port's holder hangs it up and lets go while the run waits off the port: the run has it then", .words = {"S"},
         .answer = four, .out = full, .sent = "S", .ending = "exit 0", .min_ms = 300, .max_ms = 1500,
         .around = {.port_hangup_ms = 300, .port_session_locks = true}},
    });
}

// A full disk under stdout: the letter goes and the port comes back, but lines
// that could not be written are no success. Statuses 1 and 255 stay.
TEST_F(micom_fixture, lines_that_stdout_refuses_end_with_2)
{
    const struct {
        const char *label;
        std::vector<std::string> words;
        emu_board around;
        const char *status;
        const char *sent;
    } cases[] = {
        {.label = "S answered", .words = {"S"}, .status = "2\n", .sent = "S"},
        {.label = "H", .words = {"H"}, .status = "2\n", .sent = "H"},
        {.label = "usage", .words = {"x"}, .status = "2\n", .sent = ""},
        {.label = "port locked: 255 stays", .words = {"S"}, .around = {.port_locked = true}, .status = "255\n", .sent = ""},
        {.label = "port stopped past the bound: 1 stays", .words = {"S"}, .around = {.port_stopped_ms = 1300}, .status = "1\n",
         .sent = ""},
    };
    answer(four);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        surround(c.around);
        board_test_call call;
        call.words = c.words;
        call.wrapper = {"/bin/sh", "-c", "\"$@\" >/dev/full; echo $?", "sh"};
        EXPECT_EQ(micomcmd(call), c.status);
        EXPECT_EQ(sent().substr(0, 1), c.sent);
        expect_port_restored();
    }
}

// The port is left as another program has it, or untouched when the run
// could not watch for Ctrl-C.
TEST_F(micom_fixture, a_port_that_cannot_be_had_is_left_alone)
{
    const char *const failed = "MICOM OPEN FAILED\n";
    expect_runs(this, {
        {.label = "in another program's exclusive use", .words = {"S"}, .answer = four, .out = failed, .sent = "",
         .ending = "exit 255", .around = {.port_exclusive = true}},
        {.label = "ulimit -n 4: no descriptor for the lock and the port", .words = {"S"}, .answer = four, .out = failed,
         .sent = "", .ending = "exit 255", .around = {.open_files = 4}},
        {.label = "ulimit -n 5: no descriptor for the port", .words = {"S"}, .answer = four, .out = failed, .sent = "",
         .ending = "exit 255", .around = {.open_files = 5}},
    });
}

// Where a standard descriptor is closed and nothing stands at /dev/null to
// fill it, what the run opens is moved to the lowest descriptor above the
// standard ones: the run needs no descriptor more than it holds at once
// (the watch, the lock file, then a UUCP lock file or the list of locks, and
// the port: 3 to 5; without signalfd the watch is a pipe, of two ends).
TEST_F(micom_fixture, a_run_needs_no_descriptor_more_than_it_holds)
{
    BOARD_TEST_SKIP_IF_SANITIZED("the runtime opens descriptors of its own");
    expect_runs(this, {
        {.label = "stdin closed, nothing at /dev/null, ulimit -n 6 (7 without signalfd)", .words = {"S"}, .answer = four,
         .out = reply('S', {"01", "02", "03", "04"}), .sent = "S", .ending = "exit 0",
         .around = {.closed_descriptors = 1, .null_node = "", .open_files = board_test_old_kernel() ? 7 : 6}},
    });
}

// The port opened as descriptor 1 would get the announcement before the
// letter; the lock file, the lines.
TEST_F(micom_fixture, closed_standard_descriptors_never_become_the_port_or_its_lock)
{
    BOARD_TEST_SKIP_IF_SANITIZED("the runtime opens descriptors of its own");
    const std::string full = reply('W', {"01", "02", "03", "04"});
    const std::string fake_null = board_test_chip(0);
    std::string other_device;
    int other_side = board_test_terminal(&other_device);
    ASSERT_GE(other_side, 0);
    // The row's own lock folder, which every user may write, as /run/lock.
    char locks[] = "/tmp/micomcmd-locks.XXXXXX";
    ASSERT_NE(mkdtemp(locks), nullptr);
    ASSERT_EQ(chmod(locks, 01777), 0);
    answer(four);
    for (const board_test_closed_case &c : board_test_closed_cases(fake_null, other_device)) {
        SCOPED_TRACE(c.label);
        board.lock_dir = locks;
        board.closed_descriptors = c.closed;
        board.null_node = c.null_node;
        board_test_call call;
        call.words = {"W"};
        EXPECT_EQ(board_test_run(&board, "micomcmd", call, &run), 0);
        EXPECT_EQ(board_test_out(&run), c.prints ? full : "");
        EXPECT_EQ(board_test_ending(&run), c.ending);
        EXPECT_EQ(sent(), "W");
        EXPECT_LT(run.ms, 1000) << "a wait on what stands in for stdout";
        expect_port_restored();
        char lock[64];
        snprintf(lock, sizeof lock, "%s/micomcmd.%u.%u.lock", locks, major(run.port_device), minor(run.port_device));
        struct stat file;
        ASSERT_EQ(stat(lock, &file), 0) << lock;
        EXPECT_EQ(file.st_size, 0) << "the lock file got the lines";
        EXPECT_EQ(file.st_mode, static_cast<mode_t>(S_IFREG | 0644));
        // The lock file stays for the next run (of this port, here the row's
        // own); the UUCP lock file goes with the run.
        unlink(lock);
        EXPECT_NE(access((std::string(locks) + "/LCK..ttyS2").c_str(), F_OK), 0) << "the UUCP lock file left behind";
        ASSERT_EQ(stat(fake_null.c_str(), &file), 0);
        EXPECT_EQ(file.st_size, 0) << "the lines went into what stood at /dev/null";
        char got[64];
        EXPECT_LE(read(other_side, got, sizeof got), 0) << "the lines went into the device at /dev/null";
    }
    close(other_side);
    unlink(fake_null.c_str());
    EXPECT_EQ(rmdir(locks), 0) << "another lock file left behind";
}

// With standard descriptors closed and no null device to fill them, the port,
// the lock file and the signal watch are still used above them (from strace's
// trace): also where 0 is open, and the lowest free descriptor is 1 or 2. A
// lock file that opened is opened no more, whatever descriptor it got.
TEST_F(micom_fixture, with_no_standard_descriptors_the_port_lock_and_watch_stay_above_them)
{
    BOARD_TEST_SKIP_IF_SANITIZED("the runtime opens descriptors of its own");
    if (access("/usr/bin/strace", X_OK) != 0)
        GTEST_FAIL() << "strace is needed to see the descriptors";
    const struct {
        const char *label;
        int closed;
        const char *ending;     // a stdout left closed refuses the lines
    } cases[] = {
        {.label = "stdout and stderr closed", .closed = 6, .ending = "exit 2"},
        {.label = "stderr closed", .closed = 4, .ending = "exit 0"},
        // Last: the lock file that the rows before left then opens as 0.
        {.label = "all three closed", .closed = 7, .ending = "exit 2"},
    };
    std::string file = "/tmp/micomcmd-fds." + std::to_string(getpid());
    answer(four);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        board.closed_descriptors = c.closed;
        board.null_node = "";
        board_test_call call;
        call.words = {"W"};
        call.wrapper = {"/usr/bin/strace", "-o", file, "-e", "trace=open,openat,flock,ioctl,read,poll"};
        micomcmd(call);
        EXPECT_EQ(board_test_ending(&run), c.ending);
        EXPECT_EQ(sent(), "W");
        std::ifstream in(file);
        int seen = 0;
        bool tool = false;      // past the loader's own reads, from the lock's flock on
        bool lock_open = false;
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("open", 0) == 0) {
                if (line.find("/micomcmd.") != std::string::npos) {
                    EXPECT_FALSE(lock_open) << "the lock file opened again: " << line;
                    lock_open = lock_open || line.find("= -1 ") == std::string::npos;
                }
                continue;
            }
            tool = tool || line.rfind("flock(", 0) == 0;
            // stdout's own questions (is it a terminal, is it free) are on 1.
            if (!tool || line.find("(1, TIOCGPGRP") != std::string::npos || line.find("{fd=1, events=POLLOUT}") != std::string::npos)
                continue;
            bool polled = line.rfind("poll(", 0) == 0;
            for (size_t fd = polled ? line.find("fd=") : line.find('('); fd != std::string::npos;
                 fd = polled ? line.find("fd=", fd + 1) : std::string::npos) {
                EXPECT_GT(atoi(line.c_str() + fd + (polled ? 3 : 1)), 2) << line;
                seen++;
            }
        }
        EXPECT_GT(seen, 10) << "too few calls in the trace";
        unlink(file.c_str());
    }
}

// Another program changes the port's mode during the run: the reply keeps its
// tenth-of-a-second reads and its 2 s bound, and the port gets the settings
// that the run found.
TEST_F(micom_fixture, a_mode_changed_under_the_run_keeps_the_bounds)
{
    // The speed changes too: the restore must undo it.
    struct termios raw_115200 = {};
    raw_115200.c_cflag = B115200 | CS8 | CREAD | CLOCAL;
    const struct {
        const board_test_mode_change &change;
        const char *answer;
        std::string out;
        double min_ms, max_ms;
    } cases[] = {
        {.change = board_test_mode_canonical, .answer = "wait600 01 02", .out = reply('V', {}), .min_ms = 2000, .max_ms = 3000},
        {.change = board_test_mode_min_1, .answer = "wait600 01 02", .out = reply('V', {"01", "02"}), .min_ms = 2600,
         .max_ms = 3600},
        {.change = board_test_mode_time_100, .answer = "", .out = reply('V', {}), .min_ms = 2000, .max_ms = 2800},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.change.label);
        struct termios changed = board_test_mode_changed(raw_115200, c.change);
        board.port_change = &changed;
        board.port_change_ms = 300;
        board.from_port_open = true;
        script = {};
        answer(c.answer);
        EXPECT_EQ(micomcmd({"V"}), c.out);
        EXPECT_EQ(board_test_ending(&run), "exit 0");
        EXPECT_GE(run.ms, c.min_ms);
        EXPECT_LE(run.ms, c.max_ms);
        expect_port_restored();
    }
}

// Every bound is a deadline on the monotonic clock: where each pause lasts a
// tick longer than asked (strace holds every poll 10 ms more, as a kernel
// without high-resolution timers at HZ=100 would), the lock, the stopped
// output and the silence still end within 5 % of their figures.
TEST_F(micom_fixture, every_bound_holds_where_each_pause_lasts_a_tick_longer)
{
    BOARD_TEST_SKIP_IF_SANITIZED("the runtime's start-up takes time that the bounds measure");
    if (!board_test_native())
        GTEST_SKIP() << "strace would hold the emulator's polls, not the tool's";
    const struct {
        const char *label;
        std::vector<std::string> words;
        emu_board around;
        std::string out;
        std::string ending;
        double min_ms, max_ms;
    } cases[] = {
        {.label = "the port locked throughout: 12 s", .words = {"S"}, .around = {.port_locked = true},
         .out = "MICOM OPEN FAILED\n", .ending = "exit 255", .min_ms = 12000, .max_ms = 12600},
        {.label = "the port's output stopped: 1 s for the letter", .words = {"H"}, .around = {.port_stopped_ms = 5000},
         .out = not_sent('H'), .ending = "exit 1", .min_ms = 1000, .max_ms = 1300},
        {.label = "a silent MICOM: 2 s", .words = {"V"}, .out = reply('V', {}), .ending = "exit 0", .min_ms = 2000, .max_ms = 2300},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        script = {};
        surround(c.around);
        board_test_call call;
        call.words = c.words;
        call.wrapper = {"/usr/bin/strace", "-f", "-o", "/dev/null", "-e", "trace=poll,ppoll", "-e", "inject=poll,ppoll:delay_exit=10000"};
        EXPECT_EQ(micomcmd(call), c.out);
        EXPECT_EQ(board_test_ending(&run), c.ending);
        EXPECT_GE(run.ms, c.min_ms);
        EXPECT_LE(run.ms, c.max_ms);
    }
}

// The worst case of a run's hold on the port, which a real clock cannot make:
// micomcmd's own sources on a clock that only their waits move
// (tests/fake_clock.cpp), every wait held up until a millisecond short of its
// bound and what it waited for there then, the letter's first write refused
// for room, each drain's output leaving at the last moment. The run still has
// the whole exchange, and lets go of the port before a second run, which began
// to wait as this one took the lock, gives up.
TEST_F(micom_fixture, a_run_held_up_at_every_wait_at_once_lets_go_before_a_second_runs_lock_wait_ends)
{
    if (!board_test_native() || !board_test_own_tools() || board_test_old_kernel())
        GTEST_SKIP() << "the clock's stand-in is built into this build's own micomcmd, on this machine's kernel";
    answer(four);
    board_test_call call;
    call.words = {"S"};
    call.bin = BOARD_TEST_FAKE_CLOCK_BIN;
    ASSERT_EQ(board_test_run(&board, "micomcmd", call, &run), 0);
    EXPECT_EQ(board_test_out(&run), reply('S', {"01", "02", "03", "04"}));
    EXPECT_EQ(board_test_ending(&run), "exit 0");
    EXPECT_EQ(sent(), "S");
    expect_port_restored();
    const std::string err = board_test_err(&run);
    int held = 0, unbounded = -1;
    ASSERT_EQ(sscanf(err.c_str(), "held %d ms, %d unbounded waits", &held, &unbounded), 2) << err;
    ::testing::Test::RecordProperty("held_ms", held);
    EXPECT_EQ(unbounded, 0) << "a wait without a bound while the port is held";
    EXPECT_LT(held, micom_bounds_lock_wait_ms);
    // Every wait was held up: the hold is the sum of the bounds, less the
    // millisecond that each of the dozen waits ends short by.
    EXPECT_GE(held, micom_bounds_longest_hold_ms - 12) << err;
}

// Every poll refused (ENOMEM, the one failure left to a poll of two
// descriptors, which may last): no wait spins in place on it, each ends on
// its bound and the run tells what it read.
TEST_F(micom_fixture, polls_that_keep_failing_leave_every_wait_its_bound)
{
    if (access("/usr/bin/strace", X_OK) != 0)
        GTEST_SKIP() << "no strace";
    const struct {
        const char *label;
        const char *letter;
        const char *answer;
        std::string out;
        double max_ms;
    } cases[] = {
        {.label = "S answered", .letter = "S", .answer = four, .out = reply('S', {"01", "02", "03", "04"}), .max_ms = 1500},
        {.label = "H", .letter = "H", .answer = "", .out = reply('H', {}), .max_ms = 1500},
        {.label = "V, a silent MICOM: its 2 s", .letter = "V", .answer = "", .out = reply('V', {}), .max_ms = 3500},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        script = {};
        answer(c.answer);
        board_test_call call;
        call.words = {c.letter};
        call.wrapper = {"/usr/bin/strace", "-f", "-o", "/dev/null", "-e", "trace=poll,ppoll", "-e",
                        "inject=poll,ppoll:error=ENOMEM"};
        EXPECT_EQ(micomcmd(call), c.out);
        EXPECT_EQ(board_test_ending(&run), "exit 0");
        EXPECT_LE(run.ms, c.max_ms);
        expect_port_restored();
    }
}

// What sits at /dev/ttyS2 when it is no terminal, and what it holds.
struct node_case {
    const char *label;
    const char *kind;           // "fifo", "file" or "zero" (a node of the null
                                // device's kind of its own, that no other
                                // program on the machine locks)
    std::string content;
    bool locked = false;        // another program holds the node's flock throughout...
    bool unlisted = false;      // ...and the kernel's list of locks shows none
    double waits_ms = 0;        // how long the run waits before it gives up
};

TEST_F(micom_fixture, a_port_that_is_no_terminal_is_never_written_or_read)
{
    const node_case cases[] = {
        {.label = "FIFO", .kind = "fifo"},
        {.label = "regular file left by a mistaken echo", .kind = "file", .content = "S\nstale bytes\n"},
        {.label = "a zero device", .kind = "zero"},
        // Held with flock by another program: where the kernel lists the holder,
        // the run cannot tell a terminal without opening the node, and waits
        // off it; where it does not, the node opens and is no terminal.
        {.label = "a zero device, held with flock by another program, unlisted: no wait for it", .kind = "zero",
         .locked = true, .unlisted = true},
        {.label = "a zero device, held with flock by another program: waited for, never opened", .kind = "zero",
         .locked = true, .waits_ms = 12000},
    };
    board.micom = nullptr;
    for (const node_case &c : cases) {
        SCOPED_TRACE(c.label);
        char path[] = "/tmp/micom-node.XXXXXX";
        ASSERT_NE(mkdtemp(path), nullptr);
        const std::string node = std::string(path) + "/ttyS2";
        const std::string kind = c.kind;
        if (kind == "fifo")
            ASSERT_EQ(mkfifo(node.c_str(), 0600), 0);
        else if (kind == "zero")
            ASSERT_EQ(mknod(node.c_str(), S_IFCHR | 0600, makedev(1, 5)), 0);
        else
            std::ofstream(node) << c.content;
        // A writer waits for the FIFO's first reader: an open would let it through.
        std::atomic<bool> writer_through{false};
        std::thread writer;
        if (kind == "fifo")
            writer = std::thread([&] {
                int fd = open(node.c_str(), O_WRONLY);
                writer_through = true;
                close(fd);
            });
        board.port_node = node.c_str();
        board.locks_unlisted = c.unlisted;
        int holder = c.locked ? open(node.c_str(), O_RDONLY | O_CLOEXEC) : -1;
        ASSERT_TRUE(!c.locked || (holder >= 0 && flock(holder, LOCK_EX) == 0));
        EXPECT_EQ(micomcmd({"S"}), "MICOM OPEN FAILED\n");
        if (holder >= 0)
            close(holder);
        EXPECT_EQ(board_test_ending(&run), "exit 255");
        EXPECT_GE(run.ms, c.waits_ms);
        EXPECT_LT(run.ms, c.waits_ms + 1000);
        if (writer.joinable()) {
            usleep(50000);
            EXPECT_FALSE(writer_through) << "the FIFO was opened";
            int reader = open(node.c_str(), O_RDONLY | O_NONBLOCK);
            writer.join();
            close(reader);
        }
        if (kind == "file") {
            std::ifstream in(node);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.content);
        }
        unlink(node.c_str());
        rmdir(path);
    }
}

// Started as a session leader with no terminal (setsid), the tool must not
// take the port as its controlling terminal: a hang-up would kill it.
TEST_F(micom_fixture, a_session_leader_survives_a_hang_up_of_the_port)
{
    board.session_leader = true;
    answer("01 wait200 hangup");
    EXPECT_EQ(micomcmd({"V"}), reply('V', {"01"}));
    EXPECT_EQ(board_test_ending(&run), "exit 0");
    EXPECT_EQ(sent(), "V");
}

TEST_F(micom_fixture, a_port_at_a_speed_no_b_constant_names_gets_it_back)
{
    if (!board_test_native())
        GTEST_SKIP() << "qemu-user does not pass the kernel's termios2 requests through";
    board.port_speed = 250000;
    answer(four);
    EXPECT_EQ(micomcmd({"S"}), reply('S', {"01", "02", "03", "04"}));
    EXPECT_EQ(run.micom.mode_at_command.c_cflag, line_control);
    EXPECT_EQ(run.port_after_speed, 250000u);
    EXPECT_EQ(board_test_termios(run.port_after), board_test_termios(run.port_before));
}

// The tool's calls on the port, as strace saw them, and where in the whole
// trace the lock file and the port were taken and let go.
struct port_trace {
    std::string open;
    std::vector<std::string> lock_opens;
    std::vector<std::string> calls;
    size_t lock_taken = std::string::npos, port_opened = std::string::npos;
    size_t port_closed = std::string::npos, lock_closed = std::string::npos;
    size_t rts_cleared = std::string::npos, announced = std::string::npos;
    size_t uucp_made = std::string::npos, uucp_removed = std::string::npos;   // LCK..ttyS2
    std::vector<std::string> signalled_after_close;     // kill and tgkill once the port is closed
};

// Returns the descriptor that a traced call returned, or "".
std::string returned(const std::string &line)
{
    size_t at = line.rfind("= ");
    return at == std::string::npos ? "" : line.substr(at + 2, line.find(' ', at + 2) - at - 2);
}

// Returns true when the traced call is made on descriptor fd.
bool on(const std::string &line, const std::string &fd)
{
    size_t paren = line.find('(');
    return !fd.empty() && paren != std::string::npos
           && (line.compare(paren + 1, fd.size() + 1, fd + ",") == 0 || line.compare(paren + 1, fd.size() + 1, fd + ")") == 0);
}

port_trace trace_port(const std::string &file)
{
    port_trace trace;
    std::ifstream in(file);
    std::string fd, lock;
    size_t n = 0;
    for (std::string line; std::getline(in, line); n++) {
        if (line.find("\"/dev/ttyS2\", O_RDWR") != std::string::npos && fd.empty()) {
            trace.open = line;
            trace.port_opened = n;
            fd = returned(line);
        } else if (line.rfind("open", 0) == 0 && line.find("/micomcmd.") != std::string::npos
                   && line.find(".lock\"") != std::string::npos) {
            trace.lock_opens.push_back(line);
            lock = returned(line);
        } else if (line.rfind("write(1, \"SEND ", 0) == 0) {
            trace.announced = n;
        } else if (line.find("/LCK..ttyS2\", O_WRONLY|O_CREAT|O_EXCL") != std::string::npos && returned(line) != "-1") {
            trace.uucp_made = n;
        } else if (line.rfind("unlink", 0) == 0 && line.find("\"/var/lock/LCK..ttyS2\"") != std::string::npos) {
            // unlink, or the unlinkat that 64-bit ARM has alone
            trace.uucp_removed = n;
        } else if (trace.port_closed != std::string::npos && (line.rfind("kill(", 0) == 0 || line.rfind("tgkill(", 0) == 0)) {
            trace.signalled_after_close.push_back(line);
        } else if (on(line, lock) && line.rfind("flock(", 0) == 0 && returned(line) == "0") {
            trace.lock_taken = n;
        } else if (on(line, lock) && line.rfind("close(", 0) == 0) {
            trace.lock_closed = n;
        } else if (on(line, fd)) {
            // strace pads the result into a column
            size_t pad = line.rfind(") ");
            size_t result = line.find_first_not_of(' ', pad + 1);
            trace.calls.push_back(line.substr(0, pad + 1) + " " + line.substr(result));
            if (line.rfind("close(", 0) == 0)
                trace.port_closed = n;
            if (line.find("TIOCMBIC") != std::string::npos)
                trace.rts_cleared = n;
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

TEST_F(micom_fixture, the_port_calls_clear_rts_write_the_byte_and_set_rts_once_it_has_left)
{
    BOARD_TEST_SKIP_IF_SANITIZED("strace sees the runtime's calls too");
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

        // The lock file, named after the port's device numbers, is opened without
        // following a link, created only where missing, taken before the port is
        // opened and let go after it is closed.
        char lock_name[64];
        snprintf(lock_name, sizeof lock_name, "/run/lock/micomcmd.%u.%u.lock\", ", major(run.port_device), minor(run.port_device));
        ASSERT_FALSE(trace.lock_opens.empty());
        EXPECT_NE(trace.lock_opens[0].find(lock_name), std::string::npos) << trace.lock_opens[0];
        const std::string largefile = board_test_tools_libc().largefile;
        EXPECT_NE(trace.lock_opens[0].find("O_RDONLY|O_NOCTTY|O_NONBLOCK|" + largefile + "O_NOFOLLOW|O_CLOEXEC) = "), std::string::npos)
            << trace.lock_opens[0];
        for (const std::string &open : trace.lock_opens) {
            if (open.find("O_CREAT") != std::string::npos) {
                EXPECT_NE(open.find("O_CREAT|O_EXCL|O_NOCTTY|O_NONBLOCK|" + largefile + "O_NOFOLLOW|O_CLOEXEC, 0644) = "), std::string::npos)
                    << open;
            }
        }
        EXPECT_LT(trace.lock_taken, trace.port_opened);
        // RTS is cleared before the announcement is written.
        EXPECT_LT(trace.rts_cleared, trace.announced);
        EXPECT_NE(trace.announced, std::string::npos);
        ASSERT_NE(trace.port_closed, std::string::npos);
        ASSERT_NE(trace.lock_closed, std::string::npos) << "the lock file never closed";
        EXPECT_LT(trace.port_closed, trace.lock_closed);
        // The UUCP lock file is made before the port is opened and removed
        // once it is closed, before the lock file lets the next run in.
        EXPECT_LT(trace.uucp_made, trace.port_opened);
        EXPECT_LT(trace.port_closed, trace.uucp_removed);
        EXPECT_LT(trace.uucp_removed, trace.lock_closed);
        // A clean run raises no signal once the port is put back.
        EXPECT_EQ(trace.signalled_after_close, std::vector<std::string>());

        EXPECT_NE(trace.open.find("\"/dev/ttyS2\", O_RDWR|O_NOCTTY|O_NONBLOCK|" + largefile + "O_CLOEXEC) = "), std::string::npos)
            << trace.open;
        // qemu-user does not pass the kernel's termios2 requests through: there
        // the plain attribute calls save and restore.
        const char *exact = board_test_native() ? "TCGETS2, {" : "TCGETS, {";
        const char *restored = board_test_native() ? "TCSETS2, {" : "TCSETS, {";
        size_t lock = find_call(trace, "flock(");
        size_t flush = find_call(trace, "TCFLSH, TCIFLUSH)");
        ASSERT_NE(lock, std::string::npos);
        EXPECT_NE(trace.calls[lock].find("LOCK_EX|LOCK_NB) = 0"), std::string::npos) << trace.calls[lock];
        EXPECT_LT(lock, find_call(trace, exact, lock));
        EXPECT_LT(find_call(trace, exact, lock), flush);
        size_t mode = find_call(trace, "TCSETS, {");
        size_t clear = find_call(trace, "TIOCMBIC, [TIOCM_RTS]");
        size_t write = find_call(trace, "write(", clear);
        ASSERT_NE(mode, std::string::npos);
        ASSERT_NE(write, std::string::npos);
        EXPECT_LT(flush, mode);
        EXPECT_NE(trace.calls[mode].find("c_cflag=B57600|CS8|CREAD|CLOCAL,"), std::string::npos) << trace.calls[mode];
        EXPECT_NE(trace.calls[mode].find("[VTIME]=0x1, [VMIN]=0,"), std::string::npos) << trace.calls[mode];
        EXPECT_LT(mode, clear);
        // Input that came while the announcement went out is dropped right
        // before the letter, and the driver's fault counts read from there.
        EXPECT_EQ(write, clear + 3);
        EXPECT_NE(trace.calls[clear + 1].find("TCFLSH, TCIFLUSH)"), std::string::npos) << trace.calls[clear + 1];
        EXPECT_NE(trace.calls[clear + 2].find("TIOCGICOUNT"), std::string::npos) << trace.calls[clear + 2];
        EXPECT_NE(trace.calls[write].find(replies ? "\"V\", 1) = 1" : "\"R\", 1) = 1"), std::string::npos) << trace.calls[write];
        // RTS is set again only once the driver reports the letter sent, and nothing else comes between.
        size_t set = find_call(trace, "TIOCMBIS, [TIOCM_RTS]", write);
        ASSERT_NE(set, std::string::npos);
        EXPECT_NE(trace.calls[write + 1].find("TIOCOUTQ, [0]"), std::string::npos) << trace.calls[write + 1];
        for (size_t i = write + 1; i < set; i++)
            EXPECT_TRUE(trace.calls[i].find("TIOCOUTQ") != std::string::npos || trace.calls[i].find("TIOCSERGETLSR") != std::string::npos)
                << trace.calls[i];

        size_t last_read = std::string::npos;
        for (size_t i = write; i < trace.calls.size(); i++)
            if (trace.calls[i].rfind("read(", 0) == 0)
                last_read = i;
        // A pseudo-terminal keeps no counts: they are not asked for again.
        EXPECT_NE(trace.calls[clear + 2].find("= -1 "), std::string::npos) << trace.calls[clear + 2];
        EXPECT_EQ(find_call(trace, "TIOCGICOUNT", write), std::string::npos) << "the counts asked for again";
        if (replies) {
            ASSERT_NE(last_read, std::string::npos);
            EXPECT_NE(trace.calls[last_read].find(", 1) = 1"), std::string::npos) << "a read after the fourth byte";
        } else {
            EXPECT_EQ(last_read, std::string::npos) << "a read after " << letter;
        }

        ASSERT_GE(trace.calls.size(), 2u);
        EXPECT_EQ(trace.calls.back().rfind("close(", 0), 0u) << trace.calls.back();
        // The letter has left before the saved speed returns, with every setting.
        size_t drained = find_call(trace, "TIOCOUTQ, [0]", set);
        size_t restore = find_call(trace, restored, set);
        ASSERT_NE(restore, std::string::npos);
        EXPECT_LT(drained, restore);
        // Put back once: no settings request follows (qemu-user reads them back itself).
        for (size_t i = restore + 1; i < trace.calls.size(); i++)
            EXPECT_EQ(trace.calls[i].find("TCSETS"), std::string::npos) << "the settings put back twice: " << trace.calls[i];
        EXPECT_NE(trace.calls[restore].find("c_cflag=B9600|CS8|CREAD|HUPCL,"), std::string::npos) << trace.calls[restore];
        for (const char *never : {"TCSETSW", "TCSETSF", "TCSBRK", "TIOCMGET", "TIOCMSET"})
            EXPECT_EQ(find_call(trace, never), std::string::npos) << never;
    }
}

TEST(micomcmd_binary, needs_only_libc)
{
    BOARD_TEST_SKIP_IF_SANITIZED("the runtime is NEEDED too");
    std::string tool = board_test_tool("micomcmd");
    const char *libc = board_test_tools_libc().soname;
    EXPECT_EQ(board_test_dynamic(tool, "NEEDED"), libc ? std::vector<std::string>{libc} : std::vector<std::string>{});
}

}  // namespace

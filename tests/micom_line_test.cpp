// The MICOM serial line module on its own, against a pseudo-terminal.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "board_test.h"
#include "emu_port.h"
#include "micom_bounds.h"
#include "micom_line.h"
#include "board_wait.h"

// The kernel's termios2 record, in which the module reads the line mode back.
struct driver_record {
    uint32_t iflag, oflag, cflag, lflag;
    uint8_t line, cc[19];
    uint32_t ispeed, ospeed;
};
static const unsigned long driver_read_back = _IOR('T', 0x2A, driver_record);

// A driver that takes the line mode (tcsetattr succeeds) yet reports, once
// 57600 baud is set, what it did not do; null: the pseudo-terminal's own.
static void (*driver_keeps)(driver_record *) = nullptr;

// A driver that, once 57600 baud is set, refuses the next driver_refusals
// read-backs with driver_refuses; and how many read-backs it was asked.
static int driver_refuses = 0;
static int driver_refusals = 0;
static int driver_asked = 0;

// A UART driver's counters (a pseudo-terminal keeps none): answered in turn
// from counted, each record until counted_reads runs out; then refused with EIO,
// as a port that has hung up refuses them. Null: the pseudo-terminal's own
// answer.
static const micom_line_counts *counted = nullptr;
static int counted_reads = 0;
static int counted_asked = 0;

// A UART whose output flow control holds (a pseudo-terminal has no
// transmitter): the output queue never empties, and each look is counted.
static bool transmitter_held = false;
static int transmitter_looks = 0;

// The module's own requests of the port pass through here; the C library's
// termios calls do not.
extern "C" int ioctl(int fd, unsigned long request, ...) __THROW
{
    va_list args;
    va_start(args, request);
    void *arg = va_arg(args, void *);
    va_end(args);
    if (request == TIOCOUTQ && transmitter_held) {
        transmitter_looks++;
        *static_cast<int *>(arg) = 1;
        return 0;
    }
    if (request == TIOCGICOUNT && counted) {
        if (counted_asked >= counted_reads) {
            counted_asked++;
            errno = EIO;
            return -1;
        }
        *static_cast<micom_line_counts *>(arg) = counted[counted_asked++];
        return 0;
    }
    long got = syscall(SYS_ioctl, fd, request, arg);
    auto *mode = static_cast<driver_record *>(arg);
    if (got != 0 || (request != driver_read_back && request != TCGETS) || (mode->cflag & CBAUD) != B57600)
        return static_cast<int>(got);
    driver_asked++;
    if (driver_refusals > 0) {
        driver_refusals--;
        errno = driver_refuses;
        return -1;
    }
    if (driver_keeps && request == driver_read_back)
        driver_keeps(mode);
    return static_cast<int>(got);
}

namespace {

// A pseudo-terminal whose slave side the module drives as its port. The port
// starts canonical, echoing, at 9600 baud, with a few unusual settings.
struct pty_fixture : ::testing::Test {
    int master = -1;
    micom_line_state line = {.fd = -1, .watch = -1, .lock = {.file = -1}};
    struct termios before = {};
    std::string port;

    void SetUp() override
    {
        master = board_test_terminal(&port);
        ASSERT_GE(master, 0);
        line.fd = open(port.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(line.fd, 0);
        tcgetattr(line.fd, &before);
        before.c_lflag |= ICANON | ECHO | ISIG | IEXTEN | ECHONL;
        before.c_iflag |= ICRNL | IXON;
        before.c_oflag |= OPOST | ONLCR;
        before.c_cc[VINTR] = 0x07;
        before.c_cc[VEOF] = 0x02;
        cfsetspeed(&before, B9600);
        ASSERT_EQ(tcsetattr(line.fd, TCSANOW, &before), 0);
        tcgetattr(line.fd, &before);
    }
    void TearDown() override
    {
        if (line.fd >= 0)
            close(line.fd);
        close(master);
    }

    // Gives the module the port afresh, with the settings it started with.
    void reopen_port()
    {
        if (line.fd >= 0)
            close(line.fd);
        line = {.fd = open(port.c_str(), O_RDWR | O_NOCTTY), .watch = -1, .lock = {.file = -1}};
        ASSERT_GE(line.fd, 0);
        ASSERT_EQ(tcsetattr(line.fd, TCSANOW, &before), 0);
    }

    // The module let the port go with the settings it found, and wrote nothing.
    void expect_port_given_up()
    {
        EXPECT_EQ(line.fd, -1) << "the port was kept";
        struct termios after = {};
        ASSERT_EQ(tcgetattr(master, &after), 0);
        EXPECT_EQ(board_test_termios(after), board_test_termios(before));
        EXPECT_EQ(from_port(), "");
    }

    std::string from_port()
    {
        std::string got;
        struct pollfd p = {master, POLLIN, 0};
        uint8_t bytes[64];
        while (poll(&p, 1, 100) > 0) {
            ssize_t n = read(master, bytes, sizeof bytes);
            if (n <= 0)
                break;
            got.append(reinterpret_cast<char *>(bytes), static_cast<size_t>(n));
        }
        return got;
    }

    void to_port(const std::string &bytes)
    {
        ASSERT_EQ(write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        usleep(20000);
    }
};

TEST_F(pty_fixture, setup_saves_the_settings_and_applies_the_line_mode)
{
    ASSERT_TRUE(micom_line_setup(&line));
    EXPECT_EQ(board_test_termios(line.saved), board_test_termios(before));

    struct termios mode;
    ASSERT_EQ(tcgetattr(line.fd, &mode), 0);
    EXPECT_EQ(mode.c_iflag, 0u);
    EXPECT_EQ(mode.c_oflag, 0u);
    EXPECT_EQ(mode.c_cflag, static_cast<tcflag_t>(B57600 | CS8 | CREAD | CLOCAL));
    EXPECT_EQ(cfgetispeed(&mode), static_cast<speed_t>(B57600));
    EXPECT_EQ(mode.c_lflag, before.c_lflag & ~static_cast<tcflag_t>(ISIG | ICANON | ECHO));
    EXPECT_EQ(mode.c_line, before.c_line);
    EXPECT_EQ(mode.c_cc[VMIN], 0);
    EXPECT_EQ(mode.c_cc[VTIME], 1);
    for (int i = 0; i < NCCS; i++) {
        if (i != VMIN && i != VTIME) {
            EXPECT_EQ(mode.c_cc[i], before.c_cc[i]) << "c_cc[" << i << "]";
        }
    }
}

// POSIX lets tcsetattr succeed once any one change is made: where the
// settings read back lack any part of the line mode, the port gets its saved
// settings back, nothing is written, and the module lets the port go.
TEST_F(pty_fixture, a_line_mode_the_driver_left_in_part_is_put_back_and_the_port_given_up)
{
    const struct {
        const char *label;
        void (*keeps)(driver_record *);
    } cases[] = {
        {"output at its clock's nearest rate, 57692 baud", [](driver_record *m) { m->ospeed = 57692; }},
        {"input still at 9600 baud", [](driver_record *m) { m->ispeed = 9600; }},
        {"two stop bits", [](driver_record *m) { m->cflag |= CSTOPB; }},
        {"even parity", [](driver_record *m) { m->cflag |= PARENB; }},
        {"seven data bits", [](driver_record *m) { m->cflag = (m->cflag & ~CSIZE) | CS7; }},
        {"the receiver off", [](driver_record *m) { m->cflag &= ~CREAD; }},
        {"the modem lines watched", [](driver_record *m) { m->cflag &= ~CLOCAL; }},
        {"a B constant other than B57600", [](driver_record *m) { m->cflag = (m->cflag & ~CBAUD) | B9600; }},
        {"signals from the keyboard", [](driver_record *m) { m->lflag |= ISIG; }},
        {"lines, not bytes", [](driver_record *m) { m->lflag |= ICANON; }},
        {"hardware flow control", [](driver_record *m) { m->cflag |= CRTSCTS; }},
        {"XON/XOFF flow control", [](driver_record *m) { m->iflag |= IXON; }},
        {"output processing", [](driver_record *m) { m->oflag |= OPOST; }},
        {"echo", [](driver_record *m) { m->lflag |= ECHO; }},
        {"reads that wait for a byte", [](driver_record *m) { m->cc[VMIN] = 1; }},
        {"reads without a time-out", [](driver_record *m) { m->cc[VTIME] = 0; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_NO_FATAL_FAILURE(reopen_port());
        driver_keeps = c.keeps;
        EXPECT_FALSE(micom_line_setup(&line));
        driver_keeps = nullptr;
        expect_port_given_up();
    }
}

// A read-back that a signal cut short is asked again; one the driver refuses
// is not (a port that hung up refuses every one), and the port is put back.
TEST_F(pty_fixture, a_refused_read_back_is_asked_again_only_after_a_signal)
{
    const struct {
        const char *label;
        int refuses, refusals;
        bool taken;
        int asked;
    } cases[] = {
        {"a signal, once", EINTR, 1, true, 2},
        {"a signal, twice", EINTR, 2, true, 3},
        {"a port that hung up", EIO, 1000, false, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_NO_FATAL_FAILURE(reopen_port());
        driver_refuses = c.refuses;
        driver_refusals = c.refusals;
        driver_asked = 0;
        EXPECT_EQ(micom_line_setup(&line), c.taken);
        driver_refusals = 0;
        EXPECT_EQ(driver_asked, c.asked);
        if (!c.taken) {
            expect_port_given_up();
            continue;
        }
        EXPECT_GE(line.fd, 0);
        struct termios after = {};
        ASSERT_EQ(tcgetattr(master, &after), 0);
        EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B57600));
        EXPECT_EQ(from_port(), "");
    }
}

TEST_F(pty_fixture, input_waiting_before_setup_is_dropped_and_later_input_kept)
{
    to_port("stale\n");
    ASSERT_TRUE(micom_line_setup(&line));
    from_port();    // nothing is echoed in the line mode; drop what canonical mode echoed
    to_port("\x01\x02");
    uint8_t byte = 0;
    EXPECT_EQ(micom_line_read_byte(&line, &byte, 100), 1);
    EXPECT_EQ(byte, 0x01);
    EXPECT_EQ(micom_line_read_byte(&line, &byte, 100), 1);
    EXPECT_EQ(byte, 0x02);
    EXPECT_EQ(from_port(), "");
}

TEST_F(pty_fixture, control_bytes_come_back_unchanged_as_data)
{
    ASSERT_TRUE(micom_line_setup(&line));
    const std::string sent("\x03\x0a\x0d\x11\x13\xff\x00\x1a", 8);
    to_port(sent);
    std::string got;
    uint8_t byte;
    while (micom_line_read_byte(&line, &byte, 100) == 1)
        got.push_back(static_cast<char>(byte));
    EXPECT_EQ(got, sent);
}

TEST_F(pty_fixture, a_silent_line_reads_0_after_the_wait_asked_and_leaves_the_byte)
{
    ASSERT_TRUE(micom_line_setup(&line));
    uint8_t byte = 0x5A;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(micom_line_read_byte(&line, &byte, 100), 0);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(byte, 0x5A);
    EXPECT_GE(waited, std::chrono::milliseconds(80));
    EXPECT_LT(waited, std::chrono::milliseconds(400));
}

// Whatever an earlier call left in errno: a run that waited for another's
// flock has EWOULDBLOCK there, which is EAGAIN.
TEST_F(pty_fixture, a_hang_up_reads_negative_and_leaves_the_byte)
{
    const struct {
        const char *label;
        int left;
    } cases[] = {
        {"errno clear", 0},
        {"errno left at EAGAIN", EAGAIN},
        {"errno left at EINTR", EINTR},
    };
    ASSERT_TRUE(micom_line_setup(&line));
    close(master);
    master = posix_openpt(O_RDWR | O_NOCTTY);   // for TearDown
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        uint8_t byte = 0x5A;
        errno = c.left;
        EXPECT_LT(micom_line_read_byte(&line, &byte, 100), 0);
        EXPECT_EQ(byte, 0x5A);
    }
}

// A port that has hung up refuses the letter and every request on it: with
// no output there to wait for, the send fails at once, not at its bound.
TEST_F(pty_fixture, a_letter_to_a_port_that_hung_up_fails_at_once)
{
    ASSERT_TRUE(micom_line_setup(&line));
    close(master);
    master = posix_openpt(O_RDWR | O_NOCTTY);   // for TearDown
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(micom_line_write_byte(&line, 'S'));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), micom_bounds_send_wait_ms / 2);
}

// A letter that stays in the transmitter is dropped at the send's bound, and
// the wait for it sleeps: the first milliseconds are watched without a
// sleep (a few thousand looks), then a look each millisecond.
TEST_F(pty_fixture, a_letter_held_in_the_transmitter_is_waited_for_without_a_spin)
{
    ASSERT_TRUE(micom_line_setup(&line));
    transmitter_held = true;
    transmitter_looks = 0;
    const auto start = std::chrono::steady_clock::now();
    const bool sent = micom_line_write_byte(&line, 'S');
    const auto took = std::chrono::steady_clock::now() - start;
    transmitter_held = false;
    EXPECT_FALSE(sent);
    // Less a millisecond: the module's moments are whole milliseconds.
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), micom_bounds_send_wait_ms - 1);
    ::testing::Test::RecordProperty("looks", transmitter_looks);
    EXPECT_LT(transmitter_looks, 20000) << "the wait for the drain spins";
}

// Another program may change the port's mode under the tool: the read still
// gives up after a tenth of a second, and a byte still comes back at once.
// The driver hands on a byte received with a framing or parity error as a
// good one, and a break as a byte 0: the reply is faulted when a count of
// such input rose between the letter and the reply's end, and no other count
// tells (bytes received and sent, the modem lines).
TEST_F(pty_fixture, input_faults_are_counted_from_the_letter_to_the_end_of_the_reply)
{
    const micom_line_counts at_letter = {.cts = 3, .rx = 100, .tx = 50, .frame = 7, .overrun = 1, .brk = 2};
    struct row {
        const char *label;
        void (*rose)(micom_line_counts *);
        int reads = 2;
        bool faulted = true;
    };
    const row rows[] = {
        {.label = "nothing but the reply", .rose = [](micom_line_counts *c) { c->rx += 4; }, .faulted = false},
        {.label = "the modem lines and the letter",
         .rose = [](micom_line_counts *c) { c->cts++, c->dsr++, c->rng++, c->dcd++, c->tx++; },
         .faulted = false},
        {.label = "a framing error", .rose = [](micom_line_counts *c) { c->frame++; }},
        {.label = "a parity error", .rose = [](micom_line_counts *c) { c->parity++; }},
        {.label = "an overrun in the UART", .rose = [](micom_line_counts *c) { c->overrun++; }},
        {.label = "a break", .rose = [](micom_line_counts *c) { c->brk++; }},
        {.label = "a byte the driver had no room for", .rose = [](micom_line_counts *c) { c->buf_overrun++; }},
        {.label = "a count that wrapped", .rose = [](micom_line_counts *c) { c->frame = 0xffffffffu, c->parity++; }},
        {.label = "counts refused once the reply has ended", .rose = [](micom_line_counts *) {}, .reads = 1},
        {.label = "no counts at the letter", .rose = [](micom_line_counts *c) { c->brk++; }, .reads = 0, .faulted = false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        ASSERT_NO_FATAL_FAILURE(reopen_port());
        ASSERT_TRUE(micom_line_setup(&line));
        micom_line_counts answers[2] = {at_letter, at_letter};
        r.rose(&answers[1]);
        counted = r.reads == 0 ? answers + 2 : answers;
        counted_reads = r.reads;
        counted_asked = 0;
        EXPECT_FALSE(micom_line_input_faulted(&line)) << "judged before the letter";
        EXPECT_EQ(counted_asked, 0) << "counts asked for before the letter";
        EXPECT_TRUE(micom_line_write_byte(&line, 'V'));
        EXPECT_EQ(counted_asked, 1) << "not read as the letter was written";
        EXPECT_EQ(micom_line_input_faulted(&line), r.faulted);
        EXPECT_EQ(counted_asked, r.reads == 0 ? 1 : 2);
        counted = nullptr;
        micom_line_restore_close(&line);
        line.fd = -1;
    }
}

// A pseudo-terminal keeps no counts: its reply is never faulted.
TEST_F(pty_fixture, a_port_without_counts_never_reads_faulted)
{
    ASSERT_TRUE(micom_line_setup(&line));
    ASSERT_TRUE(micom_line_write_byte(&line, 'V'));
    to_port("\x01");
    EXPECT_FALSE(micom_line_input_faulted(&line));
}

TEST_F(pty_fixture, reads_keep_their_tenth_of_a_second_whatever_mode_another_program_sets)
{
    const board_test_mode_change cases[] = {board_test_mode_canonical, board_test_mode_min_1, board_test_mode_time_100};
    ASSERT_TRUE(micom_line_setup(&line));
    struct termios line_mode;
    ASSERT_EQ(tcgetattr(master, &line_mode), 0);
    for (const board_test_mode_change &c : cases) {
        SCOPED_TRACE(c.label);
        struct termios changed = board_test_mode_changed(line_mode, c);
        int other = open(ptsname(master), O_RDWR | O_NOCTTY);
        ASSERT_EQ(tcsetattr(other, TCSANOW, &changed), 0);
        close(other);

        uint8_t byte = 0x5A;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(micom_line_read_byte(&line, &byte, 100), 0);
        auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_GE(waited, std::chrono::milliseconds(80));
        EXPECT_LT(waited, std::chrono::milliseconds(400));
        if (!(c.lflag_set & ICANON)) {
            to_port("\x42");
            EXPECT_EQ(micom_line_read_byte(&line, &byte, 100), 1);
            EXPECT_EQ(byte, 0x42);
        }
    }
}

// A held signal ends every wait of the line at once; what is there is still taken.
TEST_F(pty_fixture, a_held_signal_ends_the_waits_at_once)
{
    sigset_t held, before;
    sigemptyset(&held);
    sigaddset(&held, SIGUSR1);
    sigprocmask(SIG_BLOCK, &held, &before);
    line.watch = signalfd(-1, &held, SFD_CLOEXEC);
    ASSERT_GE(line.watch, 0);
    ASSERT_TRUE(micom_line_setup(&line));
    EXPECT_FALSE(board_wait_signalled(line.watch));
    raise(SIGUSR1);
    EXPECT_TRUE(board_wait_signalled(line.watch));

    uint8_t byte = 0x5A;
    auto start = std::chrono::steady_clock::now();
    EXPECT_LT(micom_line_read_byte(&line, &byte, 100), 0);
    EXPECT_FALSE(board_wait_ready(line.fd, POLLIN, line.watch, 5000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    EXPECT_EQ(byte, 0x5A);
    to_port("\x42");
    EXPECT_EQ(micom_line_read_byte(&line, &byte, 100), 1);
    EXPECT_EQ(byte, 0x42);

    int taken = 0;
    sigwait(&held, &taken);
    EXPECT_EQ(taken, SIGUSR1);
    close(line.watch);
    sigprocmask(SIG_SETMASK, &before, nullptr);
}

TEST_F(pty_fixture, a_written_byte_goes_out_alone_and_untranslated)
{
    ASSERT_TRUE(micom_line_setup(&line));
    micom_line_rts_clear(&line);
    micom_line_write_byte(&line, 0x0A);
    micom_line_rts_set(&line);
    EXPECT_EQ(from_port(), "\n");
}

TEST_F(pty_fixture, restore_puts_every_setting_back_and_closes)
{
    ASSERT_TRUE(micom_line_setup(&line));
    int fd = line.fd;
    micom_line_restore_close(&line);
    struct termios after;
    ASSERT_EQ(tcgetattr(master, &after), 0);
    EXPECT_EQ(board_test_termios(after), board_test_termios(before));
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    line.fd = -1;
}

TEST_F(pty_fixture, restore_brings_back_a_speed_that_no_b_constant_names)
{
    ASSERT_TRUE(emu_port_set_speed(line.fd, 250000));
    tcgetattr(line.fd, &before);
    ASSERT_TRUE(micom_line_setup(&line));
    EXPECT_EQ(emu_port_speed(master), 57600u);
    micom_line_restore_close(&line);
    line.fd = -1;
    struct termios after;
    ASSERT_EQ(tcgetattr(master, &after), 0);
    EXPECT_EQ(board_test_termios(after), board_test_termios(before));
    EXPECT_EQ(emu_port_speed(master), 250000u);
}

}  // namespace

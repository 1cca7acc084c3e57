// The MICOM serial line module on its own, against a pseudo-terminal.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "board_test.h"
#include "micom_line.h"

namespace {

// A pseudo-terminal whose slave side the module drives as its port. The port
// starts canonical, echoing, at 9600 baud, with a few unusual settings.
struct pty_fixture : ::testing::Test {
    int master = -1;
    micom_line_state line = {};
    struct termios before = {};

    void SetUp() override
    {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        line.fd = open(ptsname(master), O_RDWR | O_NOCTTY);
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
    micom_line_setup(&line);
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

TEST_F(pty_fixture, input_waiting_before_setup_is_dropped_and_later_input_kept)
{
    to_port("stale\n");
    micom_line_setup(&line);
    from_port();    // nothing is echoed in the line mode; drop what canonical mode echoed
    to_port("\x01\x02");
    uint8_t byte = 0;
    EXPECT_EQ(micom_line_read_byte(&line, &byte), 1);
    EXPECT_EQ(byte, 0x01);
    EXPECT_EQ(micom_line_read_byte(&line, &byte), 1);
    EXPECT_EQ(byte, 0x02);
    EXPECT_EQ(from_port(), "");
}

TEST_F(pty_fixture, control_bytes_come_back_unchanged_as_data)
{
    micom_line_setup(&line);
    const std::string sent("\x03\x0a\x0d\x11\x13\xff\x00\x1a", 8);
    to_port(sent);
    std::string got;
    uint8_t byte;
    while (micom_line_read_byte(&line, &byte) == 1)
        got.push_back(static_cast<char>(byte));
    EXPECT_EQ(got, sent);
}

TEST_F(pty_fixture, a_silent_line_reads_0_after_a_tenth_of_a_second_and_leaves_the_byte)
{
    micom_line_setup(&line);
    uint8_t byte = 0x5A;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(micom_line_read_byte(&line, &byte), 0);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(byte, 0x5A);
    EXPECT_GE(waited, std::chrono::milliseconds(80));
    EXPECT_LT(waited, std::chrono::milliseconds(400));
}

TEST_F(pty_fixture, a_read_error_is_negative_and_leaves_the_byte)
{
    micom_line_setup(&line);
    micom_line_state closed = {-1, {}};
    uint8_t byte = 0x5A;
    EXPECT_LT(micom_line_read_byte(&closed, &byte), 0);
    EXPECT_EQ(byte, 0x5A);
}

TEST_F(pty_fixture, a_written_byte_goes_out_alone_and_untranslated)
{
    micom_line_setup(&line);
    micom_line_rts_clear(&line);
    micom_line_write_byte(&line, 0x0A);
    micom_line_rts_set(&line);
    EXPECT_EQ(from_port(), "\n");
}

TEST_F(pty_fixture, restore_puts_every_setting_back_and_closes)
{
    micom_line_setup(&line);
    int fd = line.fd;
    micom_line_restore_close(&line);
    struct termios after;
    ASSERT_EQ(tcgetattr(master, &after), 0);
    EXPECT_EQ(board_test_termios(after), board_test_termios(before));
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    line.fd = -1;
}

TEST(micom_line_file, a_port_that_is_no_terminal_still_gets_the_byte_and_is_closed)
{
    char path[] = "/tmp/micom-notty.XXXXXX";
    micom_line_state line = {mkstemp(path), {}};
    ASSERT_GE(line.fd, 0);
    micom_line_setup(&line);
    micom_line_rts_clear(&line);
    micom_line_write_byte(&line, 'S');
    micom_line_rts_set(&line);
    uint8_t byte = 0x5A;
    EXPECT_EQ(micom_line_read_byte(&line, &byte), 0);   // end of file: nothing received
    int fd = line.fd;
    micom_line_restore_close(&line);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);

    char written[4] = {};
    int check = open(path, O_RDONLY);
    EXPECT_EQ(read(check, written, sizeof written), 1);
    EXPECT_EQ(written[0], 'S');
    close(check);
    unlink(path);
}

}  // namespace

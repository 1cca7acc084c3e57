// MICOM serial line: the only code that touches "/dev/ttyS2".

#include "micom_line.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

static const char micom_line_device[] = "/dev/ttyS2";
// 57600 baud, 8 data bits, no parity, one stop bit, receiver on, modem-status
// lines ignored, no flow control; input runs at the output speed.
static const tcflag_t micom_line_control = B57600 | CS8 | CREAD | CLOCAL;
// In tenths of a second: a read gives up after this much silence. The reads
// wait by poll for the same time, so the bound holds whatever mode another
// program puts the port in.
static const cc_t micom_line_read_timeout = 1;
static const int micom_line_read_wait_ms = 100;
// Another run keeps the port about 11 s at most: a second for each of its two
// outputs and one for its command, four reply bytes each after up to 2 s of
// silence, 50 ms for the letter to leave.
static const int micom_line_lock_wait_ms = 12000;
static const int micom_line_lock_retry_ms = 20;
// How long a port whose output is stopped (XOFF, another program) may hold the command.
static const int micom_line_write_wait_ms = 1000;
// The letter takes 174 us at 57600 baud; the driver reports it sent well within this.
static const int micom_line_drain_wait_ms = 50;
// The kernel's termios2 requests, TCGETS2 and TCSETS2.
static const unsigned long micom_line_get_exact = _IOR('T', 0x2A, micom_line_termios2);
static const unsigned long micom_line_set_exact = _IOW('T', 0x2B, micom_line_termios2);

bool micom_line_wait(const micom_line_state *line, int fd, short events, int ms)
{
    struct pollfd ready[2] = {{fd, events, 0}, {line->interrupts, POLLIN, 0}};
    poll(ready, 2, ms);
    return ready[0].revents != 0;
}

bool micom_line_interrupted(const micom_line_state *line)
{
    return micom_line_wait(line, line->interrupts, POLLIN, 0);
}

// flock: the convention of serial terminal programs, so that they and other
// runs of this tool keep out of each other's way.
static bool micom_line_lock(micom_line_state *line)
{
    for (int waited = 0; flock(line->fd, LOCK_EX | LOCK_NB) != 0; waited += micom_line_lock_retry_ms) {
        if (waited >= micom_line_lock_wait_ms)
            return false;
        poll(nullptr, 0, micom_line_lock_retry_ms);
    }
    return true;
}

int micom_line_open(micom_line_state *line)
{
    line->interrupts = -1;
    // Never the controlling terminal, and no wait for a carrier: every wait on
    // the port is a poll with a bound.
    line->fd = open(micom_line_device, O_RDWR | O_NOCTTY | O_NONBLOCK);
    // Only a terminal is the MICOM's port: a FIFO, a file or another node left
    // at the path is never written or read.
    if (line->fd >= 0 && (tcgetattr(line->fd, &line->saved) != 0 || !micom_line_lock(line))) {
        close(line->fd);
        line->fd = -1;
    }
    return line->fd;
}

void micom_line_setup(micom_line_state *line)
{
    struct termios mode;
    memset(&line->saved, 0, sizeof line->saved);
    memset(&mode, 0, sizeof mode);
    tcgetattr(line->fd, &line->saved);
    line->exact_saved = ioctl(line->fd, micom_line_get_exact, &line->exact) == 0;

    mode = line->saved;
    mode.c_iflag = 0;
    mode.c_oflag = 0;
    mode.c_cflag = micom_line_control;
    mode.c_lflag &= ~(ISIG | ICANON | ECHO);
    mode.c_cc[VTIME] = micom_line_read_timeout;
    mode.c_cc[VMIN] = 0;

    // Whatever the MICOM said before this run is no reply to this run's command.
    tcflush(line->fd, TCIFLUSH);
    tcsetattr(line->fd, TCSANOW, &mode);
}

static const int micom_line_rts = TIOCM_RTS;

static void micom_line_modem_request(micom_line_state *line, unsigned long request)
{
    ioctl(line->fd, request, &micom_line_rts);
}

void micom_line_rts_clear(micom_line_state *line)
{
    micom_line_modem_request(line, TIOCMBIC);
}

void micom_line_write_byte(micom_line_state *line, uint8_t byte)
{
    // A failed write is not noticed: the reply wait ends on silence.
    ssize_t written = write(line->fd, &byte, 1);
    if (written < 0 && errno == EAGAIN && micom_line_wait(line, line->fd, POLLOUT, micom_line_write_wait_ms))
        written = write(line->fd, &byte, 1);
}

void micom_line_rts_set(micom_line_state *line)
{
    micom_line_modem_request(line, TIOCMBIS);
}

int micom_line_read_byte(micom_line_state *line, uint8_t *byte)
{
    if (!micom_line_wait(line, line->fd, POLLIN, micom_line_read_wait_ms))
        return micom_line_interrupted(line) ? -1 : 0;
    ssize_t got = read(line->fd, byte, 1);
    if (got < 0 && errno == EAGAIN)
        return 0;
    // Ready yet empty: the line has hung up.
    return got == 0 ? -1 : static_cast<int>(got);
}

// Where the driver cannot tell (a pseudo-terminal has no transmitter), it counts as sent.
static bool micom_line_output_sent(micom_line_state *line)
{
    int queued = 0;
    int transmitter = TIOCSER_TEMT;
    ioctl(line->fd, TIOCOUTQ, &queued);
    ioctl(line->fd, TIOCSERGETLSR, &transmitter);
    return queued == 0 && (transmitter & TIOCSER_TEMT);
}

// The driver changes the divisor as soon as the settings are applied: a letter
// still in the transmitter would go out at the restored speed, garbled.
static void micom_line_drain(micom_line_state *line)
{
    for (int waited_ms = 0; !micom_line_output_sent(line); waited_ms++) {
        if (waited_ms == micom_line_drain_wait_ms) {
            tcflush(line->fd, TCOFLUSH);
            return;
        }
        poll(nullptr, 0, 1);
    }
}

void micom_line_restore_close(micom_line_state *line)
{
    micom_line_drain(line);
    if (!line->exact_saved || ioctl(line->fd, micom_line_set_exact, &line->exact) != 0)
        tcsetattr(line->fd, TCSANOW, &line->saved);
    close(line->fd);
}

// MICOM serial line: the only code that touches "/dev/ttyS2".

#include "micom_line.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "board_fd.h"
#include "board_kernel.h"
#include "board_wait.h"
#include "micom_bounds.h"

static const char micom_line_device[] = "/dev/" MICOM_LINE_PORT;
// 57600 baud, 8 data bits, no parity, one stop bit, receiver on, modem-status
// lines ignored, no flow control; input runs at the output speed.
static const tcflag_t micom_line_control = B57600 | CS8 | CREAD | CLOCAL;
static const unsigned micom_line_baud = 57600;
// In tenths of a second: a blocking read gives up after this much silence.
// The run's own reads wait by poll, each as long as it is asked, so that its
// bounds hold whatever mode another program puts the port in.
static const cc_t micom_line_read_timeout = 1;
// About ten characters' time, watched without a sleep: a letter that has not
// left by then is held up, and is waited for a millisecond at a time.
static const int micom_line_send_watch_ms = 2;
// The kernel's termios2 requests, TCGETS2 and TCSETS2.
static const unsigned long micom_line_get_termios2 = _IOR('T', 0x2A, micom_line_termios2);
static const unsigned long micom_line_set_termios2 = _IOW('T', 0x2B, micom_line_termios2);

// The kernel lets only CAP_SYS_ADMIN past a port that another program holds in
// exclusive mode (TIOCEXCL); without it root, too, is refused with EBUSY. A
// kernel before 2.6.26 refuses the record's version with EINVAL and answers
// with its own, whose first 32 bits hold CAP_SYS_ADMIN too.
static void micom_line_drop_sys_admin()
{
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, caps) != 0 && (errno != EINVAL || syscall(SYS_capget, &header, caps) != 0))
        return;
    caps[CAP_TO_INDEX(CAP_SYS_ADMIN)].effective &= ~CAP_TO_MASK(CAP_SYS_ADMIN);
    syscall(SYS_capset, &header, caps);
}

static int micom_line_open_port()
{
    // Never the controlling terminal, and no wait for a carrier: every wait on
    // the port is a poll with a bound.
    return board_fd_above_standard(open(micom_line_device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
}

static int micom_line_give_up(micom_line_state *line)
{
    if (line->fd >= 0)
        close(line->fd);
    line->fd = -1;
    micom_lock_release(&line->lock);
    return -1;
}

int micom_line_open(micom_line_state *line)
{
    line->fd = -1;
    line->lock = {-1, nullptr};
    line->counting = false;
    const board_wait_moment deadline = board_wait_deadline(micom_bounds_lock_wait_ms);
    // The kernel raises RTS and DTR on every open: a run that waits for
    // another must not open the port before it has the lock. A run that could
    // not open it leaves no lock file behind. (The kernel's faccessat, of
    // 2.6.16, is all that the C library's access makes: one import fewer.)
    struct stat port;
    if (stat(micom_line_device, &port) != 0 || !S_ISCHR(port.st_mode)
        || syscall(SYS_faccessat, AT_FDCWD, micom_line_device, R_OK | W_OK) != 0
        || !micom_lock_take(&line->lock, port.st_rdev, line->watch, deadline))
        return -1;

    micom_line_drop_sys_admin();
    for (int taken = 0; taken == 0;) {
        // Another program took the port's flock between the look and the open.
        if (line->fd >= 0)
            close(line->fd);
        line->fd = -1;
        if (!micom_lock_port_free(&port, line->watch, deadline))
            return micom_line_give_up(line);
        line->fd = micom_line_open_port();
        // Only a terminal is the MICOM's port: another node left at the path is
        // never written or read.
        if (line->fd < 0 || tcgetattr(line->fd, &line->saved) != 0
            || (taken = micom_lock_port(line->fd, &port, line->watch, deadline)) < 0)
            return micom_line_give_up(line);
    }
    return line->fd;
}

// Returns true once the driver reports the line mode in force. A driver may
// take a request yet leave out what it cannot do (a speed, a framing), and
// POSIX lets tcsetattr succeed once any one change is made: only reading the
// settings back tells. One read-back: the kernel's termios2 where it has it,
// which holds the speeds in baud; else its plain record, the same without them.
// The local flags other than the three cleared are the port's own, and stay.
static bool micom_line_mode_taken(const micom_line_state *line)
{
    const tcflag_t framing = CBAUD | CIBAUD | CSIZE | CSTOPB | PARENB | CREAD | CLOCAL | CRTSCTS;
    micom_line_termios2 now;
    int got;
    do
        got = ioctl(line->fd, line->has_termios2 ? micom_line_get_termios2 : TCGETS, &now);
    while (got != 0 && errno == EINTR);
    return got == 0 && now.c_iflag == 0 && now.c_oflag == 0 && (now.c_cflag & framing) == micom_line_control
           && !(now.c_lflag & (ISIG | ICANON | ECHO)) && now.c_cc[VMIN] == 0 && now.c_cc[VTIME] == micom_line_read_timeout
           && (!line->has_termios2 || (now.c_ispeed == micom_line_baud && now.c_ospeed == micom_line_baud));
}

// Returns true once fd has the settings that setup found.
static bool micom_line_put_back(const micom_line_state *line, int fd)
{
    if (line->has_termios2 && ioctl(fd, micom_line_set_termios2, &line->saved2) == 0)
        return true;
    return tcsetattr(fd, TCSANOW, &line->saved) == 0;
}

bool micom_line_setup(micom_line_state *line)
{
    // The port may have hung up while the run waited for it: settings that
    // cannot be read are never put back, and nothing is written to it.
    line->has_termios2 = ioctl(line->fd, micom_line_get_termios2, &line->saved2) == 0;
    if (tcgetattr(line->fd, &line->saved) != 0) {
        micom_line_give_up(line);
        return false;
    }

    struct termios mode = line->saved;
    mode.c_iflag = 0;
    mode.c_oflag = 0;
    mode.c_cflag = micom_line_control;
    mode.c_lflag &= ~(ISIG | ICANON | ECHO);
    mode.c_cc[VTIME] = micom_line_read_timeout;
    mode.c_cc[VMIN] = 0;

    // Whatever the MICOM said before this run is no reply to this run's command.
    // (TCFLSH is all that the C library's tcflush does: one import fewer to
    // bind at every start.)
    ioctl(line->fd, TCFLSH, TCIFLUSH);
    int applied;
    do
        applied = tcsetattr(line->fd, TCSANOW, &mode);
    while (applied != 0 && errno == EINTR);
    // A letter sent in another mode reaches the MICOM garbled, or its reply
    // comes back as an echo: the port goes back as it was, untouched by the run.
    if (applied != 0 || !micom_line_mode_taken(line)) {
        micom_line_put_back(line, line->fd);
        micom_line_give_up(line);
        return false;
    }
    return true;
}

static const int micom_line_rts = TIOCM_RTS;

// Returns true once RTS is as asked, or where there is no RTS to drive: a
// driver without modem lines (a pseudo-terminal, a USB gadget's port refuse
// the request as unknown), or a port that has hung up.
static bool micom_line_modem_request(micom_line_state *line, unsigned long request)
{
    // Ready with nothing asked for: hung up (or in error), its modem lines dropped by the kernel.
    return ioctl(line->fd, request, &micom_line_rts) == 0 || errno == ENOTTY || errno == EINVAL
           || board_wait_ready(line->fd, 0, -1, 0);
}

bool micom_line_rts_clear(micom_line_state *line)
{
    return micom_line_modem_request(line, TIOCMBIC);
}

// Returns true once the output queue and the transmitter are empty. Where the
// driver cannot tell (a pseudo-terminal has no transmitter), they count as empty.
static bool micom_line_output_drained(micom_line_state *line)
{
    int queued = 0;
    int transmitter = TIOCSER_TEMT;
    ioctl(line->fd, TIOCOUTQ, &queued);
    ioctl(line->fd, TIOCSERGETLSR, &transmitter);
    return queued == 0 && (transmitter & TIOCSER_TEMT);
}

// Returns true once the output queue and the transmitter are empty; false
// when ms pass first or a held signal comes, with the output dropped. The
// first milliseconds are watched without a sleep, which on a kernel without
// high-resolution timers lasts a whole tick: the letter's stop bit leaves
// 174 us after the write, and RTS follows it at once.
static bool micom_line_drain_within(micom_line_state *line, int ms)
{
    const board_wait_moment deadline = board_wait_deadline(ms);
    const board_wait_moment watched = board_wait_deadline(micom_line_send_watch_ms);
    while (!micom_line_output_drained(line)) {
        int left = board_wait_left_ms(deadline);
        int pause = board_wait_left_ms(watched) > 0 ? 0 : 1;
        if (left == 0 || board_wait_signal_within(line->watch, pause)) {
            ioctl(line->fd, TCFLSH, TCOFLUSH);
            return false;
        }
    }
    return true;
}

// Returns true with *faults the sum of the driver's counts of input faults;
// false where it keeps none or the port has hung up.
static bool micom_line_count_faults(micom_line_state *line, unsigned *faults)
{
    if (ioctl(line->fd, TIOCGICOUNT, &line->counts) != 0)
        return false;
    const micom_line_counts &c = line->counts;
    *faults = c.frame + c.overrun + c.parity + c.brk + c.buf_overrun;
    return true;
}

bool micom_line_write_byte(micom_line_state *line, uint8_t byte)
{
    // Whatever came while the announcement waited is no reply to this letter.
    ioctl(line->fd, TCFLSH, TCIFLUSH);
    // In the raw mode the driver hands on a byte received with a framing or
    // parity error as a good one, and a break as a byte 0; only its counters tell.
    line->counting = micom_line_count_faults(line, &line->faults);
    // One bound for the wait for room and the wait for the drain.
    const board_wait_moment deadline = board_wait_deadline(micom_bounds_send_wait_ms);
    ssize_t written = write(line->fd, &byte, 1);
    if (written < 0 && (errno == EAGAIN || errno == EINTR)
        && board_wait_ready(line->fd, POLLOUT, line->watch, board_wait_left_ms(deadline)))
        written = write(line->fd, &byte, 1);
    // write returns once the letter is queued; RTS must stay cleared until it
    // has left the transmitter, and a letter held up must never leave later,
    // with RTS set.
    return micom_line_drain_within(line, board_wait_left_ms(deadline)) && written == 1;
}

bool micom_line_input_faulted(micom_line_state *line)
{
    unsigned faults = 0;
    return line->counting && (!micom_line_count_faults(line, &faults) || faults != line->faults);
}

bool micom_line_rts_set(micom_line_state *line)
{
    return micom_line_modem_request(line, TIOCMBIS);
}

int micom_line_read_byte(micom_line_state *line, uint8_t *byte, int ms)
{
    if (!board_wait_ready(line->fd, POLLIN, line->watch, ms))
        return board_wait_signalled(line->watch) ? -1 : 0;
    ssize_t got = read(line->fd, byte, 1);
    if (got < 0 && errno == EAGAIN)
        return 0;
    // Ready yet empty: the line has hung up.
    return got == 0 ? -1 : static_cast<int>(got);
}

void micom_line_restore_close(micom_line_state *line)
{
    // The driver changes the divisor as soon as the settings are applied:
    // output still in the transmitter would go out at the restored speed, garbled.
    micom_line_drain_within(line, micom_bounds_drain_wait_ms);
    // A hung-up port refuses every call on the run's descriptor; a fresh one
    // still reaches its settings.
    if (!micom_line_put_back(line, line->fd)) {
        int fresh = micom_line_open_port();
        if (fresh >= 0) {
            micom_line_put_back(line, fresh);
            close(fresh);
        }
    }
    close(line->fd);
    // Released last: the next run or program opens the port only once this
    // one has closed it.
    micom_lock_release(&line->lock);
}

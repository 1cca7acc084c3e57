// MICOM serial line: the only code that touches "/dev/ttyS2".

#include "micom_line.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "board_kernel.h"
#include "board_start.h"
#include "board_wait.h"
#include "micom_bounds.h"

// The port's name under /dev, which the UUCP lock file's name holds too.
#define MICOM_LINE_PORT "ttyS2"
static const char micom_line_device[] = "/dev/" MICOM_LINE_PORT;
// Where the run's lock file may go, first choice first: a minimal firmware
// often has only /tmp. The file is named after the port's device numbers, so
// that every node of the same port shares it.
static const char *const micom_line_lock_dirs[] = {"/run/lock", "/var/lock", "/tmp"};
static const char micom_line_lock_name[] = "%s/micomcmd.%u.%u.lock";
// Readable by every user, so that the runs of all who may open the port share
// it, and every program can read whose the UUCP lock is.
static const mode_t micom_line_lock_mode = 0644;
// The lock of the FHS, which busybox microcom, minicom, cu and mgetty make
// before they open a port and respect: LCK.. and the port's name, in
// /var/lock and /run/lock (on many systems one folder). It holds the
// holder's PID as text ("%10d\n", the HDB form; busybox writes "%4d\n") or,
// from older programs, as the 4 bytes of an int.
static const char *const micom_line_uucp_files[] = {"/var/lock/LCK.." MICOM_LINE_PORT, "/run/lock/LCK.." MICOM_LINE_PORT};
static const char micom_line_uucp_text[] = "%10d\n";
// The kernel's PIDs stay below 2^22 (PID_MAX_LIMIT): 4 bytes of text never read as one.
static const int32_t micom_line_pid_limit = 1 << 22;
// 57600 baud, 8 data bits, no parity, one stop bit, receiver on, modem-status
// lines ignored, no flow control; input runs at the output speed.
static const tcflag_t micom_line_control = B57600 | CS8 | CREAD | CLOCAL;
static const unsigned micom_line_baud = 57600;
// In tenths of a second: a read gives up after this much silence. The reads
// wait by poll for the same time, so the bound holds whatever mode another
// program puts the port in.
static const cc_t micom_line_read_timeout = 1;
static const int micom_line_read_wait_ms = 100;
// A waiting run looks at the locks again this often, within its bound.
static const int micom_line_lock_retry_ms = 20;
// About ten characters' time, watched without a sleep: a letter that has not
// left by then is held up, and is waited for a millisecond at a time.
static const int micom_line_send_watch_ms = 2;
// The kernel's termios2 requests, TCGETS2 and TCSETS2.
static const unsigned long micom_line_get_termios2 = _IOR('T', 0x2A, micom_line_termios2);
static const unsigned long micom_line_set_termios2 = _IOW('T', 0x2B, micom_line_termios2);

// The C library's major() and minor(), spelt out: at -Os they are calls into
// it, one more symbol each for the loader to bind at every start.
static unsigned micom_line_major(dev_t device)
{
    return static_cast<unsigned>(((device >> 8) & 0xfff) | ((device >> 32) & ~0xfffULL));
}

static unsigned micom_line_minor(dev_t device)
{
    return static_cast<unsigned>((device & 0xff) | ((device >> 12) & ~0xffULL));
}

// Opens the lock file at path, created when it is missing. Never O_CREAT on
// an existing file: with fs.protected_regular the kernel refuses even root
// that for another user's file in a sticky directory.
static int micom_line_open_lock_path(const char *path)
{
    const int flags = O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
    int fd = open(path, flags);
    if (fd < 0 && errno == ENOENT) {
        fd = open(path, flags | O_CREAT | O_EXCL, micom_line_lock_mode);
        if (fd < 0 && errno == EEXIST)
            fd = open(path, flags);     // another run created it meanwhile
    }
    return board_start_above_standard(fd);
}

// The lock directories are world-writable: a link, a FIFO, a directory or a
// device planted at the name is never used. A regular file is, whoever owns
// it; at worst it keeps runs waiting up to the bound. The run's own file is
// made readable by all, whatever the umask (or an older run) left.
static int micom_line_open_lock_file(const struct stat *port)
{
    for (const char *dir : micom_line_lock_dirs) {
        char path[64];
        snprintf(path, sizeof path, micom_line_lock_name, dir, micom_line_major(port->st_rdev),
                 micom_line_minor(port->st_rdev));
        int fd = micom_line_open_lock_path(path);
        struct stat file;
        if (fd >= 0 && fstat(fd, &file) == 0 && S_ISREG(file.st_mode)) {
            if (file.st_uid == geteuid() && (file.st_mode & 07777) != micom_line_lock_mode)
                fchmod(fd, micom_line_lock_mode);
            return fd;
        }
        if (fd >= 0)
            close(fd);
    }
    return -1;
}

// flock: the convention of serial terminal programs such as picocom and tio,
// so that they and other runs of this tool keep out of each other's way.
static bool micom_line_flock(micom_line_state *, int fd)
{
    return flock(fd, LOCK_EX | LOCK_NB) == 0;
}

// Returns the PID that a UUCP lock file names; 0 when it names none (a file
// still being written, or not a lock file at all).
static int32_t micom_line_uucp_pid(int fd)
{
    uint8_t text[12] = {};
    ssize_t got = read(fd, text, sizeof text);
    int32_t pid;
    memcpy(&pid, text, sizeof pid);
    if (got == sizeof pid && pid > 0 && pid < micom_line_pid_limit)
        return pid;
    // Spaces, digits, one newline at the end.
    pid = 0;
    bool digits = false;
    for (ssize_t at = 0; at < got; at++) {
        if (text[at] >= '0' && text[at] <= '9' && pid < micom_line_pid_limit) {
            pid = pid * 10 + (text[at] - '0');
            digits = true;
        } else if (text[at] != (digits ? '\n' : ' ') || (digits && at + 1 < got)) {
            return 0;
        }
    }
    return digits && pid < micom_line_pid_limit ? pid : 0;
}

// Returns true while the file at path keeps the port from this run: the lock
// of a live process (another user's answers EPERM), or anything that is no
// lock file this run may remove (a link, a FIFO, a directory, a file that it
// cannot read or that names no PID). The lock of a process that is gone, or
// of this one's PID from before a reboot, is removed, unless another program
// put a new file there meanwhile.
static bool micom_line_uucp_held(const char *path, int32_t self)
{
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // With no descriptor left the port cannot be opened either: the run gives up there.
    if (fd < 0)
        return errno != ENOENT && errno != EMFILE && errno != ENFILE;
    struct stat file, now;
    int32_t pid = fstat(fd, &file) == 0 && S_ISREG(file.st_mode) ? micom_line_uucp_pid(fd) : 0;
    close(fd);
    if (pid == 0 || (pid != self && (syscall(SYS_kill, pid, 0) == 0 || errno != ESRCH)))
        return true;
    return stat(path, &now) != 0 || now.st_ino != file.st_ino || now.st_dev != file.st_dev || unlink(path) != 0;
}

// Returns true once this run's lock file is at path, whole; false, with
// nothing left there, when it cannot be made (errno EEXIST: another
// program's came first). Whole at once for every reader: no other run makes
// one meanwhile (the run holds its own lock), and an empty one counts as held.
static bool micom_line_uucp_make(const char *path, int32_t self)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, micom_line_lock_mode);
    if (fd < 0)
        return false;
    char text[16];
    ssize_t length = snprintf(text, sizeof text, micom_line_uucp_text, static_cast<int>(self));
    fchmod(fd, micom_line_lock_mode);
    bool made = write(fd, text, static_cast<size_t>(length)) == length;
    close(fd);
    if (!made)
        unlink(path);
    return made;
}

// Returns true once this run holds the port's UUCP lock, or when no lock
// folder can take one (missing, read-only, full, not this user's): the run
// then goes on without it, as busybox microcom does, its flocks still taken.
// False while another program holds it. Both folders are looked at first
// (where they are one, it is looked at twice), then the lock is made in the
// first that takes it.
static bool micom_line_uucp_take(micom_line_state *line, int)
{
    const int32_t self = static_cast<int32_t>(syscall(SYS_getpid));
    for (const char *path : micom_line_uucp_files) {
        if (micom_line_uucp_held(path, self))
            return false;
    }
    for (const char *path : micom_line_uucp_files) {
        if (micom_line_uucp_make(path, self)) {
            line->uucp = path;
            return true;
        }
        if (errno == EEXIST)
            return false;
    }
    return true;
}

static void micom_line_uucp_release(micom_line_state *line)
{
    if (line->uucp)
        unlink(line->uucp);
    line->uucp = nullptr;
}

// Returns true once take succeeds; false once the deadline, which every lock
// of the run shares, has passed, or a held signal comes.
static bool micom_line_wait_to(bool (*take)(micom_line_state *, int), micom_line_state *line, int fd, board_wait_moment deadline)
{
    while (!take(line, fd)) {
        if (board_wait_left_ms(deadline) == 0 || board_wait_signal_within(line->watch, micom_line_lock_retry_ms))
            return false;
    }
    return true;
}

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
    return board_start_above_standard(open(micom_line_device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
}

static int micom_line_give_up(micom_line_state *line)
{
    if (line->fd >= 0)
        close(line->fd);
    micom_line_uucp_release(line);
    if (line->lock >= 0)
        close(line->lock);
    line->fd = line->lock = -1;
    return -1;
}

int micom_line_open(micom_line_state *line)
{
    line->fd = line->lock = -1;
    line->uucp = nullptr;
    const board_wait_moment deadline = board_wait_deadline(micom_bounds_lock_wait_ms);
    // The kernel raises RTS and DTR on every open: a run that waits for
    // another must not open the port before it has the lock. A run that could
    // not open it leaves no lock file behind.
    struct stat port;
    if (stat(micom_line_device, &port) != 0 || !S_ISCHR(port.st_mode) || access(micom_line_device, R_OK | W_OK) != 0)
        return -1;
    line->lock = micom_line_open_lock_file(&port);
    if ((line->lock >= 0 && !micom_line_wait_to(micom_line_flock, line, line->lock, deadline))
        || !micom_line_wait_to(micom_line_uucp_take, line, -1, deadline))
        return micom_line_give_up(line);

    micom_line_drop_sys_admin();
    line->fd = micom_line_open_port();
    // Only a terminal is the MICOM's port: another node left at the path is
    // never written or read.
    if (line->fd < 0 || tcgetattr(line->fd, &line->saved) != 0 || !micom_line_wait_to(micom_line_flock, line, line->fd, deadline))
        return micom_line_give_up(line);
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
    tcflush(line->fd, TCIFLUSH);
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
            tcflush(line->fd, TCOFLUSH);
            return false;
        }
    }
    return true;
}

bool micom_line_write_byte(micom_line_state *line, uint8_t byte)
{
    // Whatever came while the announcement waited is no reply to this letter.
    tcflush(line->fd, TCIFLUSH);
    ssize_t written = write(line->fd, &byte, 1);
    if (written < 0 && (errno == EAGAIN || errno == EINTR)
        && board_wait_ready(line->fd, POLLOUT, line->watch, micom_bounds_write_wait_ms))
        written = write(line->fd, &byte, 1);
    // write returns once the letter is queued; RTS must stay cleared until it
    // has left the transmitter, and a letter held up must never leave later,
    // with RTS set.
    return micom_line_drain_within(line, micom_bounds_send_wait_ms) && written == 1;
}

bool micom_line_rts_set(micom_line_state *line)
{
    return micom_line_modem_request(line, TIOCMBIS);
}

int micom_line_read_byte(micom_line_state *line, uint8_t *byte)
{
    if (!board_wait_ready(line->fd, POLLIN, line->watch, micom_line_read_wait_ms))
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
    micom_line_uucp_release(line);
    if (line->lock >= 0)
        close(line->lock);
}

// The emulated board: a private /dev, a MICOM on a pseudo-terminal, and the
// collection of a program's output and status.

#include "emu_board.h"
#include "emu_port.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

static const char *const emu_board_host_nodes[] = {"null", "zero", "urandom"};
static const int emu_board_highest_crowded_fd = 255;

static double emu_board_now_ms()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// In the program's process, where stderr is already the run's err.
static bool emu_board_failed(const char *what)
{
    fprintf(stderr, "emuboard: %s: %s\n", what, strerror(errno));
    return false;
}

static int emu_board_refused(emu_run *run, const char *what, int master, int slave)
{
    if (master >= 0)
        close(master);
    if (slave >= 0)
        close(slave);
    run->err_len = static_cast<size_t>(snprintf(run->err, sizeof run->err, "emuboard: %s: %s\n",
                                                what, strerror(errno)));
    return -1;
}

static bool emu_board_bind(const char *source, const char *stage, const char *name, bool read_only)
{
    char target[256];
    snprintf(target, sizeof target, "%s/%s", stage, name);
    int fd = open(target, O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0)
        return emu_board_failed(target);
    close(fd);
    if (mount(source, target, nullptr, MS_BIND, nullptr) != 0)
        return emu_board_failed(source);
    if (read_only && mount(nullptr, target, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
        return emu_board_failed(target);
    return true;
}

// Builds the board's /dev in stage and moves it over /dev, in this process only.
static bool emu_board_enter_dev(const emu_board *board, const char *stage, const char *port)
{
    if (unshare(CLONE_NEWNS) != 0)
        return emu_board_failed("private mount namespace");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return emu_board_failed("private mounts");
    if (mount("emudev", stage, "tmpfs", 0, "mode=755") != 0)
        return emu_board_failed(stage);
    for (const char *node : emu_board_host_nodes) {
        char source[64];
        snprintf(source, sizeof source, "/dev/%s", node);
        if (!emu_board_bind(source, stage, node, false))
            return false;
    }
    if (board->chip && !emu_board_bind(board->chip, stage, "p41och07", board->chip_read_only))
        return false;
    if (port && !emu_board_bind(port, stage, "ttyS2", false))
        return false;
    if (mount(stage, "/dev", nullptr, MS_MOVE, nullptr) != 0)
        return emu_board_failed("/dev");
    return true;
}

static void emu_board_crowd_descriptors()
{
    int fd;
    do
        fd = open("/dev/null", O_RDONLY);
    while (fd >= 0 && fd < emu_board_highest_crowded_fd);
}

static void emu_board_default_signals()
{
    static const int standard[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
    for (int signal : standard)
        ::signal(signal, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// A closed descriptor, a session of its own, no core file from SIGQUIT.
static void emu_board_start_as_asked(const emu_board *board)
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++)
        if (board->closed_descriptors & (1 << fd))
            close(fd);
    if (board->session_leader)
        setsid();
    if (board->crowd_descriptors)
        emu_board_crowd_descriptors();
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    emu_board_default_signals();
}

[[noreturn]] static void emu_board_child(const emu_board *board, const char *stage, const char *port,
                                         int out, int err, const char *path, char *const argv[])
{
    dup2(err, STDERR_FILENO);
    if (!emu_board_enter_dev(board, stage, port))
        _exit(127);
    if (board->cwd && chdir(board->cwd) != 0) {
        emu_board_failed(board->cwd);
        _exit(127);
    }
    int null = open("/dev/null", O_RDONLY);
    dup2(null, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    close_range(3, ~0U, 0);
    emu_board_start_as_asked(board);
    execvp(path, argv);
    emu_board_failed(path);
    _exit(127);
}

// Returns true once a pseudo-terminal is open on both sides; name is the slave's path.
static bool emu_board_open_pty(int *master, int *slave, char *name, size_t size)
{
    *master = open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (*master < 0 || grantpt(*master) != 0 || unlockpt(*master) != 0 || ptsname_r(*master, name, size) != 0)
        return false;
    *slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    return *slave >= 0;
}

// The master side, and a slave descriptor kept open so that the port keeps its
// settings between the tool's runs and the master never sees a hang-up.
static bool emu_board_open_port(const emu_board *board, int *master, int *slave, char *name, size_t size)
{
    if (!emu_board_open_pty(master, slave, name, size))
        return false;
    if (board->port_mode && tcsetattr(*slave, TCSANOW, board->port_mode) != 0)
        return false;
    if (board->port_speed && !emu_port_set_speed(*slave, board->port_speed))
        return false;
    if (board->port_locked && flock(*slave, LOCK_EX) != 0)
        return false;
    return !board->port_output_stopped || tcflow(*slave, TCOOFF) == 0;
}

// stdout as a terminal whose output is stopped, as by Ctrl-S: the program gets
// out[1]; hold, the same terminal, stays with the board to start it again.
static bool emu_board_open_stopped_terminal(int out[2], int *hold)
{
    char name[64];
    if (!emu_board_open_pty(&out[0], &out[1], name, sizeof name))
        return false;
    *hold = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    struct termios raw;
    if (*hold < 0 || tcgetattr(out[1], &raw) != 0)
        return false;
    cfmakeraw(&raw);
    return tcsetattr(out[1], TCSANOW, &raw) == 0 && tcflow(out[1], TCOOFF) == 0;
}

// Echoed stale bytes must not reach the simulator as a command.
static void emu_board_drain(int master)
{
    usleep(50000);
    struct pollfd p = {master, POLLIN, 0};
    uint8_t junk[256];
    while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN) && read(master, junk, sizeof junk) > 0) {
    }
}

static void emu_board_take(int *fd, char *buffer, size_t size, size_t *length)
{
    char chunk[4096];
    ssize_t n = read(*fd, chunk, sizeof chunk);
    if (n <= 0) {
        close(*fd);
        *fd = -1;
        return;
    }
    size_t keep = static_cast<size_t>(n);
    if (keep > size - *length)
        keep = size - *length;
    memcpy(buffer + *length, chunk, keep);
    *length += keep;
}

// The program's side of the run: its output and error, and a stopped terminal's hold.
struct emu_board_streams {
    int out, err, hold;
};

// Returns the wait in ms until at (none when at is 0), or the shorter of that and wait.
static int emu_board_sooner(int wait, double at, double now)
{
    if (at <= 0)
        return wait;
    int left = at > now ? static_cast<int>(at - now) + 1 : 0;
    return wait < 0 || left < wait ? left : wait;
}

static void emu_board_serve(const emu_board *board, emu_run *run, pid_t pid, emu_board_streams io,
                            int *master, int slave, double start)
{
    micom_sim_answer answer = {nullptr, 0};
    // Served until the program has ended, also when it closed its output and error.
    int ended = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    double change_at = board->port_change ? board->port_change_ms : 0;
    double signal_at = board->signal ? board->signal_ms : 0;
    double resume_at = io.hold >= 0 ? board->out_stopped_ms : 0;
    while (io.out >= 0 || io.err >= 0 || ended >= 0) {
        struct pollfd p[4] = {{io.out, POLLIN, 0}, {io.err, POLLIN, 0}, {*master, POLLIN, 0}, {ended, POLLIN, 0}};
        double now = emu_board_now_ms() - start;
        int wait = micom_sim_wait_ms(&answer, now);
        for (double at : {change_at, signal_at, resume_at})
            wait = emu_board_sooner(wait, at, now);
        poll(p, 4, wait);
        now = emu_board_now_ms() - start;
        if (p[3].revents) {
            close(ended);
            ended = -1;
        }
        if (p[0].revents)
            emu_board_take(&io.out, run->out, sizeof run->out, &run->out_len);
        if (p[1].revents)
            emu_board_take(&io.err, run->err, sizeof run->err, &run->err_len);
        if (ended < 0 && resume_at > 0)
            resume_at = now;        // the program has ended: nothing waits for the terminal
        if (change_at > 0 && now >= change_at) {
            tcsetattr(slave, TCSANOW, board->port_change);
            change_at = 0;
        }
        if (signal_at > 0 && now >= signal_at) {
            kill(pid, board->signal);
            run->micom.signal_ms = now;
            signal_at = 0;
        }
        if (resume_at > 0 && now >= resume_at) {
            tcflow(io.hold, TCOON);
            close(io.hold);
            io.hold = -1;
            resume_at = 0;
        }
        if (board->micom && *master >= 0 && (p[2].revents & POLLIN))
            micom_sim_receive(*master, board->micom, now, &run->micom, &answer);
        if (board->micom && *master >= 0)
            *master = micom_sim_step(*master, pid, now, &run->micom, &answer);
    }
    run->ms = emu_board_now_ms() - start;
}

int emu_board_run(const emu_board *board, const char *path, char *const argv[], emu_run *run)
{
    memset(run, 0, sizeof *run);
    int master = -1, slave = -1;
    char port[64] = "";
    if (board->micom && !emu_board_open_port(board, &master, &slave, port, sizeof port))
        return emu_board_refused(run, "pseudo-terminal", master, slave);
    if (board->micom && board->micom->stale) {
        micom_sim_write_stale(master, board->micom);
        emu_board_drain(master);
    }

    char stage[] = "/tmp/emuboard.XXXXXX";
    int out[2], err[2], hold = -1;
    bool out_ready = board->out_stopped_ms > 0 ? emu_board_open_stopped_terminal(out, &hold)
                                               : pipe2(out, O_CLOEXEC) == 0;
    if (!mkdtemp(stage) || !out_ready || pipe2(err, O_CLOEXEC) != 0)
        return emu_board_refused(run, "set-up", master, slave);

    if (slave >= 0)
        tcgetattr(slave, &run->port_before);
    fflush(nullptr);
    double start = emu_board_now_ms();
    pid_t pid = fork();
    if (pid < 0)
        return emu_board_refused(run, "fork", master, slave);
    const char *node = board->port_node ? board->port_node : board->micom ? port : nullptr;
    if (pid == 0)
        emu_board_child(board, stage, node, out[1], err[1], path, argv);
    close(out[1]);
    close(err[1]);
    emu_board_serve(board, run, pid, {out[0], err[0], hold}, &master, slave, start);
    waitpid(pid, &run->status, 0);
    rmdir(stage);

    if (master >= 0) {
        run->port_after_known = tcgetattr(master, &run->port_after) == 0;
        run->port_after_speed = emu_port_speed(master);
        close(master);
    }
    if (slave >= 0)
        close(slave);
    return 0;
}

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

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

static const char *const emu_board_host_nodes[] = {"null", "zero", "full", "urandom"};
static const int emu_board_highest_signal = 64;

static double emu_board_now_ms()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// In the program's process, where stderr is already the run's err.
static bool emu_board_failed(const char *what)
{
    fprintf(stderr, "emu_board: %s: %s\n", what, strerror(errno));
    return false;
}

static int emu_board_refused(emu_run *run, const char *what, int master, int slave)
{
    if (master >= 0)
        close(master);
    if (slave >= 0)
        close(slave);
    run->err_len = static_cast<size_t>(snprintf(run->err, sizeof run->err, "emu_board: %s: %s\n",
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

// The board's lock folder is its own, as on a board whose /run is a tmpfs:
// another board's runs and the host's programs never meet its lock files.
// /var/lock is the same folder, as on Debian.
static bool emu_board_enter_lock_dir(const emu_board *board)
{
    // A minimal machine may lack the folder itself; the mount needs one.
    mkdir("/run/lock", 01777);
    if (board->lock_dir ? mount(board->lock_dir, "/run/lock", nullptr, MS_BIND, nullptr) != 0
                        : mount("emulock", "/run/lock", "tmpfs", 0, "mode=1777") != 0)
        return emu_board_failed("/run/lock");
    struct stat var;
    if (lstat("/var/lock", &var) == 0 && S_ISDIR(var.st_mode) && mount("/run/lock", "/var/lock", nullptr, MS_BIND, nullptr) != 0)
        return emu_board_failed("/var/lock");
    return true;
}

// Puts a list of locks that shows the port's flock alone, as the kernel
// prints one, over /proc/locks (the file lies in stage, the board's /dev).
static bool emu_board_list_port_alone(const char *stage, const char *port)
{
    struct stat node;
    if (!port || stat(port, &node) != 0)
        return emu_board_failed("/proc/locks, the port's flock alone");
    char path[96], line[96];
    snprintf(path, sizeof path, "%s/.locks", stage);
    int length = snprintf(line, sizeof line, "1: FLOCK  ADVISORY  WRITE %d %02x:%02x:%lu 0 EOF\n", static_cast<int>(getppid()),
                          major(node.st_dev), minor(node.st_dev), static_cast<unsigned long>(node.st_ino));
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0444);
    bool written = fd >= 0 && write(fd, line, static_cast<size_t>(length)) == length;
    if (fd >= 0)
        close(fd);
    if (!written || mount(path, "/proc/locks", nullptr, MS_BIND, nullptr) != 0)
        return emu_board_failed("/proc/locks, the port's flock alone");
    return true;
}

// Builds the board's /dev in stage and moves it over /dev, in this process only.
static bool emu_board_enter_dev(const emu_board *board, const char *stage, const char *port)
{
    if (unshare(CLONE_NEWNS) != 0)
        return emu_board_failed("private mount namespace");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return emu_board_failed("private mounts");
    if (!emu_board_enter_lock_dir(board))
        return false;
    const char *list = board->locks_unlisted ? "/dev/null" : board->locks_list;
    if (list && mount(list, "/proc/locks", nullptr, MS_BIND, nullptr) != 0)
        return emu_board_failed("/proc/locks");
    if (mount("emudev", stage, "tmpfs", 0, "mode=755") != 0)
        return emu_board_failed(stage);
    for (const char *node : emu_board_host_nodes) {
        char source[64];
        snprintf(source, sizeof source, "/dev/%s", node);
        if (board->null_node && strcmp(node, "null") == 0) {
            if (!*board->null_node)
                continue;
            snprintf(source, sizeof source, "%s", board->null_node);
        }
        if (!emu_board_bind(source, stage, node, false))
            return false;
    }
    if (board->chip && !emu_board_bind(board->chip, stage, "p41och07", board->chip_read_only))
        return false;
    if (port && !emu_board_bind(port, stage, "ttyS2", false))
        return false;
    if (board->locks_port_alone && !emu_board_list_port_alone(stage, port))
        return false;
    if (mount(stage, "/dev", nullptr, MS_MOVE, nullptr) != 0)
        return emu_board_failed("/dev");
    return true;
}

static void emu_board_crowd_descriptors(int highest)
{
    int fd;
    do
        fd = open("/dev/null", O_RDONLY);
    while (fd >= 0 && fd < highest);
}

// As a shell hands them over: every signal at its default, but those that
// the board was asked to have ignored or blocked.
static void emu_board_caller_signals(const emu_board *board)
{
    sigset_t mask;
    sigemptyset(&mask);
    for (int signal = 1; signal <= emu_board_highest_signal; signal++) {
        uint64_t bit = uint64_t(1) << (signal - 1);
        if (signal != SIGKILL && signal != SIGSTOP)
            ::signal(signal, board->ignored_signals & bit ? SIG_IGN : SIG_DFL);
        if (board->blocked_signals & bit)
            sigaddset(&mask, signal);
    }
    sigprocmask(SIG_SETMASK, &mask, nullptr);
}

// As a shell with job control starts a command: the board's child leads a
// session of its own and runs the program as a job, in a process group of
// its own whose parent (the shell) is in another group of the session, so
// the kernel stops the job on Ctrl-Z or on a background write to a tostop
// terminal, whatever session the board itself was started in. With
// out_background, stdout is the session's terminal and the shell's group its
// foreground: the job is a background job, brought to the foreground and
// continued when it stops (as fg does). Each stop is reported as a byte on
// report; the shell ends as the job did. Returns in the job only, which
// reports its process ID first.
static void emu_board_shell(const emu_board *board, int report)
{
    pid_t job = 0;
    if (!board->session_leader) {
        setsid();
        if (board->out_background || board->out_foreground)
            ioctl(STDOUT_FILENO, TIOCSCTTY, 0);
        job = fork();
        if (job == 0)
            setpgid(0, 0);
        // The job brings itself to the foreground before it starts the
        // program (the signals are set as asked afterwards).
        if (job == 0 && board->out_foreground) {
            sigset_t ttou;
            sigemptyset(&ttou);
            sigaddset(&ttou, SIGTTOU);
            sigprocmask(SIG_BLOCK, &ttou, nullptr);
            tcsetpgrp(STDOUT_FILENO, getpid());
        }
    }
    if (job <= 0) {
        pid_t self = getpid();
        if (write(report, &self, sizeof self) != sizeof self)
            _exit(127);
        close(report);
        return;
    }
    setpgid(job, job);
    int terminal = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    close_range(STDIN_FILENO, STDERR_FILENO, 0);
    int status = 0;
    while (waitpid(job, &status, WUNTRACED) == job && WIFSTOPPED(status)) {
        if (write(report, "T", 1) != 1)
            break;
        tcsetpgrp(terminal, job);
        kill(-job, SIGCONT);
    }
    if (WIFSIGNALED(status)) {
        sigset_t all;
        sigfillset(&all);
        sigprocmask(SIG_UNBLOCK, &all, nullptr);
        // By kill: glibc's signal() and raise() refuse the real-time signals
        // that it keeps for threads (32 and 33), which end a job too.
        signal(WTERMSIG(status), SIG_DFL);
        kill(getpid(), WTERMSIG(status));
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 127);
}

// A closed descriptor, a session of its own, a limit.
static void emu_board_start_as_asked(const emu_board *board)
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++)
        if (board->closed_descriptors & (1 << fd))
            close(fd);
    if (board->session_leader)
        setsid();
    if (board->crowd_to)
        emu_board_crowd_descriptors(board->crowd_to);
    struct rlimit files;
    if (board->open_files && getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = static_cast<rlim_t>(board->open_files);
        setrlimit(RLIMIT_NOFILE, &files);
    }
    emu_board_caller_signals(board);
}

[[noreturn]] static void emu_board_child(const emu_board *board, const char *stage, const char *port,
                                         int out, int err, int report, const char *path, char *const argv[])
{
    dup2(err, STDERR_FILENO);
    int null = open("/dev/null", O_RDONLY);
    if (!emu_board_enter_dev(board, stage, port))
        _exit(127);
    if (board->cwd && chdir(board->cwd) != 0) {
        emu_board_failed(board->cwd);
        _exit(127);
    }
    dup2(null, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    report = fcntl(report, F_DUPFD_CLOEXEC, 3);
    close_range(3, static_cast<unsigned>(report) - 1, 0);
    close_range(static_cast<unsigned>(report) + 1, ~0U, 0);
    // No core file from SIGQUIT, neither the program's nor the shell's.
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    emu_board_shell(board, report);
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
    if (board->port_exclusive && ioctl(*slave, TIOCEXCL) != 0)
        return false;
    return board->port_stopped_ms <= 0 || tcflow(*slave, TCOOFF) == 0;
}

// stdout as a terminal that passes bytes as they are: the program gets out[1].
// Stopped as by Ctrl-S, hold (the same terminal) stays with the board to start
// it again; with tostop, a background job's output stops the job.
static bool emu_board_open_terminal(const emu_board *board, int out[2], int *hold)
{
    char name[64];
    struct termios raw;
    if (!emu_board_open_pty(&out[0], &out[1], name, sizeof name) || tcgetattr(out[1], &raw) != 0)
        return false;
    cfmakeraw(&raw);
    if (board->out_tostop)
        raw.c_lflag |= TOSTOP;
    if (tcsetattr(out[1], TCSANOW, &raw) != 0)
        return false;
    if (board->out_stopped_ms <= 0)
        return true;
    *hold = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    return *hold >= 0 && tcflow(out[1], TCOOFF) == 0;
}

// Returns true once the pipe's writing end would block.
static bool emu_board_fill(int fd)
{
    static const char block[4096] = {};
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return false;
    while (write(fd, block, sizeof block) > 0) {
    }
    bool full = errno == EAGAIN;
    while (write(fd, block, 1) > 0) {
    }
    return full && fcntl(fd, F_SETFL, flags) == 0;
}

// Another session takes the port as its controlling terminal and hangs it up
// when the board ends it (SIGTERM), as login does at the end of a session:
// the kernel does so by itself only for a serial port, not for a
// pseudo-terminal. Returns the session's leader, once the port is its.
static pid_t emu_board_port_session(const char *port, bool locks)
{
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
        return -1;
    pid_t leader = fork();
    if (leader == 0) {
        sigset_t end;
        sigemptyset(&end);
        sigaddset(&end, SIGTERM);
        sigprocmask(SIG_BLOCK, &end, nullptr);
        setsid();
        int fd = open(port, O_RDWR);
        if (fd < 0 || ioctl(fd, TIOCSCTTY, 0) != 0 || (locks && flock(fd, LOCK_EX) != 0) || write(ready[1], "", 1) != 1)
            _exit(1);
        int signal;
        sigwait(&end, &signal);
        vhangup();
        _exit(0);
    }
    close(ready[1]);
    char byte;
    bool taken = leader > 0 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    return taken ? leader : -1;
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

// The program's side of the run: its output and error, a stopped terminal's
// hold, and the leader of a session that has the port as its terminal.
struct emu_board_streams {
    int out, err, hold;
    pid_t port_session;
};

// Returns the wait in ms until at (none when at is 0), or the shorter of that and wait.
static int emu_board_sooner(int wait, double at, double now)
{
    if (at <= 0)
        return wait;
    int left = at > now ? static_cast<int>(at - now) + 1 : 0;
    return wait < 0 || left < wait ? left : wait;
}

// Returns true when the process (its number, as /proc names it) has a descriptor of the port.
static bool emu_board_holds(const char *process, dev_t port)
{
    char path[48];
    snprintf(path, sizeof path, "/proc/%s/fd", process);
    DIR *fds = opendir(path);
    bool found = false;
    for (struct dirent *fd; fds && !found && (fd = readdir(fds));) {
        struct stat node;
        found = fstatat(dirfd(fds), fd->d_name, &node, 0) == 0 && S_ISCHR(node.st_mode) && node.st_rdev == port;
    }
    if (fds)
        closedir(fds);
    return found;
}

// Returns true once a process of the program's group (the program, or what a
// wrapper such as a shell started) has a descriptor of the port: it has
// opened it, and waits for its flock if another program holds that.
static bool emu_board_group_has_port(pid_t group, dev_t port)
{
    DIR *processes = opendir("/proc");
    bool found = false;
    for (struct dirent *process; processes && !found && (process = readdir(processes));) {
        char path[48], stat[512];
        snprintf(path, sizeof path, "/proc/%s/stat", process->d_name);
        FILE *file = process->d_name[0] >= '1' && process->d_name[0] <= '9' ? fopen(path, "r") : nullptr;
        size_t length = file ? fread(stat, 1, sizeof stat - 1, file) : 0;
        if (file)
            fclose(file);
        stat[length] = '\0';
        // After the name in parentheses: state, parent, group.
        const char *after_name = strrchr(stat, ')');
        int member_of = 0;
        found = after_name && sscanf(after_name, ") %*c %*d %d", &member_of) == 1 && member_of == group
                && emu_board_holds(process->d_name, port);
    }
    if (processes)
        closedir(processes);
    return found;
}

static void emu_board_serve(const emu_board *board, emu_run *run, pid_t pid, emu_board_streams io,
                            int *master, int slave, double start)
{
    micom_sim_answer answer = {board->micom ? board->micom->unprompted : nullptr, 0, false, 0, {}};
    // Served until the program has ended, also when it closed its output and error.
    int ended = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    double change_at = board->port_change ? board->port_change_ms : 0;
    double signal_at = board->signal && !board->signal_after_output ? board->signal_ms : 0;
    bool signal_on_output = board->signal && board->signal_after_output;
    double resume_at = io.hold >= 0 ? board->out_stopped_ms : 0;
    double port_resume_at = board->port_stopped_ms;
    double hangup_at = io.port_session > 0 ? board->port_hangup_ms : 0;
    double gone_at = board->out_full_gone_ms;
    // Until the program has the port, the change, the signal and the hang-up wait.
    bool await_port = board->from_port_open && (change_at > 0 || signal_at > 0 || hangup_at > 0);
    const double change_after_open = change_at, signal_after_open = signal_at, hangup_after_open = hangup_at;
    if (await_port)
        change_at = signal_at = hangup_at = 0;
    while (io.out >= 0 || io.err >= 0 || ended >= 0) {
        struct pollfd p[4] = {{gone_at > 0 ? -1 : io.out, POLLIN, 0}, {io.err, POLLIN, 0}, {*master, POLLIN, 0}, {ended, POLLIN, 0}};
        double now = emu_board_now_ms() - start;
        if (await_port && ended >= 0 && emu_board_group_has_port(pid, run->port_device)) {
            change_at = change_after_open > 0 ? now + change_after_open : 0;
            signal_at = signal_after_open > 0 ? now + signal_after_open : 0;
            hangup_at = hangup_after_open > 0 ? now + hangup_after_open : 0;
            await_port = false;
        }
        int wait = micom_sim_wait_ms(&answer, now);
        if (await_port && (wait < 0 || wait > 5))
            wait = 5;
        for (double at : {change_at, signal_at, resume_at, port_resume_at, hangup_at, gone_at})
            wait = emu_board_sooner(wait, at, now);
        poll(p, 4, wait);
        now = emu_board_now_ms() - start;
        if (gone_at > 0 && now >= gone_at) {
            close(io.out);
            io.out = -1;
            gone_at = 0;
        }
        if (p[3].revents) {
            close(ended);
            ended = -1;
        }
        if (p[0].revents) {
            emu_board_take(&io.out, run->out, sizeof run->out, &run->out_len);
            if (run->out_len > 0 && run->first_out_ms == 0)
                run->first_out_ms = now;
            if (run->out_len > 0 && signal_on_output) {
                kill(pid, board->signal);
                run->micom.signal_ms = now;
                signal_on_output = false;
            }
        }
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
        if (port_resume_at > 0 && now >= port_resume_at) {
            tcflow(slave, TCOON);
            port_resume_at = 0;
        }
        if (hangup_at > 0 && now >= hangup_at) {
            kill(io.port_session, SIGTERM);
            waitpid(io.port_session, nullptr, 0);
            run->port_at_hangup_known = tcgetattr(slave, &run->port_at_hangup) == 0
                                        || tcgetattr(*master, &run->port_at_hangup) == 0;
            hangup_at = 0;
        }
        if (board->micom && *master >= 0 && (p[2].revents & POLLIN))
            micom_sim_receive(*master, board->micom, now, &run->micom, &answer);
        if (board->micom && *master >= 0)
            *master = micom_sim_step(*master, pid, now, &run->micom, &answer);
    }
    run->ms = emu_board_now_ms() - start;
    // Output still held by the stopped port goes out now; the MICOM records it.
    if (port_resume_at > 0 && board->micom && *master >= 0) {
        tcflow(slave, TCOON);
        struct pollfd p = {*master, POLLIN, 0};
        while (poll(&p, 1, 100) > 0 && (p.revents & POLLIN))
            micom_sim_receive(*master, board->micom, emu_board_now_ms() - start, &run->micom, &answer);
    }
    if (hangup_at > 0 || (await_port && io.port_session > 0)) {
        kill(io.port_session, SIGKILL);
        waitpid(io.port_session, nullptr, 0);
    }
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

    char stage[] = "/tmp/emu_board.XXXXXX";
    int out[2], err[2], hold = -1;
    bool terminal = board->out_stopped_ms > 0 || board->out_background || board->out_foreground;
    bool out_ready = terminal ? emu_board_open_terminal(board, out, &hold) : pipe2(out, O_CLOEXEC) == 0;
    if (!mkdtemp(stage) || !out_ready || pipe2(err, O_CLOEXEC) != 0)
        return emu_board_refused(run, "set-up", master, slave);
    if (board->out_closed) {
        close(out[0]);
        out[0] = -1;
    }
    if (board->out_full_gone_ms > 0 && !emu_board_fill(out[1]))
        return emu_board_refused(run, "full stdout", master, slave);
    pid_t port_session = board->port_hangup_ms > 0 ? emu_board_port_session(port, board->port_session_locks) : 0;
    if (port_session < 0)
        return emu_board_refused(run, "port session", master, slave);

    struct stat port_node;
    if (slave >= 0 && fstat(slave, &port_node) == 0)
        run->port_device = port_node.st_rdev;
    if (slave >= 0)
        tcgetattr(slave, &run->port_before);
    fflush(nullptr);
    double start = emu_board_now_ms();
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return emu_board_refused(run, "report pipe", master, slave);
    pid_t shell = fork();
    if (shell < 0)
        return emu_board_refused(run, "fork", master, slave);
    const char *node = board->port_node ? board->port_node : board->micom ? port : nullptr;
    if (shell == 0)
        emu_board_child(board, stage, node, out[1], err[1], report[1], path, argv);
    close(out[1]);
    close(err[1]);
    close(report[1]);
    // The program, the shell's job; the shell itself where it could not be started.
    pid_t pid = shell;
    if (read(report[0], &pid, sizeof pid) != sizeof pid)
        pid = shell;
    emu_board_serve(board, run, pid, {out[0], err[0], hold, port_session}, &master, slave, start);
    waitpid(shell, &run->status, 0);
    char stops[16];
    ssize_t n = read(report[0], stops, sizeof stops);
    run->stops = n > 0 ? static_cast<int>(n) : 0;
    close(report[0]);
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

// Signals held while micomcmd holds the port. The kernel's own calls take the
// sets as 64-bit masks; each of the C library's set and query functions would
// be one more symbol for the loader to bind at every start.

#include "micom_signals.h"

#include <csignal>

#include <fcntl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <unistd.h>

// Asynchronous signals whose default action ends the process; the real-time
// ones, 32 to 64, are added by range. Faults (SEGV, BUS, ...) come from the
// tool itself and cannot be held.
static const int micom_signals_ending[] = {
    SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGALRM, SIGTERM, SIGUSR1, SIGUSR2, SIGSTKFLT,
    SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR, SIGSYS,
};
static const int micom_signals_stopping[] = {SIGTSTP, SIGTTIN, SIGTTOU};
static const int micom_signals_realtime_first = 32, micom_signals_realtime_last = 64;

static micom_signal_set micom_signals_bit(int signal)
{
    return micom_signal_set(1) << (signal - 1);
}

static long micom_signals_mask(int how, const micom_signal_set *set, micom_signal_set *old)
{
    return syscall(SYS_rt_sigprocmask, how, set, old, sizeof(micom_signal_set));
}

// After exec a signal is at its default, ignored, or (a few that the C library
// keeps for itself) handled; only one at its default and not blocked is taken
// over, and watched where watched is given. The kernel's record begins with
// the handler on every architecture; the rest is room.
static void micom_signals_take(micom_signals *signals, int signal, micom_signal_set *watched)
{
    struct {
        void (*handler)(int);
        unsigned long rest[8];
    } action;
    if ((signals->caller_mask & micom_signals_bit(signal))
        || syscall(SYS_rt_sigaction, signal, nullptr, &action, sizeof(micom_signal_set)) != 0
        || action.handler != SIG_DFL)
        return;
    signals->held |= micom_signals_bit(signal);
    if (watched)
        *watched |= micom_signals_bit(signal);
}

// With 0, 1 or 2 closed, the watch would stand in for standard output.
static int micom_signals_above_standard(int fd)
{
    if (fd < 0 || fd > STDERR_FILENO)
        return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(fd);
    return moved;
}

bool micom_signals_hold(micom_signals *signals)
{
    micom_signal_set ending = 0;
    signals->held = 0;
    micom_signals_mask(SIG_BLOCK, nullptr, &signals->caller_mask);
    for (int signal : micom_signals_ending)
        micom_signals_take(signals, signal, &ending);
    for (int signal = micom_signals_realtime_first; signal <= micom_signals_realtime_last; signal++)
        micom_signals_take(signals, signal, &ending);
    for (int signal : micom_signals_stopping)
        micom_signals_take(signals, signal, nullptr);

    signals->watch = micom_signals_above_standard(
        static_cast<int>(syscall(SYS_signalfd4, -1, &ending, sizeof ending, SFD_CLOEXEC)));
    if (signals->watch < 0)
        return false;
    micom_signals_mask(SIG_BLOCK, &signals->held, nullptr);
    return true;
}

bool micom_signals_held(const micom_signals *signals, int signal)
{
    return signals->held & micom_signals_bit(signal);
}

void micom_signals_release(micom_signals *signals)
{
    close(signals->watch);
    signals->watch = -1;
    micom_signals_mask(SIG_SETMASK, &signals->caller_mask, nullptr);
}

// Signals held while micomcmd holds the port.

#include "micom_signals.h"

#include <fcntl.h>
#include <sys/signalfd.h>
#include <unistd.h>

// Asynchronous signals whose default action ends the process; the real-time
// ones are added by range. Faults (SEGV, BUS, ...) come from the tool itself
// and cannot be held.
static const int micom_signals_ending[] = {
    SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGALRM, SIGTERM, SIGUSR1, SIGUSR2, SIGSTKFLT,
    SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR, SIGSYS,
};
static const int micom_signals_stopping[] = {SIGTSTP, SIGTTIN, SIGTTOU};

// After exec a signal is either at its default or ignored; only one at its
// default and not blocked is taken over, and watched where watched is given.
static void micom_signals_take(micom_signals *signals, int signal, sigset_t *watched)
{
    struct sigaction action;
    if (sigismember(&signals->caller_mask, signal) || sigaction(signal, nullptr, &action) != 0
        || action.sa_handler == SIG_IGN)
        return;
    sigaddset(&signals->held, signal);
    if (watched)
        sigaddset(watched, signal);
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
    sigset_t ending;
    sigemptyset(&ending);
    sigemptyset(&signals->held);
    sigprocmask(SIG_BLOCK, nullptr, &signals->caller_mask);
    for (int signal : micom_signals_ending)
        micom_signals_take(signals, signal, &ending);
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; signal++)
        micom_signals_take(signals, signal, &ending);
    for (int signal : micom_signals_stopping)
        micom_signals_take(signals, signal, nullptr);

    signals->watch = micom_signals_above_standard(signalfd(-1, &ending, SFD_CLOEXEC));
    if (signals->watch < 0)
        return false;
    sigprocmask(SIG_BLOCK, &signals->held, nullptr);
    return true;
}

bool micom_signals_held(const micom_signals *signals, int signal)
{
    return sigismember(&signals->held, signal) == 1;
}

void micom_signals_release(micom_signals *signals)
{
    close(signals->watch);
    signals->watch = -1;
    sigprocmask(SIG_SETMASK, &signals->caller_mask, nullptr);
}

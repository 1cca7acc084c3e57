// Signals held while micomcmd holds the port. The kernel's own calls take the
// sets as 64-bit masks; each of the C library's set and query functions would
// be one more symbol for the loader to bind at every start.
//
// A kernel since 2.6.27 watches the held signals through a signalfd, and they
// stay pending until release. An older one has no signalfd: the signals that
// end the process are caught instead: each is noted, and a byte written to a
// pipe that the waits poll as they would poll the signalfd; each noted one is
// raised again at release.

#include "micom_signals.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <unistd.h>

#include "board_fd.h"
#include "board_kernel.h"

static const int micom_signals_fd_cloexec = O_CLOEXEC;     // SFD_CLOEXEC

static constexpr micom_signal_set micom_signals_of(int signal)
{
    return micom_signal_set(1) << (signal - 1);
}

// Asynchronous signals whose default action ends the process, the real-time
// ones (32 to 64) among them. Faults (SEGV, BUS, ILL, FPE) come from the tool
// itself and cannot be held; SIGABRT and SIGTRAP are what a program raises on
// itself (abort, a debugger's breakpoint), and are left to act at once.
static const micom_signal_set micom_signals_ending =
    micom_signals_of(SIGHUP) | micom_signals_of(SIGINT) | micom_signals_of(SIGQUIT) | micom_signals_of(SIGPIPE)
    | micom_signals_of(SIGALRM) | micom_signals_of(SIGTERM) | micom_signals_of(SIGUSR1) | micom_signals_of(SIGUSR2)
    | micom_signals_of(SIGSTKFLT) | micom_signals_of(SIGXCPU) | micom_signals_of(SIGXFSZ)
    | micom_signals_of(SIGVTALRM) | micom_signals_of(SIGPROF) | micom_signals_of(SIGPOLL) | micom_signals_of(SIGPWR)
    | micom_signals_of(SIGSYS) | ~micom_signal_set(0) << 31;
static const micom_signal_set micom_signals_stopping =
    micom_signals_of(SIGTSTP) | micom_signals_of(SIGTTIN) | micom_signals_of(SIGTTOU);
static const int micom_signals_last = 64;

// For the handler of a kernel without signalfd: the pipe's writing end, and
// each signal caught so far, by its number.
static int micom_signals_catcher = -1;
static volatile uint8_t micom_signals_came[micom_signals_last + 1];

// Two 32-bit halves: a shift of 64 bits by a variable is a call into the
// compiler's library on 32-bit ARM.
static micom_signal_set micom_signals_bit(int signal)
{
    const unsigned bit = 1u << ((signal - 1) & 31);
    return signal > 32 ? micom_signal_set(bit) << 32 : bit;
}

static long micom_signals_mask(int how, const micom_signal_set *set, micom_signal_set *old)
{
    return syscall(SYS_rt_sigprocmask, how, set, old, sizeof(micom_signal_set));
}

// Returns true when signal is taken over. After exec a signal is at its
// default, ignored, or (a few that the C library keeps for itself) handled;
// only one at its default and not blocked is taken over. The kernel's record
// begins with the handler on the architectures built here (x86-64, 32-bit and
// 64-bit ARM); the rest is room.
static bool micom_signals_take(micom_signals *signals, int signal)
{
    struct {
        void (*handler)(int);
        unsigned long rest[8];
    } action;
    // Asked once more where the kernel refused it once: a signal left untaken
    // would end the run with the port in the line mode.
    if ((signals->caller_mask & micom_signals_bit(signal))
        || (syscall(SYS_rt_sigaction, signal, nullptr, &action, sizeof(micom_signal_set)) != 0
            && syscall(SYS_rt_sigaction, signal, nullptr, &action, sizeof(micom_signal_set)) != 0)
        || action.handler != SIG_DFL)
        return false;
    signals->held |= micom_signals_bit(signal);
    return true;
}

// A byte's store is whole whenever another signal cuts in; the byte written
// only wakes the waits.
static void micom_signals_catch(int signal)
{
    int saved = errno;
    micom_signals_came[signal] = 1;
    if (write(micom_signals_catcher, "", 1) != 1) {
        // A full pipe already wakes every wait.
    }
    errno = saved;
}

// Returns true once handler is in place. The tool's writes to stdout go on
// after a catch; every wait polls the pipe.
#if defined(__arm__)
// By the kernel's own call: ARM's kernel returns from a handler through its
// own code, and the C library would refuse the two signals that it keeps for
// threads, which this single-threaded tool never makes (nor is one more
// symbol bound at every start).
static bool micom_signals_set_action(int signal, void (*handler)(int))
{
    struct {
        void (*handler)(int);
        unsigned long flags;
        void (*restorer)();
        micom_signal_set mask;
    } action = {handler, SA_RESTART, nullptr, 0};
    return syscall(SYS_rt_sigaction, signal, &action, nullptr, sizeof(micom_signal_set)) == 0;
}
#else
static bool micom_signals_set_action(int signal, void (*handler)(int))
{
    struct sigaction action = {};
    action.sa_handler = handler;
    action.sa_flags = SA_RESTART;
    return sigaction(signal, &action, nullptr) == 0;
}
#endif

// Returns the pipe's reading end, negative when no pipe could be made. Both
// ends stay above the standard descriptors and never block the tool.
static int micom_signals_watch_by_pipe(micom_signals *signals, micom_signal_set ending)
{
    int ends[2];
    // The kernel's own call: today's C library makes pipe2 of pipe, and the
    // firmware's may do so too. 64-bit ARM has pipe2 alone, since its first kernel.
#ifdef SYS_pipe
    if (syscall(SYS_pipe, ends) != 0)
#else
    if (syscall(SYS_pipe2, ends, 0) != 0)
#endif
        return -1;
    for (int &end : ends) {
        end = board_fd_above_standard(end);
        fcntl(end, F_SETFL, O_NONBLOCK);
    }
    micom_signals_catcher = ends[1];
    if (ends[0] < 0 || ends[1] < 0) {
        close(ends[0]);
        close(ends[1]);
        return -1;
    }
    // Off ARM the C library refuses the two that it keeps for its threads,
    // which then stay merely held; on ARM the kernel's own call takes them.
    for (int signal = 1; signal <= micom_signals_last; signal++)
        if ((ending & micom_signals_bit(signal)) && micom_signals_set_action(signal, micom_signals_catch))
            signals->caught |= micom_signals_bit(signal);
    return ends[0];
}

bool micom_signals_hold(micom_signals *signals)
{
    micom_signal_set ending = 0;
    signals->held = signals->caught = 0;
    // Without the caller's mask nothing tells which signals it blocks, nor
    // what to give back: the run goes no further.
    if (micom_signals_mask(SIG_BLOCK, nullptr, &signals->caller_mask) != 0)
        return false;
    // Those that end the process are watched; stops are only held.
    for (int signal = 1; signal <= micom_signals_last; signal++)
        if (((micom_signals_ending | micom_signals_stopping) & micom_signals_bit(signal))
            && micom_signals_take(signals, signal))
            ending |= micom_signals_ending & micom_signals_bit(signal);

    signals->watch = board_fd_above_standard(
        static_cast<int>(syscall(SYS_signalfd4, -1, &ending, sizeof ending, micom_signals_fd_cloexec)));
    if (signals->watch < 0 && errno == ENOSYS)
        signals->watch = micom_signals_watch_by_pipe(signals, ending);
    if (signals->watch < 0)
        return false;
    // Asked once more where the kernel refused it once. Signals that could
    // not be held would leave the port in the line mode: the run then gives
    // back what it took and goes no further.
    micom_signal_set blocked = signals->held & ~signals->caught;
    if (micom_signals_mask(SIG_BLOCK, &blocked, nullptr) != 0 && micom_signals_mask(SIG_BLOCK, &blocked, nullptr) != 0) {
        micom_signals_release(signals);
        return false;
    }
    return true;
}

bool micom_signals_held(const micom_signals *signals, int signal)
{
    return signals->held & micom_signals_bit(signal);
}

void micom_signals_release(micom_signals *signals)
{
    if (signals->caught) {
        // Back at their defaults first: one that comes from now on takes
        // effect at once. Asked once more where the kernel refused it once: a
        // signal that came would meet the handler again, and the run end as
        // though it had not come.
        for (int signal = 1; signal <= micom_signals_last; signal++)
            if ((signals->caught & micom_signals_bit(signal)) && !micom_signals_set_action(signal, SIG_DFL))
                micom_signals_set_action(signal, SIG_DFL);
        close(micom_signals_catcher);
    }
    // A signalfd is never read: what it shows stays pending until the mask goes back.
    close(signals->watch);
    // Asked once more where the kernel refused it once: a signal held meanwhile
    // must take effect here, not leave the run to end as though it had not come.
    for (int tries = 0; tries < 2 && micom_signals_mask(SIG_SETMASK, &signals->caller_mask, nullptr) != 0; tries++) {
    }
    // Caught signals take effect as the held ones do: at their default action,
    // now, the lowest number first, as the kernel delivers pending ones.
    for (int signal = 1; signal <= micom_signals_last; signal++)
        if (micom_signals_came[signal])
            syscall(SYS_kill, syscall(SYS_getpid), signal);
}

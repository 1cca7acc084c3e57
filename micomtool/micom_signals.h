// The signals that could end or stop micomcmd while it holds the MICOM's port.
//
// Hold blocks every asynchronous signal whose default action ends or stops the
// process (but SIGABRT and SIGTRAP, which a program raises on itself), from
// before the port is taken until it is put back; release gives the caller's
// mask back, and a signal held meanwhile takes effect then. A signal that the
// caller ignores or blocks is left exactly so: it never cuts a run short.
// The ones that end the process are watched through a descriptor that every
// wait of the run polls; stops (Ctrl-Z, a background job's output) are not
// watched: the run finishes its exchange first and stops holding nothing. A
// kernel before 2.6.27 has no signalfd: the signals that end the process are
// then caught, each waking the watch (a pipe), and raised again at release.

#ifndef MICOM_SIGNALS_H
#define MICOM_SIGNALS_H

#include <stdint.h>

// A set of signals as the kernel takes it: bit n-1 stands for signal n.
typedef uint64_t micom_signal_set;

struct micom_signals {
    micom_signal_set caller_mask;       // the mask as the caller handed it
    micom_signal_set held;              // what hold took over from the caller
    micom_signal_set caught;            // of those, what a handler catches (no signalfd)
    int watch;                          // readable once a held signal that ends the process is pending
};

// Returns true with the signals held and watched; false, with nothing changed,
// when the caller's mask cannot be read, no descriptor is left for the watch,
// or the kernel refuses twice to hold them.
bool micom_signals_hold(micom_signals *signals);

// Returns true when hold took signal over from the caller.
bool micom_signals_held(const micom_signals *signals, int signal);

// Returns nothing: closes the watch and gives the caller's mask back; a held
// signal that came meanwhile ends or stops the process here.
void micom_signals_release(micom_signals *signals);

#endif

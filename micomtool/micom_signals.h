// The signals that could end or stop micomcmd while it holds the MICOM's port.
//
// Hold blocks every asynchronous signal whose default action ends or stops the
// process, from before the port is taken until it is put back; release gives
// the caller's mask back, and a signal held meanwhile takes effect then. A
// signal that the caller ignores or blocks is left exactly so: it never cuts a
// run short. The ones that end the process are watched through a descriptor
// that every wait of the run polls; stops (Ctrl-Z, a background job's output)
// are not watched: the run finishes its exchange first and stops holding nothing.

#ifndef MICOM_SIGNALS_H
#define MICOM_SIGNALS_H

#include <signal.h>

struct micom_signals {
    sigset_t caller_mask;       // the mask as the caller handed it
    sigset_t held;              // what hold added to it
    int watch;                  // readable once a held signal that ends the process is pending
};

// Returns true with the signals held and watched; false, with nothing changed,
// when no descriptor is left for the watch.
bool micom_signals_hold(micom_signals *signals);

// Returns true when hold took signal over from the caller.
bool micom_signals_held(const micom_signals *signals, int signal);

// Returns nothing: closes the watch and gives the caller's mask back; a held
// signal that came meanwhile ends or stops the process here.
void micom_signals_release(micom_signals *signals);

#endif

// Bounded waits of micomcmd: on one descriptor, cut short by a held signal.
//
// watch is the descriptor that turns readable once a signal that micomcmd
// holds is pending (micom_signals); -1 when nothing is held.

#ifndef MICOM_WAIT_H
#define MICOM_WAIT_H

// Returns true once fd is ready for events (or in error), false when ms passed
// first (no bound when ms is negative); a held signal ends the wait, and then
// only what is ready counts.
bool micom_wait_ready(int fd, short events, int watch, int ms);

// Returns true when a held signal is pending.
bool micom_wait_signalled(int watch);

#endif

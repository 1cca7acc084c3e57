// Bounded waits of both board tools: on one descriptor, or for a while, cut
// short by a signal that micomcmd holds.
//
// watch is the descriptor that turns readable once a signal that micomcmd
// holds is pending (micom_signals); -1 when nothing is watched.

#ifndef BOARD_WAIT_H
#define BOARD_WAIT_H

// Returns true once fd is ready for events (or in error), or when the wait
// itself failed: the call that the caller makes next then tells. False when
// ms passed first (no bound when ms is negative); a held signal ends the
// wait, and then only what is ready counts.
bool board_wait_ready(int fd, short events, int watch, int ms);

// Returns true when a held signal came within ms: a pause that a held signal
// cuts short. A wait that failed counts as no signal.
bool board_wait_pause(int watch, int ms);

// Returns true when a held signal is pending.
bool board_wait_signalled(int watch);

#endif

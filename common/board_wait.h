// Bounded waits of both board tools: on one descriptor, or for a while, cut
// short by a signal that micomcmd holds; and deadlines on the monotonic clock,
// which hold where every sleep lasts whole ticks (a kernel without
// high-resolution timers), however many rounds a wait takes.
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
bool board_wait_signal_within(int watch, int ms);

// Returns true when a held signal is pending.
bool board_wait_signalled(int watch);

// A moment on the monotonic clock, which no change of the date moves: in ms,
// wrapping every 49 days, so that only spans between two moments count.
typedef unsigned board_wait_moment;

// Returns the moment ms from now; already passed for a negative ms, and
// where the clock cannot be read (the deadline then has passed at any uptime).
board_wait_moment board_wait_deadline(int ms);

// Returns the ms left until deadline, at least 0. A clock that cannot be read
// counts as the deadline passed; one refused once is read again.
int board_wait_left_ms(board_wait_moment deadline);

#endif

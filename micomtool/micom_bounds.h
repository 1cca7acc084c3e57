// The time bounds of a micomcmd run, in ms, each named once, and the one that
// depends on the others: a run that waits for another waits as long as the
// other may hold the port, which the compiler checks.

#ifndef MICOM_BOUNDS_H
#define MICOM_BOUNDS_H

// The reply: up to this many bytes, each awaited through this much silence,
// from the letter and then from each byte.
static const int micom_bounds_reply_bytes = 4;
static const int micom_bounds_reply_silence_ms = 2000;
// How long a terminal stopped with Ctrl-S, or a full pipe, may hold up the run
// at each of its two outputs while it holds the port.
static const int micom_bounds_output_wait_ms = 1000;
// How long a port whose output is stopped (XOFF, another program) may hold the
// command, from its write until it has left: a pseudo-terminal refuses to
// take it, a UART takes it and holds it; one bound for the wait for room and
// the wait for its drain together.
static const int micom_bounds_send_wait_ms = 1000;
// The letter takes 174 us at 57600 baud; the driver reports it sent well
// within this, before the port's settings go back.
static const int micom_bounds_drain_wait_ms = 50;

// The longest that a run holds the port: its two outputs, its command held
// before the write and after it, every reply byte after its whole silence
// (each read ends at the silence's deadline), and the last drain (about 11 s).
static const int micom_bounds_longest_hold_ms =
    2 * micom_bounds_output_wait_ms + micom_bounds_send_wait_ms
    + micom_bounds_reply_bytes * micom_bounds_reply_silence_ms + micom_bounds_drain_wait_ms;
// How long a run waits for the port's locks, the same deadline for all of them.
static const int micom_bounds_lock_wait_ms = 12000;
static_assert(micom_bounds_lock_wait_ms >= micom_bounds_longest_hold_ms,
              "a waiting run would give up while another run may still hold the port");

#endif

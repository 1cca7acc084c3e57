// The locks of the MICOM's port, which every program that shares the port
// respects: this tool's own lock file (a flock that every run of it takes,
// whatever node of the port it opens), the UUCP lock file of the FHS
// (busybox microcom, minicom, cu), and the flock of the port's node itself
// (picocom, tio). Every wait looks again every 20 ms, within the run's
// deadline and until a held signal comes. Take waits for the first two; the
// port's flock is waited for by the kernel's list of locks, before the port
// is opened (every open raises RTS and DTR), and taken once it is open;
// release lets go of what the record holds.

#ifndef MICOM_LOCK_H
#define MICOM_LOCK_H

#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "board_wait.h"

struct micom_lock {
    int file;                           // the lock file's descriptor; -1 without one
    const char *uucp;                   // the UUCP lock file that the run made; null: none
};

// Returns true once the run holds the lock file of the port whose device
// numbers are port (where a lock folder takes one) and its UUCP lock file
// (where a lock folder takes one); false, with nothing held, once deadline
// passes or watch is readable first.
bool micom_lock_take(micom_lock *lock, dev_t port, int watch, board_wait_moment deadline);

// Returns true once the kernel's list of locks shows no flock on the port's
// node (its file system's device and its inode, as stat gives them) at two
// looks in a row, or at once where the list cannot be read; false once
// deadline passes or watch is readable first.
bool micom_lock_port_free(const struct stat *node, int watch, board_wait_moment deadline);

// Returns 1 once the flock of the open port fd is the run's; 0 when another
// program took it since the port was seen free (the run is to close the port
// and wait again); -1 once deadline passes or watch is readable first. Where
// the holder is not on the list (it cannot be read), the run waits with the
// port open.
int micom_lock_port(int fd, const struct stat *node, int watch, board_wait_moment deadline);

// Returns nothing: removes the UUCP lock file that the run made and closes
// its lock file, which the record then no longer holds.
void micom_lock_release(micom_lock *lock);

// Returns true when the kernel's list of locks, read from fd to its end
// however long it is, has a whole line of a flock on the node: the lock's
// number and the kind FLOCK first, the node's file system's device and inode
// (as stat gives them) and the whole file's range last; false when it has
// none, or cannot be read. Waiters, POSIX, OFD and lease locks, and a line cut
// off or run on, never count, nor stop a later line from being seen.
bool micom_lock_listed(int fd, const struct stat *node);

// Returns the PID that a UUCP lock file's first bytes name, as text ("%10d\n",
// busybox's "%4d\n") or as the 4 bytes of an int; 0 when they name none (an
// empty file, one still being written, a PID beyond the kernel's, no lock file).
int32_t micom_lock_uucp_pid(const uint8_t *bytes, ssize_t length);

#endif

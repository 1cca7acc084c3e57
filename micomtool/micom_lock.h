// Getting hold of the MICOM's port, "/dev/ttyS2", and letting it go. Every
// program that shares the port respects its locks: this tool's own lock file
// (a flock that every run of it takes, whatever node of the port it opens),
// the UUCP lock file of the FHS (busybox microcom, minicom, cu), and the
// flock of the port's node itself (picocom, tio). Take waits for the first
// two, then for the port's flock by the kernel's list of locks, read to its
// end (every open raises RTS and DTR, so the port is opened only once the
// list shows it free), opens the port and takes that flock at once; where
// the list cannot be read, a holder is waited for with the port open. Every
// wait looks again every 20 ms, within the run's deadline (about 12 s), and
// until a held signal comes. Release closes the port and then lets go of
// the locks.

#ifndef MICOM_LOCK_H
#define MICOM_LOCK_H

#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

struct micom_lock {
    int port;                           // the open port; -1 without one
    int file;                           // the lock file's descriptor; -1 without one
    const char *uucp;                   // the UUCP lock file that the run made; null: none
};

// Returns the port's descriptor (never 0, 1 or 2) once it is open, is a
// terminal and the run holds it: its lock file (where a lock folder takes
// one), its UUCP lock file (where a lock folder takes one) and its flock.
// Another run, or a program that holds the port's flock or UUCP lock file, is
// waited for, unless a signal makes watch readable first. Returns a negative
// value, with nothing held, when the port cannot be opened for reading and
// writing, is no terminal, is in another program's exclusive use, or stays
// taken; a run that may not open the port leaves no lock file behind.
int micom_lock_take(micom_lock *lock, int watch);

// Returns a fresh descriptor of the port (never 0, 1 or 2), which reaches its
// settings where the run's own has hung up; negative when it cannot be opened.
int micom_lock_open_again();

// Returns nothing: closes the port, then removes the UUCP lock file that the
// run made and closes its lock file; the record then holds nothing.
void micom_lock_release(micom_lock *lock);

// Returns true when the kernel's list of locks, read from fd to its end
// however long it is, has a whole line of a flock on the node (its file
// system's device and its inode, as stat gives them); false when it has none,
// or cannot be read. Waiters, POSIX, OFD and lease locks, and a line cut off
// or malformed, never count, nor stop a later line from being seen.
bool micom_lock_listed(int fd, const struct stat *node);

// Returns the PID that a UUCP lock file's first bytes name, as text ("%10d\n",
// busybox's "%4d\n") or as the 4 bytes of an int; 0 when they name none (an
// empty file, one still being written, a PID beyond the kernel's, no lock file).
int32_t micom_lock_uucp_pid(const uint8_t *bytes, ssize_t length);

#endif

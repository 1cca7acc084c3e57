// Descriptors of micomcmd's own, kept off the standard ones.
//
// With 0, 1 or 2 closed, a descriptor that the tool opens would take its
// place: the port or a lock would stand in for standard output, and the
// tool's lines would go there.

#ifndef MICOM_FD_H
#define MICOM_FD_H

// Returns fd when it is negative or above 2; otherwise a copy above 2, with fd
// itself closed (negative when no copy could be made).
int micom_fd_above_standard(int fd);

#endif

// Descriptors of both board tools, kept above the standard ones all through a
// run: with 0, 1 or 2 closed (and no null device to fill them), a descriptor
// that a tool opens would take its place, and the chip's node, the port, a
// lock or the signal watch would stand in for standard output.

#ifndef BOARD_FD_H
#define BOARD_FD_H

// Returns fd when it is negative or above 2; otherwise a copy above 2, with fd
// itself closed (negative when no copy could be made).
int board_fd_above_standard(int fd);

#endif

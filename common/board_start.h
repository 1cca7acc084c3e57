// The start of both board tools: standard descriptors that a device never
// takes, and the name that the usage lines show.
//
// With 0, 1 or 2 closed, a descriptor that a tool opens would take its place:
// the chip's node, the port or a lock would stand in for standard output, and
// the tool's lines would go there.

#ifndef BOARD_START_H
#define BOARD_START_H

// Returns nothing: every closed standard descriptor gets the null device, as
// long as "/dev/null" is the null device; anything else there is left unused.
void board_start_keep_standard_streams();

// Returns fd when it is negative or above 2; otherwise a copy above 2, with fd
// itself closed (negative when no copy could be made).
int board_start_above_standard(int fd);

// Returns the name the tool was invoked by, or fallback when the argument
// list has none.
const char *board_start_name(int argc, char **argv, const char *fallback);

#endif

// The start of both board tools: closed standard descriptors filled, so that
// a device never takes their place (board_fd keeps the tools' own above them
// where they stay closed), and the name that the usage lines show.

#ifndef BOARD_START_H
#define BOARD_START_H

// Returns nothing: every closed standard descriptor gets the null device, as
// long as "/dev/null" is the null device; anything else there is left unused.
void board_start_keep_standard_streams();

// Returns the name the tool was invoked by, or fallback when the argument
// list has none.
const char *board_start_name(int argc, char **argv, const char *fallback);

#endif

// Standard output of both board tools: lines kept in the tool's own buffer
// and written by one loop, so that a line is either out or known lost.
//
// A write that meets a full or non-blocking stdout (EAGAIN) waits until stdout
// can take more, and one cut short by a signal (EINTR) is made again; any
// other failure (a full disk, an I/O error, a closed pipe with SIGPIPE
// ignored, a closed descriptor) refuses the rest, and the tool ends with its
// status for lost lines.

#ifndef BOARD_OUTPUT_H
#define BOARD_OUTPUT_H

#include <stddef.h>

struct board_output {
    char text[256];
    size_t start, length;       // the text from start on has not gone out yet
    bool refused;               // stdout failed a write, and takes no more
};

// Returns nothing: appends text; text beyond the buffer's room (a long name
// in the usage lines) is written first, however long stdout takes.
void board_output_add(board_output *out, const char *text);

// Returns nothing: appends the two usage lines of the tool invoked as name,
// "NAME argument error !!!" and "NAME usage : NAME ARGUMENTS".
void board_output_usage(board_output *out, const char *name, const char *arguments);

// Returns nothing: appends format, with up to two unsigned values, such as a
// letter or a register's address and value.
void board_output_print(board_output *out, const char *format, unsigned first, unsigned second = 0);

// Returns nothing: drops what stdout has not taken yet.
void board_output_drop_unwritten(board_output *out);

// Returns true once every line is out. The flush waits for stdout ms at most
// in all (no bound when negative), and ends early once watch is readable (-1:
// none); what stdout has not taken by then stays for the next flush.
bool board_output_flush(board_output *out, int watch, int ms);

#endif

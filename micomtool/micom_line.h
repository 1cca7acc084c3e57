// The serial line to the board's system microcontroller (MICOM), "/dev/ttyS2".
//
// One record per run, from micom_line_open to micom_line_restore_close. Setup
// saves the port's settings and puts it into the line mode: 57600 baud, 8N1,
// raw in both directions, reads that return after at most a tenth of a second.
// Nothing is printed; only the open and the reads report an outcome.

#ifndef MICOM_LINE_H
#define MICOM_LINE_H

#include <stdint.h>
#include <termios.h>

struct micom_line_state {
    int fd;                 // the open port; negative when not open
    struct termios saved;   // the port's settings as setup found them
};

// Returns the port's descriptor, or a negative value when it cannot be opened.
int micom_line_open(micom_line_state *line);

// Returns nothing: saves the settings, drops waiting input, applies the line mode.
void micom_line_setup(micom_line_state *line);

// Returns nothing: clears RTS only.
void micom_line_rts_clear(micom_line_state *line);

// Returns nothing: queues the one byte, as it is, without waiting for it to leave.
void micom_line_write_byte(micom_line_state *line, uint8_t byte);

// Returns nothing: sets RTS only.
void micom_line_rts_set(micom_line_state *line);

// Returns 1 with *byte received, 0 when a tenth of a second passed without one,
// negative on error; *byte is untouched unless 1.
int micom_line_read_byte(micom_line_state *line, uint8_t *byte);

// Returns nothing: puts the saved settings back at once and closes the port.
void micom_line_restore_close(micom_line_state *line);

#endif

// The serial line to the board's system microcontroller (MICOM), "/dev/ttyS2".
//
// One record per run, from micom_line_open to micom_line_restore_close. Open
// takes the port's locks (micom_lock): this tool's lock file and the UUCP
// lock file of the FHS; then it waits, by the kernel's list of locks, until
// no terminal program holds the port's own flock, opens the port and takes
// that flock at once (where the list cannot be read, a holder is waited for
// with the port open); setup saves its settings and puts it into the line
// mode: 57600 baud, 8N1, raw in both directions, reads that return after at
// most a tenth of a second. The driver's counts of faulty input, read as the
// letter is written and again once the reply has ended, tell a reply garbled
// on the line. Every wait has a bound, and ends early once a signal that the
// caller holds is pending (the record's watch, board_wait). Nothing is
// printed; open, setup, the write, the reads and the counts report an outcome.

#ifndef MICOM_LINE_H
#define MICOM_LINE_H

#include <stdint.h>
#include <termios.h>

#include "micom_lock.h"

// The port's name under /dev, which its UUCP lock file's name holds too.
#define MICOM_LINE_PORT "ttyS2"

// The kernel's own attribute record (struct termios2), which keeps a speed
// that no B constant names; <asm/termbits.h> cannot be included beside <termios.h>.
struct micom_line_termios2 {
    tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
    cc_t c_line;
    cc_t c_cc[19];
    speed_t c_ispeed, c_ospeed;
};

// The driver's counters of the port (the kernel's struct serial_icounter_struct);
// frame to buf_overrun count the input's faults.
struct micom_line_counts {
    unsigned cts, dsr, rng, dcd, rx, tx;
    unsigned frame, overrun, parity, brk, buf_overrun;
    unsigned reserved[9];
};

struct micom_line_state {
    int fd;                             // the open port; negative when not open
    struct termios saved;               // the port's settings as setup found them
    struct micom_line_termios2 saved2;  // the same as the kernel's termios2, speeds included...
    bool has_termios2;                  // ...where the kernel has it: settings are then read back and put back by it
    int watch;                          // readable once a signal that the caller holds is pending; -1: none
    micom_lock lock;                    // the port's locks that the run holds
    micom_line_counts counts;           // the driver's counters, as last read
    unsigned faults;                    // their input faults as the letter was written...
    bool counting;                      // ...where the driver has counters
};

// Returns the port's descriptor (never 0, 1 or 2) once it is open, is a
// terminal and no other run or program holds it; another run, or a program
// that holds the port's flock or UUCP lock file, is waited for, about 12 s at
// most, unless a held signal comes first. The record's watch is set before.
// Returns a negative value, with nothing held, when the port cannot be opened
// for reading and writing, is no terminal, is in another program's exclusive
// use, or stays taken; a run that may not open the port leaves no lock file
// behind.
int micom_line_open(micom_line_state *line);

// Returns true once the settings are saved, waiting input dropped and the line
// mode in force, as read back from the driver; false, with the port closed,
// its lock let go and nothing written to it, when its settings cannot be read
// (it hung up meanwhile), or when the driver did not take the line mode whole
// (the saved settings are then put back first).
bool micom_line_setup(micom_line_state *line);

// Returns true once the driver has cleared RTS, or has no modem lines (also
// once the port has hung up); RTS alone is touched.
bool micom_line_rts_clear(micom_line_state *line);

// Returns true once the driver reports the byte sent: drops the input that
// came since setup, reads the driver's counters, queues the one byte as it is
// (waiting at most a second in all, for room and for the drain, while the
// port's output is stopped). Returns
// false when the write fails, or when the byte is still queued after a second
// or a held signal comes; it is then dropped and never leaves.
bool micom_line_write_byte(micom_line_state *line, uint8_t byte);

// Returns true when the driver counted a framing, parity or overrun fault or
// a break on the input since the write dropped it, or had counters then and
// refuses them now (the port has hung up): what was read since may not be
// what was sent. False where the driver keeps no counters (a pseudo-terminal,
// many USB serial drivers) or nothing was written.
bool micom_line_input_faulted(micom_line_state *line);

// Returns true once the driver has set RTS, or has no modem lines (also once
// the port has hung up); RTS alone is touched.
bool micom_line_rts_set(micom_line_state *line);

// Returns 1 with *byte received, 0 when ms passed without one (or the driver
// had none after all), negative on error, hang-up or a held signal; *byte is
// untouched unless 1.
int micom_line_read_byte(micom_line_state *line, uint8_t *byte, int ms);

// Returns nothing: waits until the port has sent its output (a few tens of
// milliseconds at most, else drops it), puts the saved settings back (through
// a fresh descriptor when the port has hung up under the run), closes the port
// and then releases its locks.
void micom_line_restore_close(micom_line_state *line);

#endif

// The emulated board: runs a program in a private mount namespace whose /dev
// holds the board's devices, and collects what it prints; other programs on a
// shared board can stop, lock, change or signal things during the run.
//
// /dev there has null, zero, full and urandom from the host, "/dev/p41och07" (a file
// standing for the MDIN200, served by the stand-in libpelt4100) and "/dev/ttyS2"
// (a pseudo-terminal whose master side the simulated MICOM answers). The program
// runs unchanged with its built-in device paths. Needs root.

#ifndef EMU_BOARD_H
#define EMU_BOARD_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <termios.h>

#include "micom_sim.h"

struct emu_board {
    const char *chip;                   // file at /dev/p41och07; absent when null
    bool chip_read_only;                // mounted read-only: it cannot be opened for writing
    const micom_sim_script *micom;      // a MICOM at /dev/ttyS2; absent when null
    const struct termios *port_mode;    // the port's settings before the run; the pty's own when null
    const char *cwd;                    // the program's working directory; the caller's when null
    const char *lock_dir;               // a host folder as the board's /run/lock; a fresh one of
                                        // the run's own (as a board's tmpfs) when null
    int crowd_to;                       // descriptors up to this one taken before the program starts; 0: none
    int closed_descriptors;             // bit n: descriptor n closed when the program starts
    const char *null_node;              // a host file at /dev/null instead of the null device; "": none
    bool session_leader;                // the program leads a session of its own, with no terminal;
                                        // else it is a job of a shell's session
    int open_files;                     // the program's limit of open descriptors; 0: the caller's
    uint64_t ignored_signals;           // bit n-1: signal n ignored when the program starts...
    uint64_t blocked_signals;           // ...or blocked
    const char *port_node;              // a host file or node at /dev/ttyS2 instead of the MICOM's port
    unsigned port_speed;                // a speed no B constant names, set before the run; 0: none
    bool port_exclusive;                // another program holds the port in exclusive mode (TIOCEXCL)
    bool locks_unlisted;                // the kernel's list of locks (/proc/locks) shows the program
                                        // none, as where /proc is missing or a holder is in another
                                        // PID namespace
    const char *locks_list;             // a file that the program reads as the kernel's list of locks
                                        // instead: the same list at every run, whatever else the
                                        // machine locks meanwhile
    bool locks_port_alone;              // the list that the program reads shows the port's flock
                                        // alone (as port_locked holds it), at every look
    bool out_closed;                    // stdout a pipe whose reader has gone
    bool out_background;                // stdout the program's terminal, and the program a background
                                        // job of its session, brought to the foreground when it stops...
    bool out_foreground;                // stdout the program's terminal, and the program its foreground job...
    bool out_tostop;                    // ...with tostop set

    // What other programs do meanwhile, in ms from the start; 0: nothing.
    bool port_locked;                   // another program holds the port's flock throughout
    double port_stopped_ms;             // the port's output stopped (tcflow) from the start until then,
                                        // or until the program has ended, when the MICOM still gets what it held
    const struct termios *port_change;  // another program applies these settings to the port...
    double port_change_ms;              // ...this long after the start
    double port_hangup_ms;              // the session whose controlling terminal is the port ends then...
    bool port_session_locks;            // ...and holds the port's flock until then, as a terminal program does
    double out_stopped_ms;              // stdout is a terminal stopped with Ctrl-S until then (else a pipe)
    double out_full_gone_ms;            // stdout a full pipe, whose reader goes away then
    int signal;                         // sent to the program...
    double signal_ms;                   // ...this long after the start...
    bool signal_after_output;           // ...or once its first output has come
    bool from_port_open;                // the change's, the signal's and the hang-up's times count
                                        // from the moment the program (or a process of its group)
                                        // has the port open, rather than from the start
};

struct emu_run {
    char out[16384];
    size_t out_len;
    char err[4096];
    size_t err_len;
    int status;                         // as waitpid gives it
    double ms;                          // from start to the end of the program's output
    double first_out_ms;                // from start to the program's first output byte
    int stops;                          // times the program was stopped (and continued)
    micom_sim_report micom;
    dev_t port_device;                  // the port's device numbers
    struct termios port_before;         // the port's settings as the program found them
    bool port_at_hangup_known;
    struct termios port_at_hangup;      // the port's settings as the hang-up left them
    bool port_after_known;
    struct termios port_after;          // the port's settings once the program has ended
    unsigned port_after_speed;          // and its output speed in baud; 0 when the kernel does not tell
};

// Returns 0 once the program has run and ended, -1 when the board could not be
// set up; the reason is in err. path is looked up in PATH when it has no slash;
// a program that could not be started on the board ends with status 127.
// argv ends with a null pointer and may be empty.
int emu_board_run(const emu_board *board, const char *path, char *const argv[], emu_run *run);

#endif

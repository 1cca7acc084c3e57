// Helpers for running the shipped tools on the emulated board.
//
// The tools under test are those of this build, or of the build that
// BOARD_TOOLS_BIN names; BOARD_TOOLS_RUNNER (for instance
// "qemu-arm -L /usr/arm-linux-gnueabihf") runs them on another processor, and
// BOARD_TOOLS_OLD_KERNEL (standins/oldkernel) under the system calls of Linux 2.6.16.
// BOARD_TOOLS_LIBC names their C library where it is not glibc.

#ifndef BOARD_TEST_H
#define BOARD_TEST_H

#include <stdint.h>
#include <termios.h>

#include <string>
#include <vector>

#include "emu_board.h"

// How the tool's own name reaches it.
enum board_test_name { board_test_name_path, board_test_name_given, board_test_name_none };

struct board_test_call {
    std::vector<std::string> words;     // the arguments after the name
    board_test_name name = board_test_name_path;
    std::string given_name;             // with board_test_name_given
    std::vector<std::string> wrapper;   // a program that runs the tool, e.g. strace and its options
    std::string bin;                    // a copy of the tools under test, and of oldkernel where it
                                        // is used (board_test_copy_tool); "": the build's own
};

// What the tests read from the C library that the tools under test were built
// against: BOARD_TOOLS_LIBC names it, glibc when unset.
struct board_test_libc {
    const char *name;           // "glibc", "musl", "musl-static", "uclibc-ng" or "uclibc"
    const char *soname;         // its NEEDED entry; null when linked in statically
    const char *largefile;      // what it adds to open's flags, as strace shows them
    bool expands_origin;        // its loader expands $ORIGIN in a search path
};

// Returns the C library of the tools under test.
const board_test_libc &board_test_tools_libc();

// Returns the path of a tool under test, e.g. "mdinreg".
std::string board_test_tool(const char *tool);

// Returns true once dir holds copies of the tool and, under an emulated older
// kernel, of oldkernel, both mode 0755: another user reaches them there,
// where a build tree under a private folder (mktemp -d) is out of reach.
bool board_test_copy_tool(const char *tool, const std::string &dir);

// Returns what a shell wrapper left in dir/name, and removes it.
std::string board_test_take(const std::string &dir, const char *name);

// Returns true when the tools under test are this build's own, built with a
// sanitizer: its runtime adds libraries, descriptors, calls and start-up time
// of its own, which the rows that read the binary, trace its calls or time
// its bounds would take for the tool's.
bool board_test_sanitized();

// Skips such a row, saying why.
#define BOARD_TEST_SKIP_IF_SANITIZED(why) \
    if (board_test_sanitized()) \
    GTEST_SKIP() << "a sanitized build: " << (why)

// Returns true when the tools under test run on this processor directly.
bool board_test_native();

// Returns true when the tools under test are this build's own (BOARD_TOOLS_BIN unset).
bool board_test_own_tools();

// Returns true when the tools under test run under standins/oldkernel.
bool board_test_old_kernel();

// Returns 0 once the tool has run on the board; as emu_board_run.
int board_test_run(const emu_board *board, const char *tool, const board_test_call &call, emu_run *run);

// Returns the tool's standard output.
std::string board_test_out(const emu_run *run);

// Returns the tool's standard error (without qemu-user's own line on a signal that dumps core).
std::string board_test_err(const emu_run *run);

// Returns "exit N" or "signal N" for the run's ending.
std::string board_test_ending(const emu_run *run);

// Returns the path of a new chip file of size bytes, all registers 0.
std::string board_test_chip(size_t size = 128 * 1024);

// Returns the register's value as the chip file holds it, high byte first;
// -1 when the file cannot be read there (missing, or too short).
int board_test_chip_register(const std::string &chip, uint16_t reg);

// Returns what micomcmd prints for letter and its reply bytes, e.g. {"01", "FF"}.
std::string board_test_micom_reply(char letter, const std::vector<const char *> &bytes);

// Returns what micomcmd prints for a letter that was announced but never left.
std::string board_test_micom_not_sent(char letter);

// Returns mdinreg's whole output for a read or a write ("READ", "WRITE").
std::string board_test_mdin_block(const char *kind, const char *address, const char *value);

// Returns the settings that the end-to-end runs find on the port: canonical,
// echoing, 9600 baud, with an unusual interrupt character, so that a restore
// that misses anything shows.
struct termios board_test_port_found();

// A mode that another program sets on the port during a run.
struct board_test_mode_change {
    const char *label;
    tcflag_t lflag_set;         // added to the port's local flags
    cc_t vmin, vtime;
};

// The mode changes that a run's reads must outlast: canonical input, VMIN 1
// with no time, and a ten-second VTIME.
extern const board_test_mode_change board_test_mode_canonical, board_test_mode_min_1, board_test_mode_time_100;

// Returns mode with the change made to it.
struct termios board_test_mode_changed(struct termios mode, const board_test_mode_change &change);

// A run begun with standard descriptors closed, and something or nothing at
// /dev/null to fill them.
struct board_test_closed_case {
    const char *label;
    int closed;                 // bit n: descriptor n closed at the start
    const char *null_node;      // what stands at /dev/null (null: the null device, "": nothing)
    bool prints;                // the whole output reaches stdout
    const char *ending;         // a stdout left closed refuses the output
};

// Returns the closed-descriptor cases that both tools meet alike; plain_file
// and other_device stand at /dev/null in two of them, and must outlive them.
std::vector<board_test_closed_case> board_test_closed_cases(const std::string &plain_file,
                                                            const std::string &other_device);

// Returns the master side of a new pseudo-terminal, non-blocking, with its
// other side's path in device; -1 when there is none.
int board_test_terminal(std::string *device);

// Returns every field of a terminal attribute record as text, for comparisons.
std::string board_test_termios(const struct termios &mode);

// Returns the entries of one tag (NEEDED, RUNPATH, RPATH) of a binary's dynamic
// section, but for the program interpreter, which the stack protector's guard
// brings into NEEDED on ARM.
std::vector<std::string> board_test_dynamic(const std::string &binary, const char *tag);

#endif

// A simulated MICOM on the master side of a pseudo-terminal.
//
// The first byte that the tool sends is its command; the simulator answers it
// as the script says and only records whatever else arrives. On a line that
// serves many runs (every_command), each byte that has an answer is a command,
// answered when no other answer is under way. An answer is a
// list of steps separated by blanks:
//   12         send the byte 0x12 (two hexadecimal digits)
//   wait300    pause 300 ms
//   hangup     close the master side: the port is hung up
//   vhangup    hang the port up for every program that has it open, as the
//              end of a login session on it does; the MICOM stays on the line
//   signal2    deliver signal 2 to the tool, as Ctrl-C at its shell would
// and, on the emulated board's telnet socket only (the UART's line faults):
//   break      a break on the line, which the UART reads as a byte 0x00
//   framing12  send the byte 0x12 with a framing error
//   parity12   send the byte 0x12 with a parity error
// Answers separated by | are taken in turn, one for each time the command
// comes, the last for every time after. A command with no answer in the
// script meets silence.

#ifndef MICOM_SIM_H
#define MICOM_SIM_H

#include <stdint.h>
#include <termios.h>

struct micom_sim_script {
    const char *stale;          // bytes on the line before the tool starts, same notation
    const char *unprompted;     // steps taken from the tool's start, until a command comes
    const char *answer[256];    // by command byte
    bool every_command;         // answer every command, not only the first
    bool line_faults;           // the emulated board's line is QEMU's telnet socket, for break, framing, parity
};

struct micom_sim_report {
    uint8_t received[64];       // every byte the tool sent, in order
    int received_count;
    bool commanded;
    struct termios mode_at_command;     // the port's mode when the command arrived
    double command_ms;          // when it arrived, since the board started the tool
    double signal_ms;           // when the tool was signalled, since the board started it
};

struct micom_sim_answer {       // an answer under way
    const char *next;           // the steps still to take; null when done
    double due_ms;              // when the next step is due
    bool telnet;                // the line is QEMU's telnet socket
    int skipping;               // bytes of a telnet command still to skip
    uint8_t turns[256];         // by command byte: the answers taken so far
};

// Returns true when every step of the answer is well formed.
bool micom_sim_answer_valid(const char *steps);

// Returns nothing: writes the stale bytes of the script to the master side.
void micom_sim_write_stale(int master, const micom_sim_script *script);

// Returns nothing: takes what the tool sent and starts the answer to a first command.
void micom_sim_receive(int master, const micom_sim_script *script, double now_ms,
                       micom_sim_report *report, micom_sim_answer *answer);

// Returns the master descriptor, -1 once hung up: takes the steps that are due.
int micom_sim_step(int master, int tool_pid, double now_ms,
                   micom_sim_report *report, micom_sim_answer *answer);

// Returns the milliseconds until the next step, -1 when none waits.
int micom_sim_wait_ms(const micom_sim_answer *answer, double now_ms);

#endif

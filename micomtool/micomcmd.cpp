// micomcmd: send a one-letter command to the board's system microcontroller
// (MICOM) and print the bytes it sends back.
//
//   micomcmd LETTER       LETTER is one of S, V, H, R, W, in either case
//
// S, V and W are answered with up to four bytes; H and R with none. The serial
// line is left with the settings it had, also when the run is interrupted.
// The manual page, micomcmd(8), holds the one list of its lines and exit
// statuses.

#include <signal.h>
#include <stdint.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include "board_output.h"
#include "board_start.h"
#include "board_wait.h"
#include "micom_bounds.h"
#include "micom_line.h"
#include "micom_signals.h"

static const uint8_t micom_commands[] = {'S', 'V', 'H', 'R', 'W'};
static const int micom_status_send_failed = 1;
static const int micom_status_output_failed = 2;
static const int micom_status_reply_garbled = 3;
static const int micom_status_open_failed = 255;

struct micom_reply {
    uint8_t bytes[micom_bounds_reply_bytes];
    int count;
};

// Lines for stdout. Deferred ones wait until the port is put back.
struct micom_output {
    board_output lines;
    bool deferred;
};

// Returns the status once the lines are out, however long stdout takes: the
// run holds nothing.
static int micom_print_alone(micom_output *out, int status)
{
    return board_output_flush(&out->lines, -1, -1) || status ? status : micom_status_output_failed;
}

static int micom_usage(micom_output *out, const char *name)
{
    board_output_usage(&out->lines, name, "S/V/H/R/W/");
    return micom_print_alone(out, 0);
}

// Returns the command in upper case, or 0 for a word that starts with no command.
static uint8_t micom_command_letter(const char *word)
{
    // Bit 5 clear folds an ASCII letter to its capital; only the two cases of
    // a letter fold onto it, and no byte outside ASCII does.
    uint8_t upper = static_cast<uint8_t>(word[0]) & ~0x20;
    for (uint8_t command : micom_commands)
        if (upper == command)
            return upper;
    return 0;
}

static bool micom_command_has_reply(uint8_t letter)
{
    return letter != 'H' && letter != 'R';
}

// A background job that writes to its terminal with tostop set is stopped by
// the kernel; with SIGTTOU held it would write instead. Its lines then wait
// until the port is put back, and the stop comes there, as the caller chose.
// The job's group by the kernel's call, which the C library's getpgrp wraps.
static bool micom_output_stops_job(const micom_signals *signals)
{
    pid_t foreground = 0;
    struct termios mode;
    return micom_signals_held(signals, SIGTTOU) && ioctl(STDOUT_FILENO, TIOCGPGRP, &foreground) == 0
           && foreground != static_cast<pid_t>(syscall(SYS_getpgid, 0)) && tcgetattr(STDOUT_FILENO, &mode) == 0 && (mode.c_lflag & TOSTOP);
}

static void micom_print(micom_output *out, const char *format, unsigned value)
{
    board_output_print(&out->lines, format, value);
}

// Returns true once every line is out; each wait for stdout lasts ms at most
// (no bound when negative) and ends early on a held signal.
static bool micom_flush(micom_output *out, int watch, int ms)
{
    return !out->deferred && board_output_flush(&out->lines, watch, ms);
}

// Returns false when the letter was announced but the send failed: it did not
// leave, or RTS could not be cleared for it (it is then never written) or set
// again after it; true otherwise. RTS stays cleared from before the
// announcement until the byte has left. A signal before the announcement is
// out sends nothing and announces nothing, and ends the run at release; once
// it is out, the letter follows.
static bool micom_send(micom_line_state *line, uint8_t letter, micom_output *out)
{
    bool sent = true;
    bool cleared = micom_line_rts_clear(line);
    if (!board_wait_signalled(line->watch)) {
        micom_print(out, "SEND %c TO MICOM\n", letter);
        if (micom_flush(out, line->watch, micom_bounds_output_wait_ms) || !board_wait_signalled(line->watch))
            sent = cleared && micom_line_write_byte(line, letter);
        else
            board_output_drop_unwritten(&out->lines);
    }
    // Set again in every case: a clear that failed may have taken effect.
    return micom_line_rts_set(line) && sent;
}

// Ends after four bytes, a read error or a held signal, or a long silence:
// each read waits no longer than the silence has left.
static void micom_collect_reply(micom_line_state *line, micom_reply *reply)
{
    board_wait_moment quiet_until = board_wait_deadline(micom_bounds_reply_silence_ms);
    for (int left; reply->count < micom_bounds_reply_bytes && (left = board_wait_left_ms(quiet_until)) > 0;) {
        int got = micom_line_read_byte(line, &reply->bytes[reply->count], left);
        if (got < 0)
            return;
        if (got > 0) {
            reply->count++;
            quiet_until = board_wait_deadline(micom_bounds_reply_silence_ms);
        }
    }
}

// A letter that never left was answered by nothing: no reply was awaited. A
// garbled reply is printed as it came, for whoever looks into the line.
static void micom_print_outcome(const micom_line_state *line, bool lost, bool garbled, const micom_reply *reply,
                                micom_output *out)
{
    if (lost)
        board_output_add(&out->lines, "MICOM SEND FAILED\n");
    for (int i = 0; i < reply->count; i++)
        micom_print(out, "READ DATA(0x%02X)\n", reply->bytes[i]);
    if (garbled)
        board_output_add(&out->lines, "MICOM REPLY GARBLED\n");
    micom_flush(out, line->watch, micom_bounds_output_wait_ms);
}

static int micom_open_failed(micom_output *out)
{
    board_output_add(&out->lines, "MICOM OPEN FAILED\n");
    return micom_print_alone(out, micom_status_open_failed);
}

int main(int argc, char **argv)
{
    board_start_keep_standard_streams();
    micom_output out = {};
    const char *name = board_start_name(argc, argv, "micomcmd");
    uint8_t letter = argc > 1 ? micom_command_letter(argv[1]) : 0;
    if (!letter)
        return micom_usage(&out, name);

    // Held before the port is touched, so that no signal leaves it in the line
    // mode. A run that cannot hold them (the caller's mask unread, no
    // descriptor left for the watch) never touches the port: for the caller
    // the port could not be had.
    micom_signals signals;
    if (!micom_signals_hold(&signals))
        return micom_open_failed(&out);
    micom_line_state line;
    line.watch = signals.watch;
    if (micom_line_open(&line) < 0 || !micom_line_setup(&line)) {
        // A signal that ended the wait for the port ends the process here.
        micom_signals_release(&signals);
        return micom_open_failed(&out);
    }

    out.deferred = micom_output_stops_job(&signals);
    bool lost = !micom_send(&line, letter, &out);
    micom_reply reply = {};
    bool garbled = false;
    if (!lost && micom_command_has_reply(letter)) {
        micom_collect_reply(&line, &reply);
        garbled = micom_line_input_faulted(&line);
    }
    micom_print_outcome(&line, lost, garbled, &reply, &out);
    micom_line_restore_close(&line);

    // A signal held during the run ends or stops the process here, with the
    // port put back and unlocked.
    micom_signals_release(&signals);
    // The run holds nothing now: whatever stdout has not taken yet (a terminal
    // still stopped with Ctrl-S, a background job's deferred lines) goes out
    // without a bound, and a signal meanwhile acts as on any program.
    out.deferred = false;
    micom_flush(&out, -1, -1);
    // What the MICOM said counts before what stdout could take of it.
    if (lost)
        return micom_status_send_failed;
    if (garbled)
        return micom_status_reply_garbled;
    return out.lines.refused ? micom_status_output_failed : 0;
}

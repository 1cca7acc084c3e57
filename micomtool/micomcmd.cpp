// micomcmd: send a one-letter command to the board's system microcontroller
// (MICOM) and print the bytes it sends back.
//
//   micomcmd LETTER       LETTER is one of S, V, H, R, W, in either case
//
// S, V and W are answered with up to four bytes; H and R with none. The serial
// line is left with the settings it had, also when the run is interrupted.

#include <csignal>
#include <cstdint>
#include <cstdio>

#include "micom_line.h"

static const int micom_reply_max = 4;
// Empty reads in a row, a tenth of a second each, after which the MICOM is
// taken to have nothing more to say.
static const int micom_reply_silence_reads = 20;
static const int micom_status_open_failed = 255;
// Signals that would otherwise end the run with the line still in its mode.
static const int micom_held_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

struct micom_reply {
    uint8_t bytes[micom_reply_max];
    int count;
};

static int micom_usage(const char *name)
{
    printf("%s argument error !!!\n", name);
    printf("%s usage : %s S/V/H/R/W/\n", name, name);
    return 0;
}

// Returns the command in upper case, or 0 for a word that starts with no command.
static uint8_t micom_command_letter(const char *word)
{
    switch (static_cast<uint8_t>(word[0])) {
    case 'S': case 's': return 'S';
    case 'V': case 'v': return 'V';
    case 'H': case 'h': return 'H';
    case 'R': case 'r': return 'R';
    case 'W': case 'w': return 'W';
    default: return 0;
    }
}

static bool micom_command_has_reply(uint8_t letter)
{
    return letter != 'H' && letter != 'R';
}

static void micom_hold_signals(sigset_t *before)
{
    sigset_t held;
    sigemptyset(&held);
    for (int signal : micom_held_signals)
        sigaddset(&held, signal);
    sigprocmask(SIG_BLOCK, &held, before);
}

static bool micom_signal_waiting()
{
    sigset_t waiting;
    sigpending(&waiting);
    for (int signal : micom_held_signals)
        if (sigismember(&waiting, signal))
            return true;
    return false;
}

// RTS stays cleared from before the announcement until the byte is queued.
static void micom_send(micom_line_state *line, uint8_t letter)
{
    micom_line_rts_clear(line);
    printf("SEND %c TO MICOM\n", letter);
    micom_line_write_byte(line, letter);
    micom_line_rts_set(line);
}

// Ends after four bytes, a read error, a long silence or a held signal.
static void micom_collect_reply(micom_line_state *line, micom_reply *reply)
{
    int silent_reads = 0;
    while (reply->count < micom_reply_max) {
        int got = micom_line_read_byte(line, &reply->bytes[reply->count]);
        if (got < 0)
            return;
        if (got > 0) {
            reply->count++;
            silent_reads = 0;
            continue;
        }
        if (++silent_reads == micom_reply_silence_reads || micom_signal_waiting())
            return;
    }
}

static void micom_print_reply(const micom_reply *reply)
{
    for (int i = 0; i < reply->count; i++)
        printf("READ DATA(0x%02X)\n", reply->bytes[i]);
}

int main(int argc, char **argv)
{
    const char *name = argc > 0 && argv[0][0] ? argv[0] : "micomcmd";
    uint8_t letter = argc > 1 ? micom_command_letter(argv[1]) : 0;
    if (!letter)
        return micom_usage(name);

    micom_line_state line;
    if (micom_line_open(&line) < 0) {
        puts("MICOM OPEN FAILED");
        return micom_status_open_failed;
    }

    sigset_t before;
    micom_hold_signals(&before);
    micom_line_setup(&line);
    micom_send(&line, letter);
    micom_reply reply = {};
    if (micom_command_has_reply(letter))
        micom_collect_reply(&line, &reply);
    micom_print_reply(&reply);
    micom_line_restore_close(&line);

    // A signal held during the run ends the process here, with the line put back.
    fflush(stdout);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    return 0;
}

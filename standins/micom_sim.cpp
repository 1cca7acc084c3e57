// The simulated MICOM: answers one command byte per run as its script says.

#include "micom_sim.h"

#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

enum micom_sim_kind {
    micom_sim_byte, micom_sim_wait, micom_sim_hangup, micom_sim_vhangup, micom_sim_signal,
    micom_sim_break, micom_sim_framing, micom_sim_parity, micom_sim_bad
};

struct micom_sim_token {
    micom_sim_kind kind;
    long value;
    const char *rest;
};

static bool micom_sim_number(const char *text, size_t length, int base, long *value)
{
    char word[16];
    if (length == 0 || length >= sizeof word)
        return false;
    memcpy(word, text, length);
    word[length] = '\0';
    char *end;
    *value = strtol(word, &end, base);
    return *end == '\0' && *value >= 0;
}

static bool micom_sim_prefixed(const char *word, size_t length, const char *prefix, long *value)
{
    size_t n = strlen(prefix);
    return length > n && strncmp(word, prefix, n) == 0 && micom_sim_number(word + n, length - n, 10, value);
}

// Returns the next step of steps, with rest null when there is none.
static micom_sim_token micom_sim_next(const char *steps)
{
    micom_sim_token token = {micom_sim_bad, 0, nullptr};
    steps += strspn(steps, " ");
    if (*steps == '\0' || *steps == '|')
        return token;
    size_t length = strcspn(steps, " |");
    token.rest = steps + length;
    if (length == 6 && strncmp(steps, "hangup", 6) == 0)
        token.kind = micom_sim_hangup;
    else if (length == 7 && strncmp(steps, "vhangup", 7) == 0)
        token.kind = micom_sim_vhangup;
    else if (micom_sim_prefixed(steps, length, "wait", &token.value))
        token.kind = micom_sim_wait;
    else if (micom_sim_prefixed(steps, length, "signal", &token.value))
        token.kind = micom_sim_signal;
    else if (length == 5 && strncmp(steps, "break", 5) == 0)
        token.kind = micom_sim_break;
    else if (length == 9 && strncmp(steps, "framing", 7) == 0 && micom_sim_number(steps + 7, 2, 16, &token.value))
        token.kind = micom_sim_framing;
    else if (length == 8 && strncmp(steps, "parity", 6) == 0 && micom_sim_number(steps + 6, 2, 16, &token.value))
        token.kind = micom_sim_parity;
    else if (length == 2 && micom_sim_number(steps, 2, 16, &token.value))
        token.kind = micom_sim_byte;
    return token;
}

bool micom_sim_answer_valid(const char *steps)
{
    for (const char *turn = steps; turn; turn = strchr(turn, '|') ? strchr(turn, '|') + 1 : nullptr)
        for (micom_sim_token t = micom_sim_next(turn); t.rest; t = micom_sim_next(t.rest))
            if (t.kind == micom_sim_bad)
                return false;
    return true;
}

// Returns the answer's turn-th alternative (from 0), or its last.
static const char *micom_sim_turn(const char *steps, int turn)
{
    for (const char *bar; turn > 0 && (bar = strchr(steps, '|')); turn--)
        steps = bar + 1;
    return steps;
}

// Telnet's interpret-as-command byte: on QEMU's telnet socket a data byte
// 0xFF goes doubled, and IAC BRK is a break on the UART's line.
static const uint8_t micom_sim_iac = 0xff, micom_sim_iac_break = 0xf3;
// The emulated board's own commands (its QEMU change): the next byte comes
// with a framing or a parity error.
static const uint8_t micom_sim_iac_framing = 0xf7, micom_sim_iac_parity = 0xf8;

static void micom_sim_write(int master, const uint8_t *bytes, size_t count)
{
    if (write(master, bytes, count) != static_cast<ssize_t>(count))
        return;     // a port already gone: the tool has ended
}

static void micom_sim_send(int master, long value, bool telnet = false)
{
    uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value)};
    micom_sim_write(master, bytes, telnet && bytes[0] == micom_sim_iac ? 2 : 1);
}

static void micom_sim_command(int master, uint8_t command)
{
    const uint8_t bytes[2] = {micom_sim_iac, command};
    micom_sim_write(master, bytes, 2);
}

void micom_sim_write_stale(int master, const micom_sim_script *script)
{
    if (!script->stale)
        return;
    for (micom_sim_token t = micom_sim_next(script->stale); t.rest; t = micom_sim_next(t.rest))
        if (t.kind == micom_sim_byte)
            micom_sim_send(master, t.value);
}

void micom_sim_receive(int master, const micom_sim_script *script, double now_ms,
                       micom_sim_report *report, micom_sim_answer *answer)
{
    uint8_t bytes[64];
    ssize_t n = read(master, bytes, sizeof bytes);
    for (ssize_t i = 0; i < n; i++) {
        // QEMU opens its telnet socket with a few options (IAC WILL ECHO and
        // the like, three bytes each); the tool never sends 0xFF.
        if (answer->telnet && (answer->skipping > 0 || bytes[i] == micom_sim_iac)) {
            answer->skipping = answer->skipping > 0 ? answer->skipping - 1 : 2;
            continue;
        }
        if (report->received_count < static_cast<int>(sizeof report->received))
            report->received[report->received_count++] = bytes[i];
        bool first = !report->commanded;
        if (script->every_command ? !script->answer[bytes[i]] || answer->next : !first)
            continue;
        report->commanded = true;
        if (first) {
            tcgetattr(master, &report->mode_at_command);
            report->command_ms = now_ms;
        }
        answer->next = micom_sim_turn(script->answer[bytes[i]], answer->turns[bytes[i]]++);
        answer->due_ms = now_ms;
    }
}

// Every descriptor of the port's side is hung up, and settings go back to the
// driver's own; the port can be opened afresh. Needs CAP_SYS_ADMIN.
static void micom_sim_vhangup_port(int master)
{
    int port = ioctl(master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (port >= 0) {
        ioctl(port, TIOCVHANGUP);
        close(port);
    }
}

int micom_sim_step(int master, int tool_pid, double now_ms,
                   micom_sim_report *report, micom_sim_answer *answer)
{
    while (answer->next && master >= 0 && answer->due_ms <= now_ms) {
        micom_sim_token t = micom_sim_next(answer->next);
        answer->next = t.rest;
        if (t.kind == micom_sim_byte) {
            micom_sim_send(master, t.value, answer->telnet);
        } else if (t.kind == micom_sim_break) {
            micom_sim_command(master, micom_sim_iac_break);
        } else if (t.kind == micom_sim_framing || t.kind == micom_sim_parity) {
            micom_sim_command(master, t.kind == micom_sim_framing ? micom_sim_iac_framing : micom_sim_iac_parity);
            micom_sim_send(master, t.value, answer->telnet);
        } else if (t.kind == micom_sim_wait) {
            answer->due_ms = now_ms + static_cast<double>(t.value);
        } else if (t.kind == micom_sim_signal) {
            kill(tool_pid, static_cast<int>(t.value));
            report->signal_ms = now_ms;
        } else if (t.kind == micom_sim_vhangup) {
            micom_sim_vhangup_port(master);
        } else if (t.kind == micom_sim_hangup) {
            close(master);
            master = -1;
        }
    }
    return master;
}

int micom_sim_wait_ms(const micom_sim_answer *answer, double now_ms)
{
    if (!answer->next)
        return -1;
    double left = answer->due_ms - now_ms;
    return left > 0 ? static_cast<int>(left) + 1 : 0;
}

// Both tools on the emulated ARM board: a real kernel, a real 8250 serial
// driver programming a 16550 UART, the MICOM at the other end of it. The
// armhf and armel builds, the static micomcmd, and the armhf micomcmd once
// more under the system calls of Linux 2.6.16 (oldkernel).

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <sstream>
#include <string>
#include <vector>

#include "arm_board.h"
#include "board_test.h"

namespace {

const auto mdin_block = board_test_mdin_block;
const auto reply = board_test_micom_reply;

// A port that the tool finds canonical, echoing and at 9600 baud.
const char *const port_found = "stty -F /dev/ttyS2 9600 icanon echo icrnl opost\n";

struct run_case {
    const char *run;
    std::string command;    // a shell command, with on()'s helpers (tests/board/init)
    std::string out;
    int status;
    std::string micom;      // what the MICOM received during the run
};

// Each micomcmd run as the board's kernel has it: today's, or Linux 2.6.16,
// the first with ARM EABI (every run through oldkernel); each booted with
// high-resolution timers, and as a kernel of that era without them, whose
// every sleep ends on a tick (4 ms here, HZ=250).
struct arm_board_kernel : ::testing::TestWithParam<const char *> {};

INSTANTIATE_TEST_SUITE_P(arm_board, arm_board_kernel,
                         ::testing::Values("today", "linux_2_6_16", "today_on_ticks", "linux_2_6_16_on_ticks"));

bool on_ticks(const std::string &kernel)
{
    return kernel.find("_on_ticks") != std::string::npos;
}

// The kernel's command line for a boot on ticks: no high-resolution timers,
// and the tick never stopped.
std::string kernel_args(const std::string &kernel)
{
    return on_ticks(kernel) ? "highres=off nohz=off" : "";
}

std::string board_script(const std::vector<run_case> &cases, bool chip, const std::string &kernel = "today")
{
    std::string script = port_found;
    if (kernel.rfind("linux_2_6_16", 0) == 0)
        script += "export PATH=/opt/oldkernel/bin:$PATH\n";
    if (chip)
        script += "dd if=/dev/zero of=/dev/p41och07 bs=1024 count=128 2>/dev/null\n";
    for (const run_case &c : cases)
        script += std::string("on ") + c.run + " '" + c.command + "'\n";
    return script;
}

void expect_runs(arm_board_boot &boot, const std::vector<run_case> &cases)
{
    ASSERT_EQ(boot.runs.count("done"), 1u) << boot.console;
    for (const run_case &c : cases) {
        SCOPED_TRACE(c.command);
        auto &run = boot.runs[c.run];
        EXPECT_EQ(arm_board_bytes(run["out"]), c.out);
        EXPECT_EQ(arm_board_bytes(run["err"]), "");
        EXPECT_EQ(run["status"], std::to_string(c.status));
        EXPECT_EQ(run["stty-after"], run["stty-before"]) << "the port's settings changed";
        EXPECT_NE(run["stty-before"], "");
        EXPECT_EQ(run["micom"], c.micom) << "what the MICOM received";
    }
}

// One access to a UART register, from QEMU's trace, with the line
// parameters in force then.
struct uart_access {
    bool write;
    unsigned address, value;
    std::string line, parameters;
};

std::vector<uart_access> uart_accesses(const std::string &trace)
{
    std::vector<uart_access> accesses;
    std::istringstream in(trace);
    std::string parameters;
    for (std::string line; std::getline(in, line);) {
        uart_access a = {};
        if (line.rfind("serial_update_parameters ", 0) == 0)
            parameters = line.substr(25);
        else if (sscanf(line.c_str(), "serial_read read addr 0x%x val 0x%x", &a.address, &a.value) == 2
                 || (a.write = sscanf(line.c_str(), "serial_write write addr 0x%x val 0x%x", &a.address, &a.value) == 2))
            accesses.push_back({a.write, a.address, a.value, line, parameters});
    }
    return accesses;
}

const unsigned uart_thr = 0, uart_lcr = 3, uart_mcr = 4, uart_lsr = 5;
const unsigned lcr_dlab = 0x80, lsr_temt = 0x40;

bool transmitter_empty(const uart_access &a)
{
    return !a.write && a.address == uart_lsr && (a.value & lsr_temt);
}

// The UART as its registers saw the command byte go out.
struct uart_send {
    bool found = false;
    std::string parameters;         // line parameters in force
    int mcr_before = 0, mcr_at = 0, mcr_after = 0;      // modem control around the byte; 0: none written
    std::string lines;              // the trace lines from RTS clear to RTS set
    bool empty_before_set = false;  // the transmitter read empty after the byte, before RTS was set
    bool empty_read = false;        // the transmitter read empty after the byte...
    bool divisor_changed = false;   // ...before the divisor latch was written
    std::string after;              // the trace lines from the byte to the divisor
};

// The last time the byte was written to the transmit register (earlier ones
// are the driver's loopback probe at boot); with DLAB set, offset 0 is the
// divisor latch instead.
uart_send uart_sent(const std::string &trace, uint8_t byte)
{
    const std::vector<uart_access> accesses = uart_accesses(trace);
    uart_send send;
    size_t at = accesses.size();
    bool dlab = false;
    for (size_t i = 0; i < accesses.size(); i++) {
        const uart_access &a = accesses[i];
        if (a.write && a.address == uart_lcr)
            dlab = a.value & lcr_dlab;
        if (a.write && a.address == uart_thr && !dlab && a.value == byte)
            at = i;
    }
    if (at == accesses.size())
        return send;
    send.found = true;
    send.parameters = accesses[at].parameters;

    // Back: the modem control in force at the byte, and the one before it.
    size_t from = at;
    for (size_t i = at; i-- > 0;) {
        if (accesses[i].write && accesses[i].address == uart_mcr) {
            if (from == at) {
                send.mcr_at = static_cast<int>(accesses[i].value);
                from = i;
            } else {
                send.mcr_before = static_cast<int>(accesses[i].value);
                break;
            }
        }
    }
    send.lines = "[" + send.parameters + "]\n";
    for (size_t i = from; i < at; i++)
        send.lines += accesses[i].line + "\n";
    // On: the next modem control, and whether the transmitter read empty first.
    for (size_t i = at; i < accesses.size(); i++) {
        send.lines += accesses[i].line + "\n";
        if (i > at && accesses[i].write && accesses[i].address == uart_mcr) {
            send.mcr_after = static_cast<int>(accesses[i].value);
            break;
        }
        send.empty_before_set = send.empty_before_set || transmitter_empty(accesses[i]);
    }
    // On: the next divisor latch, and whether the transmitter read empty first.
    for (size_t i = at; i < accesses.size(); i++) {
        send.after += accesses[i].line + "\n";
        if (accesses[i].write && accesses[i].address == uart_lcr && (accesses[i].value & lcr_dlab)) {
            send.divisor_changed = true;
            break;
        }
        send.empty_read = send.empty_read || transmitter_empty(accesses[i]);
    }
    return send;
}

const int mcr_dtr = 0x01, mcr_rts = 0x02, mcr_loop = 0x10;

// The letter went out at 57600 8N1 with RTS cleared from before it until the
// transmitter read empty, DTR untouched, and left before the port's own speed
// (9600) came back.
void expect_sent_under_rts(const std::string &trace, uint8_t letter)
{
    SCOPED_TRACE(std::string(1, static_cast<char>(letter)));
    uart_send send = uart_sent(trace, letter);
    ASSERT_TRUE(send.found) << "no command byte in the UART trace";
    EXPECT_EQ(send.parameters, "baudrate=57600 parity='N' data=8 stop=1");
    EXPECT_TRUE(send.mcr_before & mcr_rts) << "RTS was already clear";
    EXPECT_FALSE(send.mcr_at & mcr_rts) << "RTS not cleared for the byte";
    EXPECT_TRUE(send.mcr_after & mcr_rts) << "RTS not set again after the byte";
    EXPECT_EQ(send.mcr_at & mcr_dtr, send.mcr_before & mcr_dtr) << "DTR touched";
    EXPECT_EQ(send.mcr_after & mcr_dtr, send.mcr_before & mcr_dtr) << "DTR touched";
    EXPECT_FALSE(send.mcr_at & mcr_loop);
    EXPECT_TRUE(send.empty_before_set) << "RTS set before the transmitter read empty\n" << send.lines;
    EXPECT_TRUE(send.divisor_changed) << send.after;
    EXPECT_TRUE(send.empty_read) << "the divisor changed before the transmitter read empty\n" << send.after;
    ::testing::Test::RecordProperty(std::string("uart_") + static_cast<char>(letter), send.lines);
}

// Boots the board on the cases and checks each run, and on the UART every
// letter that a run sent alone.
void expect_boot(const micom_sim_script &micom, const std::vector<run_case> &cases, bool chip,
                 const std::string &kernel = "today")
{
    arm_board_boot boot;
    ASSERT_TRUE(arm_board_run(board_script(cases, chip, kernel), &micom, &boot, kernel_args(kernel)))
        << boot.error << boot.console;
    expect_runs(boot, cases);
    for (const run_case &c : cases)
        if (c.micom.size() == 1)
            expect_sent_under_rts(boot.trace, static_cast<uint8_t>(c.micom[0]));
    ::testing::Test::RecordProperty("boot_ms", static_cast<int>(boot.ms));
}

TEST_P(arm_board_kernel, both_tools_with_the_chip_and_an_answering_micom)
{
    micom_sim_script micom = {};
    micom.every_command = true;
    micom.answer[uint8_t('S')] = "12 34 56 78";
    micom.answer[uint8_t('V')] = "01 02 03 04";
    micom.answer[uint8_t('W')] = "a0 ff 00 0a";
    const std::vector<run_case> cases = {
        {.run = "S", .command = "micomcmd S", .out = reply('S', {"12", "34", "56", "78"}), .status = 0, .micom = "S"},
        {.run = "v", .command = "micomcmd v", .out = reply('V', {"01", "02", "03", "04"}), .status = 0, .micom = "V"},
        {.run = "W", .command = "micomcmd Wx", .out = reply('W', {"A0", "FF", "00", "0A"}), .status = 0, .micom = "W"},
        {.run = "H", .command = "micomcmd H", .out = reply('H', {}), .status = 0, .micom = "H"},
        {.run = "r", .command = "micomcmd r", .out = reply('R', {}), .status = 0, .micom = "R"},
        {.run = "write", .command = "mdinreg 0x100 0x1234", .out = mdin_block("WRITE", "0100", "1234"), .status = 0},
        {.run = "read", .command = "mdinreg 0x100", .out = mdin_block("READ", "0100", "1234"), .status = 0},
        {.run = "write-top", .command = "mdinreg 0xFFFF 0xbeef", .out = mdin_block("WRITE", "FFFF", "BEEF"), .status = 0},
        {.run = "read-top", .command = "mdinreg 65535", .out = mdin_block("READ", "FFFF", "BEEF"), .status = 0},
        {.run = "above-32-bits", .command = "mdinreg 0x10 4294967297", .out = mdin_block("WRITE", "0010", "FFFF"), .status = 0},
        {.run = "below-32-bits", .command = "mdinreg 0x11 -2147483649", .out = mdin_block("WRITE", "0011", "0000"), .status = 0},
        {.run = "usage", .command = "mdinreg",
         .out = "\nmdinreg argument error !!!\nmdinreg usage : mdinreg [reg addr]  [(if write)data]\n", .status = 0},
        // The boot is what it says: high-resolution timers on, or ticks only.
        {.run = "timers", .command = "grep -q \"hres_active.*: 1\" /proc/timer_list && echo high-resolution || echo ticks",
         .out = on_ticks(GetParam()) ? "ticks\n" : "high-resolution\n", .status = 0},
    };
    expect_boot(micom, cases, true, GetParam());
}

// The soft-float (armel) build on the same ARMv7 kernel, beside the armhf
// userland: its own loader and C library, the same exchange on the UART.
TEST(arm_board, the_armel_tools)
{
    micom_sim_script micom = {};
    micom.every_command = true;
    micom.answer[uint8_t('S')] = "12 34 56 78";
    const std::vector<run_case> cases = {
        {.run = "S", .command = "/opt/armel/bin/micomcmd S", .out = reply('S', {"12", "34", "56", "78"}), .status = 0,
         .micom = "S"},
        {.run = "h", .command = "/opt/armel/bin/micomcmd h", .out = reply('H', {}), .status = 0, .micom = "H"},
        {.run = "write", .command = "/opt/armel/bin/mdinreg 0x2a 0xc0de", .out = mdin_block("WRITE", "002A", "C0DE"), .status = 0},
        {.run = "read", .command = "/opt/armel/bin/mdinreg 42", .out = mdin_block("READ", "002A", "C0DE"), .status = 0},
    };
    expect_boot(micom, cases, true);
}

// The static micomcmd (ARMv5TE, soft-float, musl inside) on the same board:
// no loader, no C library of the board's, the same exchange on the UART.
TEST(arm_board, the_static_micomcmd)
{
    micom_sim_script micom = {};
    micom.every_command = true;
    micom.answer[uint8_t('V')] = "01 02 03 04";
    const std::vector<run_case> cases = {
        {.run = "v", .command = "/opt/static/bin/micomcmd v", .out = reply('V', {"01", "02", "03", "04"}), .status = 0,
         .micom = "V"},
        {.run = "R", .command = "/opt/static/bin/micomcmd R", .out = reply('R', {}), .status = 0, .micom = "R"},
        {.run = "silent", .command = "/opt/static/bin/micomcmd W", .out = reply('W', {}), .status = 0, .micom = "W"},
        {.run = "usage", .command = "/opt/static/bin/micomcmd x",
         .out = "/opt/static/bin/micomcmd argument error !!!\n"
                "/opt/static/bin/micomcmd usage : /opt/static/bin/micomcmd S/V/H/R/W/\n", .status = 0},
    };
    expect_boot(micom, cases, false);
}

// Returns the time in hundredths of a second of the command that a run ran
// under timed; a run that recorded none fails, and no bound then passes.
int timed(arm_board_boot &boot, const char *run)
{
    const std::string &text = boot.runs[run]["timed"];
    if (text.empty()) {
        ADD_FAILURE() << "run " << run << " recorded no time";
        return INT_MAX;
    }
    return std::stoi(text);
}

// The tools' own bounds, and room for a busy machine under full emulation (a
// start took 2.7 s with three busy loops and a second test run beside it).
const int silence_cs = 200, send_wait_cs = 100, lock_wait_cs = 1200, room_cs = 500;

// Two runs at once take turns on the port; a run whose port another program
// changes keeps its 2 s bound; every run leaves the port as it found it.
TEST_P(arm_board_kernel, a_silent_micom_a_shared_port_and_a_missing_chip)
{
    micom_sim_script micom = {};
    micom.every_command = true;
    micom.answer[uint8_t('S')] = "01 wait300 02 wait300 03 wait300 04";
    micom.answer[uint8_t('W')] = "a1 a2 a3 a4";
    const std::vector<run_case> cases = {
        {.run = "silent", .command = "timed micomcmd V", .out = reply('V', {}), .status = 0, .micom = "V"},
        // The second run starts once the first holds the lock file and the port.
        {.run = "turns",
         .command = "micomcmd S >/tmp/first & await flocks 2; timed micomcmd W >/tmp/second; wait; cat /tmp/first /tmp/second",
         .out = reply('S', {"01", "02", "03", "04"}) + reply('W', {"A1", "A2", "A3", "A4"}), .status = 0, .micom = "SW"},
        // The same with the second run's stdout the console, a terminal, and
        // SIGTTOU ignored: after its wait for the lock every call of the run
        // succeeds, so an errno left over from the wait (EAGAIN) must not turn
        // its reply bytes into silence. Its lines go to the console.
        {.run = "console",
         .command = "trap \"\" TTOU; micomcmd S >/tmp/first & await flocks 2; timed micomcmd W >/dev/console; s=$?; wait; "
                    "cat /tmp/first; exit $s",
         .out = reply('S', {"01", "02", "03", "04"}), .status = 0, .micom = "SW"},
        // Changed once the run has put the port into its line mode.
        {.run = "changed",
         .command = "timed micomcmd V & await at_speed 57600; stty -F /dev/ttyS2 115200 icanon min 1 time 0; wait",
         .out = reply('V', {}), .status = 0, .micom = "V"},
        {.run = "no-chip", .command = "mdinreg 0x100", .out = "\nMDIN200 OPEN FAILED\n", .status = 255},
        // A full disk under stdout: the letter goes and the port comes back, status 2.
        {.run = "full", .command = "micomcmd S >/dev/full", .out = "", .status = 2, .micom = "S"},
    };
    arm_board_boot boot;
    ASSERT_TRUE(arm_board_run(board_script(cases, false, GetParam()), &micom, &boot, kernel_args(GetParam())))
        << boot.error << boot.console;
    expect_runs(boot, cases);
    for (const char *run : {"silent", "changed"}) {
        SCOPED_TRACE(run);
        EXPECT_GE(timed(boot, run), silence_cs);
        EXPECT_LE(timed(boot, run), silence_cs + room_cs);
    }
    // The second run waited for the first, not for the lock's 12 s bound.
    EXPECT_LE(timed(boot, "turns"), 100 + room_cs);
    EXPECT_LE(timed(boot, "console"), 100 + room_cs);
    for (const char *line : {"READ DATA(0xA1)", "READ DATA(0xA4)"})
        EXPECT_NE(boot.console.find(line), std::string::npos) << "the console run's reply: " << line;
}

// The line's faults as the MICOM's side of QEMU's telnet socket makes them: a
// break, a byte with a framing or a parity error. The driver hands each on as
// a byte (a break as 0x00) and counts it; the run prints the bytes as they
// came and says the reply is garbled. Under today's kernel and as Linux 2.6.16.
struct arm_board_line : ::testing::TestWithParam<const char *> {};

INSTANTIATE_TEST_SUITE_P(arm_board, arm_board_line, ::testing::Values("today", "linux_2_6_16"));

TEST_P(arm_board_line, a_reply_garbled_on_the_line_is_printed_as_it_came_and_ends_with_3)
{
    const std::string garbled = "MICOM REPLY GARBLED\n";
    micom_sim_script micom = {};
    micom.every_command = true;
    micom.line_faults = true;
    // QEMU hands a break on to the UART as soon as it reads it, ahead of the
    // bytes read with it: each fault has its own moment.
    micom.answer[uint8_t('S')] = "break wait50 01 02 03";
    micom.answer[uint8_t('V')] = "01 02 wait50 break wait50 03";
    micom.answer[uint8_t('W')] = "12 wait50 framing34 wait50 56 78|12 wait50 parity34 wait50 56 78|12 ff 56 78";
    const std::vector<run_case> cases = {
        {.run = "break-first", .command = "micomcmd S", .out = reply('S', {"00", "01", "02", "03"}) + garbled,
         .status = 3, .micom = "S"},
        {.run = "break-after-two", .command = "micomcmd V", .out = reply('V', {"01", "02", "00", "03"}) + garbled,
         .status = 3, .micom = "V"},
        {.run = "framing", .command = "micomcmd W", .out = reply('W', {"12", "34", "56", "78"}) + garbled,
         .status = 3, .micom = "W"},
        {.run = "parity", .command = "micomcmd W", .out = reply('W', {"12", "34", "56", "78"}) + garbled,
         .status = 3, .micom = "W"},
        // Only what rose during the run counts.
        {.run = "clean-after", .command = "micomcmd W", .out = reply('W', {"12", "FF", "56", "78"}), .status = 0,
         .micom = "W"},
        {.run = "no-reply", .command = "micomcmd H", .out = reply('H', {}), .status = 0, .micom = "H"},
        // The same request through the soft-float C library and through musl.
        {.run = "armel", .command = "/opt/armel/bin/micomcmd S", .out = reply('S', {"00", "01", "02", "03"}) + garbled,
         .status = 3, .micom = "S"},
        {.run = "static", .command = "/opt/static/bin/micomcmd S", .out = reply('S', {"00", "01", "02", "03"}) + garbled,
         .status = 3, .micom = "S"},
        // The driver counted each fault that the rig made, and no other.
        {.run = "counted",
         .command = "grep \"^2:\" /proc/tty/driver/serial | tr \" \" \"\\n\" | grep -E \"^(fe|pe|oe|brk):\"",
         .out = "fe:1\npe:1\nbrk:4\n", .status = 0},
    };
    expect_boot(micom, cases, false, GetParam());
}

// The times that portsession rts held the port, between its marks STX and ETX
// on the wire, and every modem control write meanwhile.
struct held_port {
    int holds = 0;
    std::string writes;
};

held_port modem_control_while_held(const std::string &trace)
{
    const unsigned stx = 0x02, etx = 0x03;
    held_port held;
    bool holding = false, divisor = false;
    for (const uart_access &a : uart_accesses(trace)) {
        if (!a.write)
            continue;
        if (a.address == uart_lcr)
            divisor = a.value & lcr_dlab;
        else if (a.address == uart_thr && !divisor && (a.value == stx || a.value == etx))
            holding = a.value == stx;
        else if (a.address == uart_mcr && holding)
            held.writes += a.line + "\n";
        held.holds += a.address == uart_thr && !divisor && a.value == etx;
    }
    return held;
}

// What other programs and users do to the port: a second run while the first
// announces on a full stdout, the same with the first run another user's,
// another program that stops the port's output, a session whose controlling
// terminal is the port and that ends mid-run or while it holds the port's
// flock, and one that has cleared RTS, as a terminal program may, and holds
// the flock. Each step waits for the state that it needs.
TEST_P(arm_board_kernel, other_programs_on_the_port)
{
    micom_sim_script micom = {};
    micom.every_command = true;
    micom.answer[uint8_t('S')] = "wait500 01";
    micom.answer[uint8_t('V')] = "a1 a2 a3 a4";
    micom.answer[uint8_t('W')] = "b1 b2 b3 b4";
    // The first run holds the lock and the port and waits on its full stdout;
    // the second run has the lock file open and waits for it; then the reader
    // drains the pipe.
    const char *second_waits = "await flocks 2; micomcmd W >/tmp/second & second=$!; await holds $second lock; "
                               "echo >/tmp/drain; wait; cat /tmp/second";
    const std::vector<run_case> cases = {
        {.run = "full",
         .command = std::string("mkfifo /tmp/drain; (dd if=/dev/zero bs=1024 count=64 2>/dev/null; micomcmd V) | "
                    "(read go </tmp/drain; tail -c +65537) & ") + second_waits,
         .out = reply('V', {"A1", "A2", "A3", "A4"}) + reply('W', {"B1", "B2", "B3", "B4"}), .status = 0, .micom = "VW"},
        {.run = "users",
         .command = std::string("rm -f /tmp/drain; mkfifo /tmp/drain; chmod 666 /dev/ttyS2; "
                    "(dd if=/dev/zero bs=1024 count=64 2>/dev/null; asuser 65534 micomcmd R) | "
                    "(read go </tmp/drain; tail -c +65537) & ") + second_waits,
         .out = reply('R', {}) + reply('W', {"B1", "B2", "B3", "B4"}), .status = 0, .micom = "RW"},
        // With /run/lock root's alone (and no lock file in it yet), another
        // user's run holds the port and root's waits for it on a second node
        // of the port (another inode, whose flock the first run's does not
        // share): one lock file for both.
        {.run = "second-node",
         .command = "rm -f /run/lock/micomcmd.* /tmp/micomcmd.*; chmod 755 /run/lock; chmod 666 /dev/ttyS2; asuser 65534 micomcmd S >/tmp/first & first=$!; "
                    "await holds $first ttyS2; mknod /tmp/ttyS2b c 4 66; mount -o bind /tmp/ttyS2b /dev/ttyS2; "
                    "micomcmd V >/tmp/second & second=$!; await holds $second lock; wait; umount /dev/ttyS2; "
                    "chmod 1777 /run/lock; rm /tmp/ttyS2b; cat /tmp/first /tmp/second",
         .out = reply('S', {"01"}) + reply('V', {"A1", "A2", "A3", "A4"}), .status = 0, .micom = "SV"},
        {.run = "stopped", .command = "stop_port_output; timed micomcmd H; s=$?; start_port_output; exit $s",
         .out = "SEND H TO MICOM\nMICOM SEND FAILED\n", .status = 1},
        // SIGTERM while the letter waits to leave the stopped port. The shell
        // says "Terminated" of the killed job where it reaps it between
        // commands (seen on 2 busy cores): its own stderr is not the run's.
        {.run = "stopped-term",
         .command = "stop_port_output; micomcmd H >/tmp/tool & tool=$!; await grep -qs SEND /tmp/tool; "
                    "{ kill $tool; timed wait $tool; s=$?; } 2>/dev/null; cat /tmp/tool; start_port_output; exit $s",
         .out = "SEND H TO MICOM\nMICOM SEND FAILED\n", .status = 143},
        // The session ends once the run has read its first reply byte (the
        // one read call after the letter has left, the reply coming 500 ms
        // later: room for the board's shell to count the run's reads first,
        // which a busy machine delayed past 100 ms, and the run, having read
        // the byte, then waited out its silence unseen)...
        {.run = "hangup",
         .command = "hold_port_session; tx=$(port_tx); micomcmd S & tool=$!; await tx_above $tx; r=$(reads $tool); "
                    "await read_more $tool $r; end_port_session; timed wait $tool",
         // The hung-up port refuses the driver's counts after the reply: the
         // byte that came cannot be vouched for.
         .out = reply('S', {"01"}) + "MICOM REPLY GARBLED\n", .status = 3, .micom = "S"},
        // ...or while the run waits for the port's flock, off the port: the
        // run then has it...
        {.run = "lock-hangup",
         .command = "hold_port_session flock; micomcmd S & tool=$!; await holds $tool lock; end_port_session; "
                    "timed wait $tool",
         .out = reply('S', {"01"}), .status = 0, .micom = "S"},
        // ...or, where the kernel's list of locks shows the run no holder,
        // while it waits for the flock with the port open.
        {.run = "lock-hangup-unlisted",
         .command = "mount -o bind /dev/null /proc/locks; hold_port_session flock; micomcmd S & tool=$!; "
                    "await holds $tool ttyS2; end_port_session; timed wait $tool; s=$?; umount /proc/locks; exit $s",
         .out = "MICOM OPEN FAILED\n", .status = 255},
        // A terminal program that has cleared RTS holds the port's flock (its
        // marks STX and ETX on the wire span its hold): the run waits off the
        // port, which keeps RTS as the holder set it...
        {.run = "rts-held",
         .command = "hold_port_session flock rts; timed micomcmd S; s=$?; end_port_session; await gone $helper; "
                    "cat /tmp/modem; exit $s",
         .out = "MICOM OPEN FAILED\nRTS clear\n", .status = 255, .micom = "\x02\x03"},
        // ...also where its flock is listed behind 150 other flocks (some 7
        // KiB of the kernel's list, more than one read takes)...
        {.run = "rts-held-listed-late",
         .command = "hold_port_session flock rts ahead 150; timed micomcmd S; s=$?; end_port_session; await gone $helper; "
                    "cat /tmp/modem; exit $s",
         .out = "MICOM OPEN FAILED\nRTS clear\n", .status = 255, .micom = "\x02\x03"},
        // ...and has the port once the holder lets go, 2 s on.
        {.run = "rts-let-go",
         .command = "hold_port_session flock rts; (sleep 2; end_port_session) & timed micomcmd S; s=$?; "
                    "await gone $helper; cat /tmp/modem; exit $s",
         .out = reply('S', {"01"}) + "RTS clear\n", .status = 0, .micom = "\x02\x03S"},
        // Another writer's bytes wait in the port's stopped queue when the run
        // puts the port back, and the output starts again meanwhile.
        {.run = "drained", .command = "set -o pipefail; rx=$(port_rx); micomcmd S | portdrain $rx xyz", .out = reply('S', {"01"}),
         .status = 0, .micom = "Sxyz"},
        // The output stopped before the letter starts again while the run puts the port back.
        {.run = "stopped-restarted",
         .command = "set -o pipefail; stop_port_output; micomcmd H | portdrain; s=$?; start_port_output; exit $s",
         .out = "SEND H TO MICOM\nMICOM SEND FAILED\n", .status = 1},
    };
    arm_board_boot boot;
    ASSERT_TRUE(arm_board_run(board_script(cases, false, GetParam()), &micom, &boot, kernel_args(GetParam())))
        << boot.error << boot.console;
    expect_runs(boot, cases);

    // The second run waited for the lock without opening the port: no open
    // raised RTS under the first run's letter, V, nor under R, the first run
    // another user's (the lock file is shared).
    for (uint8_t letter : {'V', 'R'})
        expect_sent_under_rts(boot.trace, letter);
    // The letter held up by the stopped output was dropped at the send's bound
    // and never left (the only H in the transmit register is the driver's
    // loopback probe at boot), also where the output started again as the run
    // put the port back, or after.
    uart_send held_up = uart_sent(boot.trace, 'H');
    EXPECT_TRUE(!held_up.found || (held_up.mcr_at & mcr_loop)) << "the held-up letter went out\n" << held_up.lines;
    EXPECT_GE(timed(boot, "stopped"), send_wait_cs);
    EXPECT_LE(timed(boot, "stopped"), send_wait_cs + room_cs);
    // SIGTERM ends the wait for the letter at once, within the send's bound.
    EXPECT_LT(timed(boot, "stopped-term"), send_wait_cs);
    // The hang-up ended the run at once: its MICOM's silence would have taken 2 s.
    EXPECT_LT(timed(boot, "hangup"), silence_cs);
    // The other writer's bytes left at the run's speed, before the port's own came back.
    uart_send drained = uart_sent(boot.trace, 'z');
    ASSERT_TRUE(drained.found) << "the other writer's bytes never left";
    EXPECT_EQ(drained.parameters, "baudrate=57600 parity='N' data=8 stop=1");
    EXPECT_TRUE(drained.divisor_changed && drained.empty_read) << "the divisor changed before they left\n" << drained.after;
    // Hung up while the run waited off the port: it had the port at once, and
    // its MICOM's 2 s of silence after the byte; well within the lock's bound.
    EXPECT_LT(timed(boot, "lock-hangup"), silence_cs + room_cs);
    // Hung up while the run waited for its flock with the port open: the
    // settings were never read, and the port keeps its own (expect_runs
    // compared them). At once, well within the lock's 12 s bound.
    EXPECT_LT(timed(boot, "lock-hangup-unlisted"), silence_cs);
    // The holder's RTS was never raised under it: the run gave up at its bound
    // without a modem control write while the holder held the port, and had
    // it 2 s on once the holder let go.
    EXPECT_GE(timed(boot, "rts-held"), lock_wait_cs);
    EXPECT_LE(timed(boot, "rts-held"), lock_wait_cs + room_cs);
    EXPECT_GE(timed(boot, "rts-held-listed-late"), lock_wait_cs);
    EXPECT_LE(timed(boot, "rts-held-listed-late"), lock_wait_cs + room_cs);
    EXPECT_GE(timed(boot, "rts-let-go"), 200);
    EXPECT_LT(timed(boot, "rts-let-go"), 200 + silence_cs + room_cs);
    const held_port held = modem_control_while_held(boot.trace);
    EXPECT_GE(held.holds, 3) << "the holder's marks on the wire";
    EXPECT_EQ(held.writes, "") << "modem control written while the holder held the port";
}

// The letter on the wire, from the UART's trace with the guest's clock (the
// board's QEMU marks the moment the stop bit leaves, and each modem control).
struct wire_letter {
    uint8_t letter;
    bool left = false;              // the stop bit left
    bool rts_early = false;         // RTS set while the letter was on the wire
    bool divisor_early = false;     // the line's speed changed while it was
    bool interrupted = false;       // the core took an interrupt from the byte to RTS set again
    long long turnaround_ns = -1;   // from the stop bit to RTS set again; -1: never set
    std::string lines;              // the trace from the byte to RTS set again
};

// Every byte written to a transmit register at 57600 baud outside loopback
// (the driver's probes at boot run at 9600, in loopback).
std::vector<wire_letter> wire_letters(const std::string &trace)
{
    std::vector<wire_letter> letters;
    std::istringstream in(trace);
    bool dlab = false, at_speed = false, rts_awaited = false;
    unsigned mcr = 0;
    long long empty_ns = 0;
    for (std::string line; std::getline(in, line);) {
        unsigned address, value;
        long long ns;
        wire_letter *last = letters.empty() ? nullptr : &letters.back();
        bool on_wire = last && !last->left;
        if (on_wire || rts_awaited)
            last->lines += line + "\n";
        if (line.rfind("serial_update_parameters ", 0) == 0) {
            at_speed = line.find("baudrate=57600 ") != std::string::npos;
            if (on_wire)
                last->divisor_early = true;
        } else if (sscanf(line.c_str(), "serial_modem_control at %lld ns val 0x%x", &ns, &value) == 2) {
            mcr = value;
            if (on_wire && (mcr & mcr_rts))
                last->rts_early = true;
            if (!on_wire && rts_awaited && (mcr & mcr_rts)) {
                last->turnaround_ns = ns - empty_ns;
                rts_awaited = false;
            }
        } else if (sscanf(line.c_str(), "gic_acknowledge_irq cpu %*d acknowledged irq %u", &value) == 1) {
            // 1023: none pending, the kernel's own check.
            if ((on_wire || rts_awaited) && value != 1023)
                last->interrupted = true;
        } else if (sscanf(line.c_str(), "serial_transmitter_empty at %lld ns", &ns) == 1) {
            if (on_wire) {
                last->left = true;
                empty_ns = ns;
                rts_awaited = true;
            }
        } else if (sscanf(line.c_str(), "serial_write write addr 0x%x val 0x%x", &address, &value) == 2) {
            if (address == uart_lcr)
                dlab = value & lcr_dlab;
            if (address == uart_thr && !dlab && at_speed && !(mcr & mcr_loop)) {
                letters.push_back({static_cast<uint8_t>(value)});
                rts_awaited = false;
            }
        }
    }
    return letters;
}

// A character at 57600 baud: start bit, 8 data bits, stop bit.
const long long character_ns = 10 * 1000000000LL / 57600;
// An interrupt in the letter's time (the kernel's tick, some 5 % of letters on
// a 4 ms tick) and the kernel's work after it take the core for a few hundred
// microseconds on this 125-MIPS core (up to 337 us seen), whatever a process
// does; a letter so interrupted gets three characters' time.
const long long interrupted_ns = 3 * character_ns;

// On the board's own clock, its UARTs taking each byte's wire time: every
// letter keeps RTS cleared until its stop bit has left and has it set again
// within a character's time, the divisor never changing under it; a stopped
// output gives up at the send's bound (1 s), a held lock at the lock's (12 s).
TEST_P(arm_board_kernel, time_and_the_wire)
{
    micom_sim_script micom = {};
    micom.every_command = true;
    for (uint8_t letter : {'S', 'V'})
        micom.answer[letter] = "01 02 03 04";
    // Each letter four times, the answered ones with four bytes; W is met
    // with silence.
    const std::string letters = "SVHRWSVHRWSVHRWSVHRW";
    std::vector<std::string> runs;
    for (size_t i = 0; i < letters.size(); i++)
        runs.push_back(letters.substr(i, 1) + std::to_string(i));
    std::vector<run_case> cases;
    for (size_t i = 0; i < letters.size(); i++) {
        const char letter = letters[i];
        bool answered = micom.answer[uint8_t(letter)] != nullptr;
        cases.push_back({.run = runs[i].c_str(), .command = std::string("micomcmd ") + letter,
                         .out = answered ? reply(letter, {"01", "02", "03", "04"}) : reply(letter, {}), .status = 0,
                         .micom = std::string(1, letter)});
    }
    cases.push_back({.run = "stopped", .command = "stop_port_output; timed micomcmd H; s=$?; start_port_output; exit $s",
                     .out = "SEND H TO MICOM\nMICOM SEND FAILED\n", .status = 1});
    cases.push_back({.run = "silent", .command = "timed micomcmd W", .out = reply('W', {}), .status = 0, .micom = "W"});
    cases.push_back({.run = "locked",
                     .command = "sleep 60 & printf \"%10d\\n\" $! >/var/lock/LCK..ttyS2; timed micomcmd S; s=$?; kill %1; "
                                "rm /var/lock/LCK..ttyS2; exit $s",
                     .out = "MICOM OPEN FAILED\n", .status = 255});
    arm_board_boot boot;
    ASSERT_TRUE(arm_board_run(board_script(cases, false, GetParam()), &micom, &boot, kernel_args(GetParam()), 600000, true))
        << boot.error << boot.console;
    expect_runs(boot, cases);

    std::vector<wire_letter> sent = wire_letters(boot.trace);
    std::string seen;
    std::vector<long long> turnarounds;
    for (const wire_letter &w : sent) {
        SCOPED_TRACE(std::string(1, static_cast<char>(w.letter)) + " #" + std::to_string(seen.size()));
        seen += static_cast<char>(w.letter);
        EXPECT_TRUE(w.left) << "the stop bit never left";
        EXPECT_FALSE(w.rts_early) << "RTS set before the stop bit left";
        EXPECT_FALSE(w.divisor_early) << "the speed changed before the stop bit left";
        EXPECT_GE(w.turnaround_ns, 0) << "RTS never set again";
        EXPECT_LE(w.turnaround_ns, w.interrupted ? interrupted_ns : character_ns)
            << "RTS set again " << w.turnaround_ns << " ns after the stop bit\n" << w.lines;
        turnarounds.push_back(w.turnaround_ns);
    }
    EXPECT_EQ(seen, letters + "W") << "the letters on the wire, the silent row's last";
    std::string each;
    for (long long ns : turnarounds)
        each += std::to_string(ns) + " ";
    ::testing::Test::RecordProperty("turnarounds_ns", each);
    if (!turnarounds.empty()) {
        std::sort(turnarounds.begin(), turnarounds.end());
        ::testing::Test::RecordProperty("turnaround_median_ns", std::to_string(turnarounds[turnarounds.size() / 2]));
        ::testing::Test::RecordProperty("turnaround_max_ns", std::to_string(turnarounds.back()));
    }
    // The board's clock ticks at 10 ms in /proc/uptime.
    ::testing::Test::RecordProperty("stopped_cs", timed(boot, "stopped"));
    ::testing::Test::RecordProperty("locked_cs", timed(boot, "locked"));
    ::testing::Test::RecordProperty("silent_cs", timed(boot, "silent"));
    EXPECT_GE(timed(boot, "stopped"), 90);
    EXPECT_LE(timed(boot, "stopped"), 160);
    EXPECT_GE(timed(boot, "locked"), 1150);
    EXPECT_LE(timed(boot, "locked"), 1300);
    // The silence ends at its deadline, also where every wait lasts a tick
    // longer than asked: the read under way is cut there, not let run its
    // own course (a tenth of a second each, which ended up to 90 ms late).
    EXPECT_GE(timed(boot, "silent"), 200);
    EXPECT_LE(timed(boot, "silent"), 206);
}

// The board's own terminal program, busybox microcom, which locks the port by
// the UUCP lock file of the FHS (/var/lock/LCK..ttyS2) and takes no flock:
// while it holds the port a run never opens it (no letter, the port's settings
// untouched; microcom makes its lock file before it sets the port up, so the
// settings are read once its speed is on the port) and gives up after the lock's bound; started during a run, it is
// refused and the run's reply is whole. A stale lock file of a PID that is
// gone is taken over; one of a live process that is no terminal program
// still counts.
TEST(arm_board, the_boards_microcom_and_the_uucp_lock_file)
{
    micom_sim_script micom = {};
    micom.every_command = true;
    micom.answer[uint8_t('S')] = "01 wait300 02 wait300 03 04";
    const char *lock = "/var/lock/LCK..ttyS2";
    const std::vector<run_case> cases = {
        {.run = "microcom-holds",
         .command = std::string("mkfifo /tmp/keys; exec 6<>/tmp/keys; microcom -s 57600 /dev/ttyS2 <&6 >/dev/null 2>&1 & "
                            "peer=$!; await [ -s ") + lock + " ] \\&\\& at_speed 57600; s0=$(stty -g -F /dev/ttyS2); timed micomcmd S; s=$?; "
                    "[ \"$(stty -g -F /dev/ttyS2)\" = \"$s0\" ] || echo changed; kill $peer; wait; exit $s",
         .out = "MICOM OPEN FAILED\n", .status = 255, .micom = ""},
        {.run = "microcom-refused",
         .command = std::string("micomcmd S >/tmp/run & await [ -s ") + lock + " ]; "
                    "timeout 5 microcom -s 57600 /dev/ttyS2 </dev/null >/dev/null 2>&1; echo microcom $?; wait; cat /tmp/run",
         .out = "microcom 1\n" + reply('S', {"01", "02", "03", "04"}), .status = 0, .micom = "S"},
        {.run = "stale",
         .command = std::string("sh -c : & dead=$!; wait; printf \"%4d\\n\" $dead >") + lock + "; micomcmd S; s=$?; ls " + lock +
                    " 2>/dev/null; exit $s",
         .out = reply('S', {"01", "02", "03", "04"}), .status = 0, .micom = "S"},
        {.run = "live",
         .command = std::string("sleep 60 & printf \"%10d\\n\" $! >") + lock + "; timed micomcmd S; s=$?; kill %1; exit $s",
         .out = "MICOM OPEN FAILED\n", .status = 255, .micom = ""},
    };
    arm_board_boot boot;
    ASSERT_TRUE(arm_board_run(board_script(cases, false), &micom, &boot)) << boot.error << boot.console;
    expect_runs(boot, cases);
    for (const char *run : {"microcom-holds", "live"}) {
        SCOPED_TRACE(run);
        EXPECT_GE(timed(boot, run), lock_wait_cs);
        EXPECT_LE(timed(boot, run), lock_wait_cs + room_cs);
    }
    // The MICOM got the one letter of the run that microcom could not stop.
    expect_sent_under_rts(boot.trace, 'S');
}

}  // namespace

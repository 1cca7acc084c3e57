// The fault sweep on the emulated ARM board's 8250: the board's own strace
// makes each system call of the tool's own code in a clean run of
// micomcmd S and H fail once (EIO, EINTR, EAGAIN) or meet SIGINT, which a
// run holds (the host's sweep adds the signals that end nothing), the
// serial driver's own requests among them, which a pseudo-terminal never
// fails. Every run must end within its bound, put the port back, write
// nothing to stderr and tell the truth by its lines and status; and wherever
// the MICOM got the letter, the UART's trace must show RTS cleared under it.
// On today's kernel and as Linux 2.6.16, one board each, side by side.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "arm_board.h"
#include "board_test.h"

namespace {

const auto reply = board_test_micom_reply;
const auto not_sent = board_test_micom_not_sent;

const char *const faults = "error=EIO error=EINTR error=EAGAIN signal=INT";

// A run ends long before this: the port's lock is its longest bound (12 s),
// and no run here waits for it.
const int run_bound_cs = 2000;
// A boot of some 700 runs takes about five minutes here.
const double sweep_limit_ms = 40 * 60 * 1000;

// The board's part: a clean traced run of each letter, then one run per call
// of the tool's own code (from its first open of the null device on, after
// its last exec; of the signal take-over, one rt_sigaction per signal, its
// first and last, which the host's sweep takes each) and per fault, each as "LETTER.INDEX": its begin marker
// (the MICOM's bytes belong to the run whose marker came last), its fault,
// then one line with its status, its time in hundredths of a second, whether
// the port's settings were those found before the sweep ("same"), its stdout
// in hexadecimal bytes, and its stderr only when it wrote any. A call is
// aimed at by its rank among the calls of its name in the whole trace, as
// strace counts them. A fault at an ioctl records the request it met in the
// run's own trace: the wait for the transmitter to drain asks the driver as
// often as the board's speed makes it, so the same rank can be another
// request in the clean run.
std::string sweep_script(const std::string &kernel)
{
    std::string script = "stty -F /dev/ttyS2 9600 icanon echo icrnl opost\n";
    if (kernel == "linux_2_6_16")
        script += "export PATH=/opt/oldkernel/bin:$PATH\n";
    script += std::string("faults='") + faults + "'\n";
    script += R"sh(
found=$(stty -g -F /dev/ttyS2)
sweep_run() {
    echo "@@ $1 begin"
    t0=$(uptime_cs)
    eval "$2" >/tmp/out 2>/tmp/err </dev/null
    status=$?
    t1=$(uptime_cs)
    [ "$(stty -g -F /dev/ttyS2)" = "$found" ] && port=same || port=changed
    echo "@@ $1 ran $status $((t1 - t0)) $port $(od -An -tx1 -v /tmp/out | tr -s ' \n' '  ')"
    [ -s /tmp/err ] && echo "@@ $1 err $(od -An -tx1 -v /tmp/err | tr -s ' \n' '  ')"
}
tool_calls() {
    awk -F'(' '/^[a-z_0-9]+\(/ {
                   n[$1]++
                   if ($1 == "execve") { own = 0; k = 0 }
                   if ($0 ~ /"\/dev\/null"/) own = 1
                   if (own) { k++; name[k] = $1; rank[k] = n[$1] }
               }
               END {
                   for (i = 1; i <= k; i++)
                       if (name[i] != "rt_sigaction" || name[i - 1] != name[i] || name[i + 1] != name[i])
                           print name[i], rank[i]
               }' "$1"
}
for letter in S H; do
    sweep_run $letter.clean "strace -o /tmp/clean micomcmd $letter"
    tool_calls /tmp/clean >/tmp/calls
    echo "@@ $letter.clean calls $(wc -l </tmp/calls)"
    i=0
    while read call n; do
        for fault in $faults; do
            i=$((i + 1))
            echo "@@ $letter.$i fault $call:$fault:when=$n"
            sweep_run $letter.$i "strace -o /tmp/faulted -e inject=$call:$fault:when=$n micomcmd $letter"
            [ "$call" = ioctl ] && echo "@@ $letter.$i request $(sed -n 's/^ioctl([0-9]*, \([^,]*\),.*(INJECTED).*/\1/p' /tmp/faulted)"
        done
    done </tmp/calls
    echo "@@ $letter.clean runs $i"
done
)sh";
    return script;
}

struct sweep_run {
    std::string name, fault, request, out, err, micom;     // request: the ioctl's, where the fault is one's
    int status, cs;             // cs: the run's time, strace's start included
    bool port_back;
};

std::vector<sweep_run> runs_of(arm_board_boot &boot, char letter)
{
    std::vector<sweep_run> runs;
    std::string l(1, letter);
    int count = atoi(boot.runs[l + ".clean"]["runs"].c_str());
    for (int i = 0; i <= count; i++) {
        std::string name = l + "." + (i ? std::to_string(i) : "clean");
        auto &r = boot.runs[name];
        std::istringstream ran(r["ran"]);
        sweep_run run = {name, r["fault"], r["request"], "", arm_board_bytes(r["err"]), r["micom"], -1, 0, false};
        std::string port, out;
        ran >> run.status >> run.cs >> port;
        std::getline(ran, out);
        run.out = arm_board_bytes(out);
        run.port_back = port == "same";
        runs.push_back(run);
    }
    return runs;
}

bool starts_with(const std::string &text, const std::string &head)
{
    return text.rfind(head, 0) == 0;
}

// Returns what is wrong with a run, "" when it tells the truth. The clean
// output is the letter's announcement and, after S, the MICOM's four bytes.
std::string untrue(const sweep_run &r, char letter)
{
    const std::string l(1, letter);
    const std::string clean = letter == 'S' ? reply('S', {"01", "02", "03", "04"}) : reply('H', {});
    const std::string announced = "SEND " + l + " TO MICOM\n";
    // Reply bytes that the run left unread come back as the restored port's
    // echo: the letter must come first, and once.
    const bool sent = starts_with(r.micom, l) && r.micom.find(letter, 1) == std::string::npos;
    const bool nothing_sent = r.micom.empty();
    if (r.status == 127)
        return r.out.empty() && nothing_sent ? "" : "127, yet the tool ran";
    if (!r.err.empty())
        return "stderr: " + r.err;
    if (r.cs > run_bound_cs)
        return "took " + std::to_string(r.cs) + " cs";
    if (!r.port_back)
        return "the port was not put back";
    switch (r.status) {
    case 0:
        // A read that failed ends the reply early: fewer lines, the same bytes.
        return sent && starts_with(clean, r.out) && starts_with(r.out, announced) ? "" : "0, yet not the exchange";
    case 1:
        // The letter never left, or it left and RTS could not be set again.
        return r.out == not_sent(letter) && (nothing_sent || (sent && starts_with(r.fault, "ioctl:")))
                   ? "" : "1, yet the letter arrived";
    case 2:
        return sent && r.out != clean ? "" : "2, yet the lines were all written or the letter not sent";
    case 3: {
        // The driver's counts refused after the reply: the bytes that came
        // are printed, and cannot be vouched for.
        const std::string garbled = "MICOM REPLY GARBLED\n";
        const std::string bytes = r.out.size() > garbled.size() ? r.out.substr(0, r.out.size() - garbled.size()) : "";
        return letter == 'S' && sent && r.request == "TIOCGICOUNT" && r.out == bytes + garbled
                       && starts_with(bytes, announced) && starts_with(clean, bytes)
                   ? "" : "3, yet no request failed after the reply, or not its bytes";
    }
    case 255:
        return r.out == "MICOM OPEN FAILED\n" && nothing_sent ? "" : "255, yet more than the open's failure";
    case 128 + 2:
        return nothing_sent || starts_with(r.out, announced) ? "" : "the letter left unannounced";
    default:
        return "ended with " + std::to_string(r.status);
    }
}

// The modem control register as it stood at each write of the letter to the
// transmitter, in order (the driver's loopback probe at boot left out).
std::vector<int> mcr_at_letters(const std::string &trace, char letter)
{
    std::vector<int> at;
    std::istringstream in(trace);
    unsigned lcr = 0, mcr = 0;
    for (std::string line; std::getline(in, line);) {
        unsigned address = 0, value = 0;
        if (sscanf(line.c_str(), "serial_write write addr 0x%x val 0x%x", &address, &value) != 2)
            continue;
        if (address == 3)
            lcr = value;
        if (address == 4)
            mcr = value;
        if (address == 0 && !(lcr & 0x80) && !(mcr & 0x10) && value == static_cast<unsigned>(letter))
            at.push_back(static_cast<int>(mcr));
    }
    return at;
}

void expect_sweep(arm_board_boot &boot, char letter)
{
    SCOPED_TRACE(std::string(1, letter));
    std::vector<sweep_run> runs = runs_of(boot, letter);
    std::string l(1, letter);
    EXPECT_GE(atoi(boot.runs[l + ".clean"]["calls"].c_str()), 40) << "the tool's calls in the clean trace";
    ASSERT_GE(runs.size(), 200u);
    std::string failures;
    int sent = 0;
    for (const sweep_run &r : runs) {
        std::string wrong = untrue(r, letter);
        if (!wrong.empty())
            failures += r.name + " " + r.fault + ": " + wrong + "; stdout:\n" + r.out + "status " + std::to_string(r.status) + "\n";
        sent += starts_with(r.micom, l);
    }
    EXPECT_EQ(failures, "");
    // RTS cleared under every letter that left.
    std::vector<int> mcr = mcr_at_letters(boot.trace, letter);
    EXPECT_EQ(static_cast<int>(mcr.size()), sent) << "letters in the UART's trace and at the MICOM";
    int rts_set = 0;
    for (int m : mcr)
        rts_set += (m & 0x02) != 0;
    EXPECT_EQ(rts_set, 0) << "letters that left with RTS set";
    ::testing::Test::RecordProperty(l + "_runs", static_cast<int>(runs.size()));
}

}  // namespace

TEST(arm_board_sweep, every_call_of_micomcmd_failing_once_on_the_boards_8250)
{
    micom_sim_script micom = {};
    micom.every_command = true;
    micom.answer[uint8_t('S')] = "01 02 03 04";
    const char *kernels[] = {"today", "linux_2_6_16"};
    arm_board_boot boots[2];
    bool booted[2] = {};
    std::vector<std::thread> boards;
    for (int k = 0; k < 2; k++)
        boards.emplace_back([&, k] { booted[k] = arm_board_run(sweep_script(kernels[k]), &micom, &boots[k], "", sweep_limit_ms); });
    for (std::thread &board : boards)
        board.join();
    for (int k = 0; k < 2; k++) {
        SCOPED_TRACE(kernels[k]);
        ASSERT_TRUE(booted[k]) << boots[k].error << boots[k].console.substr(0, 4000);
        ASSERT_EQ(boots[k].runs.count("done"), 1u);
        expect_sweep(boots[k], 'S');
        expect_sweep(boots[k], 'H');
    }
}

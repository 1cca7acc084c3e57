// Every system call made to fail once: a clean run of each tool is traced,
// then run again once per (system call, occurrence) of the trace with strace
// injecting a fault at that one call: EIO, EINTR or EAGAIN; SIGINT or SIGTERM,
// which end the run, or SIGWINCH, SIGCHLD or SIGCONT, which change nothing;
// a settings request that the driver takes and ignores; and a write of which
// stdout takes a single byte. Whatever the fault, the run ends, puts the port
// back, says nothing on stderr and tells the truth by its lines and its status.
//
// Under standins/oldkernel the sweep starts at the tool's own first call: the
// C library's start-up is swept once, in the plain run.

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <functional>
#include <random>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "board_test.h"

namespace {

const int workers = 4;
// Far above the longest bounded wait of a run (the port's lock, 12 s).
const double run_bound_ms = 20000;

struct traced_call {
    std::string name;           // as strace names it
    int occurrence;             // 1 for its first call in the trace
    bool settings;              // a request that applies terminal settings
    bool to_stdout;             // a write of more than one byte to stdout
    bool tool_own;              // the tool's own code has started
    bool rts_set;               // the request that sets RTS again after the letter
    bool rts_clear;             // the request that clears RTS for the letter
};

struct fault {
    std::string inject;         // strace's words after "NAME:"
    bool harmless;              // a signal whose default action changes nothing
};

// SIGINT and SIGTERM end the run by their default action.
const fault faults[] = {
    {"error=EIO"}, {"error=EINTR"}, {"error=EAGAIN"}, {"signal=INT"}, {"signal=TERM"},
    {"signal=WINCH", true}, {"signal=CHLD", true}, {"signal=CONT", true},
};
const fault ignored_request = {"retval=0"};
// stdout takes one byte of the write (the injection writes none, so that one
// byte is missing from what stdout gets).
const fault short_write = {"retval=1"};

// A tool, how it is asked, and what a clean run gives.
struct scenario {
    const char *tool;
    std::vector<std::string> words;
    std::string clean_out;
};

std::vector<std::string> lines_of(const std::string &file)
{
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string call_name(const std::string &line)
{
    size_t paren = line.find('(');
    if (paren == std::string::npos || paren == 0 || line.rfind("---", 0) == 0 || line.rfind("+++", 0) == 0)
        return "";
    return line.substr(0, paren);
}

bool settings_request(const std::string &line)
{
    return call_name(line) == "ioctl" && line.find("TCSETS") != std::string::npos;
}

// Returns the calls of a trace, numbered as strace's when= counts them. The
// tool's own code starts with its first open of the null device.
std::vector<traced_call> calls_of(const std::vector<std::string> &trace)
{
    std::vector<traced_call> calls;
    std::map<std::string, int> seen;
    bool own = false;
    for (const std::string &line : trace) {
        std::string name = call_name(line);
        if (name.empty())
            continue;
        own = own || line.find("\"/dev/null\", O_RDWR") != std::string::npos;
        bool to_stdout = line.rfind("write(1,", 0) == 0 && line.find(", 1) ") == std::string::npos;
        bool rts_set = name == "ioctl" && line.find("TIOCMBIS") != std::string::npos;
        bool rts_clear = name == "ioctl" && line.find("TIOCMBIC") != std::string::npos;
        calls.push_back({name, ++seen[name], settings_request(line), to_stdout, own, rts_set, rts_clear});
    }
    return calls;
}

struct sweep_case {
    traced_call call;
    fault what;
    int settings_rank;          // at a settings request: which one, 0 for the mode; else -1
};

struct outcome {
    emu_run run;
    std::string out, err, ending;
    std::vector<std::string> trace;
};

// The kernel's list of locks as every run of the sweep reads it: two other
// programs' flocks, never this machine's, whose number changes as other
// programs lock and unlock, and with it the reads that the run makes of the
// list between the clean run and the faulty ones.
std::string sweep_locks_list()
{
    char path[] = "/tmp/fault-sweep-locks.XXXXXX";
    int fd = mkstemp(path);
    const char list[] = "1: FLOCK  ADVISORY  WRITE 4321 00:1a:77 0 EOF\n2: POSIX  ADVISORY  WRITE 4322 08:01:1234 0 EOF\n";
    bool written = fd >= 0 && write(fd, list, sizeof list - 1) == static_cast<ssize_t>(sizeof list - 1);
    if (fd >= 0)
        close(fd);
    return written ? path : "";
}

struct board_setup {
    micom_sim_script script = {};
    struct termios port = board_test_port_found();
    std::string chip = board_test_chip();
    std::string locks = sweep_locks_list();
    emu_board board = {};
};

void tear_down(board_setup *b)
{
    unlink(b->chip.c_str());
    unlink(b->locks.c_str());
}

void set_up(board_setup *b)
{
    // H and R are answered by silence, as the firmware does.
    for (uint8_t letter : {'S', 'V', 'W'})
        b->script.answer[letter] = "01 02 03 04";
    b->board.micom = &b->script;
    b->board.port_mode = &b->port;
    b->board.chip = b->chip.c_str();
    b->board.locks_list = b->locks.c_str();
}

outcome run_traced(board_setup *b, const scenario &s, const std::string &trace, const std::vector<std::string> &injects)
{
    board_test_call call;
    call.words = s.words;
    // A run that hangs is killed, with its tracer, after far more than any bound.
    call.wrapper = {"/usr/bin/timeout", "-s", "KILL", "30", "/usr/bin/strace", "-o", trace};
    for (const std::string &inject : injects)
        call.wrapper.insert(call.wrapper.end(), {"-e", "inject=" + inject});
    outcome o;
    if (board_test_run(&b->board, s.tool, call, &o.run) != 0)
        o.err = "the board could not be set up: " + board_test_err(&o.run);
    else
        o.err = board_test_err(&o.run);
    o.out = board_test_out(&o.run);
    o.ending = board_test_ending(&o.run);
    o.trace = lines_of(trace);
    unlink(trace.c_str());
    return o;
}

// Returns the line of the call that got the fault, "" when none did.
std::string injected(const outcome &o)
{
    for (const std::string &line : o.trace)
        if (line.find("(INJECTED)") != std::string::npos)
            return line;
    return "";
}

bool starts_with(const std::string &text, const std::string &head)
{
    return text.rfind(head, 0) == 0;
}

// A read of one byte is the port's: the signal watch is read a record at a time.
bool port_read(const std::string &line)
{
    return starts_with(line, "read(") && line.find(", 1) ") != std::string::npos;
}

// Returns the reply bytes that the run had read before the injected call.
int bytes_before_fault(const outcome &o)
{
    int n = 0;
    for (const std::string &line : o.trace) {
        if (line.find("(INJECTED)") != std::string::npos)
            break;
        n += port_read(line) && line.size() > 3 && line.compare(line.size() - 3, 3, "= 1") == 0;
    }
    return n;
}

int lines_of_reply(const std::string &out)
{
    int n = 0;
    for (size_t at = out.find("READ DATA"); at != std::string::npos; at = out.find("READ DATA", at + 1))
        n++;
    return n;
}

// Returns true when the run let go of the port and its lock file before its
// first write to stdout, as a run that gives up must: it holds neither while
// it reports, however long stdout takes.
bool let_go_before_report(const outcome &o)
{
    std::set<std::string> held;     // descriptors, as strace shows them
    for (const std::string &line : o.trace) {
        if (starts_with(line, "write(1,"))
            return held.empty();
        size_t result = line.rfind("= ");
        bool opened = starts_with(line, "open")
                      && (line.find("\"/dev/ttyS2\"") != std::string::npos || line.find("/micomcmd.") != std::string::npos);
        if (opened && result != std::string::npos && isdigit(static_cast<unsigned char>(line[result + 2])))
            held.insert(line.substr(result + 2, line.find_first_not_of("0123456789", result + 2) - result - 2));
        if (starts_with(line, "close("))
            held.erase(line.substr(6, line.find(')') - 6));
    }
    return held.empty();
}

// Returns true when a write to stdout failed by an injected error.
bool stdout_refused(const outcome &o)
{
    for (const std::string &line : o.trace)
        if (starts_with(line, "write(1,") && line.find("= -1 ") != std::string::npos && line.find("(INJECTED)") != std::string::npos)
            return true;
    return false;
}

// Returns what is wrong with a micomcmd run, "" when it tells the truth.
std::string micomcmd_untrue(const scenario &s, const sweep_case &c, const outcome &o)
{
    std::string received(reinterpret_cast<const char *>(o.run.micom.received),
                         static_cast<size_t>(o.run.micom.received_count));
    const std::string letter = s.words[0];
    // Reply bytes that the run left unread come back as the restored port's
    // echo (as ^A and the like): the letter must come first, and once.
    if (starts_with(received, letter) && received.find(letter, 1) == std::string::npos)
        received = letter;
    const std::string announced = "SEND " + letter + " TO MICOM\n";
    const bool gave_up = o.ending == "exit 255" && o.out == "MICOM OPEN FAILED\n" && received.empty() && let_go_before_report(o);
    // The mode refused (EINTR is tried again) or taken and ignored: the port
    // is given up before anything is announced.
    if (c.settings_rank == 0 && c.what.inject != "error=EINTR" && !c.what.harmless && !starts_with(c.what.inject, "signal"))
        return gave_up ? "" : "the mode did not take, yet not 255 with the port let go";
    // RTS not cleared (EINTR is tried again): the letter must not go out with RTS set.
    if (c.call.rts_clear && starts_with(c.what.inject, "error=") && c.what.inject != "error=EINTR" && !received.empty())
        return "RTS was not cleared, yet the letter arrived";
    if (c.what.harmless)
        return o.out == s.clean_out && o.ending == "exit 0" && received == letter ? "" : "a harmless signal changed the run";
    // The announcement may be lost only where stdout refused it (with two faults).
    if (starts_with(o.ending, "signal"))
        return received.empty() || starts_with(o.out, announced) || stdout_refused(o) ? "" : "the letter left unannounced";
    if (o.ending == "exit 255")
        return gave_up ? "" : "255, yet more than the open's failure, or the port held while it was told";
    // A failed send: the letter never arrived, or it did but RTS could not
    // be set again after it.
    if (o.ending == "exit 1")
        return o.out == board_test_micom_not_sent(letter[0]) && (received.empty() || (c.call.rts_set && received == letter))
                   ? "" : "1, yet the letter arrived";
    // stdout that asks for a write again (EAGAIN, EINTR) has refused nothing.
    if (o.ending == "exit 2" && starts_with(injected(o), "write(1,") && c.what.inject != "error=EIO")
        return "2, yet stdout only asked for the write again";
    if (o.ending == "exit 2")
        return received == letter && o.out != s.clean_out ? "" : "2, yet the MICOM did not get exactly the letter, or every line was written";
    if (o.ending != "exit 0")
        return "ended with " + o.ending;
    if (received != letter)
        return "0, yet the MICOM did not get exactly the letter";
    // Seen by the MICOM as it takes the letter: after H the port may be back already.
    const struct termios &mode = o.run.micom.mode_at_command;
    bool line_mode = mode.c_cflag == (B57600 | CS8 | CREAD | CLOCAL) && !(mode.c_lflag & (ICANON | ECHO | ISIG))
                     && mode.c_cc[VMIN] == 0 && mode.c_cc[VTIME] == 1;
    if (s.clean_out != announced && !line_mode)
        return "0, yet the letter arrived outside the line mode";
    // At the port, EAGAIN is a read that found nothing yet; an error ends the
    // reply with the bytes read before it.
    const bool at_port_read = port_read(injected(o));
    if (at_port_read && c.what.inject == "error=EAGAIN" && o.out != s.clean_out)
        return "0, yet a read that found nothing yet cut the reply short";
    if (at_port_read && c.what.inject == "error=EIO" && lines_of_reply(o.out) != bytes_before_fault(o))
        return "0, yet the reply did not end at the read error";
    // Only a read error may cut the reply short: its lines are then a head of the clean run's.
    if (o.out == s.clean_out)
        return "";
    bool cut_by_read_error = starts_with(s.clean_out, o.out) && starts_with(o.out, announced) && c.call.name == "read";
    return cut_by_read_error ? "" : "0, yet lines are missing";
}

// Returns the number of the chip library's transfers in the trace: its reads
// and writes of the chip's node, once the tool has opened it (the loader reads
// its libraries the same way before).
int transfers(const outcome &o)
{
    int n = 0;
    bool opened = false;
    for (const std::string &line : o.trace) {
        opened = opened || line.find("\"/dev/p41och07\"") != std::string::npos;
        n += opened && (starts_with(line, "pread64(") || starts_with(line, "pwrite64("));
    }
    return n;
}

std::string mdinreg_untrue(const scenario &s, const sweep_case &c, const outcome &o)
{
    if (c.what.harmless)
        return o.out == s.clean_out && o.ending == "exit 0" ? "" : "a harmless signal changed the run";
    if (starts_with(o.ending, "signal"))
        return "";
    if (o.ending == "exit 255")
        return o.out == "\nMDIN200 OPEN FAILED\n" && transfers(o) == 0 ? "" : "255, yet more than the open's failure";
    // stdio keeps what an EAGAIN or EINTR held back (glibc), and exit may
    // still write it: 2 says that stdout refused a write, not how much is lost.
    if (o.ending == "exit 2")
        return starts_with(injected(o), "write(1,") && transfers(o) == 1 ? "" : "2, yet stdout refused nothing, or not one transfer";
    if (o.ending == "exit 0")
        return o.out == s.clean_out && transfers(o) == 1 ? "" : "0, yet not the whole report or not one transfer";
    return "ended with " + o.ending;
}

// Returns what is wrong with a run whose stdout took one byte of a write, ""
// when the rest followed.
std::string rest_written(const scenario &s, const outcome &o)
{
    if (!starts_with(injected(o), "write(1,"))
        return "the write to stdout was never hit";
    return o.ending == "exit 0" && o.out.size() + 1 == s.clean_out.size() ? "" : "the rest of the write was lost";
}

bool is_micomcmd(const scenario &s)
{
    return std::string(s.tool) == "micomcmd";
}

// Returns what is wrong with the run, "" when nothing is. A start-up that gave
// up before the tool's code (127) has only the loader's word on stderr.
std::string check(const scenario &s, const sweep_case &c, const outcome &o, const board_setup &b, bool restore_ignored)
{
    if (o.ending == "exit 127")
        return o.out.empty() && o.run.micom.received_count == 0 ? "" : "127, yet the tool ran";
    if (!o.err.empty())
        return "stderr: " + o.err;
    if (o.run.ms > run_bound_ms)
        return "took " + std::to_string(o.run.ms) + " ms";
    if (is_micomcmd(s) && !restore_ignored
        && (!o.run.port_after_known || board_test_termios(o.run.port_after) != board_test_termios(b.port)))
        return "the port was not put back";
    if (c.what.inject == short_write.inject)
        return rest_written(s, o);
    return is_micomcmd(s) ? micomcmd_untrue(s, c, o) : mdinreg_untrue(s, c, o);
}

// strace's words for the case's fault.
std::string injection(const sweep_case &c)
{
    return c.call.name + ":" + c.what.inject + ":when=" + std::to_string(c.call.occurrence);
}

std::string describe(const sweep_case &c)
{
    return c.call.name + " #" + std::to_string(c.call.occurrence) + " " + c.what.inject;
}

// Returns true when the case's fault reached the run. An error is marked in
// the trace, a signal is not: it shows as its delivery, or, where the tool
// held it, as the run's end by it once the port is put back.
bool hit(const sweep_case &c, const outcome &o)
{
    const std::string signal = "signal=";
    if (!starts_with(c.what.inject, signal))
        return true;
    const std::string delivered = "--- SIG" + c.what.inject.substr(signal.size()) + " ";
    for (const std::string &line : o.trace)
        if (starts_with(line, delivered))
            return true;
    return starts_with(o.ending, "signal");
}

// Returns what went wrong with one case, "" when nothing did. A settings
// request is aimed at by its rank among them: where timing moved it, the run
// is made again at the request's place in that run. A signal that never
// reached the run (aimed at a poll that timing left out) is tried again.
std::string sweep_one(board_setup *b, const scenario &s, sweep_case c, const std::string &trace)
{
    for (int attempt = 0; attempt < 3; attempt++) {
        outcome o = run_traced(b, s, trace, {injection(c)});
        if (!hit(c, o))
            continue;
        bool aimed_at_request = c.what.inject == ignored_request.inject;
        if (!aimed_at_request || settings_request(injected(o))) {
            // Every request after the first, the mode, puts settings back.
            std::string wrong = check(s, c, o, *b, aimed_at_request && c.settings_rank > 0);
            return wrong.empty() ? "" : describe(c) + ": " + wrong + "; stdout:\n" + o.out + o.ending + "\n";
        }
        // Find the request of that rank in this run's trace, and aim there.
        int rank = 0, ioctls = 0;
        for (const std::string &line : o.trace) {
            ioctls += call_name(line) == "ioctl";
            if (settings_request(line) && rank++ == c.settings_rank) {
                c.call.occurrence = ioctls;
                break;
            }
        }
    }
    return describe(c) + ": the call aimed at was never hit";
}

// Returns the cases of a scenario: its clean run traced, then each call of
// the tool's with each fault.
std::vector<sweep_case> sweep_cases(const scenario &s, const std::string &trace)
{
    bool old_kernel = board_test_old_kernel();
    board_setup clean;
    set_up(&clean);
    outcome o = run_traced(&clean, s, trace, {});
    tear_down(&clean);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, s.clean_out);
    EXPECT_EQ(o.ending, "exit 0");
    std::vector<traced_call> calls = calls_of(o.trace);

    // From the last exec on (the tool's own, or oldkernel's exec of it).
    size_t from = 0;
    for (size_t i = 0; i < calls.size(); i++)
        if (calls[i].name == "execve")
            from = i + 1;
    std::vector<sweep_case> cases;
    int settings_seen = 0;
    bool transfer = false;
    for (size_t i = from; i < calls.size(); i++) {
        const traced_call &call = calls[i];
        if (call.name == "exit_group" || call.name == "exit" || (old_kernel && !call.tool_own))
            continue;
        int rank = call.settings ? settings_seen++ : -1;
        for (const fault &f : faults)
            cases.push_back({call, f, rank});
        if (call.settings)
            cases.push_back({call, ignored_request, rank});
        if (call.to_stdout)
            cases.push_back({call, short_write, -1});
        transfer = transfer || call.name == "pread64" || call.name == "pwrite64";
    }
    // The tool's own calls are there: the mode and the restore, or the transfer.
    if (is_micomcmd(s))
        EXPECT_GE(settings_seen, 2) << "the mode and the restore";
    else
        EXPECT_TRUE(transfer) << "the chip's transfer";
    return cases;
}

// Runs one(board, i, trace file) for i from 0 to count on workers boards, and
// expects every run to report "".
void run_workers(size_t count, const std::string &trace,
                 const std::function<std::string(board_setup *, size_t, const std::string &)> &one)
{
    std::vector<pid_t> pids;
    for (int w = 0; w < workers; w++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            board_setup b;
            set_up(&b);
            std::string mine = trace + "." + std::to_string(w);
            std::ofstream report(mine + ".report");
            for (size_t i = static_cast<size_t>(w); i < count; i += workers)
                report << one(&b, i, mine);
            report.close();
            tear_down(&b);
            _exit(0);
        }
        pids.push_back(pid);
    }
    for (int w = 0; w < workers; w++) {
        int status = 0;
        waitpid(pids[static_cast<size_t>(w)], &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "worker " << w;
        std::string report = trace + "." + std::to_string(w) + ".report";
        std::ifstream in(report);
        std::string failures((std::istreambuf_iterator<char>(in)), {});
        unlink(report.c_str());
        EXPECT_EQ(failures, "");
    }
}

bool sweep_possible()
{
    return access("/usr/bin/strace", X_OK) == 0 && board_test_native();
}

void sweep(const scenario &s)
{
    if (!sweep_possible())
        GTEST_SKIP() << "strace traces the tool natively only";
    std::string trace = "/tmp/fault-sweep." + std::to_string(getpid());
    std::vector<sweep_case> cases = sweep_cases(s, trace);
    ASSERT_FALSE(::testing::Test::HasFailure());
    run_workers(cases.size(), trace, [&](board_setup *b, size_t i, const std::string &mine) {
        return sweep_one(b, s, cases[i], mine);
    });
    ::testing::Test::RecordProperty("cases", static_cast<int>(cases.size()));
}

// Two faults in one run, at two different calls (strace injects one fault per
// call name), drawn at random with a fixed seed. A run must tell the truth as
// it would for one of the two alone.
// Returns the case as its error hit the run: with two faults, the first may
// move the second's call to another one of that name than in the clean run
// (a signal not held makes one request fewer). A signal is not marked, and
// stays as aimed.
sweep_case as_hit(sweep_case c, const outcome &o)
{
    int settings = 0;
    for (const std::string &line : o.trace) {
        bool request = settings_request(line);
        if (call_name(line) == c.call.name && line.find("(INJECTED)") != std::string::npos) {
            c.call.rts_set = line.find("TIOCMBIS") != std::string::npos;
            c.call.rts_clear = line.find("TIOCMBIC") != std::string::npos;
            c.call.settings = request;
            c.settings_rank = request ? settings : -1;
            break;
        }
        settings += request;
    }
    return c;
}

void sweep_pairs(const scenario &s, int pairs, unsigned seed)
{
    if (!sweep_possible())
        GTEST_SKIP() << "strace traces the tool natively only";
    std::string trace = "/tmp/fault-pairs." + std::to_string(getpid());
    std::vector<sweep_case> cases;
    for (const sweep_case &c : sweep_cases(s, trace))
        if (c.what.inject != ignored_request.inject && c.what.inject != short_write.inject)
            cases.push_back(c);
    ASSERT_FALSE(::testing::Test::HasFailure());
    std::mt19937 draw(seed);
    std::vector<std::pair<sweep_case, sweep_case>> drawn;
    while (drawn.size() < static_cast<size_t>(pairs)) {
        const sweep_case &a = cases[draw() % cases.size()], &b = cases[draw() % cases.size()];
        if (a.call.name != b.call.name)
            drawn.push_back({a, b});
    }
    run_workers(drawn.size(), trace, [&](board_setup *b, size_t i, const std::string &mine) -> std::string {
        const sweep_case &first = drawn[i].first, &second = drawn[i].second;
        outcome o = run_traced(b, s, mine, {injection(first), injection(second)});
        std::string wrong_first = check(s, as_hit(first, o), o, *b, false);
        std::string wrong_second = check(s, as_hit(second, o), o, *b, false);
        if (wrong_first.empty() || wrong_second.empty())
            return "";
        return describe(first) + " and " + describe(second) + ": " + wrong_first + " / " + wrong_second + "; stdout:\n" +
               o.out + o.ending + "\n";
    });
}

TEST(fault_sweep, micomcmd_s_answered_with_four_bytes)
{
    sweep({"micomcmd", {"S"}, board_test_micom_reply('S', {"01", "02", "03", "04"})});
}

TEST(fault_sweep, micomcmd_h)
{
    sweep({"micomcmd", {"H"}, board_test_micom_reply('H', {})});
}

TEST(fault_sweep, mdinreg_read)
{
    sweep({"mdinreg", {"0x100"}, board_test_mdin_block("READ", "0100", "0000")});
}

TEST(fault_sweep, mdinreg_write)
{
    sweep({"mdinreg", {"0x200", "0x1234"}, board_test_mdin_block("WRITE", "0200", "1234")});
}

// Every other read of the clock refused: each refused read is followed by one
// that succeeds. The MICOM answers a second after the letter, well within
// the reply's two seconds of silence, which a refused read must not cut short.
TEST(fault_sweep, a_clock_refused_every_other_read_keeps_every_wait)
{
    if (!sweep_possible())
        GTEST_SKIP() << "strace traces the tool natively only";
    const std::string reply = board_test_micom_reply('S', {"01", "02", "03", "04"});
    const char *refusals[] = {"clock_gettime:error=EINTR:when=1+2", "clock_gettime:error=EAGAIN:when=2+2",
                              "clock_gettime:error=EIO:when=1+2"};
    for (const char *refused : refusals) {
        SCOPED_TRACE(refused);
        board_setup b;
        set_up(&b);
        b.script.answer[uint8_t('S')] = "wait1000 01 02 03 04";
        outcome o = run_traced(&b, {"micomcmd", {"S"}, reply}, "/tmp/fault-clock." + std::to_string(getpid()), {refused});
        tear_down(&b);
        int refused_reads = 0;
        for (const std::string &line : o.trace)
            refused_reads += starts_with(line, "clock_gettime(") && line.find("(INJECTED)") != std::string::npos;
        EXPECT_GE(refused_reads, 3) << "the clock's refused reads in the trace";
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.out, reply);
        EXPECT_EQ(o.ending, "exit 0");
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(o.run.micom.received), o.run.micom.received_count), "S");
    }
}

// The signals held refused by the kernel: once, it is asked again and the
// exchange goes on, and a SIGINT that then comes before the announcement ends
// the run, unannounced, with the port put back (so does a SIGHUP whose action
// could not be read once); for good, the run never touches the port. (Found
// as a pair of the sweep below: a hold whose refusal went unnoticed left the
// run open to SIGINT in the line mode.)
TEST(fault_sweep, signals_that_cannot_be_held_keep_the_run_off_the_port)
{
    if (!sweep_possible())
        GTEST_SKIP() << "strace traces the tool natively only";
    const struct {
        const char *label;
        std::vector<std::string> injects;   // the hold is the second rt_sigprocmask; the first poll looks for a signal before the announcement
        std::string out, ending;
        const char *sent;
    } cases[] = {
        {.label = "refused once", .injects = {"rt_sigprocmask:error=EIO:when=2"},
         .out = board_test_micom_reply('S', {"01", "02", "03", "04"}), .ending = "exit 0", .sent = "S"},
        {.label = "refused once, then SIGINT", .injects = {"rt_sigprocmask:error=EIO:when=2", "poll:signal=INT:when=1"},
         .out = "", .ending = "signal 2", .sent = ""},
        // The first rt_sigaction reads SIGHUP's action: unread once, it is
        // read again and SIGHUP held like the others.
        {.label = "SIGHUP's action unread once, then SIGHUP", .injects = {"rt_sigaction:error=EIO:when=1", "poll:signal=HUP:when=1"},
         .out = "", .ending = "signal 1", .sent = ""},
        {.label = "refused for good", .injects = {"rt_sigprocmask:error=EIO:when=2+"}, .out = "MICOM OPEN FAILED\n",
         .ending = "exit 255", .sent = ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        board_setup b;
        set_up(&b);
        b.script.answer[uint8_t('S')] = "01 02 03 04";
        outcome o = run_traced(&b, {"micomcmd", {"S"}, ""}, "/tmp/fault-held." + std::to_string(getpid()), c.injects);
        tear_down(&b);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.ending, c.ending);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(o.run.micom.received), o.run.micom.received_count), c.sent);
        EXPECT_TRUE(o.run.port_after_known && board_test_termios(o.run.port_after) == board_test_termios(b.port))
            << "the port was not put back";
    }
}

// Under a kernel without signalfd (standins/oldkernel) the run catches the
// signals that end it. A SIGTERM caught before the announcement ends the run
// at release (143, nothing sent), also where the kernel refused once to put
// SIGTERM back at its default there: the handler would catch the run's own
// kill, and a run that did nothing end with 0. (Found as a pair of the sweep.)
TEST(fault_sweep, a_caught_signal_ends_the_run_where_its_default_was_refused_once)
{
    if (!sweep_possible())
        GTEST_SKIP() << "strace traces the tool natively only";
    if (!board_test_old_kernel())
        GTEST_SKIP() << "signals are caught by handlers only without signalfd (under standins/oldkernel)";
    const scenario h = {"micomcmd", {"H"}, board_test_micom_reply('H', {})};
    const std::string trace = "/tmp/fault-default." + std::to_string(getpid());
    board_setup b;
    set_up(&b);
    outcome clean = run_traced(&b, h, trace, {});
    int restore = 0;    // which rt_sigaction, as strace's when= counts them, puts SIGTERM back at its default
    int seen = 0;
    for (const std::string &line : clean.trace) {
        if (call_name(line) != "rt_sigaction")
            continue;
        seen++;
        if (line.find("rt_sigaction(SIGTERM, {sa_handler=SIG_DFL") != std::string::npos)
            restore = seen;
    }
    ASSERT_GT(restore, 0) << "SIGTERM put back at its default";
    outcome o = run_traced(&b, h, trace, {"poll:signal=TERM:when=1", "rt_sigaction:error=EAGAIN:when=" + std::to_string(restore)});
    tear_down(&b);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.ending, "signal 15");
    EXPECT_EQ(o.run.micom.received_count, 0u);
}

}  // namespace

// Seeds not used before; a few hundred pairs for each letter.
TEST(fault_sweep, micomcmd_s_two_faults_at_once)
{
    sweep_pairs({"micomcmd", {"S"}, board_test_micom_reply('S', {"01", "02", "03", "04"})}, 300, 20261217);
}

TEST(fault_sweep, micomcmd_h_two_faults_at_once)
{
    sweep_pairs({"micomcmd", {"H"}, board_test_micom_reply('H', {})}, 300, 31337);
}

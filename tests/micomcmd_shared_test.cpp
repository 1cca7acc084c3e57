// micomcmd on a shared board, end to end: the run's lock file and the UUCP
// lock file of the FHS, other runs, other users, a paused terminal, and what
// is planted at the locks' names.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "board_test.h"
#include "micom_fixture.h"

namespace {

// micomcmd_test's fixture under a name of its own, so that ctest -R and
// --gtest_filter pick either suite.
struct micom_shared_board : micom_fixture {};

// A terminal paused with Ctrl-S: the run puts the port back and lets it go
// after its bounded waits, then prints every line once the terminal goes on.
// Meanwhile a second run has the whole exchange, while the first still waits.
TEST_F(micom_shared_board, a_paused_terminal_gets_every_line_and_frees_the_port_meanwhile)
{
    char dir[] = "/tmp/micomcmd-paused.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string d = dir;
    script.every_command = true;
    script.answer[uint8_t('S')] = "01 02 03 04";
    script.answer[uint8_t('V')] = "a1 a2 a3 a4";
    board.out_stopped_ms = 3500;
    board_test_call call;
    call.wrapper = {"/bin/sh", shared_port, "paused", d, "--"};
    EXPECT_EQ(micomcmd(call), reply('S', {"01", "02", "03", "04"}));
    EXPECT_EQ(board_test_ending(&run), "exit 0");
    EXPECT_GE(run.ms, 3500);
    EXPECT_EQ(take(d, "second"), reply('V', {"A1", "A2", "A3", "A4"}) + "0\n");
    EXPECT_EQ(take(d, "first"), "waiting\n") << "the first run had ended before the second";
    EXPECT_EQ(sent(), "SV");
    expect_port_restored();
    rmdir(dir);
}

// A run that gives the port up holds nothing while it reports so: the port
// hangs up while the run waits for its flock with the port open (the kernel's
// list of locks shows it no holder), and the run's line then waits on a
// terminal stopped with Ctrl-S. Meanwhile another program gets the lock file
// and the port (the wrapper asks once the run is writing to stdout).
TEST_F(micom_shared_board, a_run_that_gives_the_port_up_holds_nothing_while_it_reports)
{
#if !defined(__x86_64__)
    GTEST_SKIP() << "the wrapper reads x86-64 system call numbers";
#endif
    char dir[] = "/tmp/micomcmd-given-up.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string d = dir;
    answer(four);
    board.locks_unlisted = true;
    board.port_hangup_ms = 300;
    board.from_port_open = true;
    board.port_session_locks = true;
    board.out_stopped_ms = 60000;
    board_test_call call;
    call.words = {"S"};
    call.wrapper = {"/bin/sh", shared_port, "reporting", d, "--"};
    micomcmd(call);
    EXPECT_EQ(take(d, "writing"), "writing\n") << "the run was never seen waiting to print its line";
    EXPECT_EQ(take(d, "held"), "free\n") << "the lock file or the port still held";
    EXPECT_EQ(sent(), "");
    rmdir(dir);
}

// The lock directories are world-writable: a link, a FIFO, a directory or a
// device planted at the lock file's name is left as it is, and the run locks
// in the next one; a regular file is used, whoever owns it. The wrapper
// reports on both and removes them while the port is still this board's, so
// that no other board meets them.
TEST_F(micom_shared_board, a_planted_lock_file_is_never_used_unless_a_regular_file)
{
    const struct {
        const char *label;
        const char *plant;      // shell commands; $lock is the lock file's path in /run/lock
        const char *kind;       // what stat calls the planted file afterwards, and its owner
        const char *in_tmp;     // the lock file in /tmp afterwards; "": none
        const char *mode;       // the lock file's mode in /run/lock afterwards; null: unchecked
    } cases[] = {
        {"a link to another file", "ln -s $target $lock", "symbolic link 0\n", "regular empty file 644 0\n"},
        {"a FIFO", "mkfifo -m 666 $lock", "fifo 0\n", "regular empty file 644 0\n"},
        {"a directory", "mkdir $lock", "directory 0\n", "regular empty file 644 0\n"},
        {"a device", "mknod $lock c 1 3", "character special file 0\n", "regular empty file 644 0\n"},
        {"another user's file", "touch $lock && chown 65534 $lock && chmod 600 $lock", "regular empty file 65534\n", "", "600\n"},
        // Readable by every user who may open the port, whatever the umask.
        {"none, under umask 077", "umask 077", "regular empty file 0\n", "", "644\n"},
        {"the run's own, left 0600", "touch $lock && chmod 600 $lock", "regular empty file 0\n", "", "644\n"},
        {"the run's own, with set-id and sticky bits", "touch $lock && chmod 3644 $lock", "regular empty file 0\n", "", "644\n"},
    };
    char dir[] = "/tmp/micomcmd-planted.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string d = dir;
    answer(four);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        board_test_call call;
        call.words = {"S"};
        call.wrapper = {"/bin/sh", shared_port, "planted", d, c.plant, "--"};
        EXPECT_EQ(micomcmd(call), reply('S', {"01", "02", "03", "04"}));
        EXPECT_EQ(board_test_ending(&run), "exit 0");
        EXPECT_EQ(take(d, "planted"), c.kind) << "the planted file was replaced";
        EXPECT_EQ(take(d, "used"), c.in_tmp) << "where the run locked";
        std::string mode = take(d, "mode");
        if (c.mode) {
            EXPECT_EQ(mode, c.mode) << "the lock file's mode";
        }
        EXPECT_EQ(take(d, "listing"), "listing\nmode\nplanted\nused\n") << "the link was followed";
    }
    rmdir(dir);
}

// The UUCP lock file of the FHS, which busybox microcom, minicom, cu and
// mgetty make before they open a port: a run respects it (waits for it within
// the lock's bound, never opening the port meanwhile) and holds it, and takes
// over a stale one. tests/shell/uucp_lock.sh sets each row up.
// By default a row of a held lock: the run still waits a second on, and
// SIGTERM ends it.
struct uucp_case {
    const char *row;
    std::string out;
    std::string ending = "exit 143";
    const char *sent = "";      // what the MICOM received
    double min_ms = 1000, max_ms = 2500;
    const char *lock = "kept";  // what stands at the lock file's name after the run
    const char *waiting = "waiting\n";    // for a run still waiting a second on
};

void expect_uucp_runs(micom_fixture *f, const std::vector<uucp_case> &cases)
{
    char dir[] = "/tmp/micomcmd-uucp.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string d = dir;
    // A copy that another user's run can reach, wherever the build is.
    ASSERT_TRUE(board_test_copy_tool("micomcmd", d));
    for (const uucp_case &c : cases) {
        SCOPED_TRACE(c.row);
        f->script = {};
        f->answer("01 02 wait300 03 04");
        board_test_call call;
        call.bin = d;
        call.words = {"S"};
        call.wrapper = {"/bin/sh", BOARD_TEST_SHELL "/uucp_lock.sh", c.row, d};
        EXPECT_EQ(f->micomcmd(call), c.out);
        EXPECT_EQ(board_test_ending(&f->run), c.ending);
        EXPECT_EQ(f->sent(), c.sent);
        EXPECT_GE(f->run.ms, c.min_ms);
        EXPECT_LE(f->run.ms, c.max_ms);
        EXPECT_EQ(take(d, "lock"), std::string(c.lock) + "\n");
        EXPECT_EQ(take(d, "waiting"), c.waiting);
        EXPECT_EQ(take(d, "port"), "same\n") << "the port's settings changed";
        if (strncmp(c.row, "during", 6) == 0) {
            EXPECT_EQ(take(d, "during"), "ours\n-rw-r--r--\n") << "the run's lock file: its PID, readable by all";
            EXPECT_EQ(take(d, "peer"), "1\n") << "cu was not refused the port";
        }
        unlink((d + "/in").c_str());
    }
    take(d, "micomcmd");
    take(d, "oldkernel");
    EXPECT_EQ(rmdir(dir), 0);
}

// Held: by cu, for the whole bound; by a live process that is no terminal
// program, in each form of the PID, or another user's, which the run may not
// signal but could remove; or by something at the name that no run may take
// for a stale lock, such as a number beyond every PID or a FIFO (whose PID
// would be unknown, not the run's own when the run is PID 1). Such a run is
// ended with SIGTERM a second on; a PID 1 ignores it, and waits its bound.
TEST_F(micom_shared_board, a_uucp_lock_file_keeps_the_run_off_the_port)
{
    auto for_the_bound = [](const char *row) {
        return uucp_case{.row = row, .out = "MICOM OPEN FAILED\n", .ending = "exit 255", .min_ms = 12000, .max_ms = 13500,
                         .waiting = ""};
    };
    expect_uucp_runs(this, {
        for_the_bound("cu"),
        for_the_bound("fifo-as-init"),
        // A live process outside the run's PID namespace, which kill there
        // cannot find: no proof that its lock is stale.
        for_the_bound("live-outside"),
        {.row = "live-hdb"},
        {.row = "live-busybox"},
        {.row = "live-binary"},
        {.row = "live-other-user"},
        {.row = "link"},
        {.row = "fifo"},
        {.row = "directory"},
        {.row = "empty"},
        {.row = "no-pid"},
        {.row = "beyond-pids"},
        {.row = "beyond-pids-binary"},
        {.row = "apart", .lock = "none"},
    });
}

// Held by the run, which cu then finds in use, and removed once the port is
// put back, in /run/lock where /var/lock is a read-only folder of its own; a
// stale one (its PID gone, in each form and in the digits' ends, or the run's
// own from before a reboot) taken over;
// a lock folder that is read-only or missing: the run goes on without the file.
TEST_F(micom_shared_board, a_run_holds_the_uucp_lock_file_and_takes_over_a_stale_one)
{
    auto taken = [](const char *row) {
        return uucp_case{.row = row, .out = reply('S', {"01", "02", "03", "04"}), .ending = "exit 0", .sent = "S",
                         .min_ms = 300, .max_ms = 1500, .lock = "none", .waiting = ""};
    };
    expect_uucp_runs(this, {
        taken("during"),
        taken("stale-hdb"),
        taken("stale-busybox"),
        taken("stale-binary"),
        taken("stale-nines"),
        taken("stale-self"),
        taken("during-var-read-only"),
        taken("read-only"),
        taken("missing"),
    });
}

// A stale lock file (its PID gone) is removed and the run's own made at once:
// one look at each lock folder (/var/lock, then /run/lock), then the run's
// own file, with no pause for a lock that is no longer there.
TEST_F(micom_shared_board, a_stale_uucp_lock_file_is_taken_over_at_once)
{
    if (!board_test_native())
        GTEST_SKIP() << "strace would trace the emulator, not the tool";
    char dir[] = "/tmp/micomcmd-uucp.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string d = dir, file = d + "/trace";
    answer(four);
    board_test_call call;
    call.words = {"S"};
    call.wrapper = {"/bin/sh", BOARD_TEST_SHELL "/uucp_lock.sh", "stale-hdb", d,
                    "/usr/bin/strace", "-o", file, "-e", "trace=open,openat"};
    EXPECT_EQ(micomcmd(call), reply('S', {"01", "02", "03", "04"}));
    EXPECT_EQ(board_test_ending(&run), "exit 0");
    EXPECT_EQ(sent(), "S");
    std::vector<std::string> opens;
    {
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);)
            if (line.find("/LCK..ttyS2\"") != std::string::npos)
                opens.push_back(line);
    }
    ASSERT_EQ(opens.size(), 3u) << "not one look at each folder and then the run's own file";
    EXPECT_EQ(opens[0].find("O_EXCL"), std::string::npos) << "not a look: " << opens[0];
    EXPECT_NE(opens[0].find("\"/var/lock/LCK..ttyS2\", O_RDONLY"), std::string::npos) << opens[0];
    EXPECT_EQ(opens[0].find("= -1"), std::string::npos) << "the stale file unseen: " << opens[0];
    EXPECT_EQ(opens[1].find("O_EXCL"), std::string::npos) << "not a look: " << opens[1];
    EXPECT_NE(opens[2].find("\"/var/lock/LCK..ttyS2\", O_WRONLY|O_CREAT|O_EXCL"), std::string::npos) << opens[2];
    EXPECT_EQ(opens[2].find("= -1"), std::string::npos) << opens[2];
    EXPECT_EQ(take(d, "lock"), "none\n");
    EXPECT_EQ(take(d, "port"), "same\n");
    take(d, "trace");
    EXPECT_EQ(rmdir(dir), 0);
}

// Another program makes the UUCP lock file between the run's look and its own
// creation (strace makes the run's O_EXCL creation fail with EEXIST, as that
// race does): the file is the other program's, so the run waits and looks
// again, never taking the port on a lock it does not hold.
TEST_F(micom_shared_board, a_uucp_lock_file_made_by_another_program_meanwhile_is_respected)
{
    if (!board_test_native())
        GTEST_SKIP() << "strace would trace the emulator, not the tool";
    const std::string lock = "/var/lock/LCK..ttyS2";
    std::string file = "/tmp/micomcmd-uucp-race." + std::to_string(getpid());
    answer(four);
    board_test_call call;
    call.words = {"S"};
    call.wrapper = {"/usr/bin/strace", "-o", file, "-P", lock, "-e", "trace=open,openat",
                    "-e", "inject=open,openat:error=EEXIST:when=2"};
    EXPECT_EQ(micomcmd(call), reply('S', {"01", "02", "03", "04"}));
    EXPECT_EQ(board_test_ending(&run), "exit 0");
    std::ifstream in(file);
    std::vector<std::string> opens;
    for (std::string line; std::getline(in, line);)
        if (line.find("\"" + lock + "\"") != std::string::npos)
            opens.push_back(line);
    unlink(file.c_str());
    ASSERT_GE(opens.size(), 2u);
    EXPECT_NE(opens[1].find("O_EXCL"), std::string::npos) << opens[1];
    EXPECT_NE(opens[1].find("(INJECTED)"), std::string::npos) << opens[1];
    ASSERT_EQ(opens.size(), 4u) << "the run did not look again, then make its own";
    EXPECT_EQ(opens[2].find("O_EXCL"), std::string::npos) << "not a look: " << opens[2];
    EXPECT_NE(opens[3].find("O_EXCL"), std::string::npos) << opens[3];
    EXPECT_EQ(opens[3].find("= -1"), std::string::npos) << opens[3];
    EXPECT_EQ(sent(), "S");
}

// A look at the kernel's list that misses the port's holder (strace makes the
// look's open of /proc/locks fail, as a line lost between two of the list's
// reads does), while a terminal program holds the port's flock until 300 ms:
// one such look is caught by the next, and the port is opened once, when it
// is free; where the holder takes the flock between the looks and the open
// (two looks in a row miss it), the run meets it on the port, closes the port
// again and waits off it. Either way the run then has the whole exchange.
TEST_F(micom_shared_board, a_holder_that_a_look_misses_is_waited_for)
{
    if (!board_test_native())
        GTEST_SKIP() << "strace would trace the emulator, not the tool";
    const struct {
        const char *label;
        const char *missed;     // the looks that find no list, as strace's when
        size_t port_opens;
    } cases[] = {
        {.label = "one look misses the holder", .missed = "1", .port_opens = 1},
        {.label = "two looks in a row miss it", .missed = "1..2", .port_opens = 2},
    };
    std::string file = "/tmp/micomcmd-flock-race." + std::to_string(getpid());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        script = {};
        answer(four);
        board.port_hangup_ms = 300;
        board.port_session_locks = true;
        board_test_call call;
        call.words = {"S"};
        call.wrapper = {"/usr/bin/strace", "-o", file, "-P", "/proc/locks", "-P", "/dev/ttyS2", "-e", "trace=open,openat",
                        "-e", std::string("inject=open,openat:error=ENOENT:when=") + c.missed};
        EXPECT_EQ(micomcmd(call), reply('S', {"01", "02", "03", "04"}));
        EXPECT_EQ(board_test_ending(&run), "exit 0");
        EXPECT_GE(run.ms, 300) << "the run had the port before its holder let go";
        std::ifstream in(file);
        std::vector<std::string> looks, opens;
        for (std::string line; std::getline(in, line);) {
            if (line.find("\"/proc/locks\"") != std::string::npos)
                looks.push_back(line);
            if (line.find("\"/dev/ttyS2\"") != std::string::npos)
                opens.push_back(line);
        }
        unlink(file.c_str());
        ASSERT_GE(looks.size(), 3u);
        EXPECT_NE(looks[0].find("(INJECTED)"), std::string::npos) << looks[0];
        EXPECT_EQ(opens.size(), c.port_opens) << "the port's opens";
        EXPECT_EQ(sent(), "S");
    }
}

// A lock folder that cannot take the lock file (read-only, out of inodes):
// the lock file is looked for and its creation tried once each in it, never
// retried, and the run locks in /tmp; where /tmp refuses it too, the run goes
// on without one. A folder that not every user may write (root's alone) is
// not looked in: root's runs lock in /tmp too, as every user's do.
TEST_F(micom_shared_board, a_lock_folder_that_refuses_the_lock_file_is_tried_once)
{
    BOARD_TEST_SKIP_IF_SANITIZED("strace sees the runtime's opens too");
    if (!board_test_native())
        GTEST_SKIP() << "strace would trace the emulator, not the tool";
    const struct {
        const char *row;
        const char *refusal;    // the creation's error, as strace shows it; null: not looked in
        bool locks_in_tmp = true;
    } cases[] = {
        {.row = "read-only", .refusal = "EROFS"},
        {.row = "full", .refusal = "ENOSPC"},
        {.row = "not-ours"},
        {.row = "root's alone"},
        // No folder takes it: the run goes on with the port's flock alone.
        {.row = "nowhere", .refusal = "EROFS", .locks_in_tmp = false},
    };
    std::string trace = "/tmp/micomcmd-lock-folder." + std::to_string(getpid());
    char dir[] = "/tmp/micomcmd-lock-folder.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string d = dir;
    ASSERT_TRUE(board_test_copy_tool("micomcmd", d));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.row);
        script = {};
        answer("01 02 03 04");
        board_test_call call;
        call.words = {"S"};
        call.bin = d;
        call.wrapper = {"/bin/sh", BOARD_TEST_SHELL "/lock_folder.sh", c.row, trace};
        EXPECT_EQ(micomcmd(call), reply('S', {"01", "02", "03", "04"}));
        EXPECT_EQ(board_test_ending(&run), "exit 0");
        std::ifstream in(trace);
        std::vector<std::string> opens;
        bool in_tmp = false;
        std::string standard;   // a flock or close of a standard descriptor: no lock file's
        for (std::string line; std::getline(in, line);) {
            if (line.find("\"/run/lock/micomcmd.") != std::string::npos)
                opens.push_back(line);
            in_tmp = in_tmp || (line.find("\"/tmp/micomcmd.") != std::string::npos && line.find("= -1") == std::string::npos);
            for (const char *call : {"flock(0,", "flock(1,", "flock(2,", "close(0)", "close(1)", "close(2)"})
                if (line.rfind(call, 0) == 0)
                    standard += line + "\n";
        }
        unlink(trace.c_str());
        EXPECT_EQ(in_tmp, c.locks_in_tmp) << "the lock file in /tmp";
        EXPECT_EQ(standard, "");
        if (!c.refusal) {
            EXPECT_EQ(opens.size(), 0u) << "the lock file looked for in /run/lock";
            continue;
        }
        ASSERT_EQ(opens.size(), 2u) << "the lock file's opens in /run/lock";
        EXPECT_NE(opens[0].find("ENOENT"), std::string::npos) << opens[0];
        EXPECT_NE(opens[1].find(std::string("O_CREAT|O_EXCL")), std::string::npos) << opens[1];
        EXPECT_NE(opens[1].find(c.refusal), std::string::npos) << opens[1];
    }
    take(d, "micomcmd");
    take(d, "oldkernel");
    rmdir(dir);
}

// Two runs, the second started once the first holds the lock: the second
// waits for the first to put the port back, without opening it meanwhile (the kernel raises
// RTS and DTR on every open); each gets its own reply, the MICOM exactly the
// two letters, and the port ends as it began. Runs of root and of another user
// who may open the port share one lock file, whoever created it. A user who
// may not open the port leaves no lock file.
TEST_F(micom_shared_board, two_runs_at_once_take_turns_whoever_runs_them)
{
    const struct {
        const char *label;
        const char *first, *second;     // who starts each run: "root", or "user" (65534)
    } cases[] = {
        {"root twice", "root", "root"},
        {"root, then another user", "root", "user"},
        {"another user, then root", "user", "root"},
        {"another user twice", "user", "user"},
    };
    char dir[] = "/tmp/micomcmd-users.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string d = dir;
    ASSERT_TRUE(board_test_copy_tool("micomcmd", d));
    // Two runs by shared_port.sh's row (S first, V second), each with its
    // whole reply, the waiting one never on the port.
    auto take_turns = [&](const std::vector<std::string> &wrapper) {
        script = {};
        script.every_command = true;
        script.answer[uint8_t('S')] = "01 wait300 02 wait300 03 wait300 04";
        script.answer[uint8_t('V')] = "a1 a2 a3 a4";
        board_test_call call;
        call.bin = d;
        call.wrapper = wrapper;
        EXPECT_EQ(micomcmd(call), "");
        EXPECT_EQ(board_test_ending(&run), "exit 0");
        EXPECT_EQ(take(d, "first"), reply('S', {"01", "02", "03", "04"}));
        EXPECT_EQ(take(d, "second"), reply('V', {"A1", "A2", "A3", "A4"}));
        EXPECT_EQ(take(d, "held"), "") << "the waiting run had the port open";
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        take_turns({"/bin/sh", shared_port, "turns", d, c.first, c.second, "--"});
        EXPECT_EQ(take(d, "in-tmp"), "") << "a lock file of its own in /tmp";
        EXPECT_EQ(sent(), "SV");
        EXPECT_LT(run.ms, 3000);
        expect_port_restored();
    }

    // One lock file for root and every user, whatever the lock folders'
    // modes: the one in the first folder that every user may write (a
    // pseudo-terminal's node cannot be made twice: on the emulated ARM board's
    // 8250, arm_board_test shows a second node of the port kept off too).
    const struct {
        const char *folders;    // shared_port.sh's set-up of /run/lock and /var/lock
        const char *in;         // where the lock file is
    } folders[] = {
        {.folders = "run-1777", .in = "/run/lock/"},
        {.folders = "run-0755", .in = "/tmp/"},
        {.folders = "run-0755-var-1777", .in = "/var/lock/"},
        {.folders = "run-0755-var-0755", .in = "/tmp/"},
        {.folders = "no-run", .in = "/tmp/"},
        {.folders = "no-run-var-1777", .in = "/var/lock/"},
    };
    for (const auto &f : folders) {
        for (const auto &c : cases) {
            if (std::string(c.first) == c.second)
                continue;
            SCOPED_TRACE(std::string(c.label) + ", lock folders " + f.folders);
            take_turns({"/bin/sh", shared_port, "one-lock", d, f.folders, c.first, c.second, "--"});
            const std::string locks = take(d, "locks");
            const size_t second = locks.find('\n') + 1;
            EXPECT_EQ(locks.substr(0, second), locks.substr(second)) << "each run a lock file of its own";
            EXPECT_EQ(locks.rfind(f.in, 0), 0u) << locks;
            EXPECT_EQ(sent(), "SV");
            expect_port_restored();
        }
    }

    // The pseudo-terminal's own mode, 0620: another user may not open it.
    answer(four);
    board_test_call call;
    call.bin = d;
    call.words = {"S"};
    call.wrapper = {"/bin/sh", shared_port, "forbidden", d, "--"};
    EXPECT_EQ(micomcmd(call), "MICOM OPEN FAILED\n");
    EXPECT_EQ(board_test_ending(&run), "exit 255");
    EXPECT_EQ(take(d, "left"), "") << "a lock file left behind";
    EXPECT_EQ(sent(), "");
    take(d, "micomcmd");
    take(d, "oldkernel");
    rmdir(dir);
}

// Debian's own serial terminal programs on the port, each way round: while
// the peer holds it, the run keeps off it (gives up at its bound, sends
// nothing, leaves the peer's settings as they were); while the run holds it,
// the peer refuses to open it with its own message and status 1, and has it
// once the run is over. tests/shell/terminal_peer.sh runs each peer in a
// terminal of its own. A pseudo-terminal has no modem lines to compare; the
// emulated ARM board's 8250 shows those (arm_board_test,
// other_programs_on_the_port).
struct peer_case {
    const char *peer;
    const char *refusal;        // what the peer says when the port is locked
};

void expect_peer_rows(micom_fixture *f, const peer_case &p)
{
    const std::string binary = std::string("/usr/bin/") + p.peer;
    if (access(binary.c_str(), X_OK) != 0 || access("/usr/bin/tmux", X_OK) != 0)
        GTEST_FAIL() << p.peer << " and tmux are needed (Debian's packages)";
    char dir[] = "/tmp/micomcmd-peer.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string d = dir;
    const struct {
        const char *row;
        const char *answer;
        std::string out, ending;
        const char *sent;
        double min_ms;
    } rows[] = {
        {.row = "peer-holds", .answer = four, .out = "MICOM OPEN FAILED\n", .ending = "exit 255", .sent = "",
         .min_ms = 12000},
        // The peer's flock behind some 7 KiB of other flocks, as on a busy machine.
        {.row = "peer-holds-listed-late", .answer = four, .out = "MICOM OPEN FAILED\n", .ending = "exit 255", .sent = "",
         .min_ms = 12000},
        // The run holds the port for 6 s, its MICOM's bytes 1.5 s apart: time
        // enough for tmux and the peer to start on a busy machine.
        {.row = "run-holds", .answer = "wait1500 01 wait1500 02 wait1500 03 wait1500 04",
         .out = reply('S', {"01", "02", "03", "04"}), .ending = "exit 0", .sent = "S", .min_ms = 6000},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.row);
        f->answer(r.answer);
        board_test_call call;
        call.words = {"S"};
        call.wrapper = {"/bin/sh", BOARD_TEST_SHELL "/terminal_peer.sh", r.row, p.peer, d, "--"};
        EXPECT_EQ(f->micomcmd(call), r.out);
        EXPECT_EQ(board_test_ending(&f->run), r.ending);
        EXPECT_EQ(f->sent().substr(0, 1), r.sent);
        EXPECT_GE(f->run.ms, r.min_ms);
        if (std::string(r.row) != "run-holds") {
            EXPECT_EQ(take(d, "settings"), "same\n") << "the peer's settings changed under it";
            EXPECT_EQ(take(d, "peer"), "alive\n") << "the peer lost the port";
            EXPECT_EQ(take(d, "opened"), "") << "the waiting run opened the port under the peer";
        } else {
            std::string refused = take(d, "refused");
            EXPECT_NE(refused.find(p.refusal), std::string::npos) << "the peer said: " << refused;
            EXPECT_NE(refused.find("\nstatus 1\n"), std::string::npos) << "the peer said: " << refused;
            EXPECT_EQ(take(d, "peer"), "holds\n") << "the peer did not have the port after the run";
        }
    }
    rmdir(dir);
}

TEST_F(micom_shared_board, picocom_and_a_run_keep_off_each_others_port)
{
    expect_peer_rows(this, {.peer = "picocom", .refusal = "FATAL: cannot lock /dev/ttyS2: Resource temporarily unavailable"});
}

TEST_F(micom_shared_board, tio_and_a_run_keep_off_each_others_port)
{
    expect_peer_rows(this, {.peer = "tio", .refusal = "Error: Device file is locked by another process"});
}

// A run waiting for another looks at the port's flock again every 20 ms, so
// that it follows the other's release within 20 ms, and gives up at its 12 s
// deadline, on the monotonic clock however long each pause lasts: held off
// throughout, its last try comes 12 s after its start (its first try comes
// after the other locks, later on a busy emulator) and within a pause of 12 s
// after its first, and it tries at most 601 times. strace's time stamps show
// the spacing: never under 20 ms, and about 20 ms as a rule (the median under
// 40, on a native build), however busy the machine. It looks in the kernel's
// list of locks, and never opens the port (every open raises RTS and DTR);
// where that list shows no holder, it tries the flock of the port that it has
// opened.
TEST_F(micom_shared_board, a_waiting_run_tries_every_20_ms_up_to_its_bound)
{
    BOARD_TEST_SKIP_IF_SANITIZED("the runtime's start-up delays the first try");
    if (access("/usr/bin/strace", X_OK) != 0)
        GTEST_FAIL() << "strace is needed to count the tries";
    const struct {
        const char *label;
        bool unlisted;          // the kernel's list of locks shows no holder...
        bool port_alone;        // ...or the port's flock alone
        const char *call;       // a try: this call (open or openat, as the C library makes it)...
        const char *on;         // ...with this in its arguments...
        const char *returns;    // ...and this after them
        int port_opens;         // the opens of the port, made or refused
    } cases[] = {
        // The board shows the run a list of the port's flock alone, the same at
        // every look: on a machine whose own list is longer than a page and
        // changes meanwhile, a look may miss a line (micomcmd(8)), and the
        // run then meets the flock on the port it has opened.
        {.label = "looks at the kernel's list of locks", .port_alone = true, .call = "open", .on = "\"/proc/locks\"",
         .returns = ") = ", .port_opens = 0},
        {.label = "unlisted: tries the port's flock", .unlisted = true, .call = "flock(", .on = "LOCK_EX|LOCK_NB",
         .returns = ") = -1 EAGAIN", .port_opens = 1},
    };
    std::string file = "/tmp/micomcmd-tries." + std::to_string(getpid());
    answer(four);
    board.port_locked = true;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        board.locks_unlisted = c.unlisted;
        board.locks_port_alone = c.port_alone;
        board_test_call call;
        call.words = {"S"};
        call.wrapper = {"/usr/bin/strace", "-f", "-ttt", "-o", file, "-e", "trace=openat,open,flock,execve"};
        EXPECT_EQ(micomcmd(call), "MICOM OPEN FAILED\n");
        EXPECT_EQ(board_test_ending(&run), "exit 255");
        std::ifstream in(file);
        std::vector<double> tries;
        int port_opens = 0;
        double started = 0;     // the first exec: the run's deadline is taken after it
        for (std::string line; std::getline(in, line);) {
            size_t exec_at = line.find("execve(");
            if (started == 0 && exec_at != std::string::npos)
                started = atof(line.c_str() + line.rfind(' ', exec_at - 2) + 1);
            port_opens += line.find("\"/dev/ttyS2\"") != std::string::npos && line.find("open") != std::string::npos;
            size_t call_at = line.find(c.call);
            size_t on_at = line.find(c.on);
            if (call_at != std::string::npos && on_at != std::string::npos && line.find(c.returns, on_at) != std::string::npos)
                tries.push_back(atof(line.c_str() + line.rfind(' ', call_at - 2) + 1));
        }
        EXPECT_EQ(port_opens, c.port_opens);
        ASSERT_GE(tries.size(), 2u) << "tries on the held port's flock";
        EXPECT_LE(tries.size(), 12000u / 20 + 1) << "tries on the held port's flock";
        ASSERT_GT(started, 0) << "the run's exec";
        EXPECT_GE((tries.back() - started) * 1000, 12000 - 20) << "gave up before the deadline";
        EXPECT_LE((tries.back() - tries.front()) * 1000, 12000 + 40) << "went on past the deadline";
        std::vector<double> gaps;
        for (size_t i = 1; i < tries.size(); i++)
            gaps.push_back((tries[i] - tries[i - 1]) * 1000);
        ASSERT_FALSE(gaps.empty());
        std::sort(gaps.begin(), gaps.end());
        EXPECT_GE(gaps.front(), 19.5) << "a try came early";
        // Under an emulator each look is the emulator's calls too (qemu-user
        // seeks every path in its sysroot first), which a busy machine
        // spreads out: the native builds show the spacing. Under twice the
        // pause: a busy machine was seen to add 12 ms to it.
        if (board_test_native()) {
            EXPECT_LE(gaps[gaps.size() / 2], 40) << "the median spacing";
        }
        EXPECT_EQ(sent(), "");
        unlink(file.c_str());
    }
}

}  // namespace

/*
 * Starts a tool under test with the command line that its build needs, and turns what the run left
 * (streams, exit status, chip file, port settings) into values that a test can compare.
 * Environment variables pick the tools, the runner, the older kernel and the C library; they are
 * read anew at each call and nothing is cached, so a change between two calls takes effect.
 * board_test_run composes the command and hands it to emu_board_run, and the readers of emu_run
 * work on its result. The remaining functions build expected texts and port modes, or inspect a
 * binary through readelf.
 */
#include "board_test.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <sys/wait.h>
#include <unistd.h>

static std::vector<std::string> board_test_runner()
{
    // Splits at white space alone, so quotes in the variable group nothing. Unset or blank gives
    // an empty list, which board_test_native takes as running directly.
    std::vector<std::string> words;
    const char *runner = getenv("BOARD_TOOLS_RUNNER");
    std::istringstream in(runner ? runner : "");
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

const board_test_libc &board_test_tools_libc()
{
    static const board_test_libc libcs[] = {
        {"glibc", "libc.so.6", "", true},
        // musl opens every file with O_LARGEFILE, as the kernel's 64-bit ABI has it anyway.
        {"musl", "libc.so", "O_LARGEFILE|", true},
        // Run under qemu-user, which opens on the host without the flag.
        {"musl-static", nullptr, "", true},
        // uClibc-ng 1.0 and uClibc 0.9.33 keep the soname of 0.9; only the
        // newer loader expands $ORIGIN. Both run under qemu-user here.
        {"uclibc-ng", "libc.so.0", "", true},
        {"uclibc", "libc.so.0", "", false},
    };
    // An unset or unknown name falls through to the first row, so glibc has to stay first. The
    // table is static, which keeps the returned reference valid.
    const char *name = getenv("BOARD_TOOLS_LIBC");
    for (const board_test_libc &libc : libcs)
        if (name && strcmp(name, libc.name) == 0)
            return libc;
    return libcs[0];
}

std::string board_test_tool(const char *tool)
{
    const char *bin = getenv("BOARD_TOOLS_BIN");
    return std::string(bin && *bin ? bin : BOARD_TOOLS_DEFAULT_BIN) + "/" + tool;
}

static bool board_test_copy(const std::string &from, const std::string &to)
{
    {
        // The inner block closes both streams before the chmod and before anyone runs the copy:
        // Linux refuses to execute a file that is still open for writing (ETXTBSY).
        std::ifstream in(from, std::ios::binary);
        std::ofstream out(to, std::ios::binary);
        out << in.rdbuf();
        if (!in || !out)
            return false;
    }
    return chmod(to.c_str(), 0755) == 0;
}

bool board_test_copy_tool(const char *tool, const std::string &dir)
{
    const char *old_kernel = getenv("BOARD_TOOLS_OLD_KERNEL");
    // The copy is named "oldkernel" whatever the variable's path ends in, because board_test_run
    // looks for that name in call.bin.
    return chmod(dir.c_str(), 0755) == 0 && board_test_copy(board_test_tool(tool), dir + "/" + tool)
           && (!old_kernel || !*old_kernel || board_test_copy(old_kernel, dir + "/oldkernel"));
}

bool board_test_own_tools()
{
    const char *bin = getenv("BOARD_TOOLS_BIN");
    return !bin || !*bin;
}

bool board_test_sanitized()
{
    // The macro describes this build alone, so it says nothing of tools that BOARD_TOOLS_BIN
    // names.
    return BOARD_TEST_SANITIZED && board_test_own_tools();
}

bool board_test_native()
{
    return board_test_runner().empty();
}

bool board_test_old_kernel()
{
    const char *old_kernel = getenv("BOARD_TOOLS_OLD_KERNEL");
    return old_kernel && *old_kernel;
}

// Builds the command from the inside out: runner and tool, the arguments, then the older kernel
// and last the wrapper, each put in front. Throughout, exec_path is the file to execute and words
// its argument list, so the two can differ. For example, /b/mdinreg with the argument 10 under an
// older kernel at /k gives exec_path /k and the words /k, /b/mdinreg, /b/mdinreg, 10.
int board_test_run(const emu_board *board, const char *tool, const board_test_call &call, emu_run *run)
{
    std::string path = call.bin.empty() ? board_test_tool(tool) : call.bin + "/" + tool;
    std::string name = call.name == board_test_name_given ? call.given_name : path;
    std::vector<std::string> words = board_test_runner();
    std::string exec_path = path;
    if (!words.empty()) {
        // qemu-user: the runner carries the tool's path and the name it is given.
        exec_path = words[0].find('/') == std::string::npos ? "/usr/bin/" + words[0] : words[0];
        // The option -0 sets the argv[0] that the emulated program sees. It needs a value, so a
        // call without a name passes an empty one here, whereas a direct run leaves the name out
        // of the list altogether.
        words.push_back("-0");
        words.push_back(call.name == board_test_name_none ? "" : name);
        words.push_back(path);
    } else if (call.name != board_test_name_none) {
        // A wrapper starts the tool by its path, under that name.
        words.push_back(call.wrapper.empty() ? name : path);
    }
    words.insert(words.end(), call.words.begin(), call.words.end());
    // The kernel of an older firmware, emulated: whatever runs the tool runs under it.
    const char *old_kernel = getenv("BOARD_TOOLS_OLD_KERNEL");
    if (old_kernel && *old_kernel) {
        std::string runs_it = call.bin.empty() ? old_kernel : call.bin + "/oldkernel";
        words.insert(words.begin(), {runs_it, exec_path});
        exec_path = runs_it;
    }
    if (!call.wrapper.empty()) {
        words.insert(words.begin(), call.wrapper.begin(), call.wrapper.end());
        exec_path = call.wrapper[0];
    }

    // These pointers lead into the strings of words, which must not change or go away before the
    // run returns.
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    return emu_board_run(board, exec_path.c_str(), argv.data(), run);
}

std::string board_test_out(const emu_run *run)
{
    return std::string(run->out, run->out_len);
}

std::string board_test_err(const emu_run *run)
{
    std::string err(run->err, run->err_len);
    // qemu-user's own report of a signal that dumps core, not the tool's.
    static const char qemu_core[] = "qemu: uncaught target signal ";
    // Clears the text only if it starts with qemu's line and the first "core dumped" (12
    // characters with its newline) ends it; anything the tool wrote before or after keeps the
    // whole text. The prefix test comes first and guarantees more than 12 characters, so the
    // subtraction cannot wrap.
    if (!board_test_native() && err.rfind(qemu_core, 0) == 0 && err.find("core dumped\n") == err.size() - 12)
        err.clear();
    return err;
}

std::string board_test_ending(const emu_run *run)
{
    if (WIFSIGNALED(run->status))
        return "signal " + std::to_string(WTERMSIG(run->status));
    return "exit " + std::to_string(WEXITSTATUS(run->status));
}

std::string board_test_chip(size_t size)
{
    char path[] = "/tmp/mdin200-chip.XXXXXX";
    int fd = mkstemp(path);
    // Growing the empty file fills it with zeros. The default 128 KiB is 65536 registers of two
    // bytes, one for each uint16_t address.
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0)
        return "";
    close(fd);
    return path;
}

int board_test_chip_register(const std::string &chip, uint16_t reg)
{
    uint8_t cell[2];
    int fd = open(chip.c_str(), O_RDONLY);
    // Register 0x10 lies at byte 32; the bytes 12 34 there give 0x1234. A value is at most 65535,
    // so -1 cannot be mistaken for one.
    bool read = fd >= 0 && pread(fd, cell, 2, static_cast<off_t>(reg) * 2) == 2;
    if (fd >= 0)
        close(fd);
    return read ? cell[0] << 8 | cell[1] : -1;
}

// Returns the lines of a readelf report that hold text.
static std::vector<std::string> board_test_readelf(const std::string &options, const std::string &binary,
                                                   const std::string &text)
{
    // An empty list means either that no line matched or that readelf could not be started.
    std::vector<std::string> lines;
    std::string command = "readelf " + options + " '" + binary + "'";
    FILE *readelf = popen(command.c_str(), "r");
    if (!readelf)
        return lines;
    char line[512];
    while (fgets(line, sizeof line, readelf))
        if (strstr(line, text.c_str()))
            lines.emplace_back(line);
    pclose(readelf);
    return lines;
}

// Returns what stands between the last '[' and ']' of a line, or between the last '/' and ']'.
static std::string board_test_bracketed(const std::string &line, char open)
{
    // With '[', a line ending in "[libc.so.6]" gives libc.so.6; with '/', one ending in
    // "/lib/ld-linux.so.3]" gives ld-linux.so.3, the bare name that a NEEDED entry carries.
    size_t from = line.rfind(open), to = line.rfind(']');
    return from == std::string::npos || to == std::string::npos || to < from ? "" : line.substr(from + 1, to - from - 1);
}

std::vector<std::string> board_test_dynamic(const std::string &binary, const char *tag)
{
    std::string interpreter;
    for (const std::string &line : board_test_readelf("-l", binary, "program interpreter"))
        interpreter = board_test_bracketed(line, '/');
    std::vector<std::string> entries;
    // The parentheses match readelf's tag column rather than a name that happens to contain the
    // tag.
    for (const std::string &line : board_test_readelf("-d", binary, std::string("(") + tag + ")")) {
        std::string entry = board_test_bracketed(line, '[');
        if (entry != interpreter)
            entries.push_back(entry);
    }
    return entries;
}

std::string board_test_termios(const struct termios &mode)
{
    char text[512];
    int n = snprintf(text, sizeof text, "iflag %o oflag %o cflag %o lflag %o line %u ispeed %u ospeed %u cc",
                     mode.c_iflag, mode.c_oflag, mode.c_cflag, mode.c_lflag, mode.c_line,
                     cfgetispeed(&mode), cfgetospeed(&mode));
    for (int i = 0; i < NCCS && n < static_cast<int>(sizeof text) - 4; i++)
        n += snprintf(text + n, sizeof text - static_cast<size_t>(n), " %02x", mode.c_cc[i]);
    return text;
}

std::string board_test_micom_reply(char letter, const std::vector<const char *> &bytes)
{
    std::string out = std::string("SEND ") + letter + " TO MICOM\n";
    for (const char *byte : bytes)
        out += std::string("READ DATA(0x") + byte + ")\n";
    return out;
}

std::string board_test_micom_not_sent(char letter)
{
    return std::string("SEND ") + letter + " TO MICOM\nMICOM SEND FAILED\n";
}

std::string board_test_mdin_block(const char *kind, const char *address, const char *value)
{
    // Round brackets matter: in braces, 43 and '#' would become a string of two characters.
    const std::string frame(43, '#');
    return "\n\n" + frame + "\nMDIN200 " + kind + " REG ADDR(0x" + address + ") DATA(0x" + value + ")\n" + frame + "\n\n\n";
}

struct termios board_test_port_found()
{
    // Starts from zero, so control characters past the 17 listed below stay 0. The list follows
    // Linux's index order: the first is VINTR, here 0x07 instead of the usual 0x03, and the sixth
    // and seventh are VTIME 0 and VMIN 1.
    struct termios port = {};
    port.c_iflag = ICRNL | IXON;
    port.c_oflag = OPOST | ONLCR;
    port.c_cflag = CS8 | CREAD | HUPCL;
    port.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHONL | IEXTEN;
    const uint8_t cc[] = {0x07, 0x1c, 0x7f, 0x15, 0x04, 0, 1, 0, 0x11, 0x13, 0x1a, 0, 0x12, 0x0f, 0x17, 0x16, 0};
    for (size_t i = 0; i < sizeof cc; i++)
        port.c_cc[i] = cc[i];
    cfsetspeed(&port, B9600);
    return port;
}

// The fields are label, added local flags, VMIN and VTIME. Under ICANON the kernel ignores the
// last two and a read waits for a whole line. VTIME counts tenths of a second.
const board_test_mode_change board_test_mode_canonical = {"canonical", ICANON, 0, 1};
const board_test_mode_change board_test_mode_min_1 = {"min 1 time 0", 0, 1, 0};
const board_test_mode_change board_test_mode_time_100 = {"time 100", 0, 0, 100};

struct termios board_test_mode_changed(struct termios mode, const board_test_mode_change &change)
{
    // Flags are only added, so a mode that is already canonical stays so under the other two
    // changes, while VMIN and VTIME are overwritten. The caller's record is untouched, as mode is
    // a copy.
    mode.c_lflag |= change.lflag_set;
    mode.c_cc[VMIN] = change.vmin;
    mode.c_cc[VTIME] = change.vtime;
    return mode;
}

std::vector<board_test_closed_case> board_test_closed_cases(const std::string &plain_file,
                                                            const std::string &other_device)
{
    // Closed descriptors are bits: 1 << 1 is stdout, 7 all three. With the null device in place a
    // closed stdout swallows the output and the run still ends with 0; where nothing suitable
    // stands there, the output is refused and the ending is 2. A missing stdin alone changes
    // neither output nor ending.
    return {
        {"stdout closed", 1 << 1, nullptr, false, "exit 0"},
        {"stdin closed", 1 << 0, nullptr, true, "exit 0"},
        {"stderr closed", 1 << 2, nullptr, true, "exit 0"},
        {"all three closed", 7, nullptr, false, "exit 0"},
        {"no /dev/null, stdout closed", 1 << 1, "", false, "exit 2"},
        {"no /dev/null, stdin closed", 1 << 0, "", true, "exit 0"},
        {"no /dev/null, all three closed", 7, "", false, "exit 2"},
        {"a plain file at /dev/null, stdout closed", 1 << 1, plain_file.c_str(), false, "exit 2"},
        {"another character device at /dev/null, stdout closed", 1 << 1, other_device.c_str(), false, "exit 2"},
    };
}

int board_test_terminal(std::string *device)
{
    // O_NOCTTY keeps the terminal from becoming the test's own controlling terminal, and
    // O_NONBLOCK lets a read with nothing to fetch return instead of hanging the test.
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master < 0)
        return -1;
    // The other side cannot be opened until unlockpt has run. On failure device keeps its former
    // value.
    if (grantpt(master) != 0 || unlockpt(master) != 0) {
        close(master);
        return -1;
    }
    *device = ptsname(master);
    return master;
}

std::string board_test_take(const std::string &dir, const char *name)
{
    // A file that was never written reads as "", the same as an empty one. Removing it keeps a
    // later run from being credited with this run's text.
    std::string path = dir + "/" + name;
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    unlink(path.c_str());
    return text;
}

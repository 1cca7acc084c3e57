/*
 * Boots an emulated board once per call and turns what came out of it into per-run results. The
 * test's script is packed into an initramfs, QEMU is forked on it, and one poll loop then both
 * collects the console and plays the MICOM on a Unix socket until the console closes. Only after
 * that are the trace read and the console split by run. All results gather in the caller's
 * arm_board_boot, and each call has its own scratch folder, so boards can run side by side in
 * threads.
 */
#include "arm_board.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>


static double arm_board_now_ms()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Reads errno, so it must follow the failed call directly. The constant false lets a caller record
// the error and leave in one statement.
static bool arm_board_refused(arm_board_boot *boot, const std::string &what)
{
    boot->error = what + ": " + strerror(errno);
    return false;
}

static bool arm_board_initrd(const std::string &dir, const std::string &script, arm_board_boot *boot)
{
    std::string image = ARM_BOARD_IMAGE "/rootfs.cpio.gz";
    if (access(image.c_str(), R_OK) != 0)
        return arm_board_refused(boot, image + " (scripts/board-image makes it)");
    if (mkdir((dir + "/board").c_str(), 0755) != 0)
        return arm_board_refused(boot, dir);
    // The temporary stream is closed at the end of this statement, so the script is on disk before
    // cpio reads it.
    std::ofstream(dir + "/board/run") << script;
    // The kernel unpacks concatenated archives in turn: the image, then the run.
    std::string pack = "cd '" + dir + "' && cp '" + image + "' initrd.gz && "
                       "printf 'board\\nboard/run\\n' | cpio -o -H newc --quiet | gzip -1 >> initrd.gz";
    if (system(pack.c_str()) != 0)
        return arm_board_refused(boot, "initramfs");
    return true;
}

static int arm_board_listen(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // snprintf cuts a long path to fit and keeps the ending null. The scratch folder's path takes
    // 31 characters here, well below Linux's 108 bytes.
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(fd, 1) != 0)
        return -1;
    return fd;
}

// Returns a descriptor joined to QEMU's listening socket, -1 until it listens.
static int arm_board_connect(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
        return fd;
    // The caller tries again every 20 ms until QEMU listens, so a descriptor kept from each failed
    // try would add up.
    if (fd >= 0)
        close(fd);
    return -1;
}

// QEMU reads telnet only on a socket that it listens on: there the MICOM's
// side makes breaks and marks bytes with framing and parity errors.
static pid_t arm_board_power_on(const std::string &dir, int console, const std::string &kernel_args, bool guest_clock,
                                bool telnet)
{
    // Without telnet QEMU is the client, so the listener must exist before the fork.
    std::string initrd = dir + "/initrd.gz", socket = "socket,id=micom,path=" + dir + "/micom.sock";
    if (telnet)
        socket += ",server=on,wait=off,telnet=on";
    std::string trace = dir + "/trace.log";
    // panic=-1 reboots at once on a kernel panic and -no-reboot turns that into an exit, so a
    // crashed guest closes the console instead of using up the time limit.
    std::vector<std::string> words = {
        ARM_BOARD_IMAGE "/qemu-system-arm", "-M", "virt,highmem=off", "-cpu", "cortex-a15", "-m", "256",
        "-nic", "none", "-nographic", "-no-reboot",
        "-kernel", ARM_BOARD_IMAGE "/vmlinuz", "-initrd", initrd,
        "-append", "console=ttyAMA0 quiet panic=-1 " + kernel_args,
        "-device", "pci-serial-4x,chardev1=s0,chardev2=s1,chardev3=micom,chardev4=s3",
        "-chardev", "null,id=s0", "-chardev", "null,id=s1", "-chardev", socket, "-chardev", "null,id=s3",
        "-trace", "serial_write", "-trace", "serial_read", "-trace", "serial_update_parameters",
        "-trace", "serial_transmitter_empty", "-trace", "serial_modem_control", "-trace", "gic_acknowledge_irq", "-D", trace,
    };
    // A core of 125 MIPS whose clock counts its own instructions (8 ns each),
    // so that a busy host stretches no span that the guest measures.
    if (guest_clock)
        words.insert(words.end(), {"-icount", "shift=3"});
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    int null = open("/dev/null", O_RDONLY);
    dup2(null, STDIN_FILENO);
    // dup2 clears close-on-exec on the copy, so the console survives execv while the pipe's
    // original descriptors do not.
    dup2(console, STDOUT_FILENO);
    dup2(console, STDERR_FILENO);
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only if execv fails. _exit skips the exit handlers and stdio buffers copied from the
    // test process, and the closing pipe ends the parent's loop.
    _exit(127);
}

// Serves the MICOM until the board's console closes at power-off.
static void arm_board_serve(pid_t pid, int console, int listener, const micom_sim_script *micom,
                            arm_board_boot *boot, double start, double limit_ms, const std::string &path)
{
    int line = -1;
    micom_sim_answer answer = {nullptr, 0, micom->line_faults, 0, {}};
    while (console >= 0) {
        double now = arm_board_now_ms() - start;
        // There is no break: the killed QEMU closes the console, and the loop ends by that after
        // reading what was left in the pipe.
        if (now > limit_ms) {
            kill(pid, SIGKILL);
            boot->error = "the board did not power off in time";
        }
        if (line < 0 && listener < 0 && answer.telnet)
            line = arm_board_connect(path);
        // poll ignores a negative descriptor, so the second entry may be -1 while there is neither
        // a line nor a listener.
        struct pollfd p[2] = {{console, POLLIN, 0}, {line >= 0 ? line : listener, POLLIN, 0}};
        int wait = line < 0 && answer.telnet ? 20 : micom_sim_wait_ms(&answer, now);
        // At most a second passes between checks of the limit: -1 and 5000 both become 1000, while
        // 20 stays 20.
        poll(p, 2, wait < 0 || wait > 1000 ? 1000 : wait);
        now = arm_board_now_ms() - start;
        // The console comes before the MICOM's line, so a begin marker already printed is counted
        // in the length stored with each byte.
        if (p[0].revents) {
            char chunk[4096];
            ssize_t n = read(console, chunk, sizeof chunk);
            if (n <= 0) {
                close(console);
                console = -1;
            } else {
                boot->console.append(chunk, static_cast<size_t>(n));
            }
        }
        if (line < 0 && (p[1].revents & POLLIN)) {
            line = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        } else if (line >= 0 && (p[1].revents & POLLIN)) {
            int before = boot->micom.received_count;
            micom_sim_receive(line, micom, now, &boot->micom, &answer);
            for (int i = before; i < boot->micom.received_count; i++)
                boot->received_at.emplace_back(boot->console.size(), boot->micom.received[i]);
            // The report's own record is short; every byte is kept above.
            boot->micom.received_count = 0;
        } else if (line >= 0 && p[1].revents) {
            // A hang-up without data. Clearing the listener and telnet as well stops both ways of
            // getting a new line; the listener is a copy, and arm_board_run closes the descriptor.
            close(line);
            line = -1;
            listener = -1;
            answer.telnet = false;
        }
        if (line >= 0)
            line = micom_sim_step(line, pid, now, &boot->micom, &answer);
    }
    if (line >= 0)
        close(line);
}

// A byte that the MICOM received belongs to the run whose begin marker the
// console showed last before it: the board prints the marker before it starts
// the run, and the host reads the console first.
static void arm_board_parse(arm_board_boot *boot)
{
    std::vector<std::pair<size_t, std::string>> begins;
    size_t offset = 0;
    std::istringstream in(boot->console);
    for (std::string text; std::getline(in, text); offset = static_cast<size_t>(in.tellg())) {
        if (!text.empty() && text.back() == '\r')
            text.pop_back();
        if (text.rfind("@@ ", 0) != 0)
            continue;
        std::istringstream words(text.substr(3));
        std::string run, key, value;
        words >> run >> key;
        std::getline(words, value);
        // getline leaves the separating space, which substr drops: "@@ S.1 ran 0 35" stores "0 35"
        // under S.1 and ran. A repeated key keeps its last value.
        boot->runs[run][key] = value.empty() ? value : value.substr(1);
        if (key == "begin")
            begins.emplace_back(offset, run);
    }
    // Offsets and lengths both count raw console bytes. With markers at 100 and 500, a byte at 40
    // goes to before-runs, one at 320 to the first run and one at 500 to the second.
    for (const auto &[at, byte] : boot->received_at) {
        std::string run = "before-runs";
        for (const auto &[begin, name] : begins)
            if (begin <= at)
                run = name;
        boot->runs[run]["micom"].push_back(static_cast<char>(byte));
    }
}

bool arm_board_run(const std::string &script, const micom_sim_script *micom, arm_board_boot *boot,
                   const std::string &kernel_args, double limit_ms, bool guest_clock)
{
    *boot = {};
    // mkdtemp writes the name into this array, so it cannot be a pointer to a literal.
    char dir[] = "/tmp/armboard.XXXXXX";
    if (!mkdtemp(dir))
        return arm_board_refused(boot, "scratch folder");
    // Close-on-exec matters with boards in parallel: another board's QEMU inheriting the write end
    // would hold off this console's end of file.
    int console[2] = {-1, -1};
    const std::string path = std::string(dir) + "/micom.sock";
    int listener = micom->line_faults ? -1 : arm_board_listen(path);
    bool ready = arm_board_initrd(dir, script, boot) && (listener >= 0 || micom->line_faults)
                 && pipe2(console, O_CLOEXEC) == 0;
    if (ready) {
        double start = arm_board_now_ms();
        pid_t pid = arm_board_power_on(dir, console[1], kernel_args, guest_clock, micom->line_faults);
        // The parent's write end must go before serving, or read would never report the end.
        close(console[1]);
        arm_board_serve(pid, console[0], listener, micom, boot, start, limit_ms, path);
        int status = 0;
        // The console can close before QEMU has exited; waiting ensures that the trace file is
        // complete.
        waitpid(pid, &status, 0);
        boot->ms = arm_board_now_ms() - start;
        std::ifstream trace(std::string(dir) + "/trace.log");
        boot->trace.assign(std::istreambuf_iterator<char>(trace), std::istreambuf_iterator<char>());
        arm_board_parse(boot);
    } else if (boot->error.empty()) {
        arm_board_refused(boot, "socket or pipe");
    }
    if (listener >= 0)
        close(listener);
    if (system(("rm -rf '" + std::string(dir) + "'").c_str()) != 0)
        return false;
    // A board killed at the limit was ready but has its error set, so it counts as failed, with
    // its console and trace still filled in.
    return ready && boot->error.empty();
}

// Pairs may be parted by any whitespace: "0a  ff" gives two bytes, and empty text gives none.
std::string arm_board_bytes(const std::string &hex)
{
    std::string bytes;
    std::istringstream in(hex);
    for (std::string pair; in >> pair;)
        bytes.push_back(static_cast<char>(strtol(pair.c_str(), nullptr, 16)));
    return bytes;
}

// The port's locks: the run's lock file, the UUCP lock file, the port's flock.

#include "micom_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "board_fd.h"
#include "board_kernel.h"
#include "micom_line.h"

// Where the run's lock file may go, first choice first: a minimal firmware
// often has only /tmp. The file is named after the port's device numbers, so
// that every node of the same port shares it. Its folder is the first where
// every user may make files and none may remove another's (sticky and
// world-writable, as /tmp is): chosen by its mode, not by what this run may
// write, so that root's runs and every user's take the same file.
static const char micom_lock_file_dirs[][sizeof "/run/lock"] = {"/run/lock", "/var/lock", "/tmp"};
static const mode_t micom_lock_file_dir_mode = S_ISVTX | S_IWOTH | S_IXOTH;
static const char micom_lock_file_name[] = "%s/micomcmd.%u.%u.lock";
// Readable by every user, so that the runs of all who may open the port share
// it, and every program can read whose the UUCP lock is.
static const mode_t micom_lock_file_mode = 0644;
// The lock of the FHS, which busybox microcom, minicom, cu and mgetty make
// before they open a port and respect: LCK.. and the port's name, in
// /var/lock and /run/lock (on many systems one folder). It holds the
// holder's PID as text ("%10d\n", the HDB form; busybox writes "%4d\n") or,
// from older programs, as the 4 bytes of an int.
static const char micom_lock_uucp_files[][sizeof "/var/lock/LCK.." MICOM_LINE_PORT] = {"/var/lock/LCK.." MICOM_LINE_PORT, "/run/lock/LCK.." MICOM_LINE_PORT};
static const char micom_lock_uucp_text[] = "%10d\n";
// The kernel's PIDs stay below 2^22 (PID_MAX_LIMIT): 4 bytes of text never read as one.
static const int32_t micom_lock_pid_limit = 1 << 22;
// The run's PID namespace, and the inode of the machine's first one (the
// kernel's PROC_PID_INIT_INO).
static const char micom_lock_pid_space[] = "/proc/self/ns/pid";
static const ino_t micom_lock_first_pid_space = 0xeffffffcU;
// A waiting run looks at the locks again this often, within its bound.
static const int micom_lock_retry_ms = 20;
// The kernel lists every lock here (since 2.6), one line each, a flock as
// "1: FLOCK  ADVISORY  WRITE 1234 00:05:321 0 EOF": the holder's PID, then the
// device of the file system that holds the node, in hex, and its inode; a
// program waiting for it as "1: -> FLOCK ...", which the kind's ": " right
// after the number leaves out, as it does POSIX, OFD and lease locks. A line
// counts where it ends right after the node and a flock's range: the space
// before the device and the range after the inode keep device 08:01 from
// matching 08:010 and inode 13 from 130, and a line cut off or run on from
// counting. The node's field and its newline are looked for with the C
// library's memmem, which takes the list a word at a time.
static const char micom_lock_list[] = "/proc/locks";
static const char micom_lock_list_flock[] = ": FLOCK ";
static const char micom_lock_list_node[] = " %02x:%02x:%lu 0 EOF\n";

// The C library's major() and minor(), spelt out: at -Os they are calls into
// it, one more symbol each for the loader to bind at every start. The kernel
// hands every device number in 32 bits, 12 of them the major's, 20 the
// minor's (its new_encode_dev); the C library's dev_t has room for more.
static unsigned micom_lock_major(dev_t device)
{
    return (static_cast<unsigned>(device) >> 8) & 0xfff;
}

static unsigned micom_lock_minor(dev_t device)
{
    const unsigned number = static_cast<unsigned>(device);
    return (number & 0xff) | ((number >> 12) & 0xfff00);
}

// The kernel's geteuid, as the C library's makes it: 32-bit ARM's of 32-bit
// IDs (its plain one gives 16 bits).
#ifdef SYS_geteuid32
static const long micom_lock_sys_geteuid = SYS_geteuid32;
#else
static const long micom_lock_sys_geteuid = SYS_geteuid;
#endif

// The kernel's own calls for a lock file's mode and its removal, as the C
// library's make them: two imports fewer, which the look's room needs.
static void micom_lock_file_set_mode(int fd)
{
    syscall(SYS_fchmod, fd, micom_lock_file_mode);
}

static int micom_lock_file_remove(const char *path)
{
    return static_cast<int>(syscall(SYS_unlinkat, AT_FDCWD, path, 0));
}

// Opens the lock file at path, created when it is missing. Never O_CREAT on
// an existing file: with fs.protected_regular the kernel refuses even root
// that for another user's file in a sticky directory.
static int micom_lock_open_path(const char *path)
{
    const int flags = O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
    int fd = open(path, flags);
    if (fd < 0 && errno == ENOENT) {
        fd = open(path, flags | O_CREAT | O_EXCL, micom_lock_file_mode);
        if (fd < 0 && errno == EEXIST)
            fd = open(path, flags);     // another run created it meanwhile
    }
    return board_fd_above_standard(fd);
}

// The lock directories are world-writable: a link, a FIFO, a directory or a
// device planted at the name is never used. A regular file is, whoever owns
// it; at worst it keeps runs waiting up to the bound. The run's own file is
// made readable by all, whatever the umask (or an older run) left.
static int micom_lock_open_file(dev_t port)
{
    for (const char *dir : micom_lock_file_dirs) {
        struct stat folder;
        if (stat(dir, &folder) != 0 || !S_ISDIR(folder.st_mode)
            || (folder.st_mode & micom_lock_file_dir_mode) != micom_lock_file_dir_mode)
            continue;
        char path[64];
        snprintf(path, sizeof path, micom_lock_file_name, dir, micom_lock_major(port), micom_lock_minor(port));
        int fd = micom_lock_open_path(path);
        struct stat file;
        if (fd >= 0 && fstat(fd, &file) == 0 && S_ISREG(file.st_mode)) {
            if (file.st_uid == static_cast<uid_t>(syscall(micom_lock_sys_geteuid)) && (file.st_mode & 07777) != micom_lock_file_mode)
                micom_lock_file_set_mode(fd);
            return fd;
        }
        if (fd >= 0)
            close(fd);
    }
    return -1;
}

int32_t micom_lock_uucp_pid(const uint8_t *bytes, ssize_t length)
{
    // The 4 bytes of an int, from older programs.
    int32_t pid = 0;
    if (length == sizeof pid)
        memcpy(&pid, bytes, sizeof pid);
    if (pid > 0 && pid < micom_lock_pid_limit)
        return pid;
    // Spaces, digits, one newline at the end.
    pid = 0;
    bool digits = false;
    for (ssize_t at = 0; at < length; at++) {
        if (bytes[at] >= '0' && bytes[at] <= '9' && pid < micom_lock_pid_limit) {
            pid = pid * 10 + (bytes[at] - '0');
            digits = true;
        } else if (bytes[at] != (digits ? '\n' : ' ') || (digits && at + 1 < length)) {
            return 0;
        }
    }
    return digits && pid < micom_lock_pid_limit ? pid : 0;
}

// Returns the PID that the UUCP lock file fd names; 0 when it names none.
static int32_t micom_lock_uucp_read_pid(int fd)
{
    uint8_t text[12];
    return micom_lock_uucp_pid(text, read(fd, text, sizeof text));
}

// Returns true when the run sees every process of the machine: its PID
// namespace is the first one (its inode is fixed since Linux 3.8), or the
// kernel shows none (older kernels; no /proc). A run in a container sees no
// process outside it, and kill answers ESRCH for a live one there.
static bool micom_lock_sees_every_process()
{
    struct stat space;
    return stat(micom_lock_pid_space, &space) != 0 || space.st_ino == micom_lock_first_pid_space;
}

// Returns true while the file at path keeps the port from this run: the lock
// of a live process (another user's answers EPERM), or anything that is no
// lock file this run may remove (a link, a FIFO, a directory, a file that it
// cannot read or that names no PID). The lock of a process that is gone, or
// of this one's PID from before a reboot, is removed, unless another program
// put a new file there meanwhile. Where the run cannot see every process, a
// PID that it does not see may still be alive: its lock is held.
static bool micom_lock_uucp_held(const char *path, int32_t self)
{
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // With no descriptor left the port cannot be opened either: the run gives up there.
    if (fd < 0)
        return errno != ENOENT && errno != EMFILE && errno != ENFILE;
    struct stat file, now;
    int32_t pid = fstat(fd, &file) == 0 && S_ISREG(file.st_mode) ? micom_lock_uucp_read_pid(fd) : 0;
    close(fd);
    if (pid == 0 || (pid != self && (syscall(SYS_kill, pid, 0) == 0 || errno != ESRCH || !micom_lock_sees_every_process())))
        return true;
    return stat(path, &now) != 0 || now.st_ino != file.st_ino || now.st_dev != file.st_dev || micom_lock_file_remove(path) != 0;
}

// Returns true once this run's lock file is at path, whole; false, with
// nothing left there, when it cannot be made (errno EEXIST: another
// program's came first). Whole at once for every reader: no other run makes
// one meanwhile (the run holds its own lock), and an empty one counts as held.
static bool micom_lock_uucp_make(const char *path, int32_t self)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, micom_lock_file_mode);
    if (fd < 0)
        return false;
    char text[16];
    ssize_t length = snprintf(text, sizeof text, micom_lock_uucp_text, static_cast<int>(self));
    micom_lock_file_set_mode(fd);
    bool made = write(fd, text, static_cast<size_t>(length)) == length;
    close(fd);
    if (!made)
        micom_lock_file_remove(path);
    return made;
}

// Returns true once this run holds the port's UUCP lock, or when no lock
// folder can take one (missing, read-only, full, not this user's): the run
// then goes on without it, as busybox microcom does, its flocks still taken.
// False while another program holds it. Both folders are looked at first
// (where they are one, it is looked at twice), then the lock is made in the
// first that takes it.
static bool micom_lock_uucp_take(micom_lock *lock)
{
    const int32_t self = static_cast<int32_t>(syscall(SYS_getpid));
    for (const char *path : micom_lock_uucp_files) {
        if (micom_lock_uucp_held(path, self))
            return false;
    }
    for (const char *path : micom_lock_uucp_files) {
        if (micom_lock_uucp_make(path, self)) {
            lock->uucp = path;
            return true;
        }
        if (errno == EEXIST)
            return false;
    }
    return true;
}

// Returns true once a pause for the next look has passed; false once the
// deadline, which every lock of the run shares, has passed, or a held signal comes.
static bool micom_lock_pause(int watch, board_wait_moment deadline)
{
    return board_wait_left_ms(deadline) > 0 && !board_wait_signal_within(watch, micom_lock_retry_ms);
}

// Returns true once the flock on fd is taken, without a wait: the kernel's
// call, as the C library's makes it, one import fewer.
static bool micom_lock_flock_taken(int fd)
{
    return syscall(SYS_flock, fd, LOCK_EX | LOCK_NB) == 0;
}

// flock: the convention of serial terminal programs such as picocom and tio,
// so that they and other runs of this tool keep out of each other's way.
static bool micom_lock_flock_within(int fd, int watch, board_wait_moment deadline)
{
    while (!micom_lock_flock_taken(fd)) {
        if (!micom_lock_pause(watch, deadline))
            return false;
    }
    return true;
}

// Returns where the line that at is in starts: just past the newline before
// at, or text's start.
static const char *micom_lock_line_start(const char *text, const char *at)
{
    while (at > text && at[-1] != '\n')
        at--;
    return at;
}

// Returns true when the line that ends at the node's field found at tail is
// a plain flock: the lock's number, then its kind (a waiter's is "-> FLOCK").
// The digits end at tail's space at the latest.
static bool micom_lock_line_is_flock(const char *text, const char *tail)
{
    const char *number = micom_lock_line_start(text, tail);
    const char *c = number;
    while (*c >= '0' && *c <= '9')
        c++;
    size_t kind = 0;
    while (c != number && kind < sizeof micom_lock_list_flock - 1 && *c++ == micom_lock_list_flock[kind])
        kind++;
    return kind == sizeof micom_lock_list_flock - 1;
}

bool micom_lock_listed(int fd, const struct stat *node)
{
    char needle[sizeof " fff:fffff:18446744073709551615 0 EOF\n"];
    const size_t needle_length = static_cast<size_t>(snprintf(needle, sizeof needle, micom_lock_list_node,
        micom_lock_major(node->st_dev), micom_lock_minor(node->st_dev), static_cast<unsigned long>(node->st_ino)));
    // A line may be split between two reads (the kernel cuts it at the
    // read's size), so its start is kept for the next, and a line counts
    // with its newline: one cut off never does. No line of the list fills
    // the text: one that does never counts, its rest kept behind a mark that
    // no lock's number starts with.
    char text[4096];
    size_t kept = 0;
    for (ssize_t length; (length = read(fd, text + kept, sizeof text - kept)) > 0;) {
        const char *end = text + kept + length;
        for (const char *at = text, *tail; (tail = static_cast<const char *>(memmem(at, static_cast<size_t>(end - at),
                                                 needle, needle_length))); at = tail + needle_length) {
            if (micom_lock_line_is_flock(text, tail))
                return true;
        }
        const char *line = micom_lock_line_start(text, end);
        kept = static_cast<size_t>(end - line);
        if (kept == sizeof text)
            text[0] = '-', kept = 1;
        else
            for (size_t i = 0; i < kept; i++)
                text[i] = line[i];
    }
    return false;
}

// Returns true when the kernel's list of locks holds a flock on the node;
// false when it holds none, or cannot be read (no /proc: the open, the read
// and the close fail).
static bool micom_lock_port_listed(const struct stat *node)
{
    int fd = board_fd_above_standard(open(micom_lock_list, O_RDONLY | O_NOCTTY | O_CLOEXEC));
    bool listed = micom_lock_listed(fd, node);
    close(fd);
    return listed;
}

// The kernel hands the list out a page per read and starts each read again
// by a line's number: where another program lets go of a lock ahead of the
// holder's line between two reads, that look misses the line. The port
// counts as free once two looks in a row find no holder.
bool micom_lock_port_free(const struct stat *node, int watch, board_wait_moment deadline)
{
    for (int unseen = 0; unseen < 2;) {
        if (!micom_lock_port_listed(node)) {
            unseen++;
            continue;
        }
        unseen = 0;
        if (!micom_lock_pause(watch, deadline))
            return false;
    }
    return true;
}

int micom_lock_port(int fd, const struct stat *node, int watch, board_wait_moment deadline)
{
    if (micom_lock_flock_taken(fd))
        return 1;
    if (micom_lock_port_listed(node))
        return 0;
    return micom_lock_pause(watch, deadline) && micom_lock_flock_within(fd, watch, deadline) ? 1 : -1;
}

bool micom_lock_take(micom_lock *lock, dev_t port, int watch, board_wait_moment deadline)
{
    lock->uucp = nullptr;
    lock->file = micom_lock_open_file(port);
    bool held = lock->file < 0 || micom_lock_flock_within(lock->file, watch, deadline);
    while (held && !micom_lock_uucp_take(lock))
        held = micom_lock_pause(watch, deadline);
    if (!held)
        micom_lock_release(lock);
    return held;
}

void micom_lock_release(micom_lock *lock)
{
    if (lock->uucp)
        micom_lock_file_remove(lock->uucp);
    if (lock->file >= 0)
        close(lock->file);
    lock->uucp = nullptr;
    lock->file = -1;
}

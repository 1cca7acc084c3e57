// The port's locks without a board: what a UUCP lock file's bytes name, and
// what the kernel's list of locks shows of a node.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "micom_lock.h"

namespace {

std::string int_bytes(int32_t pid)
{
    return std::string(reinterpret_cast<const char *>(&pid), sizeof pid);
}

// The forms that programs write: the HDB text of minicom, cu and this tool,
// busybox microcom's "%4d\n", the 4 bytes of an int from older programs. A
// file that names no PID (empty, still being written, more after its newline,
// a PID beyond the kernel's) names 0, and then counts as held.
TEST(micom_lock, a_uucp_lock_file_names_the_pid_it_holds_or_none)
{
    const struct {
        const char *label;
        std::string bytes;
        int32_t pid;
    } cases[] = {
        {.label = "HDB text, %10d and a newline", .bytes = "      1234\n", .pid = 1234},
        {.label = "busybox's %4d and a newline", .bytes = "1234\n", .pid = 1234},
        {.label = "a PID wider than its field", .bytes = "123456\n", .pid = 123456},
        {.label = "text without its newline", .bytes = "  1234", .pid = 1234},
        {.label = "four digits without a newline: text, not an int", .bytes = "1234", .pid = 1234},
        {.label = "the binary int", .bytes = int_bytes(1234), .pid = 1234},
        {.label = "the binary int of the highest PID", .bytes = int_bytes((1 << 22) - 1), .pid = (1 << 22) - 1},
        {.label = "the binary int beyond every PID", .bytes = int_bytes(1 << 22), .pid = 0},
        {.label = "a PID of nines", .bytes = "9999999999\n", .pid = 0},
        {.label = "a PID of nines as wide as the buffer", .bytes = "999999999999", .pid = 0},
        {.label = "the highest PID as text", .bytes = "   4194303\n", .pid = 4194303},
        {.label = "the first number beyond every PID", .bytes = "   4194304\n", .pid = 0},
        {.label = "an empty file", .bytes = "", .pid = 0},
        {.label = "still being written: spaces alone", .bytes = "      ", .pid = 0},
        {.label = "a second newline after the PID", .bytes = "  1234\n\n", .pid = 0},
        {.label = "a byte after the newline", .bytes = "1234\nD", .pid = 0},
        {.label = "a sign", .bytes = "-1234\n", .pid = 0},
        {.label = "a newline before the digits", .bytes = "\n1234\n", .pid = 0},
        {.label = "a space after the digits", .bytes = "1234 \n", .pid = 0},
        {.label = "words", .bytes = "pid 1234\n", .pid = 0},
        {.label = "PID 0", .bytes = "         0\n", .pid = 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        uint8_t buffer[12] = {};
        c.bytes.copy(reinterpret_cast<char *>(buffer), sizeof buffer);
        EXPECT_EQ(micom_lock_uucp_pid(buffer, static_cast<ssize_t>(c.bytes.size())), c.pid);
    }
    uint8_t unread[12] = {};
    EXPECT_EQ(micom_lock_uucp_pid(unread, -1), 0) << "a read that failed";
}

// The kernel's list of locks as it reads: each piece comes from one read (a
// packet of a SOCK_SEQPACKET pair keeps its bounds). The node looked for is
// the port's, inode 13 on device 08:01; the lines are as Linux prints them.
const std::string holder = "3: FLOCK  ADVISORY  WRITE 1234 08:01:13 0 EOF\n";

std::string other_flocks(int count)
{
    std::string lines;
    for (int i = 0; i < count; i++)
        lines += std::to_string(i + 4) + ": FLOCK  ADVISORY  WRITE " + std::to_string(2000 + i) + " 00:1a:" +
                 std::to_string(100 + i) + " 0 EOF\n";
    return lines;
}

// The list cut into pieces of at most size bytes, each one read (the read
// takes no more: a longer packet would lose the rest).
std::vector<std::string> pieces_of(const std::string &list, size_t size = 1000)
{
    std::vector<std::string> pieces;
    for (size_t at = 0; at < list.size(); at += size)
        pieces.push_back(list.substr(at, size));
    return pieces;
}

bool listed_from_reads(const std::vector<std::string> &pieces, const struct stat *node)
{
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
    for (const std::string &piece : pieces)
        EXPECT_EQ(write(pair[1], piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
    close(pair[1]);
    bool listed = micom_lock_listed(pair[0], node);
    close(pair[0]);
    return listed;
}

TEST(micom_lock, the_list_of_locks_shows_a_flock_on_the_node_alone)
{
    const std::string longer = other_flocks(150);   // some 7 KiB: more than one read
    std::vector<std::string> split = pieces_of(longer);
    split.back() += holder.substr(0, 30);
    split.push_back(holder.substr(30) + other_flocks(1));
    const struct {
        const char *label;
        std::vector<std::string> pieces;
        bool listed;
        dev_t device = makedev(8, 1);   // the node's file system; its inode is 13
    } cases[] = {
        {.label = "the holder's flock", .pieces = {holder}, .listed = true},
        {.label = "after other locks, in one read", .pieces = {other_flocks(20) + holder}, .listed = true},
        {.label = "a lock's number of every digit",
         .pieces = {"1234567890: FLOCK  ADVISORY  WRITE 1234 08:01:13 0 EOF\n"}, .listed = true},
        {.label = "inode 13 against a flock on 130", .pieces = {"3: FLOCK  ADVISORY  WRITE 1234 08:01:130 0 EOF\n"}},
        {.label = "inode 13 against a flock on 113", .pieces = {"3: FLOCK  ADVISORY  WRITE 1234 08:01:113 0 EOF\n"}},
        {.label = "device 08:01 against 08:010", .pieces = {"3: FLOCK  ADVISORY  WRITE 1234 08:010:13 0 EOF\n"}},
        {.label = "device 08:01 against 108:01", .pieces = {"3: FLOCK  ADVISORY  WRITE 1234 108:01:13 0 EOF\n"}},
        {.label = "a PID that reads as the start of the node's device",
         .pieces = {"3: FLOCK  ADVISORY  WRITE 22 22:01:13 0 EOF\n"}, .listed = true, .device = makedev(0x22, 1)},
        {.label = "a waiter's line alone", .pieces = {"3: -> FLOCK  ADVISORY  WRITE 1235 08:01:13 0 EOF\n"}},
        {.label = "a waiter on a newer kernel, indented", .pieces = {"3:  -> FLOCK  ADVISORY  WRITE 1235 08:01:13 0 EOF\n"}},
        {.label = "the holder, its waiter after it",
         .pieces = {holder + "3: -> FLOCK  ADVISORY  WRITE 1235 08:01:13 0 EOF\n"}, .listed = true},
        {.label = "POSIX, OFD and lease locks on the node",
         .pieces = {"1: POSIX  ADVISORY  WRITE 1234 08:01:13 0 EOF\n"
                    "2: OFDLCK ADVISORY  READ  -1 08:01:13 0 EOF\n"
                    "3: LEASE  ACTIVE    READ  1234 08:01:13 0 EOF\n"
                    "4: POSIX  ADVISORY  WRITE 1234 08:01:13 0 EOF\n"}},
        {.label = "a flock's kind on one line, the node on the next",
         .pieces = {"1: FLOCK  ADVISORY  WRITE 1234 08:01:99 0 EOF\n2: POSIX  ADVISORY  WRITE 1234 08:01:13 0 EOF\n"}},
        {.label = "a list longer than one read, the holder last", .pieces = pieces_of(longer + holder), .listed = true},
        {.label = "the holder's line split across two reads",
         .pieces = split, .listed = true},
        {.label = "split in the node", .pieces = {holder.substr(0, 33), holder.substr(33)}, .listed = true},
        {.label = "a read for every byte", .pieces = pieces_of(other_flocks(3) + holder, 1), .listed = true},
        {.label = "an empty list", .pieces = {}},
        {.label = "other flocks alone", .pieces = {other_flocks(2)}},
        {.label = "the holder's line cut off at the end", .pieces = {other_flocks(2) + holder.substr(0, holder.size() - 1)}},
        {.label = "cut off after the node", .pieces = {"3: FLOCK  ADVISORY  WRITE 1234 08:01:13 \n"}},
        {.label = "cut off before the node's end, a line on", .pieces = {"3: FLOCK  ADVISORY  WRITE 1234 08:01:1\n3 0 EOF\n"}},
        {.label = "more after the node's range", .pieces = {"3: FLOCK  ADVISORY  WRITE 1234 08:01:13 0 EOF 9\n"}},
        {.label = "a malformed line of 10 KiB across reads, then the holder",
         .pieces = pieces_of(std::string(10240, 'x') + "\n" + holder), .listed = true},
        {.label = "NUL bytes on a line, then the holder",
         .pieces = {std::string("3: FLOCK  ADVISORY  WRITE 1234 08:01:13 0 EOF\0\0\0\0\n", 50) + holder}, .listed = true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        struct stat node = {};
        node.st_dev = c.device;
        node.st_ino = 13;
        EXPECT_EQ(listed_from_reads(c.pieces, &node), c.listed);
    }
}

// The list as a file, read to its end whatever the reads' sizes; none to read.
TEST(micom_lock, a_list_of_locks_is_read_to_its_end_or_not_at_all)
{
    struct stat node = {};
    node.st_dev = makedev(8, 1);
    node.st_ino = 13;
    FILE *list = tmpfile();
    ASSERT_NE(list, nullptr);
    const std::string text = other_flocks(400) + holder;   // some 19 KiB
    ASSERT_EQ(fwrite(text.data(), 1, text.size(), list), text.size());
    ASSERT_EQ(fflush(list), 0);
    rewind(list);
    EXPECT_TRUE(micom_lock_listed(fileno(list), &node)) << "the holder after 400 other flocks";
    fclose(list);
    EXPECT_FALSE(micom_lock_listed(-1, &node)) << "no list";
    int folder = open("/", O_RDONLY | O_DIRECTORY);
    EXPECT_FALSE(micom_lock_listed(folder, &node)) << "a list that refuses to be read";
    close(folder);
}

// A line that runs on into a holder's text is no holder's line, however long:
// a line starts with the lock's number. The look reads a file 4 KiB at a time,
// so a run-on line of exactly 4 KiB ends the first read with no newline.
TEST(micom_lock, a_line_that_runs_on_into_the_holders_text_never_counts)
{
    const struct {
        const char *label;
        size_t run_on;          // bytes of the line before the holder's text
        bool holder_after;      // the holder's own line next
    } cases[] = {
        {.label = "a short line", .run_on = 10},
        {.label = "a line as long as a read", .run_on = 4096},
        {.label = "a line longer than a read", .run_on = 5000},
        {.label = "a line as long as a read, then the holder", .run_on = 4096, .holder_after = true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        struct stat node = {};
        node.st_dev = makedev(8, 1);
        node.st_ino = 13;
        FILE *list = tmpfile();
        ASSERT_NE(list, nullptr);
        const std::string text = std::string(c.run_on, 'x') + holder + (c.holder_after ? holder : "");
        ASSERT_EQ(fwrite(text.data(), 1, text.size(), list), text.size());
        ASSERT_EQ(fflush(list), 0);
        rewind(list);
        EXPECT_EQ(micom_lock_listed(fileno(list), &node), c.holder_after);
        fclose(list);
    }
}

}  // namespace

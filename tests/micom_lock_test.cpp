// The port's locks without a board: what a UUCP lock file's bytes name.

#include <gtest/gtest.h>

#include <string>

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

}  // namespace

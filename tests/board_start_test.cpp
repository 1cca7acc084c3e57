// The start-up shared by both tools: the standard descriptors filled, the
// name that the usage lines show.

#include <gtest/gtest.h>

#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "board_start.h"

namespace {

// A kernel before 5.18 starts a program with an empty argument list, argc 0
// and argv[0] null, when the caller asks for one.
TEST(board_start, the_name_for_the_usage_lines)
{
    char tool[] = "/opt/board/bin/micomcmd", empty[] = "";
    char *named[] = {tool, nullptr}, *unnamed[] = {empty, nullptr}, *none[] = {nullptr};
    const struct {
        const char *label;
        int argc;
        char **argv;
        std::string name;
    } cases[] = {
        {"invoked by a path", 1, named, "/opt/board/bin/micomcmd"},
        {"an empty name", 1, unnamed, "micomcmd"},
        {"no argument list at all", 0, none, "micomcmd"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(board_start_name(c.argc, c.argv, "micomcmd"), c.name);
    }
}

// Returns the standard descriptors after the start-up in a child whose
// descriptors in closed were closed before it: per descriptor "null" (the
// null device, as the start-up fills a gap), "kept" (the child's own, a
// pipe) or "closed"; and "leak" where the start-up left a descriptor above
// them open.
std::string streams_after_start(const std::vector<int> &closed)
{
    int ends[2];
    if (pipe(ends) != 0)
        return "no pipe";
    pid_t child = fork();
    if (child == 0) {
        close(ends[0]);
        int report = fcntl(ends[1], F_DUPFD, 10);
        for (int fd = 0; fd <= 2; fd++)
            dup2(report, fd);
        for (int fd : closed)
            close(fd);
        close(ends[1]);
        const bool three_free = fcntl(3, F_GETFD) == -1;
        board_start_keep_standard_streams();
        std::string seen;
        struct stat node;
        for (int fd = 0; fd <= 2; fd++) {
            if (fstat(fd, &node) != 0)
                seen += "closed ";
            else
                seen += S_ISCHR(node.st_mode) && node.st_rdev == makedev(1, 3) ? "null " : "kept ";
        }
        // The lowest descriptor above them stays as it was.
        if (three_free && fcntl(3, F_GETFD) != -1)
            seen += "leak ";
        if (write(report, seen.data(), seen.size()) != static_cast<ssize_t>(seen.size()))
            _exit(2);
        _exit(0);
    }
    close(ends[1]);
    std::string seen;
    char buffer[64];
    for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;)
        seen.append(buffer, static_cast<size_t>(n));
    close(ends[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return seen;
}

// A tool started with standard descriptors closed finds each gap filled with
// the null device, whichever are closed, and no descriptor more.
TEST(board_start, closed_standard_descriptors_are_filled_with_the_null_device)
{
    const struct {
        const char *label;
        std::vector<int> closed;
        std::string streams;
    } cases[] = {
        {.label = "none closed", .closed = {}, .streams = "kept kept kept "},
        {.label = "stdin closed", .closed = {0}, .streams = "null kept kept "},
        {.label = "stdout closed", .closed = {1}, .streams = "kept null kept "},
        {.label = "stderr alone closed", .closed = {2}, .streams = "kept kept null "},
        {.label = "stdout and stderr closed", .closed = {1, 2}, .streams = "kept null null "},
        {.label = "all three closed", .closed = {0, 1, 2}, .streams = "null null null "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(streams_after_start(c.closed), c.streams);
    }
}

}  // namespace

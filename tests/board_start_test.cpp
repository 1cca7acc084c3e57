// The start-up shared by both tools: the name that the usage lines show.

#include <gtest/gtest.h>

#include <string>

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

}  // namespace

// The deadlines shared by both tools, against the kernel's monotonic clock.

#include <gtest/gtest.h>

#include <algorithm>

#include <time.h>
#include <unistd.h>

#include "board_wait.h"

namespace {

double clock_ms()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
}

// The time left falls by the milliseconds that pass, down to 0, whatever the
// machine's load: each reading is bracketed by the test's own, and a span of
// more than a second has the clock's seconds turn within it. The conversion
// from nanoseconds may lose up to a millisecond at each of its two readings.
TEST(board_wait, the_time_left_falls_by_the_milliseconds_that_pass)
{
    const struct {
        const char *label;
        int ms;
    } cases[] = {
        {"no time at all", 0},
        {"a tenth of a second", 100},
        {"a second and a half, across a second's turn", 1500},
    };
    const double slack = 2;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const double before = clock_ms();
        const board_wait_moment deadline = board_wait_deadline(c.ms);
        const double after = clock_ms();
        int left;
        do {
            const double early = clock_ms();
            left = board_wait_left_ms(deadline);
            const double late = clock_ms();
            EXPECT_GE(left, c.ms - (late - before) - slack);
            EXPECT_LE(left, std::max(0.0, c.ms - (early - after)) + slack);
            if (::testing::Test::HasFailure())
                return;
            usleep(3000);
        } while (left > 0);
        EXPECT_GE(clock_ms() - before, c.ms - slack);
    }
}

}  // namespace

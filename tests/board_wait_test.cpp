// The deadlines shared by both tools, against the kernel's monotonic clock.

#include <gtest/gtest.h>

#include <algorithm>

#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "board_wait.h"

// The kernel's monotonic clock as board_wait reads it, by syscall: the real
// one, or one stopped at an uptime of the row's choosing; refused a number of
// times.
static struct {
    bool stopped;
    long long uptime_ms;
    int refusals;
} fake_clock;

extern "C" long syscall(long number, ...)
{
    // Only as many arguments as the call has: past them lies the caller's
    // frame, which the address sanitizer guards.
    va_list args;
    va_start(args, number);
    long a[6] = {};
    for (int i = 0; i < (number == SYS_clock_gettime ? 2 : 6); i++)
        a[i] = va_arg(args, long);
    va_end(args);
    if (number != SYS_clock_gettime) {
        static const auto real = reinterpret_cast<long (*)(long, ...)>(dlsym(RTLD_NEXT, "syscall"));
        return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
    }
    if (fake_clock.refusals > 0) {
        fake_clock.refusals--;
        errno = EINVAL;
        return -1;
    }
    struct timespec *now = reinterpret_cast<struct timespec *>(a[1]);
    if (!fake_clock.stopped)
        return clock_gettime(CLOCK_MONOTONIC, now);
    now->tv_sec = static_cast<time_t>(fake_clock.uptime_ms / 1000);
    now->tv_nsec = static_cast<long>(fake_clock.uptime_ms % 1000 * 1000000);
    return 0;
}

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

// A clock that cannot be read, twice in a row, gives a deadline that has
// passed, at any uptime: past 2^31 ms (24.9 days) a moment of 0 would lie up
// to 24 days ahead. Moments wrap every 49.7 days, and a deadline across the
// wrap still counts its ms. The clock stands still in each row.
TEST(board_wait, a_clock_that_cannot_be_read_is_a_deadline_passed_at_any_uptime)
{
    const long long day_ms = 24LL * 3600 * 1000;
    const struct {
        const char *label;
        long long uptime_ms = 3600 * 1000;
        int refused_at_deadline = 0, refused_at_look = 0;
        int ms = 100;
        int least = 100, most = 100;    // the ms left
    } cases[] = {
        {.label = "an hour up, read at once"},
        {.label = "an hour up, refused at the deadline", .refused_at_deadline = 2, .least = 0, .most = 0},
        {.label = "25 days up, refused at the deadline", .uptime_ms = 25 * day_ms, .refused_at_deadline = 2, .least = 0, .most = 0},
        {.label = "40 days up, refused at the deadline", .uptime_ms = 40 * day_ms, .refused_at_deadline = 2, .least = 0, .most = 0},
        {.label = "25 days up, read at once", .uptime_ms = 25 * day_ms},
        {.label = "the moments wrapping within the wait", .uptime_ms = (1LL << 32) - 50},
        // The moment 0 stands for a clock not read: the deadline comes 1 ms later.
        {.label = "the deadline on the moment 0 itself", .uptime_ms = (1LL << 32) - 100, .most = 101},
        {.label = "refused once at the deadline: read again", .refused_at_deadline = 1},
        {.label = "refused at the look", .refused_at_look = 2, .least = 0, .most = 0},
        {.label = "no time at all", .ms = 0, .least = 0, .most = 0},
        {.label = "one millisecond, still to come", .ms = 1, .least = 1, .most = 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        fake_clock = {.stopped = true, .uptime_ms = c.uptime_ms, .refusals = c.refused_at_deadline};
        const board_wait_moment deadline = board_wait_deadline(c.ms);
        fake_clock.refusals = c.refused_at_look;
        const int left = board_wait_left_ms(deadline);
        fake_clock = {};
        EXPECT_GE(left, c.least);
        EXPECT_LE(left, c.most);
    }
}

}  // namespace

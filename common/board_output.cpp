// Standard output of the board tools, by write and poll: the C library's
// stdio would report a write that met EAGAIN or EINTR as an error, and wait
// without bound on a stopped terminal.

#include "board_output.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <unistd.h>

#include "board_wait.h"

void board_output_add(board_output *out, const char *text)
{
    for (; *text; text++) {
        if (out->length == sizeof out->text)
            board_output_flush(out, -1, -1);
        if (out->length == sizeof out->text)
            return;
        out->text[out->length++] = *text;
    }
}

void board_output_usage(board_output *out, const char *name, const char *arguments)
{
    board_output_add(out, name);
    board_output_add(out, " argument error !!!\n");
    board_output_add(out, name);
    board_output_add(out, " usage : ");
    board_output_add(out, name);
    board_output_add(out, " ");
    board_output_add(out, arguments);
    board_output_add(out, "\n");
}

// The tools' lines are short: the announcement and four reply lines take 80
// bytes, mdinreg's report 136.
void board_output_print(board_output *out, const char *format, unsigned first, unsigned second)
{
    size_t room = sizeof out->text - out->length;
    int n = snprintf(out->text + out->length, room, format, first, second);
    if (n > 0)
        out->length += static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room - 1;
}

void board_output_drop_unwritten(board_output *out)
{
    out->length = out->start;
}

// Each write waits until stdout can take it: a terminal stopped with Ctrl-S
// would block the write itself, without bound. All the waits of one flush
// share its ms.
bool board_output_flush(board_output *out, int watch, int ms)
{
    const board_wait_moment deadline = board_wait_deadline(ms);
    while (!out->refused && out->start < out->length
           && board_wait_ready(STDOUT_FILENO, POLLOUT, watch, ms < 0 ? -1 : board_wait_left_ms(deadline))) {
        ssize_t n = write(STDOUT_FILENO, out->text + out->start, out->length - out->start);
        if (n > 0)
            out->start += static_cast<size_t>(n);
        else if (n == 0 || (errno != EAGAIN && errno != EINTR))
            out->refused = true;
    }
    if (out->start == out->length)
        out->start = out->length = 0;
    return out->length == 0;
}

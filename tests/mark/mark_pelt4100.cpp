// A libpelt4100.so that leaves a mark on stdout when it is loaded or called:
// planted where a working-directory-relative lookup would find it.

#include <unistd.h>

#include "p41_i2c.h"

static void mark()
{
    static const char text[] = "MARK: foreign libpelt4100.so\n";
    if (write(STDOUT_FILENO, text, sizeof text - 1) < 0)
        _exit(99);
}

__attribute__((constructor)) static void mark_on_load()
{
    mark();
}

int p41_i2c_read(uint8_t, uint8_t, uint16_t, uint8_t *data, int, int)
{
    mark();
    data[0] = data[1] = 0xEE;
    return 0;
}

int p41_i2c_write(uint8_t, uint8_t, uint16_t, const uint8_t *, int, int)
{
    mark();
    return 0;
}

/* Reference for the cost figures: the register read and write of mdinreg
 * written as a plain C program, with the same calls and the same lines. */

#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <fcntl.h>
#include <unistd.h>

#include "p41_i2c.h"

static uint16_t number(const char *word)
{
    /* Base 0 lets the prefix choose the radix: 0x10 is 16, 010 is 8, and a word without digits
       gives 0. */
    long n = strtol(word, NULL, 0);
    /* Clamping first gives 32-bit and 64-bit long the same result: 0x100000000 becomes 0x7FFFFFFF
       and returns 0xFFFF, not 0. */
    if (n > INT32_MAX)
        n = INT32_MAX;
    if (n < INT32_MIN)
        n = INT32_MIN;
    return (uint16_t)n;
}

int main(int argc, char **argv)
{
    int null;
    /* open takes the lowest free descriptor, so the loop fills any gap in 0 to 2 and stops at the
       first one above, or on failure. */
    do
        null = open("/dev/null", O_RDWR);
    while (null >= 0 && null <= 2);
    close(null);
    putchar('\n');
    if (argc < 2) {
        printf("%s argument error !!!\n", argv[0]);
        printf("%s usage : %s [reg addr]  [(if write)data]\n", argv[0], argv[0]);
        return 0;
    }
    int fd = open("/dev/p41och07", O_RDWR);
    /* The I2C calls take the descriptor as uint8_t: 256 would wrap to 0, so it counts as a failed
       open. */
    if (fd > 255) {
        close(fd);
        fd = -1;
    }
    if (fd < 0) {
        puts("MDIN200 OPEN FAILED");
        return 255;
    }
    printf("\n%s\n", "###########################################");
    uint16_t address = number(argv[1]);
    uint8_t data[2] = {0, 0};
    if (argc == 2) {
        p41_i2c_read((uint8_t)fd, 0xDC, address, data, 2, 2);
        printf("MDIN200 READ REG ADDR(0x%04X) DATA(0x%04X)\n", address, data[0] << 8 | data[1]);
    } else {
        uint16_t value = number(argv[2]);
        /* High byte first, matching the read branch: 0x1234 goes out as 0x12, 0x34. */
        data[0] = (uint8_t)(value >> 8);
        data[1] = (uint8_t)value;
        p41_i2c_write((uint8_t)fd, 0xDC, address, data, 2, 2);
        printf("MDIN200 WRITE REG ADDR(0x%04X) DATA(0x%04X)\n", address, value);
    }
    printf("%s\n\n", "###########################################");
    const struct timespec microsecond = {0, 1000};
    nanosleep(&microsecond, NULL);
    close(fd);
    putchar('\n');
    return 0;
}

// MICOM serial line: the only code that touches "/dev/ttyS2".

#include "micom_line.h"

#include <cstring>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

static const char micom_line_device[] = "/dev/ttyS2";
// 57600 baud, 8 data bits, no parity, one stop bit, receiver on, modem-status
// lines ignored, no flow control; input runs at the output speed.
static const tcflag_t micom_line_control = B57600 | CS8 | CREAD | CLOCAL;
// In tenths of a second: a read gives up after this much silence.
static const cc_t micom_line_read_timeout = 1;

int micom_line_open(micom_line_state *line)
{
    line->fd = open(micom_line_device, O_RDWR);
    return line->fd;
}

void micom_line_setup(micom_line_state *line)
{
    struct termios mode;
    memset(&line->saved, 0, sizeof line->saved);
    memset(&mode, 0, sizeof mode);
    tcgetattr(line->fd, &line->saved);

    mode = line->saved;
    mode.c_iflag = 0;
    mode.c_oflag = 0;
    mode.c_cflag = micom_line_control;
    mode.c_lflag &= ~(ISIG | ICANON | ECHO);
    mode.c_cc[VTIME] = micom_line_read_timeout;
    mode.c_cc[VMIN] = 0;

    // Whatever the MICOM said before this run is no reply to this run's command.
    tcflush(line->fd, TCIFLUSH);
    tcsetattr(line->fd, TCSANOW, &mode);
}

static void micom_line_modem_request(micom_line_state *line, unsigned long request)
{
    int bits = TIOCM_RTS;
    ioctl(line->fd, request, &bits);
}

void micom_line_rts_clear(micom_line_state *line)
{
    micom_line_modem_request(line, TIOCMBIC);
}

void micom_line_write_byte(micom_line_state *line, uint8_t byte)
{
    write(line->fd, &byte, 1);
}

void micom_line_rts_set(micom_line_state *line)
{
    micom_line_modem_request(line, TIOCMBIS);
}

int micom_line_read_byte(micom_line_state *line, uint8_t *byte)
{
    return static_cast<int>(read(line->fd, byte, 1));
}

void micom_line_restore_close(micom_line_state *line)
{
    tcsetattr(line->fd, TCSANOW, &line->saved);
    close(line->fd);
}

// Serial port speeds that no B constant names (BOTHER), through the kernel's
// termios2 record, which <termios.h> does not offer.

#ifndef EMU_PORT_H
#define EMU_PORT_H

// Returns true once the port runs at speed baud in both directions, all else kept.
bool emu_port_set_speed(int fd, unsigned speed);

// Returns the port's output speed in baud, 0 when the kernel does not tell it.
unsigned emu_port_speed(int fd);

#endif

// The emulated ARM board: Debian's armhf kernel on qemu-system-arm's "virt"
// machine (built by scripts/board-qemu, its UARTs taking each byte's time on
// the wire), with four 16550 UARTs on a PCI card. The third, /dev/ttyS2, is
// joined to the simulated MICOM through a Unix socket; the others go nowhere.
// The initramfs (scripts/board-image) holds the armhf and armel tools, the
// static micomcmd and oldkernel; a boot runs one shell script of the test's
// and powers off.

#ifndef ARM_BOARD_H
#define ARM_BOARD_H

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "micom_sim.h"

struct arm_board_boot {
    std::string console;            // everything the board printed
    std::string trace;              // QEMU's trace of the UARTs' registers
    // "@@ run key value" lines, and per run "micom": the bytes that the MICOM
    // received between the run's begin marker and the next run's
    std::map<std::string, std::map<std::string, std::string>> runs;
    std::vector<std::pair<size_t, uint8_t>> received_at;    // each byte, with the console's length then
    micom_sim_report micom;         // the MICOM's report (the bytes it received are in received_at)
    double ms;                      // from power-on to power-off
    std::string error;              // why the board could not be run
};

// Returns true once the board has booted, with kernel_args added to the
// kernel's command line, run script (with on() of its /init at hand) and
// powered off, all within limit_ms (else the board is powered off and its
// error says so). With guest_clock the board's clock is its own, paced by
// its instructions (QEMU's -icount), not the host's.
bool arm_board_run(const std::string &script, const micom_sim_script *micom, arm_board_boot *boot,
                   const std::string &kernel_args = "", double limit_ms = 180000, bool guest_clock = false);

// Returns the bytes that the board printed as hexadecimal pairs.
std::string arm_board_bytes(const std::string &hex);

#endif

// The kernel numbers that an SDK's headers may lack: the floor for those
// headers is Linux 2.6.16's, and what came later is given here, once. Each
// call that needs a newer kernel is tried at run time, with the older way
// where the kernel answers ENOSYS or EINVAL.

#ifndef BOARD_KERNEL_H
#define BOARD_KERNEL_H

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>

// 2.6.23: ignored by older kernels' open, which a tool that starts no program
// can live with.
#ifndef O_CLOEXEC
#define O_CLOEXEC 02000000
#endif

// 2.6.26: the capability records of 64 bits, refused by older kernels.
#ifndef _LINUX_CAPABILITY_VERSION_3
#define _LINUX_CAPABILITY_VERSION_3 0x20080522
#define _LINUX_CAPABILITY_U32S_3 2
#endif

// 2.6.27: signalfd4.
#ifndef SYS_signalfd4
#if defined(__ARM_EABI__)
#define SYS_signalfd4 355
#else
#error "SYS_signalfd4: kernel headers of Linux 2.6.27 or later are needed for this processor"
#endif
#endif

// musl since 1.2 names 32-bit ARM's clock_gettime by the width of its time:
// the call of 32-bit time, which every kernel has.
#if !defined(SYS_clock_gettime) && defined(SYS_clock_gettime32)
#define SYS_clock_gettime SYS_clock_gettime32
#endif

#endif

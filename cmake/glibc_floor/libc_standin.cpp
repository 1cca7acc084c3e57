// The C library's symbols that the board's programs import, each at the
// floor's version; the bodies are never run. A symbol belongs here only if
// every C library since the floor offers it: stat and fstat at their current
// default versions do not qualify (nonshared.cpp stands for them), and
// neither does fcntl's default version since 2.28 on 32-bit ARM (the first
// one keeps F_DUPFD_CLOEXEC, all that the tools ask of it).

// Named by assembler label, so that no declaration of the C library's clashes.
#define GLIBC_FLOOR_FUNCTION(name)                                  \
    extern "C" void glibc_floor_##name() __asm__(#name);            \
    void glibc_floor_##name() {}

extern "C" void *glibc_floor_stdout __asm__("stdout");
void *glibc_floor_stdout;

GLIBC_FLOOR_FUNCTION(__cxa_finalize)
GLIBC_FLOOR_FUNCTION(__errno_location)
GLIBC_FLOOR_FUNCTION(__fxstat)
GLIBC_FLOOR_FUNCTION(__libc_start_main)
GLIBC_FLOOR_FUNCTION(__printf_chk)
GLIBC_FLOOR_FUNCTION(__snprintf_chk)
GLIBC_FLOOR_FUNCTION(__stack_chk_fail)
GLIBC_FLOOR_FUNCTION(__xstat)
GLIBC_FLOOR_FUNCTION(abort)
GLIBC_FLOOR_FUNCTION(access)
GLIBC_FLOOR_FUNCTION(close)
GLIBC_FLOOR_FUNCTION(fchmod)
GLIBC_FLOOR_FUNCTION(fcntl)
GLIBC_FLOOR_FUNCTION(ferror)
GLIBC_FLOOR_FUNCTION(fflush)
GLIBC_FLOOR_FUNCTION(flock)
GLIBC_FLOOR_FUNCTION(geteuid)
GLIBC_FLOOR_FUNCTION(getpgrp)
GLIBC_FLOOR_FUNCTION(ioctl)
GLIBC_FLOOR_FUNCTION(memcpy)
GLIBC_FLOOR_FUNCTION(memmem)
GLIBC_FLOOR_FUNCTION(memset)
GLIBC_FLOOR_FUNCTION(nanosleep)
GLIBC_FLOOR_FUNCTION(open)
GLIBC_FLOOR_FUNCTION(poll)
GLIBC_FLOOR_FUNCTION(putchar)
GLIBC_FLOOR_FUNCTION(puts)
GLIBC_FLOOR_FUNCTION(read)
GLIBC_FLOOR_FUNCTION(sigaction)
GLIBC_FLOOR_FUNCTION(strchr)
GLIBC_FLOOR_FUNCTION(strtol)
GLIBC_FLOOR_FUNCTION(syscall)
GLIBC_FLOOR_FUNCTION(tcflush)
GLIBC_FLOOR_FUNCTION(tcgetattr)
GLIBC_FLOOR_FUNCTION(tcsetattr)
GLIBC_FLOOR_FUNCTION(unlink)
GLIBC_FLOOR_FUNCTION(write)

// oldkernel PROGRAM [NAME [ARG...]]: runs PROGRAM, under NAME with ARGs (with
// no NAME, with no words at all), as the board's firmware kernel of
// 2006 would, Linux 2.6.16, the first with ARM EABI: every system call that
// came later fails with ENOSYS, and fcntl's F_DUPFD_CLOEXEC (2.6.24) with
// EINVAL. A seccomp filter on today's kernel; it passes to every program that
// PROGRAM starts, so that qemu-user run under it hands the guest's calls on.
//
// One exception: pipe2 without flags (2.6.27) stands for pipe, which today's
// C library (qemu-user's too) makes of it; the firmware's own makes pipe.

#include <cerrno>
#include <cstddef>
#include <cstdio>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef F_DUPFD_CLOEXEC
#define F_DUPFD_CLOEXEC 1030
#endif

// The first system call number after Linux 2.6.16's last (unshare), and the
// fcntl calls, on the processors that the tools are run on here.
#if defined(__x86_64__)
static const unsigned oldkernel_arch = AUDIT_ARCH_X86_64;
static const unsigned oldkernel_first_new = 273;            // set_robust_list, 2.6.17
static const unsigned oldkernel_last_new = 0xffffffff;      // x32's calls too
static const unsigned oldkernel_fcntl[] = {SYS_fcntl, SYS_fcntl};
static const unsigned oldkernel_pipe2 = SYS_pipe2;
#elif defined(__arm__)
static const unsigned oldkernel_arch = AUDIT_ARCH_ARM;
static const unsigned oldkernel_first_new = 338;            // set_robust_list, 2.6.17
static const unsigned oldkernel_last_new = 0x0effff;        // the ARM private calls (cacheflush, set_tls) are old
static const unsigned oldkernel_fcntl[] = {SYS_fcntl, SYS_fcntl64};
static const unsigned oldkernel_pipe2 = SYS_pipe2;
#else
#error "oldkernel: no system call table known for this processor"
#endif

#define OLDKERNEL_LOAD(field) BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, field))
#define OLDKERNEL_RETURN(value) BPF_STMT(BPF_RET | BPF_K, value)

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: oldkernel PROGRAM [NAME [ARG...]]\n");
        return 127;
    }
    struct sock_filter filter[] = {
        OLDKERNEL_LOAD(arch),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, oldkernel_arch, 1, 0),
        OLDKERNEL_RETURN(SECCOMP_RET_ALLOW),
        OLDKERNEL_LOAD(nr),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, oldkernel_pipe2, 0, 3),
        OLDKERNEL_LOAD(args[1]),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 3),
        OLDKERNEL_RETURN(SECCOMP_RET_ALLOW),
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, oldkernel_first_new, 0, 2),
        BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, oldkernel_last_new, 1, 0),
        OLDKERNEL_RETURN(SECCOMP_RET_ERRNO | ENOSYS),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, oldkernel_fcntl[0], 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, oldkernel_fcntl[1], 0, 3),
        OLDKERNEL_LOAD(args[1]),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, F_DUPFD_CLOEXEC, 0, 1),
        OLDKERNEL_RETURN(SECCOMP_RET_ERRNO | EINVAL),
        OLDKERNEL_RETURN(SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        perror("oldkernel: seccomp");
        return 127;
    }
    execv(argv[1], argv + 2);
    perror("oldkernel: exec");
    return 127;
}

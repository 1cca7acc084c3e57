// stat and fstat as the C library's static part defined them before 2.33:
// calls of __xstat and __fxstat with the version of struct stat that
// <sys/stat.h> describes. Every C library since the floor keeps both.

// The record is only passed on: its layout is the C library's business.
struct stat;

// _STAT_VER of the headers of that time: the kernel's own record on 64-bit
// ARM, glibc's 32-bit record (_STAT_VER_LINUX) on 32-bit ARM.
#if defined(__aarch64__)
static const int glibc_floor_stat_version = 0;
#else
static const int glibc_floor_stat_version = 3;
#endif

extern "C" int __xstat(int version, const char *path, struct stat *buf);
extern "C" int __fxstat(int version, int fd, struct stat *buf);

extern "C" int stat(const char *path, struct stat *buf)
{
    return __xstat(glibc_floor_stat_version, path, buf);
}

extern "C" int fstat(int fd, struct stat *buf)
{
    return __fxstat(glibc_floor_stat_version, fd, buf);
}

/*
 * A library preloaded between libmorva0.so and the C library, as a tracer
 * or a sanitizer's run-time is: it has pread64 and pwrite64 of its own,
 * which count their calls and then do what the host's do.
 */
#include <sys/syscall.h>
#include <unistd.h>

extern "C" {

unsigned long interposer_calls;

ssize_t pread64(int fd, void *buf, size_t n, off_t off)
{
    __atomic_add_fetch(&interposer_calls, 1, __ATOMIC_RELAXED);
    return syscall(SYS_pread64, fd, buf, n, off);
}

ssize_t pwrite64(int fd, const void *buf, size_t n, off_t off)
{
    __atomic_add_fetch(&interposer_calls, 1, __ATOMIC_RELAXED);
    return syscall(SYS_pwrite64, fd, buf, n, off);
}

} // extern "C"

/*
 * The runtime's own close, fcntl, select, poll, mprotect, pread and
 * pwrite, and the calls that close descriptors inside the host library
 * (dup2, dup3, close_range, closefrom, fclose, freopen): what the library
 * calls once it has done its bookkeeping.  They go to the host's
 * definition behind the library's export, never back into the library.
 * Should the host lack one (rt::host stays null), the system call does
 * the same job; so does it before the host's definitions have been looked
 * up, which keeps these safe in signal handlers and in the earliest
 * start-up.  The stream calls have no system call to stand in.  mprotect
 * of the kernel layer's own memory is the kernel's (its page states).
 */
#include <sys/syscall.h>
#include <unistd.h>

#include "runtime.h"
#include "system.h"

/* The host's stream call, looked up now if that has not happened yet. */
namespace {

template <typename F> F stream_call(F &slot, const char *name)
{
    if (!slot)
        rt::host_resolve();
    if (!slot)
        rt::fatal(name);
    return slot;
}

int host_mprotect(void *addr, size_t len, int prot)
{
    if (rt::host.mprotect)
        return rt::host.mprotect(addr, len, prot);
    return int(syscall(SYS_mprotect, addr, len, prot));
}

} // namespace

extern "C" {

int _std_close(int fd)
{
    if (rt::host.close)
        return rt::host.close(fd);
    return int(syscall(SYS_close, fd));
}

int _std_fcntl(int fd, int cmd, intptr_t arg)
{
    if (rt::host.fcntl)
        return rt::host.fcntl(fd, cmd, arg);
    return int(syscall(SYS_fcntl, fd, cmd, arg));
}

int _std_select(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
                struct timeval *timeout)
{
    if (rt::host.select)
        return rt::host.select(nfds, readfds, writefds, exceptfds, timeout);
    return int(syscall(SYS_select, nfds, readfds, writefds, exceptfds, timeout));
}

int _std_poll(struct pollfd *fds, nfds_t nfds, int timeout)
{
    if (rt::host.poll)
        return rt::host.poll(fds, nfds, timeout);
    return int(syscall(SYS_poll, fds, nfds, timeout));
}

/* Memory of the kernel layer keeps its protection in its page states,
 * which views, forks and faults are judged by: a change past them would
 * be given back (or a page the program shut served again), so the kernel
 * makes it.  All other memory is the host's. */
int _std_mprotect(void *addr, size_t len, int prot)
{
    return kern::mem_protect(addr, len, prot, host_mprotect);
}

int _std_pio_plain;

ssize_t _std_pread(int fd, void *buf, size_t nbyte, off_t offset)
{
    if (rt::host.pread)
        return rt::host.pread(fd, buf, nbyte, offset);
    return syscall(SYS_pread64, fd, buf, nbyte, offset);
}

ssize_t _std_pwrite(int fd, const void *buf, size_t nbyte, off_t offset)
{
    if (rt::host.pwrite)
        return rt::host.pwrite(fd, buf, nbyte, offset);
    return syscall(SYS_pwrite64, fd, buf, nbyte, offset);
}

int _std_dup2(int oldfd, int newfd)
{
    if (rt::host.dup2)
        return rt::host.dup2(oldfd, newfd);
    return int(syscall(SYS_dup2, oldfd, newfd));
}

int _std_dup3(int oldfd, int newfd, int flags)
{
    if (rt::host.dup3)
        return rt::host.dup3(oldfd, newfd, flags);
    return int(syscall(SYS_dup3, oldfd, newfd, flags));
}

int _std_close_range(unsigned first, unsigned last, int flags)
{
    if (rt::host.close_range)
        return rt::host.close_range(first, last, flags);
    return int(syscall(SYS_close_range, first, last, flags));
}

void _std_closefrom(int lowfd)
{
    if (rt::host.closefrom) {
        rt::host.closefrom(lowfd);
        return;
    }
    const unsigned first = lowfd < 0 ? 0u : unsigned(lowfd);
    if (syscall(SYS_close_range, first, ~0u, 0) != 0)
        rt::fatal("closefrom: close_range failed");
}

int _std_fclose(FILE *stream)
{
    return stream_call(rt::host.fclose, "no fclose in the host library")(stream);
}

FILE *_std_freopen(const char *path, const char *mode, FILE *stream)
{
    return stream_call(rt::host.freopen, "no freopen in the host library")(path, mode, stream);
}

FILE *_std_freopen64(const char *path, const char *mode, FILE *stream)
{
    return stream_call(rt::host.freopen64, "no freopen64 in the host library")(path, mode,
                                                                             stream);
}

} // extern "C"

/*
 * The runtime's own close, fcntl, select, poll, mprotect, pread and
 * pwrite: what the library calls once it has done its bookkeeping.  They
 * go to the host's definition behind the library's export, never back
 * into the library.  Should the host lack one (rt::host stays null), the
 * system call does the same job; so does it before the host's definitions
 * have been looked up, which keeps these safe in signal handlers and in
 * the earliest start-up.
 */
#include <sys/syscall.h>
#include <unistd.h>

#include "runtime.h"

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

int _std_mprotect(void *addr, size_t len, int prot)
{
    if (rt::host.mprotect)
        return rt::host.mprotect(addr, len, prot);
    return int(syscall(SYS_mprotect, addr, len, prot));
}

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

} // extern "C"

/*
 * lockf: record locks on the section from the current position, made
 * with the library's own fcntl, so that they and fcntl's locks are one
 * set of locks, as they are on the host.  A section's length counts from
 * the position, forward or (negative) backward; 0 reaches to the end of
 * any possible file.
 *
 * As the host's: F_LOCK and F_TLOCK take a write lock, waiting or
 * failing with fcntl's EAGAIN; F_ULOCK unlocks; F_TEST answers 0 when no
 * other process's write lock lies in the section, else fails with
 * EACCES, and a read lock of another process does not count.
 */
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

extern "C" int lockf(int fd, int cmd, off_t len)
{
    struct flock fl {};
    fl.l_whence = SEEK_CUR;
    fl.l_start = 0;
    fl.l_len = len;
    switch (cmd) {
    case F_LOCK:
        fl.l_type = F_WRLCK;
        return fcntl(fd, F_SETLKW, &fl);
    case F_TLOCK:
        fl.l_type = F_WRLCK;
        return fcntl(fd, F_SETLK, &fl);
    case F_ULOCK:
        fl.l_type = F_UNLCK;
        return fcntl(fd, F_SETLK, &fl);
    case F_TEST:
        /* The library's F_GETLK never names the caller's own locks. */
        fl.l_type = F_RDLCK;
        if (fcntl(fd, F_GETLK, &fl) != 0)
            return -1;
        if (fl.l_type == F_UNLCK)
            return 0;
        errno = EACCES;
        return -1;
    }
    errno = EINVAL;
    return -1;
}

/* The same call: off_t is 64-bit on this host. */
extern "C" int lockf64(int fd, int cmd, off64_t len) __attribute__((alias("lockf")));

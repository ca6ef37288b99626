/*
 * The calls besides close that close descriptors: dup2 and dup3 over an
 * open descriptor, close_range, closefrom, fclose and freopen.  The host
 * library closes inside them, past our close, so each has an export of
 * its own that does what close does: it releases this process's record
 * locks on the file of every descriptor it closes, and makes the library
 * forget the descriptor (the runtime's handle record and the link to the
 * file's positional-I/O mutex).
 *
 * A descriptor's file is noted before the host's call, while the number
 * still names it, and its locks go once the call has closed it: a call
 * that fails closes nothing, and the stream calls write their buffers out
 * before they close, as the kernel's own release comes only with the
 * close.  Only close_range and closefrom release first, as close does:
 * after the checks that make them fail, and without keeping a list of
 * what they close.
 *
 * A vfork or posix_spawn child, which shares its parent's memory, closes
 * only its own descriptors: its calls go straight to the host's and leave
 * the parent's records alone.  What a raw system call closes or replaces,
 * past the host library, is not seen.  Each call keeps the caller's errno where the host's call
 * would have kept it.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "libc.h"
#include "shared.h"

namespace {

/* A descriptor a call is about to close or replace. */
struct Closing {
    int fd;     /* -1: nothing */
    bool locks; /* whether closing it releases locks on `id` */
    FileId id;
};

/* Closing a descriptor that only names its file (O_PATH) releases
 * nothing on the host. */
Closing closing_note(int fd)
{
    Closing c{fd, false, {}};
    /* a process that holds no lock has none to release */
    if (fd < 0 || !fcntl_locking_any_held())
        return c;
    const int err = errno;
    const __libc_FileHandle *fh = __libc_FH(fd);
    if (fh && !(fh->fFlags & O_PATH)) {
        c.locks = true;
        c.id = fh->id;
    }
    errno = err;
    return c;
}

/* The call closed c's descriptor. */
void closing_done(const Closing &c)
{
    if (c.fd < 0)
        return;
    const int err = errno;
    if (c.locks)
        fcntl_locking_release(&c.id);
    pwrite_close(c.fd);
    __libc_FH_forget(c.fd);
    errno = err;
}

/* A stream's descriptor, -1 for one without (a memory stream). */
int stream_fd(FILE *stream)
{
    const int err = errno;
    const int fd = fileno(stream);
    errno = err;
    return fd;
}

/* Takes `id` out of the list, where it is: one release of a file is
 * enough for all its descriptors. */
bool take_id(FileId *ids, size_t &n, const FileId &id)
{
    for (size_t i = 0; i < n; i++)
        if (__libc_FH_same(&ids[i], &id)) {
            ids[i] = ids[--n];
            return true;
        }
    return false;
}

/* Numbers from first to last. */
struct Span {
    unsigned first, last;
};

/* fn(n) for every number of `span` that the /proc directory lists
 * (descriptors, threads), until fn returns false; false when the list
 * cannot be read.  With `fds` the list is of descriptors, and the
 * directory's own is left out. */
template <class F> bool each_listed(const char *path, bool fds, Span span, F fn)
{
    const int dir = int(syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir < 0)
        return false;
    alignas(8) char buf[4096];
    long got;
    bool more = true;
    while (more && (got = syscall(SYS_getdents64, dir, buf, sizeof buf)) > 0)
        for (long at = 0; more && at < got;) {
            const auto *d = reinterpret_cast<const struct dirent64 *>(buf + at);
            at += d->d_reclen;
            unsigned long fd = 0;
            const char *c = d->d_name;
            if (*c < '0' || *c > '9')
                continue; /* . and .. */
            while (*c >= '0' && *c <= '9' && fd <= ~0u)
                fd = fd * 10 + unsigned(*c++ - '0');
            if (*c || fd > ~0u || (fds && int(fd) == dir) || fd < span.first || fd > span.last)
                continue;
            more = fn(int(fd));
        }
    syscall(SYS_close, dir);
    return !more || got == 0;
}

/* Release this process's locks on the files of the descriptors from
 * first to last, which are about to close. */
void release_range(unsigned first, unsigned last)
{
    size_t n;
    FileId *held = fcntl_locking_files_held(&n);
    if (n == 0)
        return; /* the common case: nothing locked, nothing to look at */
    /* Without room for the list, every open descriptor's file is asked
     * about. */
    const bool all = n == SIZE_MAX;
    auto release = [&](int fd) {
        FileId id;
        if (__libc_FH_id(fd, &id) != 0)
            return true;
        if (!all) {
            size_t i = 0;
            while (i < n && !__libc_FH_same(&held[i], &id))
                i++;
            if (i == n)
                return true;
        }
        /* one that only names the file releases nothing */
        const long fl = syscall(SYS_fcntl, fd, F_GETFL);
        if (fl < 0 || (fl & O_PATH))
            return true;
        fcntl_locking_release(&id);
        if (!all)
            take_id(held, n, id);
        return all || n > 0;
    };
    if (!each_listed("/proc/self/fd", true, {first, last}, release)) {
        /* No /proc: every number a descriptor may have. */
        struct rlimit rl;
        rlim_t top = 1u << 20;
        if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_max < top)
            top = rl.rlim_max;
        for (unsigned fd = first; fd <= last && fd < top; fd++)
            if (!release(int(fd)))
                break;
    }
    free(held);
}

/* Whether another thread shares the process's descriptor table. */
bool table_shared()
{
    int threads = 0;
    each_listed("/proc/self/task", false, {0, ~0u}, [&](int) { return ++threads < 2; });
    return threads > 1;
}

/* The library's records of every descriptor from first to last, which
 * are closed now. */
void forget_range(unsigned first, unsigned last)
{
    pwrite_close_range(first, last);
    __libc_FH_forget_range(first, last);
}

} // namespace

extern "C" int dup2(int oldfd, int newfd)
{
    /* onto itself: nothing closes */
    if (oldfd == newfd || __libc_shares_parent_memory())
        return _std_dup2(oldfd, newfd);
    const Closing c = closing_note(newfd);
    const int rc = _std_dup2(oldfd, newfd);
    if (rc >= 0)
        closing_done(c);
    return rc;
}

extern "C" int dup3(int oldfd, int newfd, int flags)
{
    /* onto itself the host refuses it */
    if (oldfd == newfd || __libc_shares_parent_memory())
        return _std_dup3(oldfd, newfd, flags);
    const Closing c = closing_note(newfd);
    const int rc = _std_dup3(oldfd, newfd, flags);
    if (rc >= 0)
        closing_done(c);
    return rc;
}

extern "C" int close_range(unsigned first, unsigned last, int flags)
{
    /* What the host refuses closes nothing; close-on-exec closes nothing
     * now.  A thread that unshares a table other threads use closes its
     * own copy of the descriptors: the locks belong to the process's
     * table, which keeps them, and the other threads keep the
     * descriptors. */
    if (__libc_shares_parent_memory() || first > last || (flags & ~(CLOSE_RANGE_UNSHARE | CLOSE_RANGE_CLOEXEC)) ||
        (flags & CLOSE_RANGE_CLOEXEC) || ((flags & CLOSE_RANGE_UNSHARE) && table_shared()))
        return _std_close_range(first, last, flags);
    const int err = errno;
    release_range(first, last);
    errno = err;
    const int rc = _std_close_range(first, last, flags);
    if (rc == 0)
        forget_range(first, last);
    return rc;
}

extern "C" void closefrom(int lowfd)
{
    if (__libc_shares_parent_memory()) {
        _std_closefrom(lowfd);
        return;
    }
    const unsigned first = lowfd < 0 ? 0u : unsigned(lowfd);
    const int err = errno;
    release_range(first, ~0u);
    errno = err;
    _std_closefrom(lowfd);
    forget_range(first, ~0u);
}

extern "C" int fclose(FILE *stream)
{
    /* A null stream is the host's to answer. */
    if (!stream)
        return _std_fclose(stream);
    const Closing c = closing_note(stream_fd(stream));
    const int rc = _std_fclose(stream);
    closing_done(c);
    return rc;
}

namespace {

using freopen_fn = FILE *(*)(const char *, const char *, FILE *);

FILE *reopen(freopen_fn host, const char *path, const char *mode, FILE *stream)
{
    if (!stream)
        return host(path, mode, stream);
    const Closing c = closing_note(stream_fd(stream));
    FILE *result = host(path, mode, stream);
    if (!result && c.locks) {
        /* A call that failed may have given up before it closed the old
         * descriptor: then the file keeps its locks. */
        const int err = errno;
        FileId now;
        const bool kept = __libc_FH_id(c.fd, &now) == 0 && __libc_FH_same(&now, &c.id);
        errno = err;
        if (kept)
            return result;
    }
    closing_done(c);
    return result;
}

} // namespace

extern "C" FILE *freopen(const char *path, const char *mode, FILE *stream)
{
    return reopen(_std_freopen, path, mode, stream);
}

extern "C" FILE *freopen64(const char *path, const char *mode, FILE *stream)
{
    return reopen(_std_freopen64, path, mode, stream);
}

/*
 * poll, built on the library's own select.
 *
 * The entries are folded into three descriptor sets, select waits once and
 * each entry's revents is read back from the sets.  Going through select
 * makes regular files behave here as they do there: always ready, never
 * waited for.  What select cannot tell, poll does not tell either: there
 * is no POLLHUP, POLLERR or POLLNVAL, and a descriptor that is not open
 * fails the whole call.
 *
 * A descriptor at or above FD_SETSIZE has no bit in a set.  A call with
 * one answers regular files itself and asks the runtime's own poll about
 * the rest, reading its answer as select would have: the caller cannot
 * tell which way its call went.
 */
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "libc.h"

namespace {

constexpr unsigned read_events = POLLIN | POLLRDNORM;
constexpr unsigned write_events = POLLOUT | POLLWRBAND;
constexpr unsigned except_events = POLLPRI | POLLRDBAND;

/* What the host's poll is asked for each set, as its select asks; like
 * its select, a hang-up or an error then counts as readable and an error
 * as writable. */
constexpr unsigned host_read = POLLIN | POLLRDNORM | POLLRDBAND;
constexpr unsigned host_write = POLLOUT | POLLWRNORM | POLLWRBAND;
constexpr unsigned host_except = POLLPRI;

unsigned requested(const struct pollfd &entry)
{
    return static_cast<unsigned short>(entry.events);
}

/* The events an entry gets back from the sets its descriptor is ready
 * in; ready in the exception set, it reports that in place of
 * readability. */
short revents_of(unsigned events, bool in_read, bool in_write, bool in_except)
{
    unsigned revents = 0;
    if (in_except)
        revents |= events & except_events;
    else if (in_read)
        revents |= events & read_events;
    if (in_write)
        revents |= events & write_events;
    return static_cast<short>(revents);
}

/* The caller's entries are only copied in and out, so that a bad array
 * (or an nfds past its end) gets EFAULT, as from the host, where a plain
 * access would crash the process.  Like the host, every entry is read
 * before the wait, and the revents are written in order after it. */
int entry_in(const struct pollfd *pArray, nfds_t i, struct pollfd *entry)
{
    return __libc_copy_user(entry, &pArray[i], sizeof *entry);
}

/* Writes an entry's revents and counts it in *ready when it is not 0: the
 * result counts entries whose revents is not zero. */
int revents_out(struct pollfd *pArray, nfds_t i, short revents, int *ready)
{
    if (__libc_copy_user(&pArray[i].revents, &revents, sizeof revents))
        return -1;
    *ready += revents != 0;
    return 0;
}

/* Fills the host's entry for one of the caller's.  An entry the host need
 * not see gets fd -1 and carries its answer in events, which the host's
 * poll reads but never writes; the answer is 0 for an entry that asks for
 * no set, which select would not look at either.  Returns true when the
 * answer is a regular file's, which is ready at once. */
bool host_entry(const struct pollfd &entry, struct pollfd &host)
{
    const unsigned events = requested(entry);
    host = {-1, 0, 0};
    if (entry.fd < 0 || (events & (read_events | write_events | except_events)) == 0)
        return false;

    struct stat st;
    if (fstat(entry.fd, &st) == 0 && S_ISREG(st.st_mode)) {
        /* ready in every set it is in, as select answers it */
        host.events = revents_of(events, true, true, events & except_events);
        return true;
    }
    host.fd = entry.fd;
    if (events & read_events)
        host.events |= host_read;
    if (events & write_events)
        host.events |= host_write;
    if (events & except_events)
        host.events |= host_except;
    return false;
}

/* The runtime's poll, waiting again for the rest of the time when only a
 * stop that the runtime caught for the host's default ended its wait
 * (the host's default restarts it). */
int poll_waiting(struct pollfd *hosts, nfds_t n_fds, int timeout)
{
    struct timespec deadline = {0, 0};
    if (timeout > 0) {
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += timeout / 1000;
        deadline.tv_nsec += (timeout % 1000) * 1000000L;
    }
    for (;;) {
        __libc_SignalMark mark;
        __libc_signal_mark(&mark);
        int rc = _std_poll(hosts, n_fds, timeout);
        if (rc >= 0 || errno != EINTR || !__libc_only_stopped(&mark))
            return rc;
        if (timeout > 0) {
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            long long left = (deadline.tv_sec - now.tv_sec) * 1000LL +
                             (deadline.tv_nsec - now.tv_nsec) / 1000000L;
            timeout = left > 0 ? int(left) : 0;
        }
    }
}

/* hosts has room for 2 * n_fds entries: the host's, then a copy of the
 * caller's. */
int poll_host(struct pollfd *pArray, nfds_t n_fds, struct pollfd *hosts, int timeout)
{
    struct pollfd *given = hosts + n_fds;
    if (__libc_copy_user(given, pArray, n_fds * sizeof *given))
        return -1;
    bool regular = false;
    for (nfds_t i = 0; i < n_fds; i++)
        regular |= host_entry(given[i], hosts[i]);

    /* As in select, a regular file that is asked for leaves the others
     * only polled. */
    if (poll_waiting(hosts, n_fds, regular ? 0 : timeout) < 0)
        return -1;
    for (nfds_t i = 0; i < n_fds; i++)
        if (hosts[i].revents & POLLNVAL) {
            errno = EBADF;
            return -1;
        }

    int ready = 0;
    for (nfds_t i = 0; i < n_fds; i++) {
        const struct pollfd &host = hosts[i];
        if (given[i].fd < 0)
            continue; /* not counted, and keeps its revents, as in select's way */
        short revents = host.events;
        if (host.fd >= 0)
            revents =
                revents_of(requested(given[i]), host.revents & (host_read | POLLHUP | POLLERR),
                           host.revents & (host_write | POLLERR), host.revents & host_except);
        if (revents_out(pArray, i, revents, &ready))
            return -1;
    }
    return ready;
}

/* The host's entries live in pages of their own, since a call may have
 * as many as the process may have descriptors, and poll may be called in
 * a signal handler, where malloc may not; a cancelled wait must not leak
 * them.  They are the host kernel's own pages, not a mapping of the
 * library's: the host's poll must find them present, never only
 * reserved. */
struct HostEntries {
    void *pages;
    size_t size;
};

void unmap_entries(void *arg)
{
    auto *e = static_cast<HostEntries *>(arg);
    syscall(SYS_munmap, e->pages, e->size);
}

int poll_beyond_sets(struct pollfd *pArray, nfds_t n_fds, int timeout)
{
    HostEntries e = {nullptr, 0};
    if (n_fds > SIZE_MAX / (2 * sizeof(struct pollfd))) {
        errno = EINVAL;
        return -1;
    }
    e.size = n_fds * 2 * sizeof(struct pollfd);
    const long pages =
        syscall(SYS_mmap, nullptr, e.size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, off_t(0));
    e.pages = pages == -1 ? MAP_FAILED : reinterpret_cast<void *>(pages);
    if (e.pages == MAP_FAILED) {
        errno = ENOMEM;
        return -1;
    }
    int ready;
    pthread_cleanup_push(unmap_entries, &e);
    ready = poll_host(pArray, n_fds, static_cast<struct pollfd *>(e.pages), timeout);
    pthread_cleanup_pop(1);
    return ready;
}

int poll_through_select(struct pollfd *pArray, nfds_t n_fds, int timeout)
{
    fd_set read_descs, write_descs, except_descs;
    FD_ZERO(&read_descs);
    FD_ZERO(&write_descs);
    FD_ZERO(&except_descs);

    int max_fd = -1;
    for (nfds_t i = 0; i < n_fds; i++) {
        struct pollfd entry;
        if (entry_in(pArray, i, &entry))
            return -1;
        const int fd = entry.fd;
        if (fd < 0)
            continue;
        if (fd >= FD_SETSIZE)
            return poll_beyond_sets(pArray, n_fds, timeout);
        const unsigned events = requested(entry);
        if (events & read_events)
            FD_SET(fd, &read_descs);
        if (events & write_events)
            FD_SET(fd, &write_descs);
        if (events & except_events)
            FD_SET(fd, &except_descs);
        if (fd > max_fd)
            max_fd = fd;
    }

    struct timeval stime = {timeout / 1000, (timeout % 1000) * 1000L};
    if (select(max_fd + 1, &read_descs, &write_descs, &except_descs,
               timeout < 0 ? nullptr : &stime) < 0)
        return -1;

    int ready = 0;
    for (nfds_t i = 0; i < n_fds; i++) {
        struct pollfd entry;
        if (entry_in(pArray, i, &entry))
            return -1;
        /* read again: another thread may have changed it during the wait,
         * and only a descriptor that has a bit in the sets has an answer */
        const int fd = entry.fd;
        if (fd < 0 || fd >= FD_SETSIZE)
            continue;
        const short revents =
            revents_of(requested(entry), FD_ISSET(fd, &read_descs),
                       FD_ISSET(fd, &write_descs), FD_ISSET(fd, &except_descs));
        if (revents_out(pArray, i, revents, &ready))
            return -1;
    }
    return ready;
}

} // namespace

/* The result counts entries whose revents is not zero: a caller sizes its
 * results by it.  A call that fails before its wait writes no revents. */
extern "C" int poll(struct pollfd *pArray, nfds_t n_fds, int timeout)
{
    return poll_through_select(pArray, n_fds, timeout);
}

/* A program built with _FORTIFY_SOURCE polls through this when the
 * compiler knows the array's size; without it, it would reach the host's
 * poll and lose the answers for regular files. */
extern "C" [[noreturn]] void __chk_fail(void);

extern "C" int __poll_chk(struct pollfd *pArray, nfds_t n_fds, int timeout, size_t fdslen)
{
    if (fdslen / sizeof(struct pollfd) < n_fds)
        __chk_fail();
    return poll(pArray, n_fds, timeout);
}

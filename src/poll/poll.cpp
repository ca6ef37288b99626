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
#include <stdlib.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/time.h>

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

/* A negative fd is not counted and keeps its revents, as select's way
 * leaves it. */
int count_ready(const struct pollfd *pArray, nfds_t n_fds)
{
    int ready = 0;
    for (nfds_t i = 0; i < n_fds; i++)
        if (pArray[i].fd >= 0 && pArray[i].revents != 0)
            ready++;
    return ready;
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

int poll_host(struct pollfd *pArray, nfds_t n_fds, struct pollfd *hosts, int timeout)
{
    bool regular = false;
    for (nfds_t i = 0; i < n_fds; i++)
        regular |= host_entry(pArray[i], hosts[i]);

    /* As in select, a regular file that is asked for leaves the others
     * only polled. */
    if (_std_poll(hosts, n_fds, regular ? 0 : timeout) < 0)
        return -1;
    for (nfds_t i = 0; i < n_fds; i++)
        if (hosts[i].revents & POLLNVAL) {
            errno = EBADF;
            return -1;
        }

    for (nfds_t i = 0; i < n_fds; i++) {
        const struct pollfd &host = hosts[i];
        if (pArray[i].fd < 0)
            continue;
        if (host.fd < 0)
            pArray[i].revents = host.events;
        else
            pArray[i].revents =
                revents_of(requested(pArray[i]), host.revents & (host_read | POLLHUP | POLLERR),
                           host.revents & (host_write | POLLERR), host.revents & host_except);
    }
    return count_ready(pArray, n_fds);
}

/* The host's entries live on the heap, since a call may have as many as
 * the process may have descriptors; a cancelled wait must not leak them. */
int poll_beyond_sets(struct pollfd *pArray, nfds_t n_fds, int timeout)
{
    struct pollfd *hosts = static_cast<struct pollfd *>(calloc(n_fds, sizeof *hosts));
    if (hosts == nullptr)
        return -1;
    int ready;
    pthread_cleanup_push(free, hosts);
    ready = poll_host(pArray, n_fds, hosts, timeout);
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
        const int fd = pArray[i].fd;
        if (fd < 0)
            continue;
        if (fd >= FD_SETSIZE)
            return poll_beyond_sets(pArray, n_fds, timeout);
        const unsigned events = requested(pArray[i]);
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

    for (nfds_t i = 0; i < n_fds; i++) {
        const int fd = pArray[i].fd;
        if (fd >= 0)
            pArray[i].revents = revents_of(requested(pArray[i]), FD_ISSET(fd, &read_descs),
                                           FD_ISSET(fd, &write_descs),
                                           FD_ISSET(fd, &except_descs));
    }
    return count_ready(pArray, n_fds);
}

} // namespace

/* The result counts entries whose revents is not zero: a caller sizes its
 * results by it.  A failed call writes no revents. */
extern "C" int poll(struct pollfd *pArray, nfds_t n_fds, int timeout)
{
    /* With no entries there is nothing to read, so a null array is then
     * only a wait. */
    if (pArray == nullptr && n_fds > 0) {
        errno = EFAULT;
        return -1;
    }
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

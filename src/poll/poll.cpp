/*
 * poll, built on the library's own select.
 *
 * The entries are folded into three descriptor sets, select waits once and
 * each entry's revents is read back from the sets.  Going through select
 * makes regular files behave here as they do there: always ready, never
 * waited for.  What select cannot tell, poll cannot either: there is no
 * POLLHUP, POLLERR or POLLNVAL, and a descriptor that is not open fails the
 * whole call.
 */
#include <errno.h>
#include <poll.h>
#include <stddef.h>
#include <sys/select.h>
#include <sys/time.h>

namespace {

constexpr unsigned read_events = POLLIN | POLLRDNORM;
constexpr unsigned write_events = POLLOUT | POLLWRBAND;
constexpr unsigned except_events = POLLPRI | POLLRDBAND;

} // namespace

/* The host's header marks the array write-only, though every poll reads
 * fd and events from it; the compiler would take each read for one of
 * uninitialised memory. */
#pragma GCC diagnostic push
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

extern "C" int poll(struct pollfd *pArray, nfds_t n_fds, int timeout)
{
    /* With no entries there is nothing to read, so a null array is then
     * only a wait. */
    if (pArray == nullptr && n_fds > 0) {
        errno = EFAULT;
        return -1;
    }

    fd_set read_descs, write_descs, except_descs;
    FD_ZERO(&read_descs);
    FD_ZERO(&write_descs);
    FD_ZERO(&except_descs);

    int max_fd = -1;
    for (nfds_t i = 0; i < n_fds; i++) {
        const int fd = pArray[i].fd;
        if (fd < 0)
            continue;
        /* Such a descriptor has no bit in a set; refusing the call before
         * any revents is written keeps the array as it came. */
        if (fd >= FD_SETSIZE) {
            errno = EINVAL;
            return -1;
        }
        const unsigned events = static_cast<unsigned short>(pArray[i].events);
        if (events & read_events)
            FD_SET(fd, &read_descs);
        if (events & write_events)
            FD_SET(fd, &write_descs);
        if (events & except_events)
            FD_SET(fd, &except_descs);
        if (fd > max_fd)
            max_fd = fd;
    }

    /* Only -1 means no limit.  Other negative values go to select as they
     * are: the runtime's select refuses them, unless a regular file makes
     * the call answer at once. */
    struct timeval stime = {0, 0};
    if (timeout != -1) {
        stime.tv_sec = timeout / 1000;
        stime.tv_usec = (timeout % 1000) * 1000L;
    }

    const int ready_descriptors = select(max_fd + 1, &read_descs, &write_descs,
                                         &except_descs, timeout == -1 ? nullptr : &stime);
    if (ready_descriptors < 0 || n_fds == 0)
        return ready_descriptors;

    for (nfds_t i = 0; i < n_fds; i++) {
        const int fd = pArray[i].fd;
        if (fd < 0)
            continue;
        const unsigned events = static_cast<unsigned short>(pArray[i].events);
        unsigned revents = 0;
        /* An entry ready in the exception set reports that in place of
         * readability. */
        if (FD_ISSET(fd, &except_descs))
            revents |= events & except_events;
        else if (FD_ISSET(fd, &read_descs))
            revents |= events & read_events;
        if (FD_ISSET(fd, &write_descs))
            revents |= events & write_events;
        pArray[i].revents = static_cast<short>(revents);
    }
    return ready_descriptors;
}

#pragma GCC diagnostic pop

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

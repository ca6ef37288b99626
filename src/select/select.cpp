/*
 * select, answering regular files itself.
 *
 * A regular file never makes a reader or a writer wait, so it is ready in
 * every set it is asked for, the exception set included; the runtime's own
 * select is built for sockets, pipes and devices and is only given those.
 * A call that asks for any regular file must not wait at all: the caller
 * already has an answer, so the remaining descriptors are only polled.
 *
 * Nothing is kept between calls and no shared state is touched, so any
 * number of threads may be in here at once.
 */
#include <errno.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/time.h>

#include "libc.h"

extern "C" int select(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
                      struct timeval *timeout)
{
    /* A set holds FD_SETSIZE descriptors; scanning further would read and
     * write past the caller's sets and the working copies. */
    if (nfds > FD_SETSIZE) {
        errno = EINVAL;
        return -1;
    }

    /* The runtime's select rewrites the sets it is given, and must not see
     * the regular files at all, so it works on copies; the caller's sets
     * become the answer. */
    fd_set r_new, w_new, e_new;
    fd_set *const given[3] = {readfds, writefds, exceptfds};
    fd_set *const copies[3] = {&r_new, &w_new, &e_new};
    for (int i = 0; i < 3; i++) {
        FD_ZERO(copies[i]);
        if (given[i])
            *copies[i] = *given[i];
    }

    int max_fd = -1;
    int regular = 0;
    for (int fd = 0; fd < nfds; fd++) {
        int in_sets = 0;
        for (fd_set *copy : copies)
            in_sets += FD_ISSET(fd, copy) ? 1 : 0;
        if (in_sets == 0)
            continue;

        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            /* The caller's bits stay: they are the answer. */
            regular += in_sets;
            for (fd_set *copy : copies)
                FD_CLR(fd, copy);
        } else {
            /* Anything else, including a descriptor fstat cannot examine,
             * is the runtime's to report; its bit comes back only if the
             * runtime finds it ready. */
            for (fd_set *set : given)
                if (set)
                    FD_CLR(fd, set);
            max_fd = fd;
        }
    }

    if (max_fd < 0 && regular > 0)
        return regular;

    /* With nothing left for the runtime this still waits for the time-out,
     * as a select with no descriptors does. */
    struct timeval t_new = {0, 0};
    int ready = _std_select(max_fd + 1, readfds ? &r_new : nullptr,
                            writefds ? &w_new : nullptr, exceptfds ? &e_new : nullptr,
                            regular > 0 ? &t_new : timeout);
    if (ready < 0)
        return -1;
    if (ready == 0)
        return regular;

    for (int fd = 0; fd <= max_fd; fd++)
        for (int i = 0; i < 3; i++)
            if (given[i] && FD_ISSET(fd, copies[i]))
                FD_SET(fd, given[i]);
    return ready + regular;
}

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
#include <string.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/time.h>

#include "libc.h"

namespace {

/* The bytes of a set that hold descriptors below nfds, in whole words: as
 * much of a caller's set as the host reads and writes. */
size_t set_bytes(int nfds)
{
    constexpr int word_bits = 8 * sizeof(long);
    return nfds > 0 ? size_t((nfds + word_bits - 1) / word_bits) * sizeof(long) : 0;
}

/* The caller's sets are only copied in and out, so that a bad pointer
 * gets EFAULT, as from the host, where a plain access would crash.  Only
 * the words below nfds are ever looked at, so only they are filled: a
 * missing set is an empty one. */
int sets_in(int nfds, fd_set *const given[3], fd_set asked[3])
{
    for (int i = 0; i < 3; i++)
        if (!given[i])
            memset(&asked[i], 0, set_bytes(nfds));
        else if (__libc_copy_user(&asked[i], given[i], set_bytes(nfds)))
            return -1;
    return 0;
}

int sets_out(int nfds, fd_set *const given[3], fd_set answer[3])
{
    for (int i = 0; i < 3; i++)
        if (given[i] && __libc_copy_user(given[i], &answer[i], set_bytes(nfds)))
            return -1;
    return 0;
}

} // namespace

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
     * the regular files at all: it gets what is asked less the regular
     * files, and the answer is built apart.  Bits at and above nfds come
     * back as they went in. */
    fd_set *const given[3] = {readfds, writefds, exceptfds};
    fd_set asked[3];
    /* The kernel reads no more of a set than the process's descriptor
     * table holds, so a set that the words below nfds run past may still
     * be a good one: where the copy faults, the runtime's select gives the
     * host's own answer, EFAULT or not. */
    if (sets_in(nfds, given, asked))
        return _std_select(nfds, readfds, writefds, exceptfds, timeout);
    fd_set answer[3];
    memcpy(answer, asked, sizeof answer);

    int max_fd = -1;
    int regular = 0;
    for (int fd = 0; fd < nfds; fd++) {
        int in_sets = 0;
        for (const fd_set &set : asked)
            in_sets += FD_ISSET(fd, &set) ? 1 : 0;
        if (in_sets == 0)
            continue;

        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            /* ready in every set it is asked for: its bits stay */
            regular += in_sets;
            for (fd_set &set : asked)
                FD_CLR(fd, &set);
        } else {
            /* Anything else, including a descriptor fstat cannot examine,
             * is the runtime's to report; its bit comes back only if the
             * runtime finds it ready. */
            for (fd_set &set : answer)
                FD_CLR(fd, &set);
            max_fd = fd;
        }
    }

    if (max_fd < 0 && regular > 0)
        return sets_out(nfds, given, answer) ? -1 : regular;

    /* With nothing left for the runtime this still waits for the time-out,
     * as a select with no descriptors does. */
    struct timeval t_new = {0, 0};
    int ready;
    for (;;) {
        /* A stop that the runtime caught for the host's default ends the
         * wait with EINTR, where the host's default restarts it; the
         * runtime's select has left the time still to wait in timeout,
         * and the sets as they went in. */
        __libc_SignalMark mark;
        __libc_signal_mark(&mark);
        ready = _std_select(max_fd + 1, readfds ? &asked[0] : nullptr,
                            writefds ? &asked[1] : nullptr, exceptfds ? &asked[2] : nullptr,
                            regular > 0 ? &t_new : timeout);
        if (ready >= 0 || errno != EINTR || !__libc_only_stopped(&mark))
            break;
    }
    for (int fd = 0; ready > 0 && fd <= max_fd; fd++)
        for (int i = 0; i < 3; i++)
            if (FD_ISSET(fd, &asked[i]))
                FD_SET(fd, &answer[i]);
    /* a failed runtime call still leaves the regular files, its errno
     * kept */
    if (sets_out(nfds, given, answer))
        return -1;
    return ready < 0 ? -1 : ready + regular;
}

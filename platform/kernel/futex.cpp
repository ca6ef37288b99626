/* Futex waits on words of the shared block, which several processes map
 * at different addresses: the shared (not private) futex operations. */
#include <errno.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "kcore.h"

namespace kern {

timespec deadline_after(ULONG ms)
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += long(ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec++;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

int futex_wait(uint32_t *word, uint32_t expected, const timespec *deadline)
{
    /* FUTEX_WAIT_BITSET takes an absolute time: a wait restarted after a
     * signal does not start its time-out over. */
    long r = syscall(SYS_futex, word, FUTEX_WAIT_BITSET, expected, deadline, nullptr,
                     FUTEX_BITSET_MATCH_ANY);
    if (r == 0 || errno == EAGAIN)
        return 0;
    return errno == ETIMEDOUT ? ETIMEDOUT : errno == EINTR ? EINTR : 0;
}

void futex_wake(uint32_t *word, int count)
{
    syscall(SYS_futex, word, FUTEX_WAKE, count, nullptr, nullptr, 0);
}

} // namespace kern

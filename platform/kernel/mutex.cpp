/*
 * Mutex semaphores.  The semaphore is a robust, recursive, process-shared
 * pthread mutex in the shared block: an uncontended request or release is
 * one atomic instruction and no system call, nesting is counted by it,
 * and when the owning thread or its whole process ends the kernel marks
 * the lock so that the next requester takes it over and is told
 * (ERROR_SEM_OWNER_DIED).  The semaphore then stays inconsistent while
 * the one told repairs what it guards: should that owner die as well, the
 * next one is told again.  It becomes consistent when its owner says so
 * (mutex_sem_consistent, for the library's repair) or, for a program that
 * knows nothing of repairs, at its outermost release.  A wait without a
 * time limit looks at the owner now and then, so that a lock word left
 * naming a thread that is gone (never marked by the kernel) is taken for
 * a death too (robust_take, undo.cpp).
 *
 * Owner and count are read from the lock itself (glibc keeps the owner's
 * kernel thread id in the futex word and the nesting count beside it),
 * so that the fast path stores nothing of its own.
 */
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "kcore.h"
#include "sem.h"
#include "semsys.h"
#include "system.h"
#include "undo.h"

namespace kern {

namespace {

/* glibc's mark, in the owner field, of a robust mutex whose owner died
 * and that nobody has made consistent yet. */
constexpr int MUTEX_INCONSISTENT = 0x7fffffff;

uint32_t lock_word(SemEntry *e)
{
    return __atomic_load_n(reinterpret_cast<uint32_t *>(&e->lock.__data.__lock), __ATOMIC_RELAXED);
}

/* Held by the calling thread: the lock word names it, also while the
 * owner field says the lock is inconsistent. */
bool held_here(SemEntry *e)
{
    return (lock_word(e) & FUTEX_TID_MASK) == uint32_t(self_tid());
}

bool inconsistent(SemEntry *e)
{
    return __atomic_load_n(&e->lock.__data.__owner, __ATOMIC_RELAXED) == MUTEX_INCONSISTENT;
}

uint32_t owner_tid(SemEntry *e)
{
    uint32_t w = __atomic_load_n(reinterpret_cast<uint32_t *>(&e->lock.__data.__lock),
                                 __ATOMIC_RELAXED);
    return (w & FUTEX_OWNER_DIED) ? 0 : (w & FUTEX_TID_MASK);
}

/* Owned by a thread of this process: tgkill with signal 0 finds a thread
 * only inside its thread group. */
bool owned_here(SemEntry *e)
{
    uint32_t tid = owner_tid(e);
    return tid != 0 && syscall(SYS_tgkill, self_pid(), tid, 0) == 0;
}

/* The process of a thread: the Tgid line of /proc/<tid>/status.  Only
 * DosQueryMutexSem asks, so the request path stores nothing for it. */
PID pid_of_tid(uint32_t tid)
{
    char path[48], buf[1024];
    snprintf(path, sizeof path, "/proc/%u/status", tid);
    long fd = syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    long n = syscall(SYS_read, fd, buf, sizeof buf - 1);
    syscall(SYS_close, fd);
    if (n <= 0)
        return 0;
    buf[n] = 0;
    const char *p = strstr(buf, "\nTgid:");
    return p ? PID(strtoul(p + 6, nullptr, 10)) : 0;
}

APIRET took_slow(SemEntry *e, int r)
{
    switch (r) {
    case EOWNERDEAD:
        /* The protected state may be half-changed; the caller is told and
         * owns the semaphore once, as a fresh owner, still inconsistent. */
        (void)e;
        return ERROR_SEM_OWNER_DIED;
    case EBUSY:
    case ETIMEDOUT:
        return ERROR_TIMEOUT;
    case EAGAIN:
        return ERROR_TOO_MANY_SEM_REQUESTS;
    default:
        return ERROR_INVALID_HANDLE;
    }
}

/* A request with a time limit. */
int timed_lock(pthread_mutex_t *m, ULONG timeout)
{
    timespec dl = deadline_after(timeout);
    return robust_take(m, &dl);
}

inline APIRET took(SemEntry *e, int r)
{
    return __builtin_expect(r == 0, 1) ? NO_ERROR : took_slow(e, r);
}

/* Watchers of one mutex at a time, and how long each watches: some
 * hundreds of microseconds.  Under contention a queue of requests stands
 * behind the holder, each section taking microseconds; a watcher that
 * gave up sooner would go to sleep while the holders before it run, and
 * the mutex would then stand free for the whole wake-up of a sleeper. */
constexpr uint32_t MAX_SPINNERS = 6;
constexpr int SPIN_ROUNDS = 8000;

/* At most half the processors this process may run on watch, and one on
 * a machine of two: a watcher that takes the processor the holder needs
 * only keeps the mutex taken for as long as it watches. */
uint32_t spinners_allowed()
{
    const uint32_t half = uint32_t(processors() / 2);
    return half < 1 ? 1 : half > MAX_SPINNERS ? MAX_SPINNERS : half;
}

/*
 * A request that finds the mutex taken watches its word a while before it
 * sleeps: a holder running on another processor lets go sooner than a
 * sleep and its wake-up take.  It only reads the word (the cache line
 * stays shared, and the holder's release is not slowed by our stores)
 * and tries the lock when the word looks free.  Only a few watch at
 * once: more would only take processors from the holder and from the
 * waiters it wakes.  The count is a hint; a thread killed while it
 * watches leaves it one high, which only lets one fewer watch.  EBUSY
 * when the watch ended without the lock.
 */
int spin_take(SemEntry *e)
{
    if (__atomic_fetch_add(&e->spinners, 1, __ATOMIC_RELAXED) >= spinners_allowed()) {
        __atomic_fetch_sub(&e->spinners, 1, __ATOMIC_RELAXED);
        return EBUSY;
    }
    int r = EBUSY;
    for (int i = 0; i < SPIN_ROUNDS && r == EBUSY; i++) {
        if (lock_word(e) == 0)
            r = pthread_mutex_trylock(&e->lock);
        else
            __builtin_ia32_pause();
    }
    __atomic_fetch_sub(&e->spinners, 1, __ATOMIC_RELAXED);
    return r;
}

/* A request without a time limit. */
int indefinite_lock(SemEntry *e)
{
    int r = pthread_mutex_trylock(&e->lock);
    if (__builtin_expect(r != EBUSY, 1))
        return r;
    if (!held_here(e)) {
        r = spin_take(e);
        if (r != EBUSY)
            return r;
    }
    return robust_take(&e->lock);
}

} // namespace

int mutex_sem_consistent(unsigned long hmtx)
{
    SemEntry *e = sem_lookup(LHANDLE(hmtx), SEM_MUTEX);
    if (!e || !held_here(e))
        return -1;
    if (inconsistent(e))
        pthread_mutex_consistent(&e->lock);
    return 0;
}

} // namespace kern

using namespace kern;

APIRET DosCreateMutexSem(PCSZ pszName, PHMTX phmtx, ULONG flAttr, BOOL32 fState)
{
    if (!phmtx || (flAttr & ~ULONG(DC_SEM_SHARED)))
        return ERROR_INVALID_PARAMETER;
    SemMade m = sem_create(SEM_MUTEX, pszName, flAttr);
    if (m.rc != NO_ERROR)
        return m.rc;
    robust_lock_init(&m.entry->lock, true);
    m.entry->spinners = 0;
    /* the semaphore is the caller's from here on, not a lock of ours.
     * Nobody can reach it before the hold ends, so a try always takes it;
     * a blocking lock would put it after the system lock in the lock
     * order, and the caller goes on to take that one while holding it. */
    if (fState && pthread_mutex_trylock(&m.entry->lock) != 0)
        assert_failed("a fresh mutex semaphore is free", __FILE__, __LINE__);
    m.hold.release();
    *phmtx = m.handle;
    return NO_ERROR;
}

APIRET DosOpenMutexSem(PCSZ pszName, PHMTX phmtx)
{
    return sem_open(SEM_MUTEX, pszName, phmtx);
}

APIRET DosRequestMutexSem(HMTX hmtx, ULONG ulTimeout)
{
    SemEntry *e = sem_lookup(hmtx, SEM_MUTEX);
    if (!e)
        return ERROR_INVALID_HANDLE;
    if (__builtin_expect(ulTimeout == SEM_INDEFINITE_WAIT, 1))
        return took(e, indefinite_lock(e));
    if (ulTimeout == SEM_IMMEDIATE_RETURN)
        return took(e, pthread_mutex_trylock(&e->lock));
    return took(e, timed_lock(&e->lock, ulTimeout));
}

APIRET DosReleaseMutexSem(HMTX hmtx)
{
    SemEntry *e = sem_lookup(hmtx, SEM_MUTEX);
    if (!e)
        return ERROR_INVALID_HANDLE;
    /* asked first, as the unlock would (for a robust mutex it tells by
     * the same owner field): an unlock of a mutex we do not hold is a
     * misuse that sanitizers stop at */
    if (!held_here(e))
        return ERROR_NOT_OWNER;
    /* The outermost release of an owner that was told of a death and
     * never said it repaired: it went on as it found things, so they are
     * what the next owner finds (an inconsistent lock let go would refuse
     * every later request). */
    if (inconsistent(e)) {
        if (e->lock.__data.__count <= 1)
            pthread_mutex_consistent(&e->lock);
        else if (pthread_mutex_unlock(&e->lock) == ENOTRECOVERABLE)
            return NO_ERROR; /* glibc's answer to an inner release while inconsistent */
        else
            return ERROR_NOT_OWNER;
    }
    return pthread_mutex_unlock(&e->lock) == 0 ? NO_ERROR : ERROR_NOT_OWNER;
}

APIRET DosCloseMutexSem(HMTX hmtx)
{
    return sem_close(SEM_MUTEX, hmtx, owned_here);
}

APIRET DosQueryMutexSem(HMTX hmtx, PPID ppid, PTID ptid, PULONG pulCount)
{
    if (!ppid || !ptid || !pulCount)
        return ERROR_INVALID_PARAMETER;
    SemEntry *e = sem_lookup(hmtx, SEM_MUTEX);
    if (!e)
        return ERROR_INVALID_HANDLE;
    uint32_t tid = owner_tid(e);
    *ppid = tid ? pid_of_tid(tid) : 0;
    *ptid = tid;
    *pulCount = tid ? e->lock.__data.__count : 0;
    return NO_ERROR;
}

/*
 * Event semaphores.  State (posted, post count, the queue of waiters)
 * lives in the shared entry under the entry's robust lock, which is never
 * held across a wait.  Each waiting thread has a record of its own, taken
 * from its process slot's group, and sleeps on the record's futex word;
 * a post decides who is released and sets their words.  Because the post
 * picks its waiters itself, DCE_POSTONE releases exactly one thread, and
 * a waiter that times out or is interrupted can tell, under the lock,
 * whether a post reached it first (then the post is its own, not lost).
 *
 * A process that died while waiting leaves a queued record behind.  A
 * post that would hand its one release to such a record sees that its
 * thread is gone and passes it over; reaping unlinks all of them.
 */
#include <errno.h>
#include <linux/futex.h>
#include <pthread.h>

#include "kcore.h"
#include "sem.h"
#include "semsys.h"
#include "system.h"

namespace kern {

namespace {

constexpr ULONG EVENT_FLAGS = DC_SEM_SHARED | DCE_POSTONE | DCE_AUTORESET;

void ev_lock(SemEntry *e)
{
    crit_enter();
    if (pthread_mutex_lock(&e->lock) == EOWNERDEAD)
        pthread_mutex_consistent(&e->lock); /* the queue stays usable */
}

void ev_unlock(SemEntry *e)
{
    pthread_mutex_unlock(&e->lock);
    crit_leave();
}

SemWaiter *waiter(int32_t i)
{
    return &sem_sys()->waiters[i];
}

void enqueue(SemEntry *e, int32_t i, uint32_t idx)
{
    SemWaiter *w = waiter(i);
    w->sem = idx;
    w->word = 0;
    w->next = -1;
    w->prev = e->wait_tail;
    if (e->wait_tail >= 0)
        waiter(e->wait_tail)->next = i;
    else
        e->wait_head = i;
    e->wait_tail = i;
}

void unlink_waiter(SemEntry *e, int32_t i)
{
    SemWaiter *w = waiter(i);
    if (w->prev >= 0)
        waiter(w->prev)->next = w->next;
    else
        e->wait_head = w->next;
    if (w->next >= 0)
        waiter(w->next)->prev = w->prev;
    else
        e->wait_tail = w->prev;
    w->sem = 0;
}

void release(SemEntry *e, int32_t i)
{
    SemWaiter *w = waiter(i);
    unlink_waiter(e, i);
    __atomic_store_n(&w->word, 1, __ATOMIC_RELEASE);
    futex_wake(&w->word, 1);
}

void release_all(SemEntry *e)
{
    while (e->wait_head >= 0)
        release(e, e->wait_head);
}

bool waiter_alive(int32_t i)
{
    uint32_t w = __atomic_load_n(reinterpret_cast<uint32_t *>(&waiter(i)->alive.__data.__lock),
                                 __ATOMIC_ACQUIRE);
    return (w & FUTEX_TID_MASK) != 0 && !(w & FUTEX_OWNER_DIED);
}

/* The oldest queued waiter that still lives; records of dead ones met on
 * the way are unlinked. */
int32_t first_live_waiter(SemEntry *e)
{
    while (e->wait_head >= 0) {
        int32_t i = e->wait_head;
        if (waiter_alive(i))
            return i;
        unlink_waiter(e, i);
    }
    return -1;
}

int32_t take_record()
{
    int slot = self_slot();
    for (int32_t i = slot * WAITERS_PER_PROC; i < (slot + 1) * WAITERS_PER_PROC; i++) {
        uint32_t expected = 0;
        if (__atomic_compare_exchange_n(&waiter(i)->state, &expected, 1, false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED)) {
            robust_lock_init(&waiter(i)->alive, false);
            pthread_mutex_lock(&waiter(i)->alive);
            return i;
        }
    }
    return -1;
}

void free_record(int32_t i)
{
    pthread_mutex_unlock(&waiter(i)->alive);
    __atomic_store_n(&waiter(i)->state, 0, __ATOMIC_RELEASE);
}

/* A process may not close an event that one of its threads waits on. */
bool waited_here(SemEntry *e)
{
    uint32_t idx = uint32_t(e - sem_sys()->sems);
    int slot = self_slot();
    for (int32_t i = slot * WAITERS_PER_PROC; i < (slot + 1) * WAITERS_PER_PROC; i++)
        if (__atomic_load_n(&waiter(i)->state, __ATOMIC_ACQUIRE) && waiter(i)->sem == idx)
            return true;
    return false;
}

} // namespace

void event_drop_waiters(int slot)
{
    SemSys *ss = sem_sys();
    for (int32_t i = slot * WAITERS_PER_PROC; i < (slot + 1) * WAITERS_PER_PROC; i++) {
        SemWaiter *w = waiter(i);
        if (!w->state)
            continue;
        if (w->sem != 0) {
            SemEntry *e = &ss->sems[w->sem];
            ev_lock(e);
            if (w->sem != 0)
                unlink_waiter(e, i);
            ev_unlock(e);
        }
        w->state = 0;
    }
}

} // namespace kern

using namespace kern;

APIRET DosCreateEventSem(PCSZ pszName, PHEV phev, ULONG flAttr, BOOL32 fState)
{
    if (!phev || (flAttr & ~EVENT_FLAGS) ||
        ((flAttr & DCE_POSTONE) && (flAttr & DCE_AUTORESET)))
        return ERROR_INVALID_PARAMETER;
    SemEntry *e;
    LHANDLE h;
    APIRET r = sem_create(SEM_EVENT, pszName, flAttr, &e, &h);
    if (r != NO_ERROR)
        return r;
    robust_lock_init(&e->lock, false);
    e->posted = fState ? 1 : 0;
    e->post_count = e->posted;
    sys_unlock();
    *phev = h;
    return NO_ERROR;
}

APIRET DosOpenEventSem(PCSZ pszName, PHEV phev)
{
    return sem_open(SEM_EVENT, pszName, phev);
}

APIRET DosCloseEventSem(HEV hev)
{
    return sem_close(SEM_EVENT, hev, waited_here);
}

APIRET DosPostEventSem(HEV hev)
{
    if (in_shared_memory_child())
        return ERROR_ACCESS_DENIED;
    SemEntry *e = sem_lookup(hev, SEM_EVENT);
    if (!e)
        return ERROR_INVALID_HANDLE;
    APIRET r = NO_ERROR;
    ev_lock(e);
    if (e->posted) {
        e->post_count++;
        r = ERROR_ALREADY_POSTED;
    } else if (e->flags & DCE_POSTONE) {
        int32_t i = first_live_waiter(e);
        if (i >= 0) {
            release(e, i);
        } else {
            e->posted = 1;
            e->post_count = 1;
        }
    } else if ((e->flags & DCE_AUTORESET) && e->wait_head >= 0) {
        release_all(e); /* and the event stays reset */
    } else {
        e->posted = 1;
        e->post_count = 1;
        release_all(e);
    }
    ev_unlock(e);
    return r;
}

APIRET DosWaitEventSem(HEV hev, ULONG ulTimeout)
{
    SemEntry *e = sem_lookup(hev, SEM_EVENT);
    if (!e)
        return ERROR_INVALID_HANDLE;
    ev_lock(e);
    if (e->posted) {
        if (e->flags & (DCE_POSTONE | DCE_AUTORESET)) {
            e->posted = 0;
            e->post_count = 0;
        }
        ev_unlock(e);
        return NO_ERROR;
    }
    if (ulTimeout == SEM_IMMEDIATE_RETURN) {
        ev_unlock(e);
        return ERROR_TIMEOUT;
    }
    int32_t i = take_record();
    if (i < 0) {
        ev_unlock(e);
        return ERROR_TOO_MANY_SEM_REQUESTS;
    }
    SemWaiter *w = waiter(i);
    enqueue(e, i, sem_index(hev));
    ev_unlock(e);

    timespec dl;
    const timespec *pdl = nullptr;
    if (ulTimeout != SEM_INDEFINITE_WAIT) {
        dl = deadline_after(ulTimeout);
        pdl = &dl;
    }
    APIRET r = NO_ERROR;
    while (__atomic_load_n(&w->word, __ATOMIC_ACQUIRE) == 0) {
        int fr = futex_wait(&w->word, 0, pdl);
        if (fr == ETIMEDOUT) {
            r = ERROR_TIMEOUT;
            break;
        }
        if (fr == EINTR) {
            r = ERROR_INTERRUPT;
            break;
        }
    }
    if (r != NO_ERROR) {
        ev_lock(e);
        if (__atomic_load_n(&w->word, __ATOMIC_ACQUIRE))
            r = NO_ERROR; /* a post got to us first: it is ours */
        else if (w->sem != 0)
            unlink_waiter(e, i);
        ev_unlock(e);
    }
    free_record(i);
    return r;
}

APIRET DosResetEventSem(HEV hev, PULONG pulPostCt)
{
    if (!pulPostCt)
        return ERROR_INVALID_PARAMETER;
    if (in_shared_memory_child())
        return ERROR_ACCESS_DENIED;
    SemEntry *e = sem_lookup(hev, SEM_EVENT);
    if (!e)
        return ERROR_INVALID_HANDLE;
    /* The caller's memory is written only after the lock is released:
     * touching it may fault, and the fault handler uses semaphores. */
    ev_lock(e);
    ULONG count = e->post_count;
    bool was_posted = e->posted;
    e->posted = 0;
    e->post_count = 0;
    ev_unlock(e);
    *pulPostCt = count;
    return was_posted ? NO_ERROR : ERROR_ALREADY_RESET;
}

APIRET DosQueryEventSem(HEV hev, PULONG pulPostCt)
{
    if (!pulPostCt)
        return ERROR_INVALID_PARAMETER;
    SemEntry *e = sem_lookup(hev, SEM_EVENT);
    if (!e)
        return ERROR_INVALID_HANDLE;
    ev_lock(e);
    ULONG count = e->post_count;
    ev_unlock(e);
    *pulPostCt = count;
    return NO_ERROR;
}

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
#include <string.h>
#include <linux/futex.h>
#include <pthread.h>

#include "kcore.h"
#include "locks.h"
#include "sem.h"
#include "semsys.h"
#include "system.h"
#include "tables.h"
#include "undo.h"

namespace kern {

namespace {

constexpr ULONG EVENT_FLAGS = DC_SEM_SHARED | DCE_POSTONE | DCE_AUTORESET;

void repair_event(SemEntry *e);

/* An event's lock, the entry's robust lock: it guards posted,
 * post_count, the waiter queue and the links of the records on it.  A
 * holder that died in the middle of a change is repaired after (see
 * repair_event) before the lock is marked consistent; a death during the
 * repair is told to the next owner again. */
struct EventLock {
    SemEntry *e;

    void take() const
    {
        crit_enter();
        if (robust_take(&e->lock) == EOWNERDEAD) {
            repair_event(e);
            pthread_mutex_consistent(&e->lock);
        }
    }
    void give() const
    {
        pthread_mutex_unlock(&e->lock);
        crit_leave();
    }
    bool held() const
    {
        return mutex_held_by_me(&e->lock);
    }
};
using EventGuard = Guard<EventLock>;

SemWaiter *waiter(int32_t i)
{
    return &sem_sys()->waiters[i];
}

/* A waiter record claimed by the calling thread (take_record): the
 * guard holds the record's `alive` lock and gives the record back when
 * it goes. */
struct WaiterRecord {
    int32_t i;

    /* Nobody but its thread ever takes the lock (a post reads its owner
     * word), so a try always takes it; a blocking lock would order it
     * against the event's lock, which the wait takes both before and
     * after it. */
    void take() const
    {
        robust_lock_init(&waiter(i)->alive, false);
        if (pthread_mutex_trylock(&waiter(i)->alive) != 0)
            assert_failed("a claimed waiter record is free", __FILE__, __LINE__);
    }
    void give() const
    {
        pthread_mutex_unlock(&waiter(i)->alive);
        undo_point();
        __atomic_store_n(&waiter(i)->state, 0, __ATOMIC_RELEASE);
    }
    bool held() const
    {
        return mutex_held_by_me(&waiter(i)->alive);
    }
};
using WaiterGuard = Guard<WaiterRecord>;

/* Under the event's lock, as are the three below. */
void enqueue(SemEntry *e, int32_t i, uint32_t idx)
{
    ASSERT_HELD(EventLock{e}.held());
    SemWaiter *w = waiter(i);
    undo_point();
    __atomic_store_n(&w->sem, idx, __ATOMIC_RELAXED); /* read without the lock */
    w->word = 0;
    w->next = -1;
    w->prev = e->wait_tail;
    undo_point();
    if (e->wait_tail >= 0)
        waiter(e->wait_tail)->next = i;
    else
        e->wait_head = i;
    undo_point();
    e->wait_tail = i;
}

void unlink_waiter(SemEntry *e, int32_t i)
{
    ASSERT_HELD(EventLock{e}.held());
    SemWaiter *w = waiter(i);
    undo_point();
    if (w->prev >= 0)
        waiter(w->prev)->next = w->next;
    else
        e->wait_head = w->next;
    undo_point();
    if (w->next >= 0)
        waiter(w->next)->prev = w->prev;
    else
        e->wait_tail = w->prev;
    undo_point();
    __atomic_store_n(&w->sem, 0, __ATOMIC_RELAXED);
}

void release(SemEntry *e, int32_t i)
{
    ASSERT_HELD(EventLock{e}.held());
    SemWaiter *w = waiter(i);
    unlink_waiter(e, i);
    undo_point();
    __atomic_store_n(&w->word, 1, __ATOMIC_RELEASE);
    futex_wake(&w->word, 1);
}

void release_all(SemEntry *e)
{
    ASSERT_HELD(EventLock{e}.held());
    while (e->wait_head >= 0)
        release(e, e->wait_head);
}

bool waiter_alive(int32_t i)
{
    uint32_t w = __atomic_load_n(reinterpret_cast<uint32_t *>(&waiter(i)->alive.__data.__lock),
                                 __ATOMIC_ACQUIRE);
    return (w & FUTEX_TID_MASK) != 0 && !(w & FUTEX_OWNER_DIED);
}

/* Under the event's lock: the oldest queued waiter that still lives;
 * records of dead ones met on the way are unlinked. */
int32_t first_live_waiter(SemEntry *e)
{
    ASSERT_HELD(EventLock{e}.held());
    while (e->wait_head >= 0) {
        int32_t i = e->wait_head;
        if (waiter_alive(i))
            return i;
        unlink_waiter(e, i);
    }
    return -1;
}

/* Under the event's lock, taken from a holder that died: rebuild what a
 * section may have left half done.  An event's sections do not roll back
 * (a post's releases have woken threads that went on), they are made
 * whole: the queue becomes the records still waiting on this event, in
 * the order of the old queue as far as it holds, those it lost after;
 * posted and post_count agree; and a manual-reset post that died before
 * releasing every waiter releases the rest. */
void repair_event(SemEntry *e)
{
    constexpr int32_t N = MAX_PROCS * WAITERS_PER_PROC;
    const uint32_t idx = uint32_t(e - sem_sys()->sems);
    auto waits_here = [idx](int32_t i) {
        SemWaiter *w = waiter(i);
        return __atomic_load_n(&w->state, __ATOMIC_ACQUIRE) != 0 &&
               __atomic_load_n(&w->sem, __ATOMIC_RELAXED) == idx &&
               __atomic_load_n(&w->word, __ATOMIC_ACQUIRE) == 0;
    };
    uint64_t seen[N / 64] = {};
    int32_t head = -1, tail = -1;
    auto append = [&](int32_t i) {
        SemWaiter *w = waiter(i);
        w->prev = tail;
        w->next = -1;
        if (tail >= 0)
            waiter(tail)->next = i;
        else
            head = i;
        tail = i;
        seen[i / 64] |= uint64_t(1) << (i % 64);
    };
    int32_t i = e->wait_head;
    for (int32_t steps = 0; i >= 0 && i < N && steps < N; steps++) {
        if (seen[i / 64] & (uint64_t(1) << (i % 64)))
            break; /* a cycle */
        const int32_t next = waiter(i)->next;
        if (waits_here(i))
            append(i);
        i = next;
    }
    for (i = 0; i < N; i++)
        if (!(seen[i / 64] & (uint64_t(1) << (i % 64))) && waits_here(i))
            append(i);
    e->wait_head = head;
    e->wait_tail = tail;
    if (e->posted) {
        e->posted = 1;
        if (e->post_count == 0)
            e->post_count = 1;
        if (!(e->flags & (DCE_POSTONE | DCE_AUTORESET)))
            release_all(e);
    } else {
        e->post_count = 0;
    }
}

/* Claim a free record of this process's group for the calling thread
 * (its WaiterGuard then holds it); -1 when all are in use. */
int32_t take_record()
{
    int slot = self_slot();
    for (int32_t i = slot * WAITERS_PER_PROC; i < (slot + 1) * WAITERS_PER_PROC; i++) {
        uint32_t expected = 0;
        if (__atomic_compare_exchange_n(&waiter(i)->state, &expected, 1, false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED))
            return i;
    }
    return -1;
}

/* Sleep until a post releases record w, or the time-out or a signal
 * ends the wait first. */
APIRET sleep_on(SemWaiter *w, ULONG timeout)
{
    timespec dl;
    const timespec *pdl = nullptr;
    if (timeout != SEM_INDEFINITE_WAIT) {
        dl = deadline_after(timeout);
        pdl = &dl;
    }
    while (__atomic_load_n(&w->word, __ATOMIC_ACQUIRE) == 0) {
        int fr = futex_wait(&w->word, 0, pdl);
        if (fr == ETIMEDOUT)
            return ERROR_TIMEOUT;
        if (fr == EINTR)
            return ERROR_INTERRUPT;
    }
    return NO_ERROR;
}

/* A wait on e through record i ended without a post (rc): unless a post
 * got to the record meanwhile, take it off the queue and return rc. */
APIRET cancel_wait(SemEntry *e, int32_t i, APIRET rc)
{
    EventGuard hold(EventLock{e});
    if (__atomic_load_n(&waiter(i)->word, __ATOMIC_ACQUIRE))
        return NO_ERROR; /* a post got to us first: it is ours */
    if (waiter(i)->sem != 0)
        unlink_waiter(e, i);
    return rc;
}

/* A process may not close an event that one of its threads waits on.
 * Under the system lock only: a thread of ours may be queueing on it
 * meanwhile, so the record's event is read atomically. */
bool waited_here(SemEntry *e)
{
    uint32_t idx = uint32_t(e - sem_sys()->sems);
    int slot = self_slot();
    for (int32_t i = slot * WAITERS_PER_PROC; i < (slot + 1) * WAITERS_PER_PROC; i++)
        if (__atomic_load_n(&waiter(i)->state, __ATOMIC_ACQUIRE) &&
            __atomic_load_n(&waiter(i)->sem, __ATOMIC_RELAXED) == idx)
            return true;
    return false;
}

} // namespace

void event_drop_waiters(int slot)
{
    ASSERT_HELD(sys_lock_held_by_me());
    SemSys *ss = sem_sys();
    for (int32_t i = slot * WAITERS_PER_PROC; i < (slot + 1) * WAITERS_PER_PROC; i++) {
        SemWaiter *w = waiter(i);
        if (!__atomic_load_n(&w->state, __ATOMIC_ACQUIRE))
            continue;
        /* a post may unlink the record meanwhile, under the event's lock */
        if (uint32_t sem = __atomic_load_n(&w->sem, __ATOMIC_RELAXED)) {
            SemEntry *e = &ss->sems[sem];
            EventGuard hold(EventLock{e});
            if (w->sem != 0)
                unlink_waiter(e, i);
        }
        __atomic_store_n(&w->state, 0, __ATOMIC_RELEASE);
    }
}

void events_take_each()
{
    SysGuard hold;
    SemSys *ss = sem_sys();
    for (uint32_t i = 1; i < ss->high && i < uint32_t(MAX_SEMS); i++)
        if (ss->sems[i].kind == SEM_EVENT)
            EventGuard take(EventLock{&ss->sems[i]});
}

const char *event_tables_fault()
{
    constexpr int32_t N = MAX_PROCS * WAITERS_PER_PROC;
    const SemSys *ss = sem_sys();
    MORVA0_TABLE static uint32_t queued_on[N]; /* the event whose queue holds each record */
    memset(queued_on, 0, sizeof queued_on);
    for (uint32_t idx = 1; idx < ss->high && idx < uint32_t(MAX_SEMS); idx++) {
        const SemEntry &e = ss->sems[idx];
        if (e.kind != SEM_EVENT)
            continue;
        const uint32_t w = __atomic_load_n(reinterpret_cast<const uint32_t *>(&e.lock.__data.__lock),
                                           __ATOMIC_ACQUIRE);
        if (w & FUTEX_OWNER_DIED)
            return "an event's lock is left as its dead holder left it";
        if (e.posted > 1 || (e.posted ? e.post_count == 0 : e.post_count != 0))
            return "an event's post count does not agree with its state";
        int32_t prev = -1, steps = 0;
        for (int32_t i = e.wait_head; i != -1; i = ss->waiters[i].next) {
            if (i < 0 || i >= N || ++steps > N)
                return "an event's queue leads out of the records or round in a cycle";
            const SemWaiter &r = ss->waiters[i];
            if (r.prev != prev)
                return "an event's queue is linked one way and not the other";
            if (queued_on[i])
                return "a waiter record is queued twice";
            if (!__atomic_load_n(&r.state, __ATOMIC_ACQUIRE) || r.sem != idx ||
                __atomic_load_n(&r.word, __ATOMIC_ACQUIRE) != 0)
                return "an event's queue holds a record that does not wait on it";
            queued_on[i] = idx;
            prev = i;
        }
        if (e.wait_tail != prev)
            return "an event's queue does not end at its tail";
        if (e.posted && !(e.flags & (DCE_POSTONE | DCE_AUTORESET)) && e.wait_head != -1)
            return "a posted manual-reset event keeps waiters";
    }
    for (int32_t i = 0; i < N; i++) {
        const SemWaiter &r = ss->waiters[i];
        const uint32_t state = __atomic_load_n(&r.state, __ATOMIC_ACQUIRE);
        if (state && !slot_pid(i / WAITERS_PER_PROC))
            return "a waiter record in use in a free process slot";
        if (state && r.sem && __atomic_load_n(&r.word, __ATOMIC_ACQUIRE) == 0 &&
            queued_on[i] != r.sem)
            return "a waiter record waits on an event whose queue lost it";
    }
    return nullptr;
}

} // namespace kern

using namespace kern;

APIRET DosCreateEventSem(PCSZ pszName, PHEV phev, ULONG flAttr, BOOL32 fState)
{
    if (!phev || (flAttr & ~EVENT_FLAGS) ||
        ((flAttr & DCE_POSTONE) && (flAttr & DCE_AUTORESET)))
        return ERROR_INVALID_PARAMETER;
    SemMade m = sem_create(SEM_EVENT, pszName, flAttr);
    if (m.rc != NO_ERROR)
        return m.rc;
    robust_lock_init(&m.entry->lock, false);
    m.entry->posted = fState ? 1 : 0;
    m.entry->post_count = m.entry->posted;
    m.hold.release();
    *phev = m.handle;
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
    EventGuard hold(EventLock{e});
    if (e->posted) {
        undo_point();
        e->post_count++;
        r = ERROR_ALREADY_POSTED;
    } else if (e->flags & DCE_POSTONE) {
        int32_t i = first_live_waiter(e);
        if (i >= 0) {
            release(e, i);
        } else {
            undo_point();
            e->posted = 1;
            undo_point();
            e->post_count = 1;
        }
    } else if ((e->flags & DCE_AUTORESET) && e->wait_head >= 0) {
        release_all(e); /* and the event stays reset */
    } else {
        undo_point();
        e->posted = 1;
        undo_point();
        e->post_count = 1;
        release_all(e);
    }
    return r;
}

APIRET DosWaitEventSem(HEV hev, ULONG ulTimeout)
{
    SemEntry *e = sem_lookup(hev, SEM_EVENT);
    if (!e)
        return ERROR_INVALID_HANDLE;
    EventGuard hold(EventLock{e});
    if (e->posted) {
        if (e->flags & (DCE_POSTONE | DCE_AUTORESET)) {
            undo_point();
            e->posted = 0;
            undo_point();
            e->post_count = 0;
        }
        return NO_ERROR;
    }
    if (ulTimeout == SEM_IMMEDIATE_RETURN)
        return ERROR_TIMEOUT;
    int32_t i = take_record();
    if (i < 0)
        return ERROR_TOO_MANY_SEM_REQUESTS;
    /* after hold, so that it goes before it: the record stays queued and
     * held until the wait is over */
    WaiterGuard record(WaiterRecord{i});
    enqueue(e, i, sem_index(hev));
    hold.release();
    APIRET r = sleep_on(waiter(i), ulTimeout);
    return r == NO_ERROR ? r : cancel_wait(e, i, r);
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
    ULONG count;
    bool was_posted;
    {
        EventGuard hold(EventLock{e});
        count = e->post_count;
        was_posted = e->posted;
        undo_point();
        e->posted = 0;
        undo_point();
        e->post_count = 0;
    }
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
    ULONG count;
    {
        EventGuard hold(EventLock{e});
        count = e->post_count;
    }
    *pulPostCt = count;
    return NO_ERROR;
}

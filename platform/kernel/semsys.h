/* The semaphore subsystem's system-wide tables inside the instance block. */
#ifndef MORVA0_PLATFORM_KERNEL_SEMSYS_H
#define MORVA0_PLATFORM_KERNEL_SEMSYS_H

#include <pthread.h>
#include <stdint.h>

#include "system.h"

namespace kern {

/* Mutex and event semaphores share one table and one name space.  Index 0
 * is never used, so that no handle is 0. */
constexpr int MAX_SEMS = 1024;
constexpr int SEM_NAME_MAX = 256; /* with the terminating 0 */
/* Threads of one process that may wait on events at the same time. */
constexpr int WAITERS_PER_PROC = 64;

enum : uint32_t { SEM_FREE = 0, SEM_MUTEX = 1, SEM_EVENT = 2 };

/* kind to opens_total, opens and name under sys_lock; an event's posted,
 * post_count and queue under its own lock (the first field). */
struct alignas(64) SemEntry {
    /* For a mutex semaphore this is the semaphore itself (robust,
     * recursive, process-shared): an uncontended request is one atomic
     * operation in user space.  For an event it guards the fields below
     * and is never held across a wait. */
    pthread_mutex_t lock;
    uint32_t kind;
    uint32_t gen; /* bumped at every create, so stale handles miss */
    uint32_t flags;
    int32_t creator_slot; /* a private semaphore is only its creator's */
    uint32_t opens_total;
    /* event */
    uint32_t posted;
    uint32_t post_count;
    int32_t wait_head; /* waiter queue, oldest first; -1 when empty */
    int32_t wait_tail;
    /* mutex: threads watching the lock word before they sleep (a hint,
     * changed atomically without any lock) */
    uint32_t spinners;
    uint16_t opens[MAX_PROCS]; /* opens per process slot */
    char name[SEM_NAME_MAX];   /* upper case; "" for an anonymous one */
};

/* One waiting thread.  Records are grouped by process slot, so that the
 * waiters of a process that died are found and unlinked: a dead waiter
 * must never take a post that a live one should have had.  state is
 * atomic; sem, word and the links are changed under the lock of the
 * event the record is queued on. */
struct SemWaiter {
    /* Robust, held by the waiting thread while the record is queued: when
     * the thread dies the kernel clears the owner in the lock word, so a
     * post tells a dead waiter by one load, with no system call. */
    pthread_mutex_t alive;
    uint32_t word;  /* futex: 0 waiting, 1 released by a post */
    uint32_t state; /* 0 free, 1 in use (taken by its own process only) */
    uint32_t sem;
    int32_t next;
    int32_t prev;
};

/* high under sys_lock; see the entries and records for theirs. */
struct SemSys {
    uint32_t high; /* entries [1, high) have been used at some time */
    SemEntry sems[MAX_SEMS];
    SemWaiter waiters[MAX_PROCS * WAITERS_PER_PROC];
};

} // namespace kern

#endif

/*
 * Inside the semaphore subsystem (sem.cpp, mutex.cpp, event.cpp, timer.cpp):
 * handles, this process's opens, and the table operations.
 */
#ifndef MORVA0_PLATFORM_KERNEL_SEM_H
#define MORVA0_PLATFORM_KERNEL_SEM_H

#include "locks.h"
#include "os2.h"
#include "semsys.h"

namespace kern {

/* A handle is the entry index in the low bits and the entry's generation
 * above them: the same number in every process. */
constexpr uint32_t SEM_IDX_BITS = 10;
static_assert((1u << SEM_IDX_BITS) == MAX_SEMS, "the index fills the handle's low bits");
constexpr uint32_t SEM_IDX_MASK = MAX_SEMS - 1;

/* This process's opens: the handle opened at each index (0: none),
 * written under sys_lock, read without a lock.  The
 * entries are reached through g_sem_table, set when this process opens
 * its first semaphore, so that a lookup stays in this file's inline code:
 * requests and releases are on every path of the library. */
extern LHANDLE g_sem_handle[MAX_SEMS];
extern SemEntry *g_sem_table;

inline uint32_t sem_index(LHANDLE h)
{
    return h & SEM_IDX_MASK;
}

/* The entry of a handle this process has opened, of the given kind; null
 * otherwise.  No system call, no lock. */
inline SemEntry *sem_lookup(LHANDLE h, uint32_t kind)
{
    uint32_t idx = h & SEM_IDX_MASK;
    if (h == 0 || __atomic_load_n(&g_sem_handle[idx], __ATOMIC_ACQUIRE) != h)
        return nullptr;
    SemEntry *e = &g_sem_table[idx];
    return e->kind == kind ? e : nullptr;
}

/* A new entry, handed over with sys_lock held: the caller sets up the
 * kind's fields, then lets go of `hold` (which holds nothing unless rc is
 * NO_ERROR). */
struct SemMade {
    APIRET rc;
    SemEntry *entry;
    LHANDLE handle;
    SysGuard hold;
};
SemMade sem_create(uint32_t kind, PCSZ name, ULONG flags);
APIRET sem_open(uint32_t kind, PCSZ name, LHANDLE *ph);
/* busy: whether this process may not close the entry now. */
APIRET sem_close(uint32_t kind, LHANDLE h, bool (*busy)(SemEntry *e));
/* Under sys_lock: unlink every waiter record of the slot (event.cpp). */
void event_drop_waiters(int slot);

} // namespace kern

#endif

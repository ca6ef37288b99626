/*
 * The semaphore table: names, handles and opens, shared by mutex and event
 * semaphores.
 *
 * A handle is the same number in every process (entry index and a
 * generation that every create bumps), so that a library can keep one in
 * shared memory.  Having the number is not enough to use it: a process
 * must have opened the semaphore (by name, or by handle with a null name),
 * and its private table of opens is what every call checks first.  The
 * shared entry counts opens per process slot, so that the opens of a
 * process that died without closing can be dropped, and the last close,
 * anywhere, removes the semaphore.
 */
#include <stddef.h>
#include <string.h>

#include <utility>

#include "kcore.h"
#include "locks.h"
#include "sem.h"
#include "semsys.h"
#include "system.h"
#include "undo.h"

namespace kern {

namespace {

constexpr uint32_t IDX_BITS = SEM_IDX_BITS;
constexpr uint32_t IDX_MASK = SEM_IDX_MASK;
constexpr uint32_t GEN_MASK = 0xFFFFFFFFu >> IDX_BITS;

/* How often this process has opened each entry; under sys_lock. */
uint16_t g_count[MAX_SEMS];

const char SEM_PREFIX[] = "\\SEM32\\";

/* Names are case-insensitive: keep them upper case. */
APIRET canonical_name(PCSZ name, char *out)
{
    size_t n = strlen(name);
    size_t plen = sizeof SEM_PREFIX - 1;
    if (n <= plen || n >= size_t(SEM_NAME_MAX))
        return ERROR_INVALID_NAME;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7f || strchr("\"*/:<>?|", c))
            return ERROR_INVALID_NAME;
        out[i] = (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : char(c);
    }
    out[n] = 0;
    if (memcmp(out, SEM_PREFIX, plen) != 0)
        return ERROR_INVALID_NAME;
    return NO_ERROR;
}

LHANDLE make_handle(uint32_t idx, uint32_t gen)
{
    return (gen << IDX_BITS) | idx;
}

SemEntry *find_name(const char *name)
{
    ASSERT_HELD(sys_lock_held_by_me());
    SemSys *ss = sem_sys();
    for (uint32_t i = 1; i < ss->high; i++)
        if (ss->sems[i].kind != SEM_FREE && strcmp(ss->sems[i].name, name) == 0)
            return &ss->sems[i];
    return nullptr;
}

void destroy(SemEntry *e)
{
    ASSERT_HELD(sys_lock_held_by_me());
    undo_save(&e->kind, sizeof e->kind);
    undo_save(&e->name[0], 1);
    undo_save(&e->opens_total, sizeof e->opens_total);
    e->kind = SEM_FREE;
    e->name[0] = 0;
    e->opens_total = 0;
}

void add_open(SemEntry *e, uint32_t idx, LHANDLE h)
{
    ASSERT_HELD(sys_lock_held_by_me());
    /* the same table each time, but lookups read it meanwhile */
    __atomic_store_n(&g_sem_table, &sem_sys()->sems[0], __ATOMIC_RELAXED);
    undo_save(&e->opens[self_slot()], sizeof e->opens[0]);
    undo_save(&e->opens_total, sizeof e->opens_total);
    e->opens[self_slot()]++;
    e->opens_total++;
    __atomic_store_n(&g_sem_handle[idx], h, __ATOMIC_RELEASE);
    g_count[idx]++;
}

void drop_slot_opens(int slot)
{
    ASSERT_HELD(sys_lock_held_by_me());
    SemSys *ss = sem_sys();
    for (uint32_t i = 1; i < ss->high; i++) {
        SemEntry *e = &ss->sems[i];
        if (e->kind == SEM_FREE || e->opens[slot] == 0)
            continue;
        undo_save(&e->opens_total, sizeof e->opens_total);
        undo_save(&e->opens[slot], sizeof e->opens[slot]);
        e->opens_total -= e->opens[slot];
        e->opens[slot] = 0;
        if (e->opens_total == 0)
            destroy(e);
        /* any number of semaphores: one step each, as mem_reap */
        undo_checkpoint();
    }
}

/* The state-changing calls share these checks. */
APIRET may_change()
{
    if (in_shared_memory_child())
        return ERROR_ACCESS_DENIED;
    if (!attached())
        return ERROR_INVALID_FUNCTION;
    return NO_ERROR;
}

SemMade not_made(APIRET rc)
{
    return {rc, nullptr, 0, SysGuard::none()};
}

/* Under sys_lock: a free entry, set up as a new one of kind (sem_create
 * sets the name and the opens); null when the table is full. */
SemEntry *new_entry(uint32_t kind, ULONG flags)
{
    ASSERT_HELD(sys_lock_held_by_me());
    SemSys *ss = sem_sys();
    uint32_t idx = 1;
    while (idx < ss->high && ss->sems[idx].kind != SEM_FREE)
        idx++;
    if (idx == MAX_SEMS)
        return nullptr;
    if (idx == ss->high) {
        undo_save(&ss->high, sizeof ss->high);
        ss->high++;
    }
    SemEntry *e = &ss->sems[idx];
    /* the fields from kind to the queue's tail, and the opens */
    undo_save(&e->kind, offsetof(SemEntry, wait_tail) + sizeof e->wait_tail -
                            offsetof(SemEntry, kind));
    undo_save(e->opens, sizeof e->opens);
    e->gen = (e->gen + 1) & GEN_MASK;
    if (e->gen == 0)
        e->gen = 1;
    e->kind = kind;
    e->flags = flags;
    e->creator_slot = self_slot();
    e->posted = 0;
    e->post_count = 0;
    e->wait_head = e->wait_tail = -1;
    memset(e->opens, 0, sizeof e->opens);
    e->opens_total = 0;
    return e;
}

} // namespace

LHANDLE g_sem_handle[MAX_SEMS];
SemEntry *g_sem_table;

SemMade sem_create(uint32_t kind, PCSZ name, ULONG flags)
{
    char cname[SEM_NAME_MAX] = "";
    if (name) {
        APIRET r = canonical_name(name, cname);
        if (r != NO_ERROR)
            return not_made(r);
        flags |= DC_SEM_SHARED; /* a named semaphore is system-wide */
    }
    APIRET r = may_change();
    if (r != NO_ERROR)
        return not_made(r);
    SysGuard hold;
    /* The dead are reaped only where what they kept open could be in the
     * way (a name, a full table): a look at every attached process on
     * each create would make every start pay for all the others. */
    if (name && find_name(cname)) {
        reap_dead_slots();
        if (find_name(cname))
            return not_made(ERROR_DUPLICATE_NAME);
    }
    SemEntry *e = new_entry(kind, flags);
    if (!e) {
        reap_dead_slots();
        e = new_entry(kind, flags);
    }
    if (!e)
        return not_made(ERROR_TOO_MANY_SEMAPHORES);
    undo_save(e->name, sizeof e->name);
    memcpy(e->name, cname, sizeof e->name);
    uint32_t idx = uint32_t(e - sem_sys()->sems);
    LHANDLE h = make_handle(idx, e->gen);
    add_open(e, idx, h);
    return {NO_ERROR, e, h, std::move(hold)};
}

namespace {

/* sem_open's work, under sys_lock: open the entry of name (canonical), or
 * of the handle *h when name is null, and set *h to its handle. */
/* Whether e stays whatever the reaping of the dead does to it: this
 * process has it open, or one live process does.  Stops at the first such
 * opener, so that a semaphore every process has open costs one look; the
 * parent, whose life costs no look, first. */
bool kept_by_the_living(const SemEntry *e)
{
    int self = self_slot();
    if (self >= 0 && e->opens[self] != 0)
        return true;
    int parent = parent_slot();
    if (parent >= 0 && e->opens[parent] != 0)
        return true;
    for (int i = 0; i < MAX_PROCS; i++)
        if (e->opens[i] != 0 && slot_alive(i))
            return true;
    return false;
}

APIRET open_locked(uint32_t kind, const char *name, LHANDLE *h)
{
    SysGuard hold;
    SemEntry *e;
    uint32_t idx;
    if (name) {
        e = find_name(name);
        /* a semaphore that only the dead kept open is gone */
        if (e && !kept_by_the_living(e)) {
            reap_dead_slots();
            e = find_name(name);
        }
        if (!e || e->kind != kind)
            return ERROR_SEM_NOT_FOUND;
        idx = uint32_t(e - sem_sys()->sems);
        *h = make_handle(idx, e->gen);
    } else {
        idx = *h & IDX_MASK;
        e = &sem_sys()->sems[idx];
        if (idx == 0 || e->kind != kind || make_handle(idx, e->gen) != *h ||
            (!(e->flags & DC_SEM_SHARED) && e->creator_slot != self_slot()))
            return ERROR_INVALID_HANDLE;
    }
    if (g_count[idx] == UINT16_MAX)
        return ERROR_TOO_MANY_OPENS;
    add_open(e, idx, *h);
    return NO_ERROR;
}

} // namespace

APIRET sem_open(uint32_t kind, PCSZ name, LHANDLE *ph)
{
    if (!ph)
        return ERROR_INVALID_PARAMETER;
    char cname[SEM_NAME_MAX];
    if (name) {
        APIRET r = canonical_name(name, cname);
        if (r != NO_ERROR)
            return r;
    }
    APIRET r = may_change();
    if (r != NO_ERROR)
        return r;
    /* the caller's memory is read and written outside sys_lock */
    LHANDLE h = name ? 0 : *ph;
    r = open_locked(kind, name ? cname : nullptr, &h);
    if (r == NO_ERROR)
        *ph = h;
    return r;
}

APIRET sem_close(uint32_t kind, LHANDLE h, bool (*busy)(SemEntry *e))
{
    APIRET r = may_change();
    if (r != NO_ERROR)
        return r;
    if (!sem_lookup(h, kind))
        return ERROR_INVALID_HANDLE;
    SysGuard hold;
    SemEntry *e = sem_lookup(h, kind); /* another thread may have closed it */
    if (!e)
        return ERROR_INVALID_HANDLE;
    if (busy(e))
        return ERROR_SEM_BUSY;
    uint32_t idx = h & IDX_MASK;
    if (--g_count[idx] == 0)
        __atomic_store_n(&g_sem_handle[idx], 0, __ATOMIC_RELEASE);
    undo_save(&e->opens[self_slot()], sizeof e->opens[0]);
    undo_save(&e->opens_total, sizeof e->opens_total);
    e->opens[self_slot()]--;
    if (--e->opens_total == 0)
        destroy(e);
    return NO_ERROR;
}

void sem_instance_init()
{
    ASSERT_HELD(sys_lock_held_by_me());
    undo_save(&sem_sys()->high, sizeof sem_sys()->high);
    sem_sys()->high = 1;
}

void sem_reap(int slot)
{
    ASSERT_HELD(sys_lock_held_by_me());
    event_drop_waiters(slot);
    drop_slot_opens(slot);
}

void sem_detach()
{
    ASSERT_HELD(sys_lock_held_by_me());
    sem_reap(self_slot());
    memset(g_sem_handle, 0, sizeof g_sem_handle);
    memset(g_count, 0, sizeof g_count);
}

void sem_fork_child()
{
    memset(g_sem_handle, 0, sizeof g_sem_handle);
    memset(g_count, 0, sizeof g_count);
}

} // namespace kern

/*
 * Private memory: anonymous mappings of this process, placed by the
 * system outside the fixed range, with their page states in a table of
 * this process.
 *
 * The table is replaced, never edited in place: a fork can copy the
 * process while another thread changes it, and the child must find either
 * the old table or the new one, whole.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "locks.h"
#include "memory.h"
#include "system.h"

namespace kern {

namespace {

struct PrivObject {
    uintptr_t base;
    size_t npages;
    ULONG access; /* given at allocation */
    uint8_t *state;
};

struct PrivTable {
    size_t n;
    PrivObject obj[]; /* by base */
};

PrivTable *g_priv; /* replaced under sys_lock */

size_t count()
{
    return g_priv ? g_priv->n : 0;
}

/* Index of the first object whose base is above addr. */
size_t upper(uintptr_t addr)
{
    size_t lo = 0, hi = count();
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (g_priv->obj[mid].base <= addr)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

PrivObject *find(uintptr_t addr)
{
    size_t i = upper(addr);
    if (i == 0)
        return nullptr;
    PrivObject *o = &g_priv->obj[i - 1];
    return addr < o->base + o->npages * PAGE ? o : nullptr;
}

/* A copy of the table with `add` inserted, or without entry `drop`. */
bool replace(const PrivObject *add, size_t drop)
{
    size_t n = count() + (add ? 1 : -1);
    PrivTable *t = static_cast<PrivTable *>(malloc(sizeof(PrivTable) + n * sizeof(PrivObject)));
    if (!t)
        return false;
    t->n = 0;
    size_t at = add ? upper(add->base) : drop;
    for (size_t i = 0; i < count(); i++) {
        if (add && i == at)
            t->obj[t->n++] = *add;
        if (!add && i == drop)
            continue;
        t->obj[t->n++] = g_priv->obj[i];
    }
    if (add && at == count())
        t->obj[t->n++] = *add;
    PrivTable *old = g_priv;
    __atomic_store_n(&g_priv, t, __ATOMIC_RELEASE);
    free(old);
    return true;
}

long sys_mprotect(uintptr_t a, size_t len, int prot)
{
    return syscall(SYS_mprotect, reinterpret_cast<void *>(a), len, prot);
}

} // namespace

APIRET priv_alloc(size_t cb, ULONG flag, uintptr_t *base)
{
    ASSERT_HELD(sys_lock_held_by_me());
    PrivObject o = {};
    o.npages = (cb + PAGE - 1) / PAGE;
    o.access = flag & ACCESS_BITS;
    o.state = static_cast<uint8_t *>(calloc(o.npages, 1));
    if (!o.state)
        return ERROR_NOT_ENOUGH_MEMORY;
    bool commit = flag & PAG_COMMIT;
    long r = syscall(SYS_mmap, nullptr, o.npages * PAGE, commit ? prot_of(o.access) : PROT_NONE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, off_t(0));
    if (r == -1) {
        free(o.state);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    /* OBJ_FILLED: one store, taken back, before anyone has the address.
     * The host gives the allocation its record of anonymous memory now,
     * which every piece of it then shares, so that pages filled apart
     * (priv_fill) merge with their neighbours when they come back.  (Only
     * the page stored into is ever writable: a strict host charges no
     * more.) */
    if (!commit && (flag & OBJ_FILLED) &&
        sys_mprotect(uintptr_t(r), PAGE, PROT_READ | PROT_WRITE) == 0) {
        *reinterpret_cast<volatile uint8_t *>(r) = 0;
        syscall(SYS_madvise, r, PAGE, MADV_DONTNEED);
        sys_mprotect(uintptr_t(r), PAGE, PROT_NONE);
    }
    o.base = uintptr_t(r);
    if (commit)
        memset(o.state, PAG_COMMIT | o.access, o.npages);
    if (!replace(&o, 0)) {
        syscall(SYS_munmap, r, o.npages * PAGE);
        free(o.state);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    *base = o.base;
    return NO_ERROR;
}

APIRET priv_free(uintptr_t pb)
{
    ASSERT_HELD(sys_lock_held_by_me());
    PrivObject *o = find(pb);
    if (!o || o->base != pb)
        return ERROR_INVALID_ADDRESS;
    PrivObject gone = *o;
    if (!replace(nullptr, size_t(o - g_priv->obj)))
        return ERROR_NOT_ENOUGH_MEMORY;
    syscall(SYS_munmap, gone.base, gone.npages * PAGE);
    free(gone.state);
    return NO_ERROR;
}

APIRET priv_set(uintptr_t page, size_t n, ULONG flag)
{
    ASSERT_HELD(sys_lock_held_by_me());
    PrivObject *o = find(page);
    if (!o)
        return ERROR_INVALID_ADDRESS;
    size_t first = (page - o->base) / PAGE;
    if (n > o->npages - first)
        return ERROR_INVALID_ADDRESS;
    StateChange c;
    APIRET rc = change_states({o->state, first, n}, flag, o->access, &c);
    if (rc != NO_ERROR)
        return rc;
    if (flag & PAG_DECOMMIT) {
        /* the next commit must find zeros, and the memory goes back */
        syscall(SYS_madvise, reinterpret_cast<void *>(page), n * PAGE, MADV_DONTNEED);
        sys_mprotect(page, n * PAGE, PROT_NONE);
    } else if (sys_mprotect(page, n * PAGE, prot_of(c.access)) != 0) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    return NO_ERROR;
}

/* The pages are filled away from their place and moved in whole, so that
 * another thread touching them meanwhile faults on the reservation and
 * waits.  They are moved out first with the allocation's own record of
 * anonymous memory (MREMAP_DONTUNMAP leaves the place reserved and
 * empty), so that in an OBJ_FILLED allocation they merge with their
 * neighbours again when they are moved back: pages filled in new memory
 * would each keep a host region of their own, and a large mapping would
 * run into the host's limit on regions.  A run the host will not move at
 * once (it spans regions) is filled in new memory. */
APIRET priv_fill(uintptr_t page, size_t n, ULONG flag, long fd, int64_t off, ULONG *got)
{
    ASSERT_HELD(sys_lock_held_by_me());
    PrivObject *o = find(page);
    if (!o)
        return ERROR_INVALID_ADDRESS;
    const size_t first = (page - o->base) / PAGE, len = n * PAGE;
    if (n > o->npages - first)
        return ERROR_INVALID_ADDRESS;
    StateChange c;
    APIRET rc = plan_fill({o->state, first, n}, flag, o->access, &c);
    if (rc != NO_ERROR)
        return rc;
    long w = syscall(SYS_mremap, page, len, len, MREMAP_MAYMOVE | MREMAP_DONTUNMAP, 0L);
    if (w == -1 || sys_mprotect(uintptr_t(w), len, PROT_READ | PROT_WRITE) != 0) {
        if (w != -1)
            syscall(SYS_munmap, w, len);
        w = syscall(SYS_mmap, nullptr, len, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, off_t(0));
    }
    if (w == -1)
        return ERROR_NOT_ENOUGH_MEMORY;
    const long r = read_at(fd, reinterpret_cast<uint8_t *>(w), len, off);
    if (r < 0) {
        const int err = errno;
        syscall(SYS_munmap, w, len);
        return os2_error(err);
    }
    if (sys_mprotect(uintptr_t(w), len, prot_of(c.access)) != 0 ||
        syscall(SYS_mremap, w, len, len, MREMAP_MAYMOVE | MREMAP_FIXED, page) == -1) {
        syscall(SYS_munmap, w, len);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    change_states({o->state, first, n}, PAG_COMMIT | flag, o->access, &c);
    *got = ULONG(r);
    return NO_ERROR;
}

size_t priv_span(uintptr_t page, size_t n, bool *owned)
{
    ASSERT_HELD(sys_lock_held_by_me());
    if (const PrivObject *o = find(page)) {
        const size_t left = o->npages - (page - o->base) / PAGE;
        *owned = true;
        return left < n ? left : n;
    }
    const size_t i = upper(page);
    const size_t gap = i < count() ? (g_priv->obj[i].base - page) / PAGE : SIZE_MAX;
    *owned = false;
    return gap < n ? gap : n;
}

APIRET priv_query(uintptr_t page, size_t n, size_t *run, ULONG *attr)
{
    ASSERT_HELD(sys_lock_held_by_me());
    PrivObject *o = find(page);
    if (!o) {
        /* free up to the next allocation (or the fixed range) */
        size_t i = upper(page);
        uintptr_t next = i < count() ? g_priv->obj[i].base : UINTPTR_MAX;
        if (page < g_range_base && next > g_range_base)
            next = g_range_base;
        size_t gap = (next - page) / PAGE;
        *run = gap < n ? gap : n;
        *attr = PAG_FREE;
        return NO_ERROR;
    }
    size_t first = (page - o->base) / PAGE;
    size_t limit = o->npages - first < n ? o->npages - first : n;
    *run = state_run(o->state, first, limit, PAG_COMMIT | ACCESS_BITS);
    *attr = o->state[first] | (first == 0 ? PAG_BASE : 0);
    return NO_ERROR;
}

} // namespace kern

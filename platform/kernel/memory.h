/*
 * Inside the memory subsystem: how its files meet.
 *
 * A page's state is one byte, PAG_COMMIT | access (PAG_READ, PAG_WRITE,
 * PAG_EXECUTE), 0 for a page that is only reserved.  Private allocations
 * keep their state bytes in this process; a shared object keeps them in
 * its file, behind its data, so that every holder reads the same bytes.
 *
 * Everything here runs under sys_lock, except the view service thread,
 * which works while the changer that woke it holds sys_lock.
 */
#ifndef MORVA0_PLATFORM_KERNEL_MEMORY_H
#define MORVA0_PLATFORM_KERNEL_MEMORY_H

#include <stddef.h>
#include <stdint.h>

#include "memsys.h"
#include "os2.h"

namespace kern {

constexpr size_t PAGE = 4096;
constexpr ULONG ACCESS_BITS = PAG_READ | PAG_WRITE | PAG_EXECUTE;

/* The instance's range as this process has reserved it (size 0 until it
 * has). */
extern uintptr_t g_range_base;
extern size_t g_range_size;

inline bool in_range(uintptr_t a)
{
    return a - g_range_base < g_range_size;
}

/* PAG_* access bits as PROT_* bits (the same values on Linux). */
int prot_of(ULONG access);

/* ---- page state rules (memory.cpp) ------------------------------------ */

/* What a DosSetMem changed besides raising access. */
struct StateChange {
    bool removes;    /* some page lost access or was decommitted */
    bool decommits;  /* some committed page was decommitted */
    ULONG access;    /* the access of the pages afterwards (0: decommitted) */
};

/* Pages [first, first + count) of an object's state array. */
struct PageRun {
    uint8_t *state;
    size_t first;
    size_t count;
};

/* Apply a checked DosSetMem flag to a run of pages; `dflt` is the access
 * given at allocation.  Changes nothing and returns ERROR_ACCESS_DENIED
 * when access is set on a page that is not committed and PAG_COMMIT was
 * not asked for. */
APIRET change_states(PageRun run, ULONG flag, ULONG dflt, StateChange *out);
/* What change_states would answer and report, changing nothing. */
APIRET plan_states(PageRun run, ULONG flag, ULONG dflt, StateChange *out);
/* plan_states for DosFillMem's commit with access `flag`: also
 * ERROR_ACCESS_DENIED when a page of the run is committed already. */
APIRET plan_fill(PageRun run, ULONG flag, ULONG dflt, StateChange *out);

/* DosQueryMem's answer for pages from `first` (at most `limit` of them):
 * the attributes of the first page as seen through `mask`, and the length
 * of the run of pages that share them. */
size_t state_run(const uint8_t *state, size_t first, size_t limit, uint8_t mask);

/* Up to len bytes of descriptor fd from off into to: the bytes read (fewer
 * at the file's end), or -1 with errno set. */
long read_at(long fd, uint8_t *to, size_t len, int64_t off);

/* ---- the range (memory_range.cpp) -------------------------------------- */

/* Put [base, base + len) back to the inaccessible reservation. */
void reserve(uintptr_t base, size_t len);
/* A free run of granules for len bytes; 0 when the range is full. */
uintptr_t range_alloc(size_t len);
void range_free(uintptr_t base, size_t len);

/* ---- private memory (memory_private.cpp) ------------------------------ */

APIRET priv_alloc(size_t cb, ULONG flag, uintptr_t *base);
APIRET priv_free(uintptr_t pb);
/* page: pb rounded down; n: the pages from there that [pb, pb + cb)
 * touches; for a query, the most pages to look at. */
APIRET priv_set(uintptr_t page, size_t n, ULONG flag);
APIRET priv_query(uintptr_t page, size_t n, size_t *run, ULONG *attr);
/* Pages from `page` (at most n) that lie in one private allocation, with
 * *owned true; else the pages up to the next one, with *owned false. */
size_t priv_span(uintptr_t page, size_t n, bool *owned);
/* DosFillMem for private pages, as shared_fill. */
APIRET priv_fill(uintptr_t page, size_t n, ULONG flag, long fd, int64_t off, ULONG *got);

/* ---- shared objects (memory_shared.cpp) ------------------------------- */

/* The object whose pages hold addr, or -1.  `held`: only objects that this
 * process holds. */
int object_at(uintptr_t addr, bool held);
/* The object's file: the instance's file with suffix ".m" and the id;
 * opened read-write with `flags` added (see instance_file_open), or
 * removed. */
long object_open(uint32_t id, int flags);
void object_unlink(uint32_t id);
size_t state_bytes(uint64_t npages);

APIRET shared_free(uintptr_t pb);
APIRET shared_set(uintptr_t page, size_t n, ULONG flag);
/* What shared_set would answer, changing nothing. */
APIRET shared_plan(uintptr_t page, size_t n, ULONG flag);
/* Pages from `page` (at most n) that lie in one object this process
 * holds, with *owned true; else the pages up to the next one, with *owned
 * false. */
size_t shared_span(uintptr_t page, size_t n, bool *owned);
APIRET shared_query(uintptr_t page, size_t n, size_t *run, ULONG *attr);
/* DosFillMem for the pages [page, page + n), their contents read from
 * descriptor fd at off; *got the bytes read. */
APIRET shared_fill(uintptr_t page, size_t n, ULONG flag, long fd, int64_t off, ULONG *got);

/* ---- views (memory_view.cpp) ------------------------------------------ */

/* This process's view of object i: its state bytes, mapped here, the id
 * of the object it belongs to (0: not mapped), and whether another
 * process may take its pages away (the object is not OBJ_NOREVOKE). */
struct MemView {
    uint32_t id;
    uint8_t *state;
    size_t state_len;
    bool revocable;
};
extern MemView g_views[MEM_MAX_OBJECTS];

/* Map this process's view of object i (held by it) if it is not mapped
 * yet: data at the object's address, state bytes anywhere.  fd: the
 * object's file when the caller has it open, else -1.  The view service
 * thread runs from the first view that another process may change to
 * the unmapping of the last. */
bool view_map(int i, long fd);
/* Drop this process's view of object i. */
void view_unmap(int i);
/* Give pages [first, first + count) of this process's view the protection
 * that the object's state and this process's access allow. */
void view_apply(int i, size_t first, size_t count);
/* After a change that takes access away from pages of object i: every
 * other holder's view has been brought in line when this returns. */
void views_notify(int i, size_t first, size_t count);

/* Child of a fork: no view and no view service thread of the parent's is
 * this process's. */
void views_fork_child();

} // namespace kern

#endif

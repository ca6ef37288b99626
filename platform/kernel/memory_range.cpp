/*
 * The range for shared memory and its allocator.
 *
 * A shared object must lie at the same address in every process that
 * holds it, so every process of an instance keeps the instance's whole
 * range reserved from its start on: nothing private (malloc, thread
 * stacks, the kernel's own choice of address for an mmap) can ever land
 * there, and a place handed out by the allocator below, which every
 * process consults under sys_lock, is free in all of them.  The range
 * counts against each process's address space limit (RLIMIT_AS), so its
 * size is chosen once, by the instance's first process, to fit that
 * process's limit, and a later process with less room is refused before
 * it joins.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "locks.h"
#include "memory.h"
#include "system.h"
#include "undo.h"

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

namespace kern {

uintptr_t g_range_base;
size_t g_range_size;

namespace {

/* MORVA0_RANGE_SIZE in bytes, 0 when it is not set. */
size_t g_setting;

bool granule_used(const uint64_t *g, size_t i)
{
    return (g[i / 64] >> (i % 64)) & 1;
}

void mark(uint64_t *g, size_t first, size_t n, bool used)
{
    if (n)
        undo_save(&g[first / 64], ((first + n - 1) / 64 - first / 64 + 1) * sizeof *g);
    for (size_t i = first; i < first + n; i++) {
        uint64_t bit = uint64_t(1) << (i % 64);
        if (used)
            g[i / 64] |= bit;
        else
            g[i / 64] &= ~bit;
    }
}

size_t granules_for(size_t len)
{
    return (len + MEM_GRANULE - 1) / MEM_GRANULE;
}

/* "<digits>[K|M|G]" as bytes, rounded up to a whole step; 0 when it is
 * not a size the range may have. */
size_t parse_size(const char *text)
{
    size_t v = 0;
    const char *p = text;
    for (; *p >= '0' && *p <= '9'; p++) {
        v = v * 10 + size_t(*p - '0');
        if (v > MEM_RANGE_MAX)
            return 0;
    }
    if (p == text)
        return 0;
    int shift = 0;
    if (*p == 'K' || *p == 'k')
        shift = 10;
    else if (*p == 'M' || *p == 'm')
        shift = 20;
    else if (*p == 'G' || *p == 'g')
        shift = 30;
    if (shift && *++p)
        return 0;
    if (*p || v > MEM_RANGE_MAX >> shift || v << shift < MEM_RANGE_MIN)
        return 0;
    return ((v << shift) + MEM_RANGE_STEP - 1) / MEM_RANGE_STEP * MEM_RANGE_STEP;
}

/* Without a setting: a quarter of the address space limit, which leaves
 * the program most of what it was allowed. */
size_t size_for_limit()
{
    struct rlimit lim;
    if (getrlimit(RLIMIT_AS, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY ||
        lim.rlim_cur / 4 >= MEM_RANGE_MAX)
        return MEM_RANGE_MAX;
    size_t quarter = size_t(lim.rlim_cur / 4) / MEM_RANGE_STEP * MEM_RANGE_STEP;
    return quarter < MEM_RANGE_MIN ? MEM_RANGE_MIN : quarter;
}

/* Reserve [base, base + size), which this process must not use yet.
 * 0 or the errno of the failure. */
int reserve_new(uintptr_t base, size_t size)
{
    long r = syscall(SYS_mmap, reinterpret_cast<void *>(base), size, PROT_NONE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1,
                     off_t(0));
    if (r == -1)
        return errno;
    if (uintptr_t(r) != base) {
        /* a kernel older than 4.17 takes the address as a hint only */
        syscall(SYS_munmap, r, size);
        return ENOTSUP;
    }
    return 0;
}

} // namespace

void mem_range_setting()
{
    const char *text = library_setting("MORVA0_RANGE_SIZE");
    g_setting = text ? parse_size(text) : 0;
    if (text && !g_setting)
        fatal("MORVA0_RANGE_SIZE=\"%.40s\" is not a size for the shared memory range "
              "(%zuM to %zuG: a number of bytes, or of K, M or G)",
              text, MEM_RANGE_MIN >> 20, MEM_RANGE_MAX >> 30);
}

void mem_range_choose()
{
    ASSERT_HELD(sys_lock_held_by_me());
    MemSys *m = mem_sys();
    m->range_base = MEM_RANGE_BASE;
    m->range_size = g_setting ? g_setting : size_for_limit();
}

int mem_range_reserve()
{
    const MemSys *m = mem_sys();
    uintptr_t base = uintptr_t(m->range_base);
    size_t size = size_t(m->range_size);
    if (base == g_range_base && size == g_range_size)
        return 0;
    if (base != MEM_RANGE_BASE || size < MEM_RANGE_MIN || size > MEM_RANGE_MAX ||
        size % MEM_RANGE_STEP != 0)
        return EINVAL;
    if (g_range_size != 0) {
        /* left over from an instance this process left: it holds nothing
         * there any more */
        syscall(SYS_munmap, g_range_base, g_range_size);
        g_range_base = 0;
        g_range_size = 0;
    }
    int err = reserve_new(base, size);
    if (err != 0)
        return err;
    g_range_base = base;
    g_range_size = size;
    return 0;
}

void reserve(uintptr_t base, size_t len)
{
    /* MAP_FIXED replaces what is there in one step: no other thread's
     * mmap can take the hole in between */
    syscall(SYS_mmap, reinterpret_cast<void *>(base), len, PROT_NONE,
            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, off_t(0));
}

uintptr_t range_alloc(size_t len)
{
    ASSERT_HELD(sys_lock_held_by_me());
    uint64_t *g = mem_sys()->granules;
    size_t need = granules_for(len);
    if (need == 0 || need > g_range_size / MEM_GRANULE)
        return 0;
    size_t run = 0, start = 0;
    for (size_t w = 0; w < g_range_size / MEM_RANGE_STEP; w++) {
        if (g[w] == ~uint64_t(0)) {
            run = 0;
            continue;
        }
        if (g[w] == 0 && need - run >= 64) {
            if (run == 0)
                start = w * 64;
            run += 64;
            if (run == need)
                break;
            continue;
        }
        for (size_t b = 0; b < 64 && run < need; b++) {
            if (granule_used(g, w * 64 + b)) {
                run = 0;
            } else {
                if (run == 0)
                    start = w * 64 + b;
                run++;
            }
        }
        if (run == need)
            break;
    }
    if (run != need)
        return 0;
    mark(g, start, need, true);
    return g_range_base + start * MEM_GRANULE;
}

void range_free(uintptr_t base, size_t len)
{
    ASSERT_HELD(sys_lock_held_by_me());
    mark(mem_sys()->granules, (base - g_range_base) / MEM_GRANULE, granules_for(len), false);
}

} // namespace kern

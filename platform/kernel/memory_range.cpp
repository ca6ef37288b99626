/*
 * The fixed range for shared memory and its allocator.
 *
 * A shared object must lie at the same address in every process that
 * holds it, so every process keeps the whole range reserved from its
 * first instruction on: nothing private (malloc, thread stacks, the
 * kernel's own choice of address for an mmap) can ever land there, and a
 * place handed out by the allocator below, which every process consults
 * under sys_lock, is free in all of them.
 */
#include <errno.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "locks.h"
#include "memory.h"
#include "system.h"

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

namespace kern {

namespace {

constexpr size_t WORDS = MEM_GRANULES / 64;

bool granule_used(const uint64_t *g, size_t i)
{
    return (g[i / 64] >> (i % 64)) & 1;
}

void mark(uint64_t *g, size_t first, size_t n, bool used)
{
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

} // namespace

void mem_reserve_range()
{
    long r = syscall(SYS_mmap, reinterpret_cast<void *>(MEM_RANGE_BASE), MEM_RANGE_SIZE, PROT_NONE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (r == -1 && errno == EEXIST)
        fatal("the address range %#lx-%#lx for shared memory is already in use in this process; "
              "shared objects must lie at the same address in every process",
              (unsigned long)MEM_RANGE_BASE, (unsigned long)(MEM_RANGE_BASE + MEM_RANGE_SIZE));
    if (r == -1)
        fatal("cannot reserve the address range %#lx-%#lx for shared memory: %s",
              (unsigned long)MEM_RANGE_BASE, (unsigned long)(MEM_RANGE_BASE + MEM_RANGE_SIZE),
              strerror(errno));
    if (uintptr_t(r) != MEM_RANGE_BASE) {
        /* a kernel older than 4.17 takes the address as a hint only */
        syscall(SYS_munmap, r, MEM_RANGE_SIZE);
        fatal("cannot reserve the address range %#lx-%#lx for shared memory: the system placed "
              "it elsewhere (MAP_FIXED_NOREPLACE needs Linux 4.17)",
              (unsigned long)MEM_RANGE_BASE, (unsigned long)(MEM_RANGE_BASE + MEM_RANGE_SIZE));
    }
}

void reserve(uintptr_t base, size_t len)
{
    /* MAP_FIXED replaces what is there in one step: no other thread's
     * mmap can take the hole in between */
    syscall(SYS_mmap, reinterpret_cast<void *>(base), len, PROT_NONE,
            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
}

uintptr_t range_alloc(size_t len)
{
    ASSERT_HELD(sys_lock_held_by_me());
    uint64_t *g = mem_sys()->granules;
    size_t need = granules_for(len);
    if (need == 0 || need > MEM_GRANULES)
        return 0;
    size_t run = 0, start = 0;
    for (size_t w = 0; w < WORDS; w++) {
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
    return MEM_RANGE_BASE + start * MEM_GRANULE;
}

void range_free(uintptr_t base, size_t len)
{
    ASSERT_HELD(sys_lock_held_by_me());
    mark(mem_sys()->granules, (base - MEM_RANGE_BASE) / MEM_GRANULE, granules_for(len), false);
}

} // namespace kern

/*
 * Where the kernel keeps the instance's range for shared memory, for the
 * library's mapping calls: a host call that unmapped or remapped a free
 * part of it would take the reservation away from the next shared object
 * placed there.
 */
#include "memory.h"
#include "runtime.h"

extern "C" void __libc_shared_range(uintptr_t *base, size_t *size)
{
    *base = kern::g_range_base;
    *size = kern::g_range_size;
}

/*
 * The memory subsystem's system-wide tables inside the instance block: the
 * shared memory objects, who holds them, the address range they live in
 * and its allocator, and one mailbox per process slot through which a
 * change that takes access away reaches every holder's view.
 *
 * Every field is read and written under sys_lock, except the range, which
 * never changes once the instance is ready, and the mailbox words, which a
 * process's view service thread reads while the changer that wrote them
 * holds sys_lock on its behalf.
 */
#ifndef MORVA0_PLATFORM_KERNEL_MEMSYS_H
#define MORVA0_PLATFORM_KERNEL_MEMSYS_H

#include <stddef.h>
#include <stdint.h>

#include "system.h"

namespace kern {

/* The range that every process of an instance reserves for shared
 * memory.  All processes of an instance must find it free, whatever each
 * was built or run with, so it starts where every usual x86-64 layout
 * leaves the program room: at the start of ThreadSanitizer's upper
 * application range (below 0x7e8000000000 it keeps all but
 * 0x550000000000-0x568000000000, where executables load, for itself),
 * above AddressSanitizer's shadow (ends at 0x10007fff7fff) and allocator
 * (0x600000000000-0x640000000000), and inside valgrind's client space.
 * The kernel's mmap area grows down from below the stack, at
 * 0x7eff00000000 or higher with the default 28 bits of randomisation: it
 * reaches the range only after some 440 GB of mappings, and then goes
 * round it, as the range is reserved from the start.
 *
 * Its size is the instance's: the first process chooses it (the setting
 * MORVA0_RANGE_SIZE, else a quarter of its address space limit, at most
 * MEM_RANGE_MAX) and every later process reserves exactly that, since an
 * object placed anywhere in it must be free to map in all of them. */
constexpr uintptr_t MEM_RANGE_BASE = 0x7e8000000000;
constexpr size_t MEM_RANGE_MAX = size_t(64) << 30;
constexpr size_t MEM_RANGE_MIN = size_t(16) << 20;

/* Shared objects are placed in steps of 64 KB, as OS/2 places them; the
 * pages between an object's end and its next step stay inaccessible, so an
 * overrun faults instead of landing in the next object. */
constexpr size_t MEM_GRANULE = 64 * 1024;
/* The range's size is a multiple of one word of the allocator's map. */
constexpr size_t MEM_RANGE_STEP = 64 * MEM_GRANULE;

constexpr int MEM_MAX_OBJECTS = 1024;
constexpr int MEM_NAME_MAX = 128; /* with the terminating zero */

/* A slot's byte in MemObject.hold: whether it holds the object, whether
 * it has mapped its view (only such holders need to hear of a change),
 * and the access it was given (PAG_READ | PAG_WRITE | PAG_EXECUTE). */
constexpr uint8_t HOLD_HELD = 0x80;
constexpr uint8_t HOLD_MAPPED = 0x40;
constexpr uint8_t HOLD_ACCESS = 0x07;

struct MemObject {
    uint32_t id;    /* 0: the entry is free; names the object's file */
    uint32_t flags; /* allocation: access | OBJ_GIVEABLE | OBJ_GETTABLE */
    uint64_t base;  /* address in the fixed range */
    uint64_t npages;
    uint32_t holders; /* slots with HOLD_HELD */
    uint8_t hold[MAX_PROCS];
    char name[MEM_NAME_MAX]; /* upper case, "" for an unnamed object */
};

/* A request to slot s's view service: re-apply pages [first, first +
 * count) of object `index` (if it is still object `id`).  The changer
 * bumps req and waits until ack equals it.  server: the thread id of the
 * service thread that reads it, set when the thread starts (with the
 * first view that another process may change);
 * a process image that ended without leaving the instance (an exec that
 * bypassed the runtime) is known by its service thread being gone. */
/*
 * The mailbox words are not saved in sys_lock's undo log: a request is a
 * conversation with a live service thread, which may be serving it when
 * its changer dies, and putting req back would leave that thread an
 * answer to a request nobody made.  A dead changer's request is answered
 * as any other; a mailbox whose service thread died is made idle by the
 * reaping of its slot (mem_reap) or by the changer that gives up on it. */
struct MemMailbox {
    uint32_t req;
    uint32_t ack;
    uint32_t index;
    uint32_t id;
    uint64_t first;
    uint64_t count;
    int32_t server;
};

struct MemSys {
    /* written by the instance's creator before the instance is ready and
     * never changed: read without sys_lock */
    uint64_t range_base;
    uint64_t range_size;
    uint32_t next_id;
    uint32_t objects_end; /* one past the highest entry ever used */
    uint64_t granules[MEM_RANGE_MAX / MEM_RANGE_STEP]; /* bit set: step in use */
    MemObject objects[MEM_MAX_OBJECTS];
    MemMailbox mail[MAX_PROCS];
};

} // namespace kern

#endif

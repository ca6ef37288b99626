/*
 * The layout of an instance's block, for the kernel, which makes and
 * attaches it, and for an observer (observe.cpp), which maps it read-only
 * and never attaches.
 */
#ifndef MORVA0_PLATFORM_KERNEL_SYSBLOCK_H
#define MORVA0_PLATFORM_KERNEL_SYSBLOCK_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "memsys.h"
#include "semsys.h"
#include "system.h"
#include "undo.h"

namespace kern {

constexpr uint32_t SYS_MAGIC = 0x3076726d; /* "mrv0" */
constexpr uint32_t SYS_VERSION = 5; /* a slot may name its process by a pidfs inode */

enum : uint32_t { BLOCK_BUILDING = 0, BLOCK_READY = 1, BLOCK_DEAD = 2 };
enum : uint32_t { SLOT_FREE = 0, SLOT_USED = 1 };

/* Under sys_lock. */
struct ProcSlot {
    int32_t pid;
    uint32_t state;
    uint64_t start; /* start time in clock ticks after boot: pid reuse guard */
};

/* Written once by the creator; then state is atomic and live is under
 * sys_lock (the lock itself). */
struct SysHeader {
    uint32_t magic;
    uint32_t version;
    uint64_t size;
    uint32_t state; /* futex word: BLOCK_* */
    int32_t creator_pid;
    uint64_t creator_start;
    int32_t live; /* slots in use */
    pthread_mutex_t lock;
};

/* sys_lock's undo log: every store to the block under sys_lock is saved
 * there first, so that the next owner after a holder's death puts the
 * block back as it was before that holder's section. */
using SysUndo = UndoLogRoom<16384>;

struct System {
    SysHeader hdr;
    SysUndo undo;
    ProcSlot procs[MAX_PROCS];
    SemSys sem;
    MemSys mem;
};

constexpr size_t BLOCK_SIZE = (sizeof(System) + 4095) & ~size_t(4095);

} // namespace kern

#endif

/*
 * The memory-mapping subsystem's per-process set-up and tear-down, which
 * the shared layer calls with the global mutex held.  They also make and
 * drop the process's registry record, which is how every other process
 * finds this one's state by pid.  Both records come from the room the
 * arena keeps for every process, so attaching cannot fail on a full
 * arena.
 */
#include <stdlib.h>
#include <unistd.h>

#include "mmap.h"

static_assert(sizeof(ProcMemMap) <= PROC_RECORD_SIZE, "a ProcMemMap fits a kept block");

void mmap_init()
{
    ASSERT_GLOBAL_HELD();
    ProcDesc *desc = get_proc_desc_ex(getpid(), HashMapOpt_New);
    LIBC_ASSERT(desc);
    /* A record of our pid may be a dead process's, left with its own
     * mapping record: taken over, not lost. */
    if (!desc->mmap) {
        ARENA_SAVE(&desc->mmap);
        desc->mmap = static_cast<ProcMemMap *>(proc_record_alloc(sizeof(ProcMemMap)));
        LIBC_ASSERT(desc->mmap);
    }
    ARENA_SAVE(&desc->mmap->flush_tid);
    desc->mmap->flush_tid = -1;
}

void mmap_term()
{
    ASSERT_GLOBAL_HELD();
    ProcDesc *desc = get_proc_desc_ex(getpid(), HashMapOpt_None);
    if (!desc)
        return;
    ARENA_SAVE(&desc->mmap);
    ARENA_SAVE(&desc->mmaps);
    proc_record_free(desc->mmap);
    desc->mmap = nullptr;
    desc->mmaps = nullptr;
}

/* No mapping is made by this library yet, so no address belongs to one:
 * every exception goes on to the older handlers of the thread. */
int mmap_exception(EXCEPTIONREPORTRECORD *, EXCEPTIONREGISTRATIONRECORD *, CONTEXTRECORD *)
{
    return 0;
}

/* The runtime's face of the kernel's undo logs (libc.h). */
#include "libc.h"
#include "undo.h"

namespace {

kern::UndoLog *kernel_log(__libc_UndoLog *log)
{
    // The cast below holds only while the kernel's head fills the bytes before room exactly; a
    // field added to one struct alone stops the build here.
    static_assert(offsetof(__libc_UndoLog, room) == sizeof(kern::UndoLog),
                  "the room follows the kernel's head");
    return reinterpret_cast<kern::UndoLog *>(log);
}

} // namespace

namespace kern {
/* mutex.cpp */
int mutex_sem_consistent(unsigned long hmtx);
} // namespace kern

extern "C" {

// Sets the two counters and leaves the bytes in room as they were.
void __libc_undo_init(__libc_UndoLog *log)
{
    log->used = 0;
    // Counts room's bytes alone, without the head in front of them.
    log->capacity = sizeof log->room;
}

void __libc_undo_enter(const __libc_UndoSection *s)
{
    kern::undo_push({kernel_log(s->log), s->base, s->size, s->drop, s->arg});
}

void __libc_undo_leave(void)
{
    kern::undo_pop();
}

void __libc_undo_forget(void)
{
    kern::undo_forget();
}

void __libc_undo_save(const void *p, size_t n)
{
    kern::undo_save(p, n);
}

void __libc_undo_checkpoint(void)
{
    kern::undo_checkpoint();
}

// Log, base and size come from the caller here, not from a __libc_UndoSection.
void __libc_undo_repair(__libc_UndoLog *log, void *base, size_t size)
{
    kern::undo_replay(kernel_log(log), base, size);
}

int __libc_mutex_consistent(uint32_t hmtx)
{
    // The unsigned handle widens without sign extension: 0x80000001 keeps that value.
    return kern::mutex_sem_consistent(hmtx);
}

} // extern "C"

/*
 * Undo logs: how a robust lock's next owner puts back what a holder that
 * died in the middle of a section left half-changed.
 *
 * A lock that guards shared records keeps a log beside them.  Inside a
 * section, every store to a record that existed before the section is
 * preceded by a save of the bytes it will change (undo_save): the bytes
 * and their place are written into the log first, and only then is the
 * log's length published, so that a death at any instruction leaves a
 * log that describes every store made so far.  A block the section
 * allocated itself needs no saves: undoing the allocation makes it
 * unreachable again.  The outermost end of the section commits it by
 * emptying the log before the lock is let go; an owner that is told its
 * predecessor died (EOWNERDEAD) replays the log from its end back to its
 * start, which leaves every byte as it was before the dead owner's
 * section, and only then marks the lock consistent.  A replay is
 * idempotent: a repairer that dies in it leaves the log as it found it,
 * and the next owner, told again, replays it again.
 *
 * Places are kept as offsets from the base of the region the lock guards,
 * since the region may lie at another address in another process (the
 * instance's block).  A save outside the region of the innermost section
 * with a log is a broken invariant: a record changed under the wrong lock.
 *
 * Each thread keeps the sections it is inside as a stack of frames.  A
 * frame without a log (a lock whose records another lock's log covers)
 * only tells how to let the lock go, for the assertion report: it undoes every
 * section of its thread from the innermost out and lets each lock go,
 * before the exit list runs.
 */
#ifndef MORVA0_PLATFORM_KERNEL_UNDO_H
#define MORVA0_PLATFORM_KERNEL_UNDO_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

namespace kern {

/* The head of a log; `capacity` bytes of room follow it in memory.
 * Entries are the saved bytes (padded to 8) followed by a trailer, so
 * that a replay walks back from `used`. */
struct UndoLog {
    uint32_t used;     /* bytes of entries, published after each entry */
    uint32_t capacity; /* bytes of room behind the head */
};

/* A log with room for n bytes of entries, as a lock's owner embeds it. */
template <size_t N> struct UndoLogRoom {
    UndoLog log;
    alignas(8) unsigned char room[N];

    void init()
    {
        log.used = 0;
        log.capacity = N;
    }
};

/* What the assertion report calls to let a frame's lock go. */
using UndoDrop = void (*)(void *arg);

/* A section as its lock enters it: log (null for a lock without one)
 * over the region [base, base + size); drop(arg) lets the lock go. */
struct UndoSection {
    UndoLog *log;
    void *base;
    size_t size;
    UndoDrop drop;
    void *arg;
};

/* Enter a section. */
void undo_push(const UndoSection &section);
/* Leave the innermost section, committing it: its log is emptied (before
 * the caller lets its lock go). */
void undo_pop();
/* Leave it without touching its log, which this process no longer maps. */
void undo_forget();
/* Save n bytes at p into the log of the innermost section that has one,
 * before the caller stores there. */
void undo_save(const void *p, size_t n);
/* Save bytes that lie outside the region, in a file of the lock's
 * records (the memory objects' page states): the entry, n bytes that say
 * where and what, goes into the innermost log as it is, and a replay hands
 * it back to undo_outside_replay, which puts the bytes back.  undo_each
 * does not visit such entries. */
void undo_save_outside(const void *entry, size_t n);
/* The replay of such an entry (memory_shared.cpp); it must be idempotent,
 * as every replay is. */
void undo_outside_replay(const void *entry, size_t n);
/* At a point where every record of the innermost section with a log is
 * consistent: commit what is done so far when its log is half full, so
 * that a long operation never fills it. */
void undo_checkpoint();
/* Whether the innermost section with a log covers [p, p + n). */
bool undo_covers(const void *p, size_t n);
/* The log of the innermost section that has one; null when there is none. */
UndoLog *undo_log();
/* Bytes still free in that log (0 without one); a save of n bytes takes
 * undo_entry_size(n) of them. */
size_t undo_room();
constexpr size_t undo_entry_size(size_t n)
{
    return ((n + 7) & ~size_t(7)) + 8;
}
/* What undo_each calls for each entry: the place and the bytes saved. */
using UndoEntryFn = void (*)(const void *place, const void *saved, size_t n, void *arg);
/* Call fn for each entry of that log, newest first.  Entries fn itself
 * saves are not visited. */
void undo_each(UndoEntryFn fn, void *arg);
/* EOWNERDEAD: put the region back as before the dead owner's section and
 * empty the log.  A log whose head is not sane is a broken invariant. */
void undo_replay(UndoLog *log, void *base, size_t size);
/* The assertion report: undo every section of this thread, innermost
 * first, letting each lock go; what is left is as before the sections. */
void undo_abandon_all();
/* Sections this thread is inside. */
int undo_depth();
/* A numbered point for the kill tests (undo.cpp) in a section that keeps
 * no log, as an event's, which its next owner rebuilds instead of
 * replaying: called before each store, it is nothing outside those tests. */
void undo_point();

/* Take a robust, process-shared lock, waiting as long as it takes or
 * until the deadline (CLOCK_MONOTONIC) when there is one: the result of
 * pthread_mutex_lock (EOWNERDEAD with the lock inconsistent when its
 * holder died), or ETIMEDOUT.  A lock word that names a thread which no longer
 * exists, without the owner-died mark (its robust list was never walked),
 * is recognised by a look at the owner every half second of waiting and
 * treated as a death. */
int robust_take(pthread_mutex_t *m, const timespec *deadline = nullptr);

} // namespace kern

#endif

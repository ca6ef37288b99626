/*
 * Record locking: the records it keeps in the arena and the operations on
 * a file's lock list.  Everything here is called with the global mutex
 * held.
 *
 * A file's lock list is a chain of segments that tiles the offsets
 * 0 ... 2^63 - 1 without gaps; each segment is free, read-locked by one
 * process ('R'), read-locked by several ('r', with a reader list) or
 * write-locked by one ('W').  Locks belong to processes, never to threads
 * or descriptors.
 */
#ifndef MORVA0_SRC_FCNTL_FCNTL_H
#define MORVA0_SRC_FCNTL_FCNTL_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "os2.h"
#include "shared.h"

/* The readers of an 'r' segment.  Slots hold pids, 0 marks a hole; the
 * order means nothing.  One block: the slots follow `used`.  Mutex rules:
 * global mutex, like the segment that owns it. */
struct PidList {
    uint32_t size; /* slots */
    uint32_t used; /* slots that hold a pid */
    pid_t list[];
};

/* Reader lists start with this many slots and grow by as many. */
constexpr uint32_t PIDLIST_STEP = 8;

/* One segment.  Its end is the next segment's start - 1, or the largest
 * offset for the last one.  Mutex rules: global mutex, every field. */
struct FcntlLock {
    FcntlLock *next;
    unsigned char type; /* 0, 'R', 'r' or 'W' */
    off_t start;
    union {
        pid_t pid;     /* 0, 'R', 'W' */
        PidList *pids; /* 'r' */
    };
};

/* A ProcBlock keeps this many bytes of the waiting file's path. */
constexpr size_t PROCBLOCK_PATH = 260;

/* One waiting F_SETLKW request, listed in FcntlLocking.blocked from its
 * first wait until its call returns.  Mutex rules: global mutex, every
 * field but `wake` when its waiter reads it asleep; its waiter sleeps
 * without the mutex and touches the rest only after taking it again. */
struct ProcBlock {
    ProcBlock *next;
    pid_t pid;
    unsigned char type; /* 'W' for a write request, 'R' for any other */
    off_t start;
    off_t end; /* inclusive */
    char path[PROCBLOCK_PATH];
    pid_t blocker; /* holder of the lock the request waits for */
    /* The file's record, which the request holds; a process's exit gives
     * the hold back with the records of its waits. */
    FileDesc *desc;
    /* The word the waiter sleeps on (a futex shared by every process that
     * maps the arena): 0 while it waits, 1 once a wake-up has come, which
     * the waiter then sees whether or not it was asleep yet.  Set to 1
     * with the mutex held, back to 0 only by the waiter, with it held. */
    uint32_t wake;
};

/* The locking state every process shares, behind SharedData.fcntl_locking.
 * Mutex rules: global mutex. */
struct FcntlLocking {
    ProcBlock *blocked; /* every waiting request's record, newest first */
};

/* Set when this process's exit routine starts releasing its locks; a
 * waiter that wakes and finds it set gives up at once.  Per process,
 * written under the global mutex, read atomically without it by waiters
 * that must not take the mutex any more. */
extern int gbTerminate;

off_t lock_end(const FcntlLock *l);
void lock_free(FcntlLock *l);
FcntlLock *lock_split(FcntlLock *l, off_t split);
/* The same, the new segment taken from the file's spares when it has one;
 * and a segment let go to them, or freed when they are full. */
FcntlLock *lock_split(FileDesc *desc, FcntlLock *l, off_t split);
void lock_free(FileDesc *desc, FcntlLock *l);
int lock_mark(FcntlLock *l, int type, pid_t pid);
bool lock_needs_mark(const FcntlLock *l, int type, pid_t pid);
bool lock_has_pid(const FcntlLock *l, pid_t pid);
pid_t first_pid(const FcntlLock *l);
void optimize_locks(FileDesc *desc, FcntlLock *lpb, FcntlLock *lb, FcntlLock *le);

/* Wake every waiter of `desc` whose range meets start ... end (inclusive);
 * with no desc, every waiter of every file. */
void fcntl_locking_wake(const FileDesc *desc, off_t start, off_t end);

#endif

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
 * first wait until its call returns (a granted one until this process's
 * next lock call drops it).  Mutex rules: global mutex, every field but
 * `wake` when its waiter reads it asleep; its waiter sleeps without the
 * mutex and touches the rest only after taking it again.  What a release
 * reads of every record it passes comes first. */
struct ProcBlock {
    ProcBlock *bnext;   /* the chain of waiters of the same blocker and file */
    ProcBlock **bpprev; /* oldest first */
    /* The file's record, which the request holds; a process's exit gives
     * the hold back with the records of its waits. */
    FileDesc *desc;
    off_t start;
    off_t end; /* inclusive */
    /* The word the waiter sleeps on (a futex shared by every process that
     * maps the arena): WAKE_WAITING while it waits, WAKE_RUN once it is to
     * run its request again, WAKE_GRANTED once a release has applied its
     * request for it, which the waiter then sees whether or not it was
     * asleep yet.  WAKE_RUN is set with the mutex held, WAKE_GRANTED with
     * it held after the section that applied the request committed; back
     * to WAKE_WAITING only by the waiter, with it held. */
    uint32_t wake;
    /* A holder of a lock that blocks the request: only its release can
     * let the request in, so only its release looks at the record. */
    pid_t blocker;
    ProcBlock *next;    /* FcntlLocking.blocked, newest first */
    ProcBlock **pprev;  /* the link that points here */
    ProcBlock *onext;   /* the chain of waiters of the same process */
    ProcBlock **opprev;
    uint32_t seq;       /* the order of first waits */
    pid_t pid;
    unsigned char type; /* 'W' for a write request, 'R' for any other */
    char path[PROCBLOCK_PATH];
};

constexpr uint32_t WAKE_WAITING = 0;
constexpr uint32_t WAKE_RUN = 1;
constexpr uint32_t WAKE_GRANTED = 2;

/* Chains of waiting records by the pid of their blocker and their file:
 * enough that a release seldom walks past the waiters of other holders
 * or of other files. */
constexpr unsigned BLOCKER_CHAINS = 256;
/* Chains of waiting records by the pid of their process, for the
 * deadlock check. */
constexpr unsigned OWNER_CHAINS = 256;

/* The chain of the waiters that `blocker` blocks on the file `desc`. */
inline unsigned blocker_chain_index(pid_t blocker, const FileDesc *desc)
{
    const uint64_t h = (uint64_t(uint32_t(blocker)) << 32 ^ uintptr_t(desc) >> 4) *
                       0x9e3779b97f4a7c15ull;
    return unsigned(h >> 54) % BLOCKER_CHAINS;
}

/* The locking state every process shares, behind SharedData.fcntl_locking.
 * Mutex rules: global mutex. */
struct FcntlLocking {
    ProcBlock *blocked; /* every waiting request's record, newest first */
    uint32_t seq;       /* the next first wait's number */
    uint32_t spinners;  /* waiters watching their word before they sleep */
    /* Records of waits that ended, kept for the next waits while other
     * requests wait (linked by `next`); all of them go once none does. */
    struct {
        ProcBlock *head;
        uint32_t count;
    } spare;
    ProcBlock *by_blocker[BLOCKER_CHAINS];
    /* each chain's last record (null when it is empty): a new wait is
     * the newest, and joins its chain there without a walk */
    ProcBlock *by_blocker_last[BLOCKER_CHAINS];
    ProcBlock *by_owner[OWNER_CHAINS]; /* newest first */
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

/* `releaser` let go of start ... end (inclusive) of `desc`: let in the
 * waiters it blocked there, oldest first; each that no lock blocks any
 * more has its request applied for it and is woken to return. */
void fcntl_locking_wake(FileDesc *desc, pid_t releaser, off_t start, off_t end);
/* Locks went other than by a release of their holder's (a dead process's
 * reaped, or those its exec closed): every waiter of every file is woken
 * to run its request again. */
void fcntl_locking_wake_all();

#endif

/*
 * Advisory record locks that hold across processes.
 *
 * The runtime's own fcntl knows locks only inside one process, so the
 * lock commands are answered here from lock lists in the shared arena:
 * one list per file (by the file's identity, whatever name reached it),
 * shared by every descriptor of every process.  Locks belong to a process; a request of a process replaces
 * that process's own locks in its range and never conflicts with them.
 * Every other command goes to the runtime unchanged.
 *
 * F_SETLKW sleeps on a word in its own waiting record.  Whoever releases
 * locks looks at the waiters of the file whose range meets what was let
 * go, oldest first, and applies the request of each that nothing blocks
 * any more for it, so that the woken waiter only returns: no waiter runs
 * to find the range taken again by another it was woken with.
 */
#include "fcntl/fcntl.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "libc.h"
#include "os2.h"
#include "shared.h"

int gbTerminate;

namespace {

/* This process's pid, noted when it attaches (a forked child attaches in
 * its own right).  getpid is a system call on this host, and one request
 * should cost no more of them than the kernel's own lock does. */
pid_t gPid;

constexpr off_t OFF_MAX = INT64_MAX;

/*
 * The files this process may hold locks on, so that a close of anything
 * else costs no lookup and no global mutex: most programs never lock, and
 * most descriptors they close (pipes, sockets, files nobody locks) have
 * nothing to release.  Process-private, changed only under the global
 * mutex; `gHeldAny` is read without it.  A file is noted before a lock is
 * applied to it and forgotten when a close releases the process's locks
 * on it, so the table may name a file the process no longer locks (its
 * ranges were unlocked one by one), never miss one it does.  A process
 * locking more files than the table holds marks it overflowed, and then
 * every close of a file looks.  A forked child holds no locks: its
 * attach starts it empty.  An image that kept its predecessor's locks
 * across an exec does not know their files: it starts overflowed.
 *
 * Each file noted also holds the file's record (`desc`, listed on the
 * process's ProcDesc so that a reaper gives it back) until the close that
 * forgets it, or the process's exit: a program that locks and unlocks a
 * file over and over keeps one record, where every unlock of its last
 * lock would otherwise free it and the next lock make it anew.  Null when
 * there was no room for the hold.
 */
constexpr unsigned HELD_ROOM = 32;
struct Held {
    FileId id;
    FileDesc *desc;
};
Held gHeld[HELD_ROOM];
unsigned gHeldCount;
bool gHeldOverflow;
unsigned gHeldAny; /* gHeldCount, or HELD_ROOM + 1 when overflowed */

void held_publish()
{
    __atomic_store_n(&gHeldAny, gHeldOverflow ? HELD_ROOM + 1 : gHeldCount, __ATOMIC_RELEASE);
}

bool held_contains(const FileId *id)
{
    ASSERT_GLOBAL_HELD();
    if (gHeldOverflow)
        return true;
    for (unsigned i = 0; i < gHeldCount; i++)
        if (__libc_FH_same(&gHeld[i].id, id))
            return true;
    return false;
}

/* The file's record as this process holds it since it first locked the
 * file; null when it holds none. */
FileDesc *held_record(const FileId *id)
{
    ASSERT_GLOBAL_HELD();
    for (unsigned i = 0; i < gHeldCount; i++)
        if (__libc_FH_same(&gHeld[i].id, id))
            return gHeld[i].desc;
    return nullptr;
}

void held_note(const FileId *id)
{
    ASSERT_GLOBAL_HELD();
    if (held_contains(id))
        return;
    if (gHeldCount < HELD_ROOM)
        gHeld[gHeldCount++] = {*id, file_desc_hold_kept(id, nullptr)};
    else
        gHeldOverflow = true;
    held_publish();
}

void held_forget(const FileId *id)
{
    ASSERT_GLOBAL_HELD();
    for (unsigned i = 0; i < gHeldCount; i++)
        if (__libc_FH_same(&gHeld[i].id, id)) {
            FileDesc *desc = gHeld[i].desc;
            gHeld[i] = gHeld[--gHeldCount];
            if (desc)
                file_desc_release_kept(desc);
            break;
        }
    held_publish();
}

/* The process leaves: every record the table holds goes back. */
void held_clear()
{
    ASSERT_GLOBAL_HELD();
    while (gHeldCount) {
        FileDesc *desc = gHeld[--gHeldCount].desc;
        if (desc)
            file_desc_release_kept(desc);
        ARENA_CHECKPOINT();
    }
    gHeldOverflow = false;
    held_publish();
}

size_t pidlist_bytes(uint32_t slots)
{
    return sizeof(PidList) + slots * sizeof(pid_t);
}

/* A second process joins the readers of an 'r' segment. */
int reader_join(FcntlLock *l, pid_t pid)
{
    ASSERT_GLOBAL_HELD();
    LIBC_ASSERT(l->pids && l->pids->used);
    PidList *list = l->pids;
    if (list->used < list->size) {
        /* the lowest hole first, so that a reader joining a list with a
         * hole costs no allocation */
        uint32_t i = 0;
        while (i < list->size && list->list[i])
            i++;
        LIBC_ASSERT(i < l->pids->size);
        ARENA_SAVE(&list->list[i]);
        ARENA_SAVE(&list->used);
        list->list[i] = pid;
        list->used++;
        return 0;
    }
    LIBC_ASSERT(l->pids->used == l->pids->size);
    auto *grown = static_cast<PidList *>(realloc(list, pidlist_bytes(list->size + PIDLIST_STEP)));
    if (!grown)
        return -1;
    /* grown in place, the list is the same block: its new slots were a
     * free block the heap saved when it took it in */
    ARENA_SAVE(&grown->size);
    ARENA_SAVE(&grown->used);
    memset(&grown->list[grown->size], 0, PIDLIST_STEP * sizeof(pid_t));
    grown->list[grown->size] = pid;
    grown->size += PIDLIST_STEP;
    grown->used++;
    ARENA_SAVE(&l->pids);
    l->pids = grown;
    return 0;
}

/* A reader leaves an 'r' segment; with one reader left it is 'R' again. */
void reader_leave(FcntlLock *l, pid_t pid)
{
    ASSERT_GLOBAL_HELD();
    LIBC_ASSERT(l->pids && l->pids->used);
    uint32_t i = 0;
    while (i < l->pids->size && l->pids->list[i] != pid)
        i++;
    LIBC_ASSERT(i < l->pids->size);
    PidList *list = l->pids;
    ARENA_SAVE(&list->list[i]);
    ARENA_SAVE(&list->used);
    list->list[i] = 0;
    if (--list->used > 1)
        return;
    pid_t rest = 0;
    for (i = 0; list->used && i < list->size; i++)
        if (list->list[i])
            rest = list->list[i];
    ARENA_SAVE(l);
    free(list);
    l->pids = nullptr;
    l->type = rest ? 'R' : 0;
    l->pid = rest;
}

/* The holder to name to `pid`: for shared readers the first one that is
 * not `pid` itself, since a process never waits for or is told about its
 * own lock. */
pid_t lock_other_pid(const FcntlLock *l, pid_t pid)
{
    ASSERT_GLOBAL_HELD();
    if (l->type != 'r')
        return l->pid;
    for (uint32_t i = 0; i < l->pids->size; i++)
        if (l->pids->list[i] && l->pids->list[i] != pid)
            return l->pids->list[i];
    return 0;
}

bool lock_mergeable(const FcntlLock *a, const FcntlLock *b)
{
    ASSERT_GLOBAL_HELD();
    if (a->type != b->type)
        return false;
    switch (a->type) {
    case 0:
        return true;
    case 'r':
        if (a->pids->used != b->pids->used)
            return false;
        /* same count and no duplicates: every reader of a in b means the
         * same set, whatever the slots and capacities */
        for (uint32_t i = 0; i < a->pids->size; i++)
            if (a->pids->list[i] && !lock_has_pid(b, a->pids->list[i]))
                return false;
        return true;
    default:
        return a->pid == b->pid;
    }
}

/* Release every lock `pid` holds on the file.  Unlocking never allocates,
 * so this cannot fail.  Taking the pid rather than asking for our own
 * lets the same walk release the locks of a process that is gone. */
bool lock_release_pid(FileDesc *desc, pid_t pid)
{
    ASSERT_GLOBAL_HELD();
    bool released = false;
    for (FcntlLock *l = desc->fcntl_locks; l; l = l->next)
        if (lock_needs_mark(l, F_UNLCK, pid)) {
            lock_mark(l, F_UNLCK, pid);
            released = true;
            ARENA_CHECKPOINT();
        }
    if (released)
        optimize_locks(desc, nullptr, desc->fcntl_locks, nullptr);
    return released;
}

ProcBlock **blocker_chain(pid_t blocker, const FileDesc *desc)
{
    return &gpData->fcntl_locking->by_blocker[blocker_chain_index(blocker, desc)];
}

ProcBlock **blocker_chain_last(pid_t blocker, const FileDesc *desc)
{
    return &gpData->fcntl_locking->by_blocker_last[blocker_chain_index(blocker, desc)];
}

ProcBlock **owner_chain(pid_t pid)
{
    return &gpData->fcntl_locking->by_owner[uint32_t(pid) % OWNER_CHAINS];
}

/* Whether waiting record a came before b (the numbers wrap). */
bool waited_before(const ProcBlock *a, const ProcBlock *b)
{
    return int32_t(a->seq - b->seq) < 0;
}

/* Link pb into its blocker's chain, in the order of first waits: a new
 * wait at the end, a record that moves from another chain from the
 * front, where the older waits are. */
void chain_link(ProcBlock *pb)
{
    ASSERT_GLOBAL_HELD();
    ProcBlock **last = blocker_chain_last(pb->blocker, pb->desc);
    ProcBlock **p = blocker_chain(pb->blocker, pb->desc);
    if (!*last || waited_before(*last, pb)) {
        if (*last)
            p = &(*last)->bnext;
    } else {
        while (*p && waited_before(*p, pb))
            p = &(*p)->bnext;
    }
    ARENA_SAVE(&pb->bnext);
    ARENA_SAVE(&pb->bpprev);
    pb->bnext = *p;
    pb->bpprev = p;
    if (*p) {
        ARENA_SAVE(&(*p)->bpprev);
        (*p)->bpprev = &pb->bnext;
    }
    ARENA_SAVE(p);
    *p = pb;
    if (!pb->bnext) {
        ARENA_SAVE(last);
        *last = pb;
    }
}

void chain_unlink(ProcBlock *pb)
{
    ASSERT_GLOBAL_HELD();
    if (!pb->bnext) {
        /* the last: the one before it, whose link points here, ends the
         * chain now, unless the link is the chain's head */
        ProcBlock **head = blocker_chain(pb->blocker, pb->desc);
        ProcBlock **last = blocker_chain_last(pb->blocker, pb->desc);
        ARENA_SAVE(last);
        *last = pb->bpprev == head ? nullptr
                                   : reinterpret_cast<ProcBlock *>(
                                         reinterpret_cast<char *>(pb->bpprev) -
                                         offsetof(ProcBlock, bnext));
    }
    ARENA_SAVE(pb->bpprev);
    *pb->bpprev = pb->bnext;
    if (pb->bnext) {
        ARENA_SAVE(&pb->bnext->bpprev);
        pb->bnext->bpprev = pb->bpprev;
    }
}

/* The request now waits for `blocker`. */
void block_set_blocker(ProcBlock *pb, pid_t blocker)
{
    ASSERT_GLOBAL_HELD();
    if (pb->blocker == blocker)
        return;
    chain_unlink(pb);
    ARENA_SAVE(&pb->blocker);
    pb->blocker = blocker;
    chain_link(pb);
}

/* A new record into the list of every waiting request and its blocker's
 * chain. */
void block_link(ProcBlock *pb, pid_t blocker)
{
    ASSERT_GLOBAL_HELD();
    FcntlLocking *locking = gpData->fcntl_locking;
    ARENA_SAVE(&locking->seq);
    pb->seq = locking->seq++;
    pb->blocker = blocker;
    pb->next = locking->blocked;
    pb->pprev = &locking->blocked;
    if (pb->next) {
        ARENA_SAVE(&pb->next->pprev);
        pb->next->pprev = &pb->next;
    }
    ARENA_SAVE(&locking->blocked);
    locking->blocked = pb;
    ProcBlock **owner = owner_chain(pb->pid);
    pb->onext = *owner;
    pb->opprev = owner;
    if (pb->onext) {
        ARENA_SAVE(&pb->onext->opprev);
        pb->onext->opprev = &pb->onext;
    }
    ARENA_SAVE(owner);
    *owner = pb;
    chain_link(pb);
}

/* A request's record out of both lists. */
void block_unlink(ProcBlock *pb)
{
    ASSERT_GLOBAL_HELD();
    chain_unlink(pb);
    ARENA_SAVE(pb->pprev);
    *pb->pprev = pb->next;
    if (pb->next) {
        ARENA_SAVE(&pb->next->pprev);
        pb->next->pprev = pb->pprev;
    }
    ARENA_SAVE(pb->opprev);
    *pb->opprev = pb->onext;
    if (pb->onext) {
        ARENA_SAVE(&pb->onext->opprev);
        pb->onext->opprev = pb->opprev;
    }
}

/*
 * While requests wait, their records come and go at every wait, and the
 * heap's allocation and free of each are a good part of the sections
 * every waiter queues behind: a record let go is kept for the next wait
 * instead, up to SPARE_BLOCKS of them, and all of them go as soon as no
 * request waits.  Of a kept record only its link means anything, so a
 * repair needs only that back when the section that takes it dies.
 */
constexpr uint32_t SPARE_BLOCKS = 64;

/* A kept record, out of the kept ones; null when none is kept. */
ProcBlock *spare_take()
{
    ASSERT_GLOBAL_HELD();
    FcntlLocking *locking = gpData->fcntl_locking;
    ProcBlock *pb = locking->spare.head;
    if (pb) {
        ARENA_SAVE(&locking->spare);
        locking->spare.head = pb->next;
        locking->spare.count--;
    }
    return pb;
}

/* Every kept record goes back to the heap. */
void spares_free()
{
    while (ProcBlock *pb = spare_take()) {
        free(pb);
        ARENA_CHECKPOINT();
    }
}

/* A record out of both lists, done with: kept while requests wait. */
void block_let_go(ProcBlock *pb)
{
    ASSERT_GLOBAL_HELD();
    FcntlLocking *locking = gpData->fcntl_locking;
    if (!locking->blocked) {
        free(pb);
        spares_free();
        return;
    }
    if (locking->spare.count >= SPARE_BLOCKS) {
        free(pb);
        return;
    }
    ARENA_SAVE(&pb->next);
    pb->next = locking->spare.head;
    ARENA_SAVE(&locking->spare);
    locking->spare.head = pb;
    locking->spare.count++;
}

/* A request's record, done with: out of the lists and let go. */
void block_drop(ProcBlock *pb)
{
    ASSERT_GLOBAL_HELD();
    block_unlink(pb);
    block_let_go(pb);
}

/* Free the waiting records of `pid` in the list, or all of them for pid
 * 0, with the holds of their requests, which will not come back for
 * them. */
void blocks_free(ProcBlock **head, pid_t pid)
{
    ASSERT_GLOBAL_HELD();
    ProcBlock *next;
    for (ProcBlock *b = *head; b; b = next) {
        next = b->next;
        if (pid && b->pid != pid)
            continue;
        block_unlink(b);
        file_desc_release(b->desc);
        free(b);
        ARENA_CHECKPOINT();
    }
    if (!gpData->fcntl_locking->blocked)
        spares_free();
}

bool terminating()
{
    return __atomic_load_n(&gbTerminate, __ATOMIC_ACQUIRE);
}

/*
 * The records of this process's requests that a release granted and
 * whose waiters returned without taking the global mutex again: the next
 * lock call of any thread of the process drops them, in the section it
 * takes anyway.  Process-private; a slot is filled without the mutex (by
 * the waiter, once) and emptied under it.  A listed granted record is
 * passed over by every walk of the waiters, and freed with the process's
 * other records when it ends or is reaped; a waiter that finds no free
 * slot drops its own under the mutex.
 */
constexpr unsigned DONE_ROOM = 64;
ProcBlock *gDone[DONE_ROOM];
int gDoneCount;

bool done_stash(ProcBlock *pb)
{
    for (ProcBlock *&slot : gDone) {
        ProcBlock *none = nullptr;
        if (__atomic_compare_exchange_n(&slot, &none, pb, false, __ATOMIC_RELEASE,
                                        __ATOMIC_RELAXED)) {
            __atomic_fetch_add(&gDoneCount, 1, __ATOMIC_RELEASE);
            return true;
        }
    }
    return false;
}

void done_sweep()
{
    ASSERT_GLOBAL_HELD();
    if (__atomic_load_n(&gDoneCount, __ATOMIC_ACQUIRE) == 0)
        return;
    for (ProcBlock *&slot : gDone)
        if (ProcBlock *pb = __atomic_exchange_n(&slot, nullptr, __ATOMIC_ACQUIRE)) {
            __atomic_fetch_sub(&gDoneCount, 1, __ATOMIC_RELAXED);
            FileDesc *desc = pb->desc;
            /* the granted lock is the process's: noted, and the file's
             * record held, as for a lock it applied itself */
            held_note(&desc->id);
            block_drop(pb);
            file_desc_release(desc);
            ARENA_CHECKPOINT();
        }
}

/* A forked child's slots name its parent's records; at the end the
 * records are freed with the process's others. */
void done_forget()
{
    for (ProcBlock *&slot : gDone)
        __atomic_store_n(&slot, nullptr, __ATOMIC_RELAXED);
    __atomic_store_n(&gDoneCount, 0, __ATOMIC_RELAXED);
}

/* F_GETLK's l_type that asks for the segment holding l_start itself. */
constexpr int SEGMENT_QUERY = -1;

/* One lock command's request, as request_from_flock builds it from the
 * caller's struct flock: the process's request `type` on start ... end of
 * the file `id`. */
struct LockRequest {
    int type; /* F_RDLCK, F_UNLCK, F_WRLCK or SEGMENT_QUERY */
    off_t start;
    off_t end; /* inclusive */
    pid_t pid;
    int fd;
    FileId id;
    FileDesc *desc; /* the file's record while lock_set holds it */
    /* F_SETLKW's path for its waiting record, read with the mutex let go
     * once the request is found to wait (null until then) */
    const char *wait_path;
};


/* A native path of the request's file into buf (room bytes), to describe
 * a record made for it: its descriptor's, "" when the descriptor names
 * another file by now or the path does not fit. */
const char *request_path(const LockRequest *req, char *buf, size_t room)
{
    buf[0] = '\0';
    const __libc_FileHandle *fh = __libc_FH(req->fd);
    if (fh && fh->pszNativePath && __libc_FH_same(&fh->id, &req->id)) {
        const size_t len = strlen(fh->pszNativePath);
        if (len < room)
            memcpy(buf, fh->pszNativePath, len + 1);
    }
    return buf;
}

/* Where a request meets a file's lock list, named as in the list
 * operations: lb holds start, le holds end, lpb is the segment before lb.
 * The scan fills in the rest; the application moves lpb, lb and le along
 * its splits and notes what it changed. */
struct LockSpan {
    FcntlLock *lpb;
    FcntlLock *lb;
    FcntlLock *le;
    FcntlLock *conflict; /* the first segment that blocks the request */
    bool foreign;        /* another process holds a lock in the range */
    bool own_write;      /* the caller holds a write lock in the range */
    bool changed;        /* the application changed some lock */
    FcntlLock *last;     /* the last segment the application changed */
};

/* The byte range start ... end (inclusive) a request names.  Sums that
 * leave the range of off_t name no range at all. */
int lock_range(int fildes, const struct flock *fl, LockRequest *req)
{
    off_t base = 0;
    switch (fl->l_whence) {
    case SEEK_SET:
        break;
    case SEEK_CUR:
        base = tell(fildes);
        if (base == -1)
            return -1;
        break;
    case SEEK_END: {
        struct stat st;
        if (fstat(fildes, &st))
            return -1;
        base = st.st_size;
        break;
    }
    default:
        errno = EINVAL;
        return -1;
    }
    off_t s, start, end;
    bool bad = __builtin_add_overflow(base, fl->l_start, &s);
    if (fl->l_len > 0) {
        start = s;
        bad |= __builtin_add_overflow(s, fl->l_len - 1, &end);
    } else if (fl->l_len == 0) {
        start = s;
        end = OFF_MAX;
    } else {
        bad |= __builtin_add_overflow(s, fl->l_len, &start);
        bad |= __builtin_sub_overflow(s, 1, &end);
    }
    if (bad || start < 0 || end < 0) {
        errno = EINVAL;
        return -1;
    }
    req->start = start;
    req->end = end;
    return 0;
}

/* Check the caller's request and build its record; -1 with errno when the
 * request is refused.  Nothing shared is touched. */
int request_from_flock(int fildes, int cmd, const struct flock *fl, LockRequest *req)
{
    unsigned flags;
    if (file_target(fildes, &flags, &req->id))
        return -1;
    const int type = fl->l_type;
    /* Anything else would pass the scan as a read request and stretch a
     * segment over the range without changing its state. */
    if (type != F_RDLCK && type != F_UNLCK && type != F_WRLCK &&
        !(cmd == F_GETLK && type == SEGMENT_QUERY)) {
        errno = EINVAL;
        return -1;
    }
    /* Only taking a lock needs the matching access: the host answers
     * F_GETLK through a descriptor of any mode, and read-only clients such
     * as sqlite's ask whether a writer is there. */
    const unsigned mode = flags & O_ACCMODE;
    if (cmd != F_GETLK &&
        ((type == F_WRLCK && mode == O_RDONLY) || (type == F_RDLCK && mode == O_WRONLY))) {
        errno = EBADF;
        return -1;
    }
    req->type = type;
    req->pid = gPid;
    req->fd = fildes;
    req->wait_path = nullptr;
    return lock_range(fildes, fl, req);
}

/* Find lb, the segment that holds the request's start, and lpb. */
void lock_find(FileDesc *desc, const LockRequest *req, LockSpan *s)
{
    ASSERT_GLOBAL_HELD();
    LIBC_ASSERT(desc->fcntl_locks);
    LIBC_ASSERT(desc->fcntl_locks->start == 0);
    s->lpb = nullptr;
    s->lb = desc->fcntl_locks;
    while (s->lb->next && s->lb->next->start <= req->start) {
        s->lpb = s->lb;
        s->lb = s->lb->next;
    }
}

/* Walk from lb to le, the segment that holds the request's end, noting
 * the first conflict and who holds locks in the range. */
void lock_conflict(const LockRequest *req, LockSpan *s)
{
    ASSERT_GLOBAL_HELD();
    s->conflict = nullptr;
    s->foreign = false;
    s->own_write = false;
    FcntlLock *le = s->lb;
    for (;;) {
        switch (le->type) {
        case 'W':
            if (le->pid == req->pid) {
                s->own_write = true;
                break;
            }
            s->foreign = true;
            if (!s->conflict && req->type != F_UNLCK)
                s->conflict = le;
            break;
        case 'R':
            if (le->pid == req->pid)
                break;
            s->foreign = true;
            if (!s->conflict && req->type == F_WRLCK)
                s->conflict = le;
            break;
        case 'r':
            s->foreign = true;
            if (!s->conflict && req->type == F_WRLCK) {
                LIBC_ASSERT(le->pids->used > 1);
                s->conflict = le;
            }
            break;
        }
        if (!le->next || le->next->start > req->end)
            break;
        le = le->next;
    }
    s->le = le;
}

/* F_GETLK's answer: the whole segment, not its overlap with the request. */
void lock_describe(struct flock *fl, const FcntlLock *l, pid_t holder)
{
    ASSERT_GLOBAL_HELD();
    fl->l_type = static_cast<short>(l->type == 'W' ? F_WRLCK : l->type ? F_RDLCK : F_UNLCK);
    fl->l_whence = SEEK_SET;
    fl->l_start = l->start;
    fl->l_len = l->next ? l->next->start - l->start : 0;
    fl->l_pid = holder;
}

/* Whether the descriptor `f` notes is closed in the process `pid`, or
 * names another file: its exec is over.  Not when /proc cannot tell. */
bool exec_closed(pid_t pid, const ExecDropFile *f)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/fd/%d", int(pid), int(f->fd));
    struct stat st;
    if (stat(path, &st) != 0)
        return errno == ENOENT;
    return uint64_t(st.st_dev) != f->id.dev || uint64_t(st.st_ino) != f->id.ino;
}

/* A live holder with an exec under way, or over in a program that never
 * loads the library: its locks on the files whose noted descriptor the
 * exec has closed go, as the exec's close released them on the host.
 * Whether some did. */
bool exec_settled(ProcDesc *pd)
{
    ASSERT_GLOBAL_HELD();
    ExecDrop *drop = pd->exec_drop;
    bool released = false;
    for (uint32_t i = 0; i < drop->count; i++) {
        ExecDropFile *f = &drop->files[i];
        if (f->done || !exec_closed(pd->pid, f))
            continue;
        ARENA_SAVE(&f->done);
        f->done = 1;
        FileDesc *desc = get_file_desc(&f->id, nullptr, 0);
        if (desc && lock_release_pid(desc, pd->pid)) {
            released = true;
            file_desc_reap(desc);
        }
        ARENA_CHECKPOINT();
    }
    if (released && gpData->fcntl_locking->blocked)
        fcntl_locking_wake_all();
    return released;
}

/* A holder's locks that are no longer its own: reaped when it ended
 * without its exit routine, released where its exec closed them. */
bool holder_settled(pid_t holder)
{
    ASSERT_GLOBAL_HELD();
    if (holder == gPid)
        return false;
    if (reap_if_gone(holder))
        return true;
    ProcDesc *pd = get_proc_desc_ex(holder, HashMapOpt_None);
    return pd && pd->exec_drop && exec_settled(pd);
}

/* Settle a process holding `conflict` (other than `pid`); whether one
 * was.  The segment may be gone then: the caller looks at the list
 * again, and calls again. */
bool holders_reaped(const FcntlLock *conflict, pid_t pid)
{
    ASSERT_GLOBAL_HELD();
    if (conflict->type != 'r')
        return holder_settled(conflict->pid);
    for (uint32_t i = 0; i < conflict->pids->size; i++) {
        const pid_t p = conflict->pids->list[i];
        if (p && p != pid && holder_settled(p))
            return true;
    }
    return false;
}

/* F_GETLK: the segment asked about, the first lock that would block the
 * request, or F_UNLCK. */
void lock_test(const LockRequest *req, struct flock *fl)
{
    GlobalLock held;
    FileDesc *desc = get_file_desc(&req->id, nullptr, 0);
    if (!desc) {
        /* no record: nobody ever locked the file */
        if (req->type == SEGMENT_QUERY) {
            fl->l_start = 0;
            fl->l_len = 0;
            fl->l_pid = 0;
            fl->l_whence = 0;
        }
        fl->l_type = F_UNLCK;
        return;
    }
    LockSpan s;
    lock_find(desc, req, &s);
    if (req->type == SEGMENT_QUERY) {
        lock_describe(fl, s.lb, first_pid(s.lb));
        return;
    }
    lock_conflict(req, &s);
    if (s.conflict) {
        /* A holder that died without its exit routine holds nothing.  The
         * record is held meanwhile: the reap may take its last lock. */
        ARENA_SAVE(&desc->users);
        ++desc->users;
        while (s.conflict && holders_reaped(s.conflict, req->pid)) {
            lock_find(desc, req, &s);
            lock_conflict(req, &s);
        }
        if (s.conflict)
            lock_describe(fl, s.conflict, lock_other_pid(s.conflict, req->pid));
        else
            fl->l_type = F_UNLCK;
        file_desc_release(desc);
        return;
    }
    fl->l_type = F_UNLCK;
}

/* Whether the holder of `conflict` already waits for `pid`: waiting for
 * it would close a cycle of two, and the holder's pid is returned (else
 * 0).  Longer cycles are not looked for. */
pid_t lock_deadlocks(const FcntlLock *conflict, pid_t pid)
{
    ASSERT_GLOBAL_HELD();
    /* a woken request has yet to find out whether it still waits */
    auto waits_for_us = [pid](pid_t holder) {
        for (const ProcBlock *b = *owner_chain(holder); b; b = b->onext)
            if (b->pid == holder && b->blocker == pid &&
                __atomic_load_n(&b->wake, __ATOMIC_RELAXED) == WAKE_WAITING)
                return true;
        return false;
    };
    if (conflict->type != 'r')
        return conflict->pid != pid && waits_for_us(conflict->pid) ? conflict->pid : 0;
    for (uint32_t i = 0; i < conflict->pids->size; i++) {
        const pid_t p = conflict->pids->list[i];
        if (p && p != pid && waits_for_us(p))
            return p;
    }
    return 0;
}

/* How long an F_SETLKW waiter sleeps before it looks whether the holder
 * it waits for is still alive: a holder killed without its exit routine
 * wakes nobody. */
constexpr long HOLDER_CHECK_NS = 100 * 1000 * 1000;

/* The request's result that means: look at the list again (a dead holder
 * was reaped, or the sleep ran out). */
constexpr int RETRY = -1;
/* The wait's results when a release applied the request: with the mutex
 * held again, or (GRANTED_AWAY) without it, the record left for the
 * process's next lock call. */
constexpr int GRANTED = -2;
constexpr int GRANTED_AWAY = -3;
/* lock_set's answer to an F_SETLKW that must wait before its waiting
 * record's path is read: the caller reads it without the mutex and asks
 * again. */
constexpr int PATH_WANTED = -4;

/* The waiting record of a request, a kept one when there is one (see
 * block_let_go); null when the heap is full. */
ProcBlock *block_new(const LockRequest *req)
{
    ASSERT_GLOBAL_HELD();
    ProcBlock *pb = spare_take();
    if (pb) {
        /* the rest of it is nobody's until the record is linked in */
        ARENA_SAVE(&pb->next);
        pb->wake = WAKE_WAITING;
    } else {
        pb = static_cast<ProcBlock *>(global_alloc(sizeof(ProcBlock)));
        if (!pb)
            return nullptr;
    }
    pb->pid = req->pid;
    pb->type = req->type == F_WRLCK ? 'W' : 'R';
    pb->start = req->start;
    pb->end = req->end;
    pb->desc = req->desc;
    LIBC_ASSERT(req->wait_path);
    const size_t len = strnlen(req->wait_path, PROCBLOCK_PATH - 1);
    memcpy(pb->path, req->wait_path, len);
    pb->path[len] = '\0';
    return pb;
}

/*
 * Each waiter sleeps on the word in its own record; a wake-up sets the
 * word of every record that waits and wakes whoever sleeps on it.  A
 * waiter that was woken between giving up the mutex and going to sleep
 * finds its word set and does not sleep at all, and a set word is never
 * taken away by another thread: a wake-up cannot be lost or stolen.  The
 * words are futexes shared by every process, as the arena is; since the
 * records are arena blocks, their number is bounded by the arena alone.
 */

/*
 * Sleep while *word is 0: 0 once it is set, EINTR when a signal handler
 * installed without SA_RESTART ran (after the others the sleep goes on,
 * as the host's F_SETLKW is resumed).  Only the kernel reads the word,
 * each time it is asked to sleep on it: while the process ends, its exit
 * routine frees the record and may take the arena away, and a sleep that
 * a stop or a restart then ends finds the word gone (EFAULT), where a
 * read of ours would fault; that ends the wait as an interruption does.
 *
 * The sleep is F_SETLKW's cancellation point, as the host's F_SETLKW is
 * one, and the only one: never with the mutex held.  A futex wait is not
 * among the host library's cancellable calls, so the sleep alone runs
 * with asynchronous cancellation; one already pending acts as it begins.
 * Cancellation may strike at any instruction here, so the function stays
 * out of line and has nothing of its own to clean up: the unwinder passes
 * through it by its unwind table alone, and its caller's clean-up runs.
 */
__attribute__((noinline)) int word_sleep(uint32_t *word)
{
    int type;
    const struct timespec check = {0, HOLDER_CHECK_NS};
    __libc_SignalMark mark;
    __libc_signal_mark(&mark);
    pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, &type);
    for (;;) {
        /* woken (0): the next sleep asked for tells whether the word is
         * set */
        while (syscall(SYS_futex, word, FUTEX_WAIT, 0, &check, nullptr, 0) == 0)
            ;
        /* The kernel ends a timed sleep with EINTR for any handler; the
         * host's F_SETLKW is resumed after those with SA_RESTART. */
        if (errno != EINTR || !__libc_only_restarting(&mark))
            break;
    }
    const int err = errno == EAGAIN ? 0 : errno == ETIMEDOUT ? RETRY : EINTR;
    pthread_setcanceltype(type, &type);
    return err;
}

/*
 * The kernel's wake-ups of the words a section set go out after the
 * section has released the global mutex (fcntl_locking_wakes_flush, which
 * the outermost release of the mutex calls), so that a woken
 * waiter does not run only to queue for the mutex its waker still holds.
 * Waking late is safe: the word is set under the mutex, and a waiter that
 * finds it set does not sleep; a wake-up that reaches a record freed
 * meanwhile at most ends some other sleep early, and every sleeper looks
 * at its word again.  Per thread; a signal handler's request that flushes
 * the list of the code it interrupted only wakes those early.  A section
 * that sets more words than the list holds wakes the rest at once.
 */
constexpr unsigned PENDING_WAKES = 32;
thread_local uint32_t *tPending[PENDING_WAKES] __attribute__((tls_model("initial-exec")));
thread_local unsigned tPendingCount __attribute__((tls_model("initial-exec")));

void futex_wake_all(uint32_t *word)
{
    syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

/* A wake-up of `word` for after the mutex. */
void word_queue(uint32_t *word)
{
    const unsigned n = tPendingCount;
    if (n == PENDING_WAKES) {
        futex_wake_all(word);
        return;
    }
    tPending[n] = word;
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    tPendingCount = n + 1;
}

/* The waiter is to run its request again. */
void word_wake(uint32_t *word)
{
    ARENA_SAVE(word);
    __atomic_store_n(word, WAKE_RUN, __ATOMIC_RELEASE);
    word_queue(word);
}

/*
 * The waiters whose requests this thread's section applied.  They are
 * told (WAKE_GRANTED) only once the section has committed, still under
 * the mutex (fcntl_locking_grants_publish): a waiter that is told goes
 * on without the mutex, so it must never hear of a grant that a death
 * in the section would undo.  A death after the commit and before the
 * word is set leaves the waiter asleep on a request that is applied: its
 * bounded sleep runs out, and its request then finds the lock its own.
 */
thread_local ProcBlock *tGrants[PENDING_WAKES] __attribute__((tls_model("initial-exec")));
thread_local unsigned tGrantCount __attribute__((tls_model("initial-exec")));

bool grant_noted(const ProcBlock *b)
{
    for (unsigned i = 0; i < tGrantCount; i++)
        if (tGrants[i] == b)
            return true;
    return false;
}

/* Whether b's grant can be noted: it already is, or the list has room. */
bool grant_room(const ProcBlock *b)
{
    return tGrantCount < PENDING_WAKES || grant_noted(b);
}

/* Note b as granted, once; grant_room said there is room. */
void grant_note(ProcBlock *b)
{
    if (grant_noted(b))
        return;
    const unsigned n = tGrantCount;
    LIBC_ASSERT(n < PENDING_WAKES);
    tGrants[n] = b;
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    tGrantCount = n + 1;
}

} // namespace

void fcntl_locking_grants_publish()
{
    while (unsigned n = tGrantCount) {
        ProcBlock *b = tGrants[n - 1];
        tGrantCount = n - 1;
        __atomic_signal_fence(__ATOMIC_SEQ_CST);
        __atomic_store_n(&b->wake, WAKE_GRANTED, __ATOMIC_RELEASE);
        word_queue(&b->wake);
    }
}

void fcntl_locking_grants_forget()
{
    tGrantCount = 0;
}

/* The wake-ups the thread's sections left for after the mutex. */
void fcntl_locking_wakes_flush()
{
    while (unsigned n = tPendingCount) {
        uint32_t *word = tPending[n - 1];
        tPendingCount = n - 1;
        __atomic_signal_fence(__ATOMIC_SEQ_CST);
        futex_wake_all(word);
    }
}

namespace {

/* A thread cancelled in its wait never comes back to its call: its record
 * goes here, and the mutex taken for it is given back. */
void wait_cancelled(void *pb)
{
    if (terminating())
        return; /* the exit routine has disposed of it */
    GlobalLock held;
    if (terminating()) {
        held.let_go();
        return;
    }
    /* The request never comes back for its hold on the file either. */
    FileDesc *desc = static_cast<ProcBlock *>(pb)->desc;
    block_drop(static_cast<ProcBlock *>(pb));
    file_desc_release(desc);
}

/* The sleep, with the clean-up for a thread cancelled in it. */
int cancellable_sleep(ProcBlock *pb)
{
    int err;
    pthread_cleanup_push(wait_cancelled, pb);
    err = word_sleep(&pb->wake);
    pthread_cleanup_pop(0);
    return err;
}

/* Sleep until locks may have been released; 0 to run the request again,
 * RETRY when the holder's life is to be looked at, else the errno it
 * fails with.  The mutex is held again on return.  When the process is
 * ending, the exit routine has disposed of the record, and the call never
 * returns. */
/*
 * Before a waiter sleeps it watches its word a while: a lock handed on
 * between processes that take turns is usually let go within a few
 * microseconds, far sooner than a sleep and its wake-up take, and a
 * grant needs nothing else from the waiter.  Only a few waiters of the
 * instance watch at once, at most half the processors (under contention
 * more would only take processors from the holders), and a watcher lets
 * other threads of its processor run now and then.  The count is a hint
 * kept without the mutex; a waiter killed while it watches leaves it one
 * high, which only lets one fewer watch.  The word is read as a
 * caller's memory is (the exit routine may take the arena away
 * meanwhile).  A signal that comes meanwhile ends the watch; when its
 * handler was installed without SA_RESTART the wait ends with EINTR, as
 * the host's wait in the kernel does.  A cancellation waits for the
 * sleep.  WAKE_WAITING when the watch saw nothing, RETRY when the process
 * is ending.
 */
constexpr long WAIT_WATCHERS = 8;
constexpr long WAIT_WATCH_NS = 200000;
constexpr unsigned WATCH_CHECK = 64;  /* rounds between looks at the clock */
constexpr unsigned WATCH_YIELD = 512; /* rounds between yields */

constexpr long LOAD_LOOK_NS = 50 * 1000 * 1000;

long now_ns()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000L + t.tv_nsec;
}

/* The kernel's count of threads that run or wait for a processor now
 * (the fourth field of /proc/loadavg); -1 when it cannot be read. */
long runnable_threads()
{
    char buf[128];
    const long fd = syscall(SYS_openat, AT_FDCWD, "/proc/loadavg", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    const long n = syscall(SYS_read, fd, buf, sizeof buf - 1);
    syscall(SYS_close, fd);
    if (n <= 0)
        return -1;
    buf[n] = 0;
    const char *p = buf;
    for (int field = 0; field < 3 && p; field++)
        if ((p = strchr(p, ' ')))
            p++;
    return p ? strtol(p, nullptr, 10) : -1;
}

/* Whether processors stand idle, so that watching takes none from a
 * thread that could run: looked at every LOAD_LOOK_NS by one of the
 * process's waiters, the others take the last answer.  A watcher on a
 * loaded machine only keeps the holder it waits for off a processor. */
long gLoadNext;
bool gLoadIdle;

/* How many waiters may watch at once. */
uint32_t watchers_allowed()
{
    const long half = __libc_processors() / 2;
    return uint32_t(half < 1 ? 1 : half > WAIT_WATCHERS ? WAIT_WATCHERS : half);
}

bool processors_idle()
{
    const long now = now_ns();
    long next = __atomic_load_n(&gLoadNext, __ATOMIC_ACQUIRE);
    if (now < next ||
        !__atomic_compare_exchange_n(&gLoadNext, &next, now + LOAD_LOOK_NS, false,
                                     __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        return __atomic_load_n(&gLoadIdle, __ATOMIC_RELAXED);
    const long cpus = __libc_processors();
    /* the watchers of the moment are among the threads that run: they
     * would give their processors up to a thread that needs one */
    const long running = runnable_threads();
    const long watching =
        long(__atomic_load_n(&gpData->fcntl_locking->spinners, __ATOMIC_RELAXED));
    const bool idle = running >= 0 && running - watching + long(watchers_allowed()) < cpus;
    __atomic_store_n(&gLoadIdle, idle, __ATOMIC_RELAXED);
    return idle;
}

/* Signals held back while a waiter watches: all but those a fault
 * raises, which the fault handling of the caller's memory needs. */
void watch_mask(sigset_t *set)
{
    static const int faults[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP};
    sigfillset(set);
    for (int sig : faults)
        sigdelset(set, sig);
}

/* Signals held back by the watch that the thread's own mask lets in. */
bool signal_came(const sigset_t *own, sigset_t *came)
{
    if (sigpending(came) != 0)
        return false;
    bool any = false;
    for (int sig = 1; sig < NSIG; sig++)
        if (sigismember(came, sig) == 1) {
            if (sigismember(own, sig) == 1)
                sigdelset(came, sig);
            else
                any = true;
        }
    return any;
}

/* Whether one of the signals that came runs a handler that ends a wait:
 * one installed without SA_RESTART, as the host's F_SETLKW ends with
 * EINTR for it and is resumed by the kernel for the others.  Asked before
 * the handlers run, which may change their actions. */
bool interrupts_wait(const sigset_t *came)
{
    for (int sig = 1; sig < NSIG; sig++) {
        if (sigismember(came, sig) != 1)
            continue;
        struct sigaction sa;
        if (sigaction(sig, nullptr, &sa) != 0)
            continue;
        const bool handler = (sa.sa_flags & SA_SIGINFO) ||
                             (sa.sa_handler != SIG_IGN && sa.sa_handler != SIG_DFL);
        if (handler && !(sa.sa_flags & SA_RESTART))
            return true;
    }
    return false;
}

int watch_word(ProcBlock *pb)
{
    if (terminating() || !processors_idle())
        return WAKE_WAITING;
    uint32_t *count = &gpData->fcntl_locking->spinners;
    if (__atomic_fetch_add(count, 1, __ATOMIC_RELAXED) >= watchers_allowed()) {
        __atomic_fetch_sub(count, 1, __ATOMIC_RELAXED);
        return WAKE_WAITING;
    }
    /* A handler that ran in user space here would not end the wait as
     * one that interrupts the sleep does: signals wait until the watch
     * ends, which looks for them now and then. */
    sigset_t hold, own, came;
    watch_mask(&hold);
    pthread_sigmask(SIG_BLOCK, &hold, &own);
    const long t0 = now_ns();
    int seen = WAKE_WAITING;
    bool signalled = false;
    for (unsigned i = 1;; i++) {
        uint32_t w;
        if (terminating() || __libc_copy_user(&w, &pb->wake, sizeof w)) {
            pthread_sigmask(SIG_SETMASK, &own, nullptr);
            return RETRY; /* the count goes with the arena */
        }
        if (w) {
            seen = int(w);
            break;
        }
        if (i % WATCH_CHECK == 0) {
            if ((signalled = signal_came(&own, &came)) || now_ns() - t0 > WAIT_WATCH_NS)
                break;
        }
        if (i % WATCH_YIELD == 0)
            sched_yield();
        else
            __builtin_ia32_pause();
    }
    __atomic_fetch_sub(count, 1, __ATOMIC_RELAXED);
    const bool interrupted = signalled && seen == WAKE_WAITING && interrupts_wait(&came);
    pthread_sigmask(SIG_SETMASK, &own, nullptr);
    return interrupted ? EINTR : seen;
}

int block_sleep(GlobalLock &held, ProcBlock **ppb)
{
    ASSERT_GLOBAL_HELD();
    held.unlock();
    const int seen = watch_word(*ppb);
    const int err = seen == EINTR                         ? EINTR
                    : seen == RETRY || seen == WAKE_WAITING ? cancellable_sleep(*ppb)
                                                            : 0;
    /* Granted: the lock is ours, and the record waits for a later call.
     * The exit routine may take the arena away at any point of this, so
     * the word is read as a caller's memory is. */
    uint32_t word = WAKE_WAITING;
    if (err == 0 && !terminating() &&
        __libc_copy_user(&word, &(*ppb)->wake, sizeof word) == 0 && word == WAKE_GRANTED &&
        done_stash(*ppb))
        return GRANTED_AWAY;
    /* The exit routine holds the global mutex through the whole teardown:
     * touch neither it nor our record while it runs, nor after it (the
     * sleep ends by itself now and then, at any point of an exit). */
    if (held.lock_unless(terminating))
        /* a grant that came while a signal or the time limit ended the
         * sleep: the lock is ours all the same */
        return __atomic_load_n(&(*ppb)->wake, __ATOMIC_ACQUIRE) == WAKE_GRANTED ? GRANTED : err;
    /* The process is ending, and its exit routine has disposed of our
     * record.  As on the host, the request does not return: the thread
     * waits for the end, still at a cancellation point. */
    *ppb = nullptr;
    for (;;)
        pause();
}

/* Whether process pid, of identity start, has ended, asked of the kernel
 * with the mutex let go: the look takes far longer than a section.  Back
 * with the mutex held; when the process is ending meanwhile, its exit
 * routine has disposed of the request's record *ppb, and the request does
 * not return, as on the host. */
bool gone_unlocked(GlobalLock &held, pid_t pid, uint64_t start, ProcBlock **ppb)
{
    held.unlock();
    const bool gone = __libc_process_gone(pid, start) != 0;
    if (!held.lock_unless(terminating)) {
        *ppb = nullptr;
        for (;;)
            pause();
    }
    return gone;
}

/*
 * A holder that waits for the request's process closes a cycle, unless it
 * has ended without its exit routine.  Whether it lives is asked of the
 * kernel (a pidfd, or /proc), which takes far longer than a section: it
 * is looked at with the mutex let go, and the request then runs again,
 * with *alive naming the holder seen alive; a cycle with it found by that
 * look is a deadlock (a look that finds no cycle forgets the holder
 * seen).  One seen gone is reaped (looked at once more under the mutex).
 * The request's record, if it has one, is marked to run again first, so
 * that no release applies the request meanwhile.  EDEADLK, RETRY when the
 * holder was reaped, 0 to run the request again.
 */
int cycle_check(GlobalLock &held, pid_t cycle, ProcBlock **ppb, pid_t *alive)
{
    ASSERT_GLOBAL_HELD();
    if (cycle == *alive)
        return EDEADLK;
    const ProcDesc *pd = get_proc_desc_ex(cycle, HashMapOpt_None);
    if (!pd)
        return EDEADLK; /* never attached: nothing to reap */
    const uint64_t start = pd->start;
    if (*ppb) {
        ARENA_SAVE(&(*ppb)->wake);
        __atomic_store_n(&(*ppb)->wake, WAKE_RUN, __ATOMIC_RELAXED);
    }
    const bool gone = gone_unlocked(held, cycle, start, ppb);
    if (gone && reap_if_gone(cycle))
        return RETRY;
    *alive = cycle;
    return 0;
}

/*
 * A sleep of the request ran out: whether the holder of `conflict` has
 * ended without its exit routine.  Whether a process lives is asked of
 * the kernel (a pidfd, or /proc), which takes far longer than a section,
 * and under contention many sleeps run out: the look is made with the
 * mutex let go.  The request still waits meanwhile, and a release may
 * apply it.  Only a holder seen gone is looked at once more under the
 * mutex, and reaped.  Shared readers, and a holder with an exec under
 * way, are settled under the mutex as before a sleep.  0 when nothing
 * changed, GRANTED when a release applied the request meanwhile, else
 * RETRY: the mutex was let go or something was reaped, and the list is to
 * be looked at again.
 */
int holder_looked_at(GlobalLock &held, const FcntlLock *conflict, pid_t pid, ProcBlock **ppb)
{
    ASSERT_GLOBAL_HELD();
    if (conflict->type == 'r' || !*ppb)
        return holders_reaped(conflict, pid) ? RETRY : 0;
    const pid_t holder = conflict->pid;
    if (holder == gPid)
        return 0;
    const ProcDesc *pd = get_proc_desc_ex(holder, HashMapOpt_None);
    if (!pd)
        return 0; /* never attached: nothing to reap */
    if (pd->exec_drop)
        return holder_settled(holder) ? RETRY : 0;
    const uint64_t start = pd->start;
    const bool gone = gone_unlocked(held, holder, start, ppb);
    if (__atomic_load_n(&(*ppb)->wake, __ATOMIC_ACQUIRE) == WAKE_GRANTED)
        return GRANTED;
    if (gone)
        reap_if_gone(holder);
    return RETRY;
}

/* The wait of an F_SETLKW request that `conflict` blocks.  *ppb is the
 * request's waiting record, made and listed by its first wait and kept
 * across its retries; the request drops it, unless the wait took it
 * away.  *alive: the holder last seen alive by the deadlock check. */
int fcntl_locking_wait(GlobalLock &held, const FcntlLock *conflict, const LockRequest *req,
                       ProcBlock **ppb, pid_t *alive)
{
    ASSERT_GLOBAL_HELD();
    LIBC_ASSERT(req->type != F_UNLCK);
    if (pid_t cycle = lock_deadlocks(conflict, req->pid))
        return cycle_check(held, cycle, ppb, alive);
    /* what was seen alive before a sleep tells nothing after it */
    *alive = 0;
    const pid_t blocker = lock_other_pid(conflict, req->pid);
    if (!*ppb) {
        *ppb = block_new(req);
        if (!*ppb)
            return ENOLCK;
        /* A release may apply the request for us; the file is noted when
         * we learn of it, so that a wait that ends otherwise leaves
         * nothing, and a close meanwhile forgets nothing granted later. */
        block_link(*ppb, blocker);
    } else {
        ARENA_SAVE(&(*ppb)->wake);
        __atomic_store_n(&(*ppb)->wake, WAKE_WAITING, __ATOMIC_RELAXED);
        block_set_blocker(*ppb, blocker);
    }
    return block_sleep(held, ppb);
}

/* Mark l, the last segment of the range, after cutting off what lies
 * beyond the range's end.  -1: no memory. */
int lock_mark_to_end(FcntlLock *l, const LockRequest *req, LockSpan *s)
{
    ASSERT_GLOBAL_HELD();
    if (req->end < lock_end(l) && !lock_split(req->desc, l, req->end + 1))
        return -1;
    if (lock_mark(l, req->type, req->pid))
        return -1;
    s->changed = true;
    return 0;
}

/* Other processes' locks in the range stay as they are: change the
 * segments after lb one by one. */
int lock_apply_each(const LockRequest *req, LockSpan *s)
{
    ASSERT_GLOBAL_HELD();
    if (lock_needs_mark(s->le, req->type, req->pid) && lock_mark_to_end(s->le, req, s))
        return -1;
    for (FcntlLock *l = s->lb->next; l != s->le; l = l->next) {
        LIBC_ASSERT(l);
        if (lock_needs_mark(l, req->type, req->pid)) {
            if (lock_mark(l, req->type, req->pid))
                return -1;
            s->changed = true;
            ARENA_CHECKPOINT();
        }
    }
    s->last = s->le;
    return 0;
}

/* Only our own locks and free space: lb, which has the requested state
 * now, swallows the range. */
void lock_collapse(const LockRequest *req, LockSpan *s)
{
    ASSERT_GLOBAL_HELD();
    FcntlLock *lb = s->lb, *le = s->le;
    /* one segment at a time, each unlinked before it goes, so that the
     * list is whole after every step */
    while (FcntlLock *l = lb->next) {
        if (l == le)
            break;
        if (l->type)
            s->changed = true;
        ARENA_SAVE(&lb->next);
        lb->next = l->next;
        lock_free(req->desc, l);
        ARENA_CHECKPOINT();
    }
    LIBC_ASSERT(lb->next == le);
    if (le->type)
        s->changed = true;
    if (lock_end(le) == req->end) {
        ARENA_SAVE(&lb->next);
        lb->next = le->next;
        lock_free(req->desc, le);
    } else {
        ARENA_SAVE(&le->start);
        le->start = req->end + 1;
    }
}

/*
 * Apply the request to the span the scan found.  On success s->last is
 * the last segment the request changed, the end of the stretch to merge.
 * -1: no memory for a split or a reader list; what changed so far keeps
 * its new state and the list stays valid.
 */
int lock_apply(const LockRequest *req, LockSpan *s)
{
    ASSERT_GLOBAL_HELD();
    s->changed = false;
    s->last = s->lb;
    if (lock_needs_mark(s->lb, req->type, req->pid)) {
        if (s->lb->start < req->start) {
            FcntlLock *n = lock_split(req->desc, s->lb, req->start);
            if (!n)
                return -1;
            if (s->le == s->lb)
                s->le = n;
            s->lpb = s->lb;
            s->lb = n;
            s->last = n;
        }
        if (s->lb == s->le)
            return lock_mark_to_end(s->lb, req, s);
        if (lock_mark(s->lb, req->type, req->pid))
            return -1;
        s->changed = true;
    } else if (s->lb == s->le) {
        return 0;
    }
    if (s->foreign)
        return lock_apply_each(req, s);
    lock_collapse(req, s);
    return 0;
}

/* A request the scan found no conflict for: apply it, merge what it
 * changed and wake the waiters it may let in. */
int lock_update(FileDesc *desc, const LockRequest *req, LockSpan *s)
{
    ASSERT_GLOBAL_HELD();
    int err = 0;
    if (req->type != F_UNLCK)
        held_note(&req->id);
    if (lock_apply(req, s))
        err = ENOLCK;
    else
        optimize_locks(desc, s->lpb, s->lb, s->last);
    /* An unlock, and equally a write lock turned into a read lock, may let
     * waiters in. */
    const bool released = (req->type == F_UNLCK && (s->changed || err)) ||
                          (req->type == F_RDLCK && s->own_write);
    if (released && gpData->fcntl_locking->blocked)
        fcntl_locking_wake(desc, req->pid, req->start, req->end);
    return err;
}

/* F_SETLK, and F_SETLKW when `wait` is set; 0 or the errno it fails
 * with, or PATH_WANTED for an F_SETLKW that must wait while its
 * wait_path is unread (nothing kept).  The request holds the file's
 * record while it runs, waits included. */
int lock_set(LockRequest *req, bool wait)
{
    GlobalLock held;
    done_sweep();
    /* A request that never lets the mutex go needs no hold of its own on
     * a record the process already holds: nothing can free it meanwhile.
     * One that waits does, as a close in another thread may give the
     * process's hold back while it sleeps. */
    FileDesc *desc = held_record(&req->id);
    const bool hold = wait || !desc;
    if (!desc) {
        char path[PATH_MAX] = "";
        if (!get_file_desc(&req->id, nullptr, 0)) {
            /* Nobody holds a lock on a file without a record: nothing to
             * undo. */
            if (req->type == F_UNLCK)
                return 0;
            request_path(req, path, sizeof path);
        }
        desc = file_desc_hold(&req->id, path);
        if (!desc)
            return ENOLCK;
    } else if (hold) {
        ARENA_SAVE(&desc->users);
        ++desc->users;
    }
    req->desc = desc;
    ProcBlock *pb = nullptr;
    int err;
    /* Whether F_SETLKW's conflict is to be checked for a dead holder:
     * after a sleep that ran out, not at every wait or wake-up (it asks
     * the kernel).  F_SETLK checks before it fails. */
    bool check = false;
    pid_t alive = 0;
    for (;;) {
        LockSpan s;
        lock_find(desc, req, &s);
        lock_conflict(req, &s);
        if (!s.conflict) {
            err = lock_update(desc, req, &s);
            break;
        }
        if (!wait) {
            if (holders_reaped(s.conflict, req->pid))
                continue;
            err = EAGAIN;
            break;
        }
        if (!req->wait_path) {
            err = PATH_WANTED;
            break;
        }
        if (check) {
            check = false;
            const int looked = holder_looked_at(held, s.conflict, req->pid, &pb);
            if (looked == GRANTED) {
                held_note(&req->id);
                err = 0;
                break;
            }
            if (looked == RETRY)
                continue;
        }
        err = fcntl_locking_wait(held, s.conflict, req, &pb, &alive);
        /* granted by a release, its record left for a later call */
        if (err == GRANTED_AWAY)
            return 0;
        if (err == GRANTED) {
            held_note(&req->id);
            err = 0;
            break;
        }
        check = err == RETRY;
        if (err == RETRY)
            continue;
        if (err)
            break;
        /* woken: the list may look quite different now */
    }
    /* The process is ending: its exit took our record and our hold. */
    if (!held.owns())
        return err;
    if (pb)
        block_drop(pb);
    if (hold)
        file_desc_release(desc);
    return err;
}

/* F_GETLK, F_SETLK and F_SETLKW.  The caller's struct flock is only
 * copied in and out: a bad pointer gets EFAULT, as from the host, where a
 * plain access would crash the process. */
int lock_command(int fildes, int cmd, struct flock *user)
{
    struct flock fl;
    if (__libc_copy_user(&fl, user, sizeof fl)) {
        /* the host looks at the descriptor first */
        unsigned flags;
        FileId id;
        if (file_target(fildes, &flags, &id) && errno == EBADF)
            return -1;
        errno = EFAULT;
        return -1;
    }
    LockRequest req;
    if (request_from_flock(fildes, cmd, &fl, &req))
        return -1;
    if (cmd == F_GETLK) {
        lock_test(&req, &fl);
        return __libc_copy_user(user, &fl, sizeof fl);
    }
    int err = lock_set(&req, cmd == F_SETLKW);
    if (err == PATH_WANTED) {
        /* An F_SETLKW that waits reads its waiting record's path with the
         * mutex let go (a lookup of the descriptor and a copy, too long a
         * part of a section that every waiter of a contended file queues
         * behind), and only then: a request granted at once needs none. */
        char wait_path[PATH_MAX];
        req.wait_path = request_path(&req, wait_path, sizeof wait_path);
        err = lock_set(&req, true);
    }
    fcntl_locking_wakes_flush();
    if (err) {
        errno = err;
        return -1;
    }
    return 0;
}

} // namespace

/* ---- the lock list -------------------------------------------------- */

off_t lock_end(const FcntlLock *l)
{
    ASSERT_GLOBAL_HELD();
    return l->next ? l->next->start - 1 : OFF_MAX;
}

void lock_free(FcntlLock *l)
{
    ASSERT_GLOBAL_HELD();
    if (l->type == 'r')
        free(l->pids);
    free(l);
}

/*
 * A file's record keeps up to SPARE_SEGMENTS segments that merges let go,
 * for its next splits: a lock and its unlock on an idle file split off
 * and merge away the same two segments every time, and the heap's
 * allocation and free of each cost more saves and list walks than the
 * spare list's two stores.  They go with the record.
 */
constexpr int SPARE_SEGMENTS = 2;

/* A zero-filled segment, the file's spare when it has one (the record is
 * desc's; null for none); null when the heap is full. */
FcntlLock *segment_new(FileDesc *desc)
{
    ASSERT_GLOBAL_HELD();
    if (FcntlLock *n = desc ? desc->fcntl_spare : nullptr) {
        ARENA_SAVE(&desc->fcntl_spare);
        desc->fcntl_spare = n->next;
        ARENA_SAVE(n);
        memset(n, 0, sizeof *n);
        return n;
    }
    return static_cast<FcntlLock *>(global_alloc(sizeof(FcntlLock)));
}

void lock_free(FileDesc *desc, FcntlLock *l)
{
    ASSERT_GLOBAL_HELD();
    FcntlLock *spare = desc->fcntl_spare;
    int kept = 0;
    for (const FcntlLock *s = spare; s; s = s->next)
        kept++;
    if (kept >= SPARE_SEGMENTS) {
        lock_free(l);
        return;
    }
    if (l->type == 'r')
        free(l->pids);
    ARENA_SAVE(l);
    memset(l, 0, sizeof *l);
    l->next = spare;
    ARENA_SAVE(&desc->fcntl_spare);
    desc->fcntl_spare = l;
}

FcntlLock *lock_split(FcntlLock *l, off_t split)
{
    return lock_split(nullptr, l, split);
}

FcntlLock *lock_split(FileDesc *desc, FcntlLock *l, off_t split)
{
    ASSERT_GLOBAL_HELD();
    LIBC_ASSERT(l);
    LIBC_ASSERT(l->start < split && split <= lock_end(l));
    FcntlLock *n = segment_new(desc);
    if (!n)
        return nullptr;
    n->start = split;
    n->type = l->type;
    if (l->type == 'r') {
        /* each half owns its readers, so that one leaving one half does
         * not change the other */
        const PidList *list = l->pids;
        LIBC_ASSERT(list);
        const size_t bytes = pidlist_bytes(list->size);
        auto *copy = static_cast<PidList *>(global_alloc(bytes));
        if (!copy) {
            if (desc)
                lock_free(desc, n);
            else
                free(n);
            return nullptr;
        }
        memcpy(copy, list, bytes);
        n->pids = copy;
    } else {
        n->pid = l->pid;
    }
    n->next = l->next;
    ARENA_SAVE(&l->next);
    l->next = n;
    return n;
}

int lock_mark(FcntlLock *l, int type, pid_t pid)
{
    ASSERT_GLOBAL_HELD();
    switch (type) {
    case F_RDLCK:
        if (l->type == 'r')
            return reader_join(l, pid);
        if (l->type == 'R') {
            LIBC_ASSERT(l->pid && l->pid != pid);
            auto *list = static_cast<PidList *>(global_alloc(pidlist_bytes(PIDLIST_STEP)));
            if (!list)
                return -1;
            list->size = PIDLIST_STEP;
            list->used = 2;
            list->list[0] = l->pid;
            list->list[1] = pid;
            ARENA_SAVE(l);
            l->type = 'r';
            l->pids = list;
            return 0;
        }
        /* free, or our own write lock turned into a read lock */
        LIBC_ASSERT((l->type == 0 && l->pid == 0) || l->pid == pid);
        ARENA_SAVE(l);
        l->type = 'R';
        l->pid = pid;
        return 0;
    case F_WRLCK:
        LIBC_ASSERT(l->type != 'W' && l->type != 'r');
        LIBC_ASSERT((l->type == 0 && l->pid == 0) || l->pid == pid);
        ARENA_SAVE(l);
        l->type = 'W';
        l->pid = pid;
        return 0;
    case F_UNLCK:
        LIBC_ASSERT(l->type != 0);
        if (l->type == 'r') {
            reader_leave(l, pid);
        } else {
            ARENA_SAVE(l);
            l->type = 0;
            l->pid = 0;
        }
        return 0;
    }
    LIBC_ASSERT(0);
    return -1;
}

bool lock_needs_mark(const FcntlLock *l, int type, pid_t pid)
{
    ASSERT_GLOBAL_HELD();
    switch (type) {
    case F_UNLCK:
        return l->type != 0 && lock_has_pid(l, pid);
    case F_WRLCK:
        return l->type != 'W';
    case F_RDLCK:
        if (l->type == 'R' || l->type == 'r')
            return !lock_has_pid(l, pid);
        return true;
    }
    return false;
}

bool lock_has_pid(const FcntlLock *l, pid_t pid)
{
    ASSERT_GLOBAL_HELD();
    LIBC_ASSERT(l->type != 0 && pid != 0);
    if (l->type != 'r')
        return l->pid == pid;
    LIBC_ASSERT(l->pids && l->pids->used);
    for (uint32_t i = 0; i < l->pids->size; i++)
        if (l->pids->list[i] == pid)
            return true;
    return false;
}

pid_t first_pid(const FcntlLock *l)
{
    ASSERT_GLOBAL_HELD();
    if (l->type != 'r')
        return l->pid;
    for (uint32_t i = 0; i < l->pids->size; i++)
        if (l->pids->list[i])
            return l->pids->list[i];
    LIBC_ASSERT(FALSE);
    return 0;
}

void optimize_locks(FileDesc *desc, FcntlLock *lpb, FcntlLock *lb, FcntlLock *le)
{
    ASSERT_GLOBAL_HELD();
    LIBC_ASSERT(desc);
    LIBC_ASSERT((!lpb && lb == desc->fcntl_locks) || lpb->next == lb);
    FcntlLock *left = lpb ? lpb : lb;
    /* whether left is le, or has swallowed it: le may be freed on the way,
     * so it is only ever compared before that */
    bool at_le = left == le;
    while (FcntlLock *right = left->next) {
        if (lock_mergeable(left, right)) {
            if (right == le)
                at_le = true;
            ARENA_SAVE(&left->next);
            left->next = right->next;
            lock_free(desc, right);
            /* merges change no lock: what is done so far may stay */
            ARENA_CHECKPOINT();
            continue;
        }
        if (at_le)
            break;
        left = right;
        at_le = left == le;
    }
}

/* ---- waiting and waking ---------------------------------------------- */

void fcntl_locking_init(bool kept)
{
    ASSERT_GLOBAL_HELD();
    gPid = getpid();
    /* a forked child's table is its parent's, holds and all */
    done_forget();
    gHeldCount = 0;
    gHeldOverflow = kept;
    held_publish();
    if (gpData->refcnt == 1) {
        ARENA_SAVE(&gpData->fcntl_locking);
        gpData->fcntl_locking = static_cast<FcntlLocking *>(global_alloc(sizeof(FcntlLocking)));
    }
    LIBC_ASSERT(gpData->fcntl_locking);
}

namespace {

/*
 * A release met b's range: apply b's request for its waiter if nothing
 * blocks it now.  One still blocked sleeps on, with the holder it waits
 * for brought up to date for the deadlock check; that holder's release
 * looks at it again.  A request that would itself let waiters in (a write
 * lock of the waiter's turned into a read lock), one the heap has no room
 * for, and one past what the section can note as granted are woken to
 * run again instead.
 */
void waiter_let_in(FileDesc *desc, ProcBlock *b)
{
    ASSERT_GLOBAL_HELD();
    LockRequest req;
    req.type = b->type == 'W' ? F_WRLCK : F_RDLCK;
    req.start = b->start;
    req.end = b->end;
    req.pid = b->pid;
    req.desc = desc;
    req.wait_path = nullptr;
    LockSpan s;
    lock_find(desc, &req, &s);
    lock_conflict(&req, &s);
    if (s.conflict) {
        block_set_blocker(b, lock_other_pid(s.conflict, b->pid));
        return;
    }
    if ((req.type == F_RDLCK && s.own_write) || !grant_room(b) || lock_apply(&req, &s)) {
        /* a request that did not fit runs again: its run finds what was
         * done of it.  It is noted as granted only once all of it is
         * applied, else the publication would tell it a lock it lacks. */
        word_wake(&b->wake);
        return;
    }
    optimize_locks(desc, s.lpb, s.lb, s.last);
    grant_note(b);
}

} // namespace

/* Each waiter is one step that leaves every record whole, so the section
 * may commit after any of them: the saves of a release grow with its
 * waiters, and would overflow the log with enough of them.  The records
 * stay listed with their requests; a woken or granted one is passed over
 * until its request waits again.  No yield here: the waker holds the
 * global mutex, which a woken request needs first. */
void fcntl_locking_wake_all()
{
    ASSERT_GLOBAL_HELD();
    for (ProcBlock *b = gpData->fcntl_locking->blocked; b; b = b->next)
        if (__atomic_load_n(&b->wake, __ATOMIC_RELAXED) == WAKE_WAITING) {
            word_wake(&b->wake);
            ARENA_CHECKPOINT();
        }
}

void fcntl_locking_wake(FileDesc *desc, pid_t releaser, off_t start, off_t end)
{
    ASSERT_GLOBAL_HELD();
    /* Only a request on the file whose range meets what was let go, and
     * that waits for the releaser, can have been let in: any other still
     * finds what blocked it.  A grant is told only once the section's end
     * has committed it; one a checkpoint committed before a death stays
     * applied, its waiter untold until its bounded sleep runs out and its
     * request finds the lock its own.  A record that moves to another
     * blocker's chain may come round again behind us (the chains share
     * buckets); it then names another blocker and is passed over. */
    ProcBlock *next;
    for (ProcBlock *b = *blocker_chain(releaser, desc); b; b = next) {
        next = b->bnext;
        if (b->blocker == releaser && b->desc == desc && b->start <= end && start <= b->end &&
            __atomic_load_n(&b->wake, __ATOMIC_RELAXED) == WAKE_WAITING) {
            waiter_let_in(desc, b);
            ARENA_CHECKPOINT();
        }
    }
}

/* ---- per file, close and exit ----------------------------------------- */

int fcntl_locking_filedesc_init(FileDesc *desc)
{
    ASSERT_GLOBAL_HELD();
    desc->fcntl_locks = static_cast<FcntlLock *>(global_alloc(sizeof(FcntlLock)));
    return desc->fcntl_locks ? 0 : -1;
}

bool fcntl_locking_filedesc_busy(const FileDesc *desc)
{
    ASSERT_GLOBAL_HELD();
    for (const FcntlLock *l = desc->fcntl_locks; l; l = l->next)
        if (l->type)
            return true;
    return false;
}

void fcntl_locking_filedesc_term(FileDesc *desc)
{
    ASSERT_GLOBAL_HELD();
    FcntlLock **lists[] = {&desc->fcntl_locks, &desc->fcntl_spare};
    for (FcntlLock **list : lists) {
        FcntlLock *l = *list;
        ARENA_SAVE(list);
        *list = nullptr;
        while (l) {
            FcntlLock *n = l->next;
            lock_free(l);
            l = n;
        }
    }
}

bool fcntl_locking_any_held()
{
    /* a lock granted to a waiter that returned is noted at the sweep of
     * its record, which a close makes first */
    return __atomic_load_n(&gHeldAny, __ATOMIC_ACQUIRE) != 0 ||
           __atomic_load_n(&gDoneCount, __ATOMIC_ACQUIRE) != 0;
}

int fcntl_locking_close(int fildes)
{
    if (!fcntl_locking_any_held())
        return 0;
    const int err = errno;
    FileId id;
    /* Closing a descriptor that only names its file (O_PATH) releases
     * nothing on the host.  The identity alone tells whether the file is
     * one of ours; only then is the access mode asked for. */
    if (__libc_FH_id(fildes, &id) == 0) {
        bool ours;
        {
            GlobalLock held;
            done_sweep();
            ours = held_contains(&id);
        }
        if (ours) {
            const long fl = syscall(SYS_fcntl, fildes, F_GETFL);
            if (fl >= 0 && !(fl & O_PATH))
                fcntl_locking_release(&id);
        }
    }
    errno = err;
    return 0;
}

void fcntl_locking_release(const FileId *id)
{
    /* Not attached yet (a close in another module's start-up): nothing
     * can be locked. */
    if (!gpData || gMutex == NULLHANDLE)
        return;
    const pid_t pid = gPid;
    {
        GlobalLock held;
        LIBC_ASSERT(gpData->files);
        done_sweep();
        held_forget(id);
        FileDesc *desc = get_file_desc(id, nullptr, 0);
        if (desc && lock_release_pid(desc, pid)) {
            if (gpData->fcntl_locking->blocked)
                fcntl_locking_wake(desc, pid, 0, OFF_MAX);
            file_desc_reap(desc);
        }
    }
    fcntl_locking_wakes_flush();
}

FileId *fcntl_locking_files_held(size_t *count)
{
    const pid_t pid = gPid;
    FileId *ids = nullptr;
    size_t n = 0, room = 0;
    *count = 0;
    if (!gpData || gMutex == NULLHANDLE)
        return nullptr;
    GlobalLock held;
    if (!gpData->files)
        return nullptr;
    for (int i = 0; i < FILE_BUCKET_COUNT; i++)
        for (const FileDesc *desc = gpData->files[i]; desc; desc = desc->next) {
            const FcntlLock *l = desc->fcntl_locks;
            while (l && !(l->type && lock_has_pid(l, pid)))
                l = l->next;
            if (!l)
                continue;
            if (n == room) {
                room = room ? 2 * room : 16;
                auto *grown = static_cast<FileId *>(realloc(ids, room * sizeof *ids));
                if (!grown) {
                    free(ids);
                    *count = SIZE_MAX;
                    return nullptr;
                }
                ids = grown;
            }
            ids[n++] = desc->id;
        }
    *count = n;
    return ids;
}

void fcntl_locking_reap(ProcDesc *gone, ReapWhy why)
{
    ASSERT_GLOBAL_HELD();
    FcntlLocking *locking = gpData->fcntl_locking;
    if (!locking || !gpData->files)
        return;
    const pid_t pid = gone->pid;
    bool released = false;
    if (why == REAP_EXEC) {
        /* the new image keeps every lock but those the exec closed */
        if (const ExecDrop *drop = gone->exec_drop)
            for (uint32_t i = 0; i < drop->count; i++) {
                FileDesc *desc = get_file_desc(&drop->files[i].id, nullptr, 0);
                if (desc && lock_release_pid(desc, pid)) {
                    released = true;
                    file_desc_reap(desc);
                }
                ARENA_CHECKPOINT();
            }
    } else {
        for (int i = 0; i < FILE_BUCKET_COUNT; i++) {
            FileDesc *next;
            for (FileDesc *desc = gpData->files[i]; desc; desc = next) {
                next = desc->next;
                if (lock_release_pid(desc, pid)) {
                    released = true;
                    file_desc_reap(desc);
                }
                ARENA_CHECKPOINT();
            }
        }
    }
    /* its waits (the image before an exec had no other thread left to
     * come back for them either), with their holds of the files */
    blocks_free(&locking->blocked, pid);
    if (released && locking->blocked)
        fcntl_locking_wake_all();
}

void fcntl_locking_term()
{
    ASSERT_GLOBAL_HELD();
    __atomic_store_n(&gbTerminate, 1, __ATOMIC_RELEASE);
    const pid_t pid = gPid;
    bool released = false;
    if (gpData->files)
        for (int i = 0; i < FILE_BUCKET_COUNT; i++)
            for (FileDesc *desc = gpData->files[i]; desc; desc = desc->next) {
                if (lock_release_pid(desc, pid))
                    released = true;
                ARENA_CHECKPOINT();
            }
    held_clear();

    FcntlLocking *locking = gpData->fcntl_locking;
    if (!locking)
        return; /* the start-up stopped before locking was set up */
    /* Our threads that still wait will not come back for their records
     * once they see gbTerminate, woken or not.  One asleep on a freed
     * record wakes at most early, when the block serves again, and then
     * only reads the word. */
    blocks_free(&locking->blocked, pid);
    done_forget();
    if (released && locking->blocked)
        fcntl_locking_wake_all();
    /* the teardown holds the mutex to its end: no later flush */
    fcntl_locking_wakes_flush();

    if (gpData->refcnt == 0) {
        blocks_free(&locking->blocked, 0);
        ARENA_SAVE(&gpData->fcntl_locking);
        gpData->fcntl_locking = nullptr;
        free(locking);
    }
}

/* ---- the export ------------------------------------------------------- */

extern "C" int fcntl(int fildes, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    const intptr_t arg = va_arg(ap, intptr_t);
    va_end(ap);
    if (cmd != F_GETLK && cmd != F_SETLK && cmd != F_SETLKW)
        return _std_fcntl(fildes, cmd, arg);
    return lock_command(fildes, cmd, reinterpret_cast<struct flock *>(arg));
}

/* The same command set: on this host struct flock is already 64-bit. */
extern "C" int fcntl64(int fildes, int cmd, ...) __attribute__((alias("fcntl")));

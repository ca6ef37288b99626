/*
 * Advisory record locks that hold across processes.
 *
 * The runtime's own fcntl knows locks only inside one process, so the
 * lock commands are answered here from lock lists in the shared arena:
 * one list per file (by native path), shared by every descriptor of every
 * process.  Locks belong to a process; a request of a process replaces
 * that process's own locks in its range and never conflicts with them.
 * Every other command goes to the runtime unchanged.
 *
 * F_SETLKW sleeps on one event that all waiters share; whoever releases
 * locks posts it and every waiter re-runs its whole request.
 */
#include "fcntl/fcntl.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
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

/* How long a waiter that passed on a post it took from another lets that
 * one take it before it waits again itself: the first time only the rest
 * of its time slice (the other is normally a few instructions short of
 * its wait), after that a millisecond each time, so that a late waiter
 * that is held up costs a slow poll rather than a spin. */
constexpr ULONG RELAY_PAUSE_MS = 1;

size_t pidlist_bytes(uint32_t slots)
{
    return sizeof(PidList) + slots * sizeof(pid_t);
}

/* A second process joins the readers of an 'r' segment. */
int reader_join(FcntlLock *l, pid_t pid)
{
    LIBC_ASSERT(l->pids && l->pids->used);
    PidList *list = l->pids;
    if (list->used < list->size) {
        /* the lowest hole first, so that a reader joining a list with a
         * hole costs no allocation */
        uint32_t i = 0;
        while (i < list->size && list->list[i])
            i++;
        LIBC_ASSERT(i < l->pids->size);
        list->list[i] = pid;
        list->used++;
        return 0;
    }
    LIBC_ASSERT(l->pids->used == l->pids->size);
    auto *grown = static_cast<PidList *>(realloc(list, pidlist_bytes(list->size + PIDLIST_STEP)));
    if (!grown)
        return -1;
    memset(&grown->list[grown->size], 0, PIDLIST_STEP * sizeof(pid_t));
    grown->list[grown->size] = pid;
    grown->size += PIDLIST_STEP;
    grown->used++;
    l->pids = grown;
    return 0;
}

/* A reader leaves an 'r' segment; with one reader left it is 'R' again. */
void reader_leave(FcntlLock *l, pid_t pid)
{
    LIBC_ASSERT(l->pids && l->pids->used);
    uint32_t i = 0;
    while (i < l->pids->size && l->pids->list[i] != pid)
        i++;
    LIBC_ASSERT(i < l->pids->size);
    PidList *list = l->pids;
    list->list[i] = 0;
    if (--list->used > 1)
        return;
    pid_t rest = 0;
    for (i = 0; list->used && i < list->size; i++)
        if (list->list[i])
            rest = list->list[i];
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
    if (l->type != 'r')
        return l->pid;
    for (uint32_t i = 0; i < l->pids->size; i++)
        if (l->pids->list[i] && l->pids->list[i] != pid)
            return l->pids->list[i];
    return 0;
}

bool lock_mergeable(const FcntlLock *a, const FcntlLock *b)
{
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
    bool released = false;
    for (FcntlLock *l = desc->fcntl_locks; l; l = l->next)
        if (lock_needs_mark(l, F_UNLCK, pid)) {
            lock_mark(l, F_UNLCK, pid);
            released = true;
        }
    if (released)
        optimize_locks(desc, nullptr, desc->fcntl_locks, nullptr);
    return released;
}

bool block_unlink(ProcBlock **head, const ProcBlock *pb)
{
    for (ProcBlock **p = head; *p; p = &(*p)->next)
        if (*p == pb) {
            *p = pb->next;
            return true;
        }
    return false;
}

/* Free the waiting records of `pid` in a list, or all of them for pid 0. */
void blocks_free(ProcBlock **head, pid_t pid)
{
    ProcBlock **p = head;
    while (ProcBlock *b = *p) {
        if (pid && b->pid != pid) {
            p = &b->next;
            continue;
        }
        *p = b->next;
        free(b);
    }
}

bool terminating()
{
    return __atomic_load_n(&gbTerminate, __ATOMIC_ACQUIRE);
}

enum LockWait {
    LOCK_WAIT_RETRY,   /* woken: run the request again */
    LOCK_WAIT_FAILED,  /* *err tells why; the mutex is held */
    LOCK_WAIT_EXITING, /* the process is ending: the record is not ours any
                        * more and the mutex is not held */
};

/*
 * Sleep until locks may have been released.
 *
 * One event serves every waiter.  A post releases only the threads that
 * sleep on it at that moment; a post nobody waits for stays until the next
 * wait takes it.  Between registering and going to sleep a waiter does not
 * hold the global mutex, so a wake-up can take its record out of `blocked`
 * before it sleeps, and another thread can take the post.  Such records go
 * to `woken` instead of simply being dropped, and whoever comes back from
 * a wait while `woken` is not empty posts again: the post is handed on
 * until every woken request has come back, and the late one finds it
 * either waiting for it or arriving while it sleeps.
 */
LockWait fcntl_locking_wait(const FcntlLock *conflict, const struct flock *fl, off_t start,
                            off_t end, const char *path, pid_t pid, ProcBlock **ppb, int *err)
{
    LIBC_ASSERT(fl->l_type != F_UNLCK);
    FcntlLocking *locking = gpData->fcntl_locking;

    /* A holder that already waits for us would wait forever. */
    for (const ProcBlock *b = locking->blocked; b; b = b->next)
        if (b->blocker == pid && lock_has_pid(conflict, b->pid)) {
            *err = EDEADLK;
            return LOCK_WAIT_FAILED;
        }

    ProcBlock *pb = *ppb;
    if (!pb) {
        pb = static_cast<ProcBlock *>(global_alloc(sizeof(ProcBlock)));
        if (!pb) {
            *err = ENOLCK;
            return LOCK_WAIT_FAILED;
        }
        pb->pid = pid;
        pb->type = fl->l_type == F_WRLCK ? 'W' : 'R';
        pb->start = start;
        pb->end = end;
        /* the record is zero-filled: the last byte stays the terminator */
        memcpy(pb->path, path, strnlen(path, PROCBLOCK_PATH - 1));
        *ppb = pb;
    }
    pb->blocker = lock_other_pid(conflict, pid);
    pb->next = locking->blocked;
    locking->blocked = pb;

    const HEV hev = locking->hEvSem;
    unsigned relays = 0;
    for (;;) {
        global_unlock();
        if (relays)
            DosSleep(relays == 1 ? 0 : RELAY_PAUSE_MS);
        APIRET arc = DosWaitEventSem(hev, SEM_INDEFINITE_WAIT);
        LIBC_ASSERT(arc == NO_ERROR || arc == ERROR_INTERRUPT);

        /* The exit routine holds the global mutex through the whole
         * teardown and has disposed of our record: touch neither, but pass
         * on a post we may have taken from another waiter. */
        if (terminating()) {
            if (arc == NO_ERROR)
                DosPostEventSem(hev);
            *ppb = nullptr;
            return LOCK_WAIT_EXITING;
        }
        global_lock();
        if (terminating()) {
            /* We got the mutex only because the teardown is over, and it
             * may have closed the handle: the release is all there is
             * left to try. */
            DosReleaseMutexSem(gMutex);
            if (arc == NO_ERROR)
                DosPostEventSem(hev);
            *ppb = nullptr;
            return LOCK_WAIT_EXITING;
        }

        const bool woken = block_unlink(&locking->woken, pb);
        if (!woken && arc == ERROR_INTERRUPT)
            block_unlink(&locking->blocked, pb);
        const bool relay = arc == NO_ERROR && locking->woken;
        if (relay)
            DosPostEventSem(hev);
        if (arc == ERROR_INTERRUPT) {
            *err = EINTR;
            return LOCK_WAIT_FAILED;
        }
        if (woken)
            return LOCK_WAIT_RETRY;
        /* Still registered: a post left over, or one passed on for a late
         * waiter.  Sleep again. */
        relays = relay ? relays + 1 : 0;
    }
}

/* The byte range start ... end (inclusive) a request names.  Sums that
 * leave the range of off_t name no range at all. */
int lock_range(int fildes, const struct flock *fl, off_t *pstart, off_t *pend)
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
    *pstart = start;
    *pend = end;
    return 0;
}

/* F_GETLK's answer: the whole segment, not its overlap with the request. */
void lock_describe(struct flock *fl, const FcntlLock *l, pid_t holder)
{
    fl->l_type = static_cast<short>(l->type == 'W' ? F_WRLCK : l->type ? F_RDLCK : F_UNLCK);
    fl->l_whence = SEEK_SET;
    fl->l_start = l->start;
    fl->l_len = l->next ? l->next->start - l->start : 0;
    fl->l_pid = holder;
}

/*
 * Apply process pid's request `type` to start ... end.  lb holds start, le
 * holds end, lpb is the segment before lb; all three follow the splits.
 * On success *last is the last segment the request changed, the end of
 * the stretch to merge.  -1: no memory for a split or a reader list; what
 * changed so far keeps its new state and the list stays valid.
 */
int lock_apply(FcntlLock *&lpb, FcntlLock *&lb, FcntlLock *&le, bool foreign, int type,
               pid_t pid, off_t start, off_t end, bool *changed, FcntlLock **last)
{
    *last = lb;
    if (lock_needs_mark(lb, type, pid)) {
        if (lb->start < start) {
            FcntlLock *n = lock_split(lb, start);
            if (!n)
                return -1;
            if (le == lb)
                le = n;
            lpb = lb;
            lb = n;
            *last = lb;
        }
        if (lb == le) {
            if (end < lock_end(lb) && !lock_split(lb, end + 1))
                return -1;
            if (lock_mark(lb, type, pid))
                return -1;
            *changed = true;
            return 0;
        }
        if (lock_mark(lb, type, pid))
            return -1;
        *changed = true;
    } else if (lb == le) {
        return 0;
    }

    if (foreign) {
        /* Other processes' locks in the range stay as they are: change
         * the segments one by one. */
        if (lock_needs_mark(le, type, pid)) {
            if (end < lock_end(le) && !lock_split(le, end + 1))
                return -1;
            if (lock_mark(le, type, pid))
                return -1;
            *changed = true;
        }
        for (FcntlLock *l = lb->next; l != le; l = l->next) {
            LIBC_ASSERT(l);
            if (lock_needs_mark(l, type, pid)) {
                if (lock_mark(l, type, pid))
                    return -1;
                *changed = true;
            }
        }
        *last = le;
        return 0;
    }

    /* Only our own locks and free space: lb, which has the requested
     * state now, swallows the range. */
    FcntlLock *l = lb->next;
    while (l != le) {
        LIBC_ASSERT(l);
        FcntlLock *n = l->next;
        if (l->type)
            *changed = true;
        lock_free(l);
        l = n;
    }
    lb->next = le;
    if (le->type)
        *changed = true;
    if (lock_end(le) == end) {
        lb->next = le->next;
        lock_free(le);
    } else {
        le->start = end + 1;
    }
    return 0;
}

/* F_GETLK, F_SETLK and F_SETLKW. */
int lock_command(int fildes, int cmd, struct flock *fl)
{
    const pid_t pid = gPid;
    const __libc_FileHandle *fh = __libc_FH(fildes);
    if (!fh) {
        errno = EBADF;
        return -1;
    }
    if (!fh->pszNativePath) {
        errno = EINVAL;
        return -1;
    }
    const int type = fl->l_type;
    const bool query = cmd == F_GETLK && type == -1;
    /* Anything else would pass the scan as a read request and stretch a
     * segment over the range without changing its state. */
    if (type != F_RDLCK && type != F_UNLCK && type != F_WRLCK && !query) {
        errno = EINVAL;
        return -1;
    }
    const unsigned mode = fh->fFlags & O_ACCMODE;
    if ((type == F_WRLCK && mode == O_RDONLY) || (type == F_RDLCK && mode == O_WRONLY)) {
        errno = EBADF;
        return -1;
    }
    /* The handle record is only good until the thread's next lookup, and
     * tell or fstat may make one. */
    char path[PATH_MAX];
    const size_t len = strlen(fh->pszNativePath);
    if (len >= sizeof path) {
        errno = EINVAL;
        return -1;
    }
    memcpy(path, fh->pszNativePath, len + 1);

    off_t start, end;
    if (lock_range(fildes, fl, &start, &end))
        return -1;

    global_lock();
    ProcBlock *pb = nullptr;
    int err = 0;
    for (;;) {
        FileDesc *desc = get_file_desc(path, cmd != F_GETLK);
        if (!desc) {
            if (cmd != F_GETLK) {
                err = ENOLCK;
            } else {
                /* no record: nobody ever locked the file */
                if (query) {
                    fl->l_start = 0;
                    fl->l_len = 0;
                    fl->l_pid = 0;
                    fl->l_whence = 0;
                }
                fl->l_type = F_UNLCK;
            }
            break;
        }
        LIBC_ASSERT(desc->fcntl_locks);
        LIBC_ASSERT(desc->fcntl_locks->start == 0);

        FcntlLock *lpb = nullptr;
        FcntlLock *lb = desc->fcntl_locks;
        while (lb->next && lb->next->start <= start) {
            lpb = lb;
            lb = lb->next;
        }
        if (query) {
            lock_describe(fl, lb, first_pid(lb));
            break;
        }

        FcntlLock *conflict = nullptr;
        bool foreign = false;
        bool own_write = false;
        FcntlLock *le = lb;
        for (;;) {
            switch (le->type) {
            case 'W':
                if (le->pid == pid) {
                    own_write = true;
                    break;
                }
                foreign = true;
                if (!conflict && type != F_UNLCK)
                    conflict = le;
                break;
            case 'R':
                if (le->pid == pid)
                    break;
                foreign = true;
                if (!conflict && type == F_WRLCK)
                    conflict = le;
                break;
            case 'r':
                foreign = true;
                if (!conflict && type == F_WRLCK) {
                    LIBC_ASSERT(le->pids->used > 1);
                    conflict = le;
                }
                break;
            }
            if (!le->next || le->next->start > end)
                break;
            le = le->next;
        }

        if (cmd == F_GETLK) {
            if (conflict)
                lock_describe(fl, conflict, lock_other_pid(conflict, pid));
            else
                fl->l_type = F_UNLCK;
            break;
        }
        if (conflict) {
            if (cmd == F_SETLK) {
                err = EAGAIN;
                break;
            }
            const LockWait w = fcntl_locking_wait(conflict, fl, start, end, path, pid, &pb, &err);
            if (w == LOCK_WAIT_RETRY)
                continue; /* the list may look quite different now */
            if (w == LOCK_WAIT_EXITING) {
                errno = EINTR;
                return -1;
            }
            break;
        }

        bool changed = false;
        FcntlLock *last;
        if (lock_apply(lpb, lb, le, foreign, type, pid, start, end, &changed, &last))
            err = ENOLCK;
        else
            optimize_locks(desc, lpb, lb, last);
        /* An unlock, and equally a write lock turned into a read lock,
         * may let waiters in. */
        const bool released = (type == F_UNLCK && (changed || err)) || (type == F_RDLCK && own_write);
        if (released && gpData->fcntl_locking->blocked)
            fcntl_locking_wake(1);
        break;
    }
    free(pb);
    global_unlock();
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
    return l->next ? l->next->start - 1 : OFF_MAX;
}

void lock_free(FcntlLock *l)
{
    if (l->type == 'r')
        free(l->pids);
    free(l);
}

FcntlLock *lock_split(FcntlLock *l, off_t split)
{
    LIBC_ASSERT(l);
    LIBC_ASSERT(l->start < split && split <= lock_end(l));
    auto *n = static_cast<FcntlLock *>(global_alloc(sizeof(FcntlLock)));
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
            free(n);
            return nullptr;
        }
        memcpy(copy, list, bytes);
        n->pids = copy;
    } else {
        n->pid = l->pid;
    }
    n->next = l->next;
    l->next = n;
    return n;
}

int lock_mark(FcntlLock *l, int type, pid_t pid)
{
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
            l->type = 'r';
            l->pids = list;
            return 0;
        }
        /* free, or our own write lock turned into a read lock */
        LIBC_ASSERT((l->type == 0 && l->pid == 0) || l->pid == pid);
        l->type = 'R';
        l->pid = pid;
        return 0;
    case F_WRLCK:
        LIBC_ASSERT(l->type != 'W' && l->type != 'r');
        LIBC_ASSERT((l->type == 0 && l->pid == 0) || l->pid == pid);
        l->type = 'W';
        l->pid = pid;
        return 0;
    case F_UNLCK:
        LIBC_ASSERT(l->type != 0);
        if (l->type == 'r') {
            reader_leave(l, pid);
        } else {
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
            left->next = right->next;
            lock_free(right);
            continue;
        }
        if (at_le)
            break;
        left = right;
        at_le = left == le;
    }
}

/* ---- waiting and waking ---------------------------------------------- */

void fcntl_locking_init()
{
    gPid = getpid();
    if (gpData->refcnt == 1) {
        gpData->fcntl_locking = static_cast<FcntlLocking *>(global_alloc(sizeof(FcntlLocking)));
        LIBC_ASSERT(gpData->fcntl_locking);
        APIRET arc = DosCreateEventSem(nullptr, &gpData->fcntl_locking->hEvSem,
                                       DC_SEM_SHARED | DCE_AUTORESET, FALSE);
        LIBC_ASSERT(arc == NO_ERROR);
        return;
    }
    LIBC_ASSERT(gpData->fcntl_locking);
    LIBC_ASSERT(gpData->fcntl_locking->hEvSem);
    HEV hev = gpData->fcntl_locking->hEvSem;
    APIRET arc = DosOpenEventSem(nullptr, &hev);
    LIBC_ASSERT(arc == NO_ERROR);
}

void fcntl_locking_wake(int yield)
{
    FcntlLocking *locking = gpData->fcntl_locking;
    DosPostEventSem(locking->hEvSem);
    if (yield)
        DosSleep(0);
    /* The records stay with their requests; they move to `woken` until
     * each request has come back from its wait. */
    ProcBlock **tail = &locking->blocked;
    while (*tail)
        tail = &(*tail)->next;
    *tail = locking->woken;
    locking->woken = locking->blocked;
    locking->blocked = nullptr;
}

/* ---- per file, close and exit ----------------------------------------- */

int fcntl_locking_filedesc_init(FileDesc *desc)
{
    desc->fcntl_locks = static_cast<FcntlLock *>(global_alloc(sizeof(FcntlLock)));
    return desc->fcntl_locks ? 0 : -1;
}

void fcntl_locking_filedesc_term(FileDesc *desc)
{
    FcntlLock *l = desc->fcntl_locks;
    while (l) {
        FcntlLock *n = l->next;
        lock_free(l);
        l = n;
    }
    desc->fcntl_locks = nullptr;
}

int fcntl_locking_close(int fildes)
{
    const __libc_FileHandle *fh = __libc_FH(fildes);
    if (!fh || !fh->pszNativePath)
        return 0;
    const pid_t pid = gPid;
    global_lock();
    LIBC_ASSERT(gpData->files);
    FileDesc *desc = get_file_desc(fh->pszNativePath, 0);
    if (desc && lock_release_pid(desc, pid) && gpData->fcntl_locking->blocked)
        fcntl_locking_wake(0);
    global_unlock();
    return 0;
}

void fcntl_locking_term()
{
    __atomic_store_n(&gbTerminate, 1, __ATOMIC_RELEASE);
    const pid_t pid = gPid;
    bool released = false;
    if (gpData->files)
        for (int i = 0; i < FILE_BUCKET_COUNT; i++)
            for (FileDesc *desc = gpData->files[i]; desc; desc = desc->next)
                if (lock_release_pid(desc, pid))
                    released = true;

    FcntlLocking *locking = gpData->fcntl_locking;
    if (!locking)
        return; /* the start-up stopped before locking was set up */
    /* Our threads that still wait will not come back for their records
     * once they see gbTerminate, whether or not a wake-up had already
     * taken them out of `blocked`. */
    blocks_free(&locking->blocked, pid);
    blocks_free(&locking->woken, pid);
    if (released && locking->blocked)
        fcntl_locking_wake(0);

    if (gpData->refcnt == 0) {
        blocks_free(&locking->blocked, 0);
        blocks_free(&locking->woken, 0);
        APIRET arc = DosCloseEventSem(locking->hEvSem);
        if (arc == ERROR_SEM_BUSY) {
            DosPostEventSem(locking->hEvSem);
            DosCloseEventSem(locking->hEvSem);
        }
        free(locking);
        gpData->fcntl_locking = nullptr;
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

/*
 * Undo logs of the robust locks and the wait that takes such a lock (see
 * undo.h).
 *
 * A build for the kill tests (MORVA0_KILL_POINTS) numbers the points of
 * every section: the start of each save, the moment its entry is
 * published (the store it guards comes next), both sides of a commit,
 * and each undo_point of a section that is rebuilt instead of replayed.
 * The setting MORVA0_DIE_AT=<n> ends the process by SIGKILL at the n-th
 * point it reaches.  That build links this file into a test program in
 * place of the library's own copy, whose functions are weak for it; the
 * library itself carries no such point.
 */
#include "undo.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "kcore.h"
#include "locks.h"
#include "system.h"

#if defined(MORVA0_KILL_POINTS)
#define UNDO_FN
#else
#define UNDO_FN __attribute__((weak))
#endif

namespace kern {

namespace {

struct Frame {
    UndoLog *log;
    char *base;
    size_t size;
    UndoDrop drop;
    void *arg;
};

/* Deep enough for the global mutex, the heap's lock, sys_lock and an
 * event's lock inside each other, and a fault handler's nesting. */
constexpr int MAX_FRAMES = 12;

thread_local Frame t_frames[MAX_FRAMES] __attribute__((tls_model("initial-exec")));
thread_local int t_depth __attribute__((tls_model("initial-exec")));
thread_local bool t_abandoning __attribute__((tls_model("initial-exec")));

struct Trailer {
    uint32_t offset; /* OUTSIDE: an entry for undo_outside_replay */
    uint32_t size;
};
constexpr uint32_t OUTSIDE = ~uint32_t(0);
static_assert(sizeof(Trailer) == 8);
static_assert(undo_entry_size(1) == 8 + sizeof(Trailer));

unsigned char *room(UndoLog *log)
{
    return reinterpret_cast<unsigned char *>(log + 1);
}

size_t pad8(size_t n)
{
    return (n + 7) & ~size_t(7);
}

/* The innermost frame with a log; null when there is none. */
Frame *log_frame()
{
    for (int i = t_depth - 1; i >= 0; i--)
        if (t_frames[i].log)
            return &t_frames[i];
    return nullptr;
}

#if defined(MORVA0_KILL_POINTS)
unsigned long g_die_at = ~0ul; /* ~0: not read yet; 0: never */
unsigned long g_points;

void point()
{
    if (g_die_at == ~0ul) {
        const char *s = getenv("MORVA0_DIE_AT");
        g_die_at = s ? strtoul(s, nullptr, 10) : 0;
    }
    if (g_die_at && __atomic_add_fetch(&g_points, 1, __ATOMIC_RELAXED) == g_die_at)
        syscall(SYS_kill, syscall(SYS_getpid), SIGKILL);
}
#else
inline void point() {}
#endif

/* Most saves are of a word or a small record: those sizes are copied
 * inline rather than through a call. */
void copy_saved(unsigned char *at, const void *bytes, size_t n)
{
    switch (n) {
    case 4:
        __builtin_memcpy(at, bytes, 4);
        break;
    case 8:
        __builtin_memcpy(at, bytes, 8);
        break;
    case 16:
        __builtin_memcpy(at, bytes, 16);
        break;
    case 24:
        __builtin_memcpy(at, bytes, 24);
        break;
    case 32:
        __builtin_memcpy(at, bytes, 32);
        break;
    default:
        memcpy(at, bytes, n);
    }
}

/* Put the saved bytes and their trailer at the log's end: the entry
 * first, then its length, then (the caller) the store. */
void append(UndoLog *log, const void *bytes, Trailer t)
{
    const uint32_t used = log->used;
    const size_t need = pad8(t.size) + sizeof t;
    if (need > log->capacity - used)
        assert_failed("a section's saves fit its undo log", __FILE__, __LINE__);
    unsigned char *at = room(log) + used;
    copy_saved(at, bytes, t.size);
    memcpy(at + pad8(t.size), &t, sizeof t);
    __atomic_store_n(&log->used, uint32_t(used + need), __ATOMIC_RELEASE);
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    point();
}

void commit(UndoLog *log)
{
    point();
    if (log->used)
        __atomic_store_n(&log->used, 0, __ATOMIC_RELEASE);
    point();
}

/* Whether the thread with id tid exists (in this pid namespace) and has
 * not ended: a zombie holds no lock. */
bool thread_alive(uint32_t tid)
{
    char path[40], buf[256];
    char *p = path + sizeof path;
    *--p = 0;
    const char tail[] = "/stat";
    p -= sizeof tail - 1;
    memcpy(p, tail, sizeof tail - 1);
    uint32_t t = tid;
    do
        *--p = char('0' + t % 10);
    while ((t /= 10) != 0);
    const char head[] = "/proc/";
    p -= sizeof head - 1;
    memcpy(p, head, sizeof head - 1);
    long fd = syscall(SYS_openat, AT_FDCWD, p, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno != ENOENT && errno != ESRCH;
    long n = syscall(SYS_read, fd, buf, sizeof buf - 1);
    syscall(SYS_close, fd);
    if (n <= 0)
        return false;
    buf[n] = 0;
    const char *close = strrchr(buf, ')');
    if (!close || close[1] != ' ')
        return true; /* unreadable: never take a live owner for dead */
    const char state = close[2];
    return state != 'Z' && state != 'X' && state != 'x';
}

/* A long wait for m: when its word names a thread that is gone and the
 * kernel never marked it, mark it as the kernel marks a dead owner's
 * word, and wake the waiters, one of which is then told. */
void check_owner(pthread_mutex_t *m)
{
    uint32_t *word = reinterpret_cast<uint32_t *>(&m->__data.__lock);
    uint32_t w = __atomic_load_n(word, __ATOMIC_ACQUIRE);
    uint32_t tid = w & FUTEX_TID_MASK;
    if (tid == 0 || (w & FUTEX_OWNER_DIED) || thread_alive(tid))
        return;
    uint32_t dead = (w & FUTEX_WAITERS) | FUTEX_OWNER_DIED;
    if (__atomic_compare_exchange_n(word, &w, dead, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        futex_wake(word, INT32_MAX);
}

/* How long a wait lasts before its owner is looked at. */
constexpr ULONG OWNER_CHECK_MS = 500;

int clock_lock(pthread_mutex_t *m, const timespec *dl)
{
#if defined(KERN_TSAN)
    __tsan_mutex_pre_lock(m, __tsan_mutex_try_lock);
#endif
    int r = pthread_mutex_clocklock(m, CLOCK_MONOTONIC, dl);
#if defined(KERN_TSAN)
    __tsan_mutex_post_lock(m, r == 0 || r == EOWNERDEAD ? __tsan_mutex_try_lock
                                                       : __tsan_mutex_try_lock | __tsan_mutex_try_lock_failed,
                           0);
#endif
    return r;
}

} // namespace

UNDO_FN void undo_push(const UndoSection &s)
{
    if (t_depth >= MAX_FRAMES)
        assert_failed("sections nest no deeper than the frames kept for them", __FILE__, __LINE__);
    t_frames[t_depth] = {s.log, static_cast<char *>(s.base), s.size, s.drop, s.arg};
    t_depth++;
}

UNDO_FN void undo_pop()
{
    if (t_depth <= 0)
        assert_failed("a section ends only after it began", __FILE__, __LINE__);
    Frame &f = t_frames[t_depth - 1];
    if (f.log)
        commit(f.log);
    t_depth--;
}

UNDO_FN void undo_forget()
{
    if (t_depth <= 0)
        assert_failed("a section ends only after it began", __FILE__, __LINE__);
    t_depth--;
}

UNDO_FN void undo_save(const void *p, size_t n)
{
    point();
    Frame *f = log_frame();
    if (!f)
        assert_failed("a record is changed only inside a section", __FILE__, __LINE__);
    const char *c = static_cast<const char *>(p);
    if (c < f->base || n > f->size || size_t(c - f->base) > f->size - n)
        assert_failed("a record is changed only under the lock whose log covers it", __FILE__,
                      __LINE__);
    append(f->log, p, Trailer{uint32_t(c - f->base), uint32_t(n)});
}

UNDO_FN void undo_save_outside(const void *entry, size_t n)
{
    point();
    Frame *f = log_frame();
    if (!f)
        assert_failed("a record is changed only inside a section", __FILE__, __LINE__);
    append(f->log, entry, Trailer{OUTSIDE, uint32_t(n)});
}

UNDO_FN void undo_checkpoint()
{
    Frame *f = log_frame();
    if (f && f->log->used > f->log->capacity / 2)
        commit(f->log);
}

UNDO_FN bool undo_covers(const void *p, size_t n)
{
    Frame *f = log_frame();
    const char *c = static_cast<const char *>(p);
    return f && c >= f->base && n <= f->size && size_t(c - f->base) <= f->size - n;
}

UNDO_FN UndoLog *undo_log()
{
    Frame *f = log_frame();
    return f ? f->log : nullptr;
}

UNDO_FN size_t undo_room()
{
    Frame *f = log_frame();
    return f ? f->log->capacity - f->log->used : 0;
}

UNDO_FN void undo_each(UndoEntryFn fn, void *arg)
{
    Frame *f = log_frame();
    if (!f)
        return;
    uint32_t used = f->log->used;
    while (used >= sizeof(Trailer)) {
        Trailer t;
        memcpy(&t, room(f->log) + used - sizeof t, sizeof t);
        const size_t need = pad8(t.size) + sizeof t;
        if (need > used ||
            (t.offset != OUTSIDE && (t.size > f->size || t.offset > f->size - t.size)))
            assert_failed("an undo log's entries are sane", __FILE__, __LINE__);
        if (t.offset != OUTSIDE)
            fn(f->base + t.offset, room(f->log) + used - need, t.size, arg);
        used -= uint32_t(need);
    }
}

UNDO_FN void undo_replay(UndoLog *log, void *base, size_t size)
{
    char *b = static_cast<char *>(base);
    uint32_t used = __atomic_load_n(&log->used, __ATOMIC_ACQUIRE);
    if (used > log->capacity || used % 8)
        assert_failed("an undo log's length is sane", __FILE__, __LINE__);
    /* The log stays as it is until the whole of it is replayed: a
     * repairer that dies here leaves it for the next one. */
    while (used > 0) {
        Trailer t;
        if (used < sizeof t)
            assert_failed("an undo log's entries are sane", __FILE__, __LINE__);
        memcpy(&t, room(log) + used - sizeof t, sizeof t);
        const size_t need = pad8(t.size) + sizeof t;
        if (need > used || (t.offset != OUTSIDE && (t.size > size || t.offset > size - t.size)))
            assert_failed("an undo log's entries are sane", __FILE__, __LINE__);
        if (t.offset == OUTSIDE)
            undo_outside_replay(room(log) + used - need, t.size);
        else
            memcpy(b + t.offset, room(log) + used - need, t.size);
        used -= uint32_t(need);
    }
    __atomic_store_n(&log->used, 0, __ATOMIC_RELEASE);
}

UNDO_FN void undo_abandon_all()
{
    /* a broken log met while abandoning: the report goes on without it */
    if (t_abandoning)
        return;
    t_abandoning = true;
    while (t_depth > 0) {
        const int depth = t_depth;
        Frame f = t_frames[depth - 1];
        if (f.log)
            undo_replay(f.log, f.base, f.size);
        if (f.drop)
            f.drop(f.arg);
        if (t_depth == depth)
            t_depth--; /* a drop that did not end the section itself */
    }
    t_abandoning = false;
}

UNDO_FN int undo_depth()
{
    return t_depth;
}

UNDO_FN void undo_point()
{
    point();
}

static bool before(const timespec &a, const timespec &b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

UNDO_FN int robust_take(pthread_mutex_t *m, const timespec *deadline)
{
    int r = pthread_mutex_trylock(m);
    if (__builtin_expect(r != EBUSY, 1))
        return r;
    const uint32_t w = __atomic_load_n(reinterpret_cast<uint32_t *>(&m->__data.__lock),
                                       __ATOMIC_RELAXED);
    if ((w & FUTEX_TID_MASK) == uint32_t(self_tid()))
        assert_failed("no thread waits for a lock it holds itself", __FILE__, __LINE__);
    for (;;) {
        timespec dl = deadline_after(OWNER_CHECK_MS);
        const bool last = deadline && !before(dl, *deadline);
        r = clock_lock(m, last ? deadline : &dl);
        if (r != ETIMEDOUT || last)
            return r;
        check_owner(m);
    }
}

} // namespace kern

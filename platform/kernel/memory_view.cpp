/*
 * Each holder's view of its shared objects.
 *
 * A view may lag behind its object's state on the side of less access
 * only.  The lag is closed lazily: a touch that the state allows but the
 * view does not yet faults, and mem_fault_fixup brings the page up to date
 * before any exception handler hears of it.  A change that takes access
 * away cannot wait for that: the changer, holding sys_lock, writes the
 * change into the mailbox of every other process that has the object
 * mapped and waits until that process's view service thread has applied
 * it.  The service thread takes no lock (the changer holds sys_lock on its
 * behalf) and needs no signal, so no call of the program is ever
 * interrupted by it.
 *
 * Nor does a program see the thread when nothing needs it: it runs only
 * while the process has a view mapped of an object whose pages another
 * process may take away.  An object made OBJ_NOREVOKE never loses access
 * to a page, so its views never have to hear of a change (the library's
 * arena is one: a program that uses nothing else stays single-threaded).
 */
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "kcore.h"
#include "locks.h"
#include "memory.h"
#include "system.h"
#include "tables.h"
#include "threads.h"
#include "undo.h"

namespace kern {

MORVA0_TABLE MemView g_views[MEM_MAX_OBJECTS]; /* under sys_lock */
/* Past the last entry that ever had a view (under sys_lock): a fork
 * child clears what lies below, not the whole table's pages. */
uint32_t g_views_end;

namespace {

/* The service thread runs exactly while this process has a view mapped
 * of an object whose pages another process may take away (not
 * OBJ_NOREVOKE): a process that holds nothing else runs no thread of the
 * kernel's.  g_revocable counts such views, under sys_lock.  The thread
 * is started and stopped under sys_lock; g_running (a futex word) says
 * that it has its mailbox, g_stop asks it to let go.  The start also
 * holds g_service_lock, which a fork takes as well. */
int g_revocable;
uint32_t g_running;
uint32_t g_stop;
pid_t g_service_tid;
pthread_mutex_t g_service_lock = PTHREAD_MUTEX_INITIALIZER;

LocalLock service_lock()
{
    return {&g_service_lock};
}

/* Bumped whenever a view may lose access; a fixup that would repeat
 * itself on the same page with nothing changed in between is no fixup. */
uint32_t g_view_gen;
thread_local uintptr_t t_fix_page __attribute__((tls_model("initial-exec")));
thread_local uint32_t t_fix_gen __attribute__((tls_model("initial-exec")));

MemObject &obj(int i)
{
    return mem_sys()->objects[i];
}

int page_prot(uint8_t state, uint8_t hold)
{
    if (!(state & PAG_COMMIT))
        return PROT_NONE;
    return prot_of(state & hold & HOLD_ACCESS);
}

void serve(const MemMailbox &mb)
{
    uint32_t i = mb.index;
    if (i >= MEM_MAX_OBJECTS || !mb.id || g_views[i].id != mb.id || obj(int(i)).id != mb.id)
        return;
    uint64_t n = obj(int(i)).npages;
    if (mb.first >= n)
        return;
    view_apply(int(i), mb.first, mb.count < n - mb.first ? mb.count : n - mb.first);
}

void *service(void *arg)
{
    MemMailbox &mb = *static_cast<MemMailbox *>(arg);
    g_service_tid = pid_t(syscall(SYS_gettid));
    __atomic_store_n(&g_running, 1, __ATOMIC_RELEASE);
    futex_wake(&g_running, INT_MAX);
    for (;;) {
        uint32_t r = __atomic_load_n(&mb.req, __ATOMIC_ACQUIRE);
        /* read after req: the stop's bump of req comes after its store */
        if (__atomic_load_n(&g_stop, __ATOMIC_ACQUIRE))
            break;
        if (r == __atomic_load_n(&mb.ack, __ATOMIC_ACQUIRE)) {
            futex_wait(&mb.req, r, nullptr);
            continue;
        }
        sys_lock_lent();
        serve(mb);
        sys_lock_returned();
        __atomic_store_n(&mb.ack, r, __ATOMIC_RELEASE);
        futex_wake(&mb.ack, INT_MAX);
    }
    __atomic_store_n(&g_running, 0, __ATOMIC_RELEASE);
    futex_wake(&g_running, INT_MAX);
    return nullptr;
}

/* Whether slot s's process still runs the service thread that took its
 * mailbox. */
bool service_alive(int s)
{
    char path[64] = "/proc/";
    char *at = put_decimal(path + strlen(path), (unsigned long)slot_pid(s));
    memcpy(at, "/task/", 7);
    put_decimal(at + 6, (unsigned long)mem_sys()->mail[s].server);
    struct stat st;
    return syscall(SYS_newfstatat, AT_FDCWD, path, &st, 0) == 0;
}

/* Under sys_lock. */
bool fixup(uintptr_t a, bool write, bool exec)
{
    ASSERT_HELD(sys_lock_held_by_me());
    int i = object_at(a, true);
    if (i < 0 || !view_map(i, -1))
        return false;
    MemObject &o = obj(i);
    size_t page = (a - o.base) / PAGE;
    int prot = page_prot(g_views[i].state[page], o.hold[self_slot()]);
    bool allowed = write ? (prot & PROT_WRITE) : exec ? (prot & PROT_EXEC) : prot != PROT_NONE;
    if (!allowed)
        return false;
    uintptr_t at = o.base + page * PAGE;
    uint32_t gen = __atomic_load_n(&g_view_gen, __ATOMIC_ACQUIRE);
    if (at == t_fix_page && gen == t_fix_gen)
        return false; /* the view had this already: the fault is another */
    t_fix_page = at;
    t_fix_gen = gen;
    return syscall(SYS_mprotect, reinterpret_cast<void *>(at), PAGE, prot) == 0;
}

/* The service thread applies a change while its changer holds sys_lock
 * on its behalf.  (Only debug builds call it.) */
[[maybe_unused]] bool on_service_thread()
{
    return self_tid() == __atomic_load_n(&g_service_tid, __ATOMIC_RELAXED);
}

/* Under sys_lock: have the service thread read this process's mailbox,
 * unless it does already.  False when no thread can be started. */
bool service_start()
{
    ASSERT_HELD(sys_lock_held_by_me());
    if (__atomic_load_n(&g_running, __ATOMIC_ACQUIRE))
        return true;
    LocalGuard hold(service_lock());
    MemMailbox &mb = mem_sys()->mail[self_slot()];
    mb.ack = mb.req; /* nobody asks a process that has no such view */
    pthread_attr_t attr;
    pthread_attr_init(&attr);
#if defined(__SANITIZE_ADDRESS__)
    pthread_attr_setstacksize(&attr, size_t(1) << 20);
#else
    pthread_attr_setstacksize(&attr, size_t(64) * 1024);
#endif
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    /* no signal is ever delivered to it: it must not run the program's
     * handlers, nor the exit list */
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_t t;
    int r = platform_pthread_create(&t, &attr, service, &mb);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
    if (r != 0)
        return false;
    /* A thread's start-up allocates (a sanitizer's, the C library's
     * bookkeeping); a fork that copied the process in the middle of it
     * would leave the child an allocator locked for ever.  So the fork
     * lock's partner, g_service_lock, is held until it is past it. */
    while (!__atomic_load_n(&g_running, __ATOMIC_ACQUIRE))
        futex_wait(&g_running, 0, nullptr);
    mb.server = g_service_tid;
    return true;
}

/* Under sys_lock, which keeps every changer away meanwhile: no request
 * is outstanding, and none comes once the last such view is gone. */
void service_stop()
{
    ASSERT_HELD(sys_lock_held_by_me());
    if (!__atomic_load_n(&g_running, __ATOMIC_ACQUIRE))
        return;
    int s = self_slot();
    MemMailbox &mb = mem_sys()->mail[s];
    __atomic_store_n(&g_stop, 1, __ATOMIC_RELEASE);
    __atomic_add_fetch(&mb.req, 1, __ATOMIC_ACQ_REL);
    futex_wake(&mb.req, INT_MAX);
    /* the block may be unmapped after this: wait until the thread has let
     * go of the mailbox (or is gone, as at the end of the process) */
    while (__atomic_load_n(&g_running, __ATOMIC_ACQUIRE)) {
        timespec dl = deadline_after(20);
        if (futex_wait(&g_running, 1, &dl) == ETIMEDOUT && !service_alive(s))
            break;
    }
    mb.ack = mb.req;
    __atomic_store_n(&g_running, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&g_stop, 0, __ATOMIC_RELEASE);
}

/* Forget view v, which no longer belongs to its entry's object. */
void view_drop(MemView &v)
{
    ASSERT_HELD(sys_lock_held_by_me());
    syscall(SYS_munmap, v.state, v.state_len);
    if (v.revocable)
        g_revocable--;
    v = {};
}

/* Map object i's data at its address and its state bytes anywhere. */
bool map_pages(int i, long fd)
{
    ASSERT_HELD(sys_lock_held_by_me());
    MemObject &o = obj(i);
    long f = fd >= 0 ? fd : object_open(o.id, 0);
    if (f < 0)
        return false;
    size_t len = o.npages * PAGE, slen = state_bytes(o.npages);
    long st = syscall(SYS_mmap, nullptr, slen, PROT_READ | PROT_WRITE, MAP_SHARED, f, off_t(len));
    long d = st == -1 ? -1
                      : syscall(SYS_mmap, reinterpret_cast<void *>(o.base), len, PROT_NONE,
                                MAP_SHARED | MAP_FIXED, f, off_t(0));
    if (f != fd)
        syscall(SYS_close, f);
    if (d == -1) {
        if (st != -1)
            syscall(SYS_munmap, st, slen);
        reserve(o.base, len);
        return false;
    }
    MemView &v = g_views[i];
    v.id = o.id;
    v.state = reinterpret_cast<uint8_t *>(st);
    v.state_len = slen;
    if (uint32_t(i) >= g_views_end)
        g_views_end = uint32_t(i) + 1;
    return true;
}

} // namespace

bool view_map(int i, long fd)
{
    ASSERT_HELD(sys_lock_held_by_me());
    MemObject &o = obj(i);
    MemView &v = g_views[i];
    if (v.id == o.id)
        return true;
    if (v.id)
        view_drop(v);
    /* the thread first: a changer reaches every mapped holder through it */
    bool revocable = !(o.flags & OBJ_NOREVOKE);
    bool ok = (!revocable || service_start()) && map_pages(i, fd);
    if (ok) {
        v.revocable = revocable;
        g_revocable += revocable;
        undo_save(&o.hold[self_slot()], 1);
        o.hold[self_slot()] |= HOLD_MAPPED;
        view_apply(i, 0, o.npages);
    }
    if (g_revocable == 0)
        service_stop();
    return ok;
}

void view_unmap(int i)
{
    ASSERT_HELD(sys_lock_held_by_me());
    MemObject &o = obj(i);
    MemView &v = g_views[i];
    if (v.id != o.id)
        return;
    reserve(o.base, o.npages * PAGE);
    view_drop(v);
    undo_save(&o.hold[self_slot()], 1);
    o.hold[self_slot()] &= uint8_t(~HOLD_MAPPED);
    __atomic_add_fetch(&g_view_gen, 1, __ATOMIC_ACQ_REL);
    if (g_revocable == 0)
        service_stop();
}

void view_apply(int i, size_t first, size_t count)
{
    ASSERT_HELD(sys_lock_held_by_me() || on_service_thread());
    MemObject &o = obj(i);
    const uint8_t *state = g_views[i].state;
    uint8_t hold = o.hold[self_slot()];
    __atomic_add_fetch(&g_view_gen, 1, __ATOMIC_ACQ_REL);
    size_t p = first, end = first + count;
    while (p < end) {
        int prot = page_prot(state[p], hold);
        size_t q = p + 1;
        while (q < end && page_prot(state[q], hold) == prot)
            q++;
        syscall(SYS_mprotect, reinterpret_cast<void *>(o.base + p * PAGE), (q - p) * PAGE, prot);
        p = q;
    }
}

void views_notify(int i, size_t first, size_t count)
{
    ASSERT_HELD(sys_lock_held_by_me());
    MemObject &o = obj(i);
    MemSys *m = mem_sys();
    int self = self_slot();
    uint32_t req[MAX_PROCS] = {};
    /* post to all, then wait for all: the holders work side by side */
    for (int s = 0; s < MAX_PROCS; s++) {
        if (s == self || !(o.hold[s] & HOLD_MAPPED))
            continue;
        MemMailbox &mb = m->mail[s];
        mb.index = uint32_t(i);
        mb.id = o.id;
        mb.first = first;
        mb.count = count;
        req[s] = __atomic_add_fetch(&mb.req, 1, __ATOMIC_ACQ_REL);
        futex_wake(&mb.req, INT_MAX);
    }
    for (int s = 0; s < MAX_PROCS; s++) {
        if (s == self || !(o.hold[s] & HOLD_MAPPED))
            continue;
        MemMailbox &mb = m->mail[s];
        for (;;) {
            uint32_t a = __atomic_load_n(&mb.ack, __ATOMIC_ACQUIRE);
            if (a == req[s])
                break;
            timespec dl = deadline_after(20);
            if (futex_wait(&mb.ack, a, &dl) == ETIMEDOUT &&
                (!slot_alive(s, false) || !service_alive(s))) {
                /* a dead process, or a dead image of it, has no view
                 * left to change */
                mb.ack = req[s];
                undo_save(&o.hold[s], 1);
                o.hold[s] &= uint8_t(~HOLD_MAPPED);
                break;
            }
        }
    }
}

LocalGuard views_fork_prepare()
{
    return LocalGuard(service_lock());
}

void views_fork_child()
{
    /* the parent's thread is not in this process, nor are its views
     * anything but copies of how the parent last saw its objects */
    for (uint32_t i = 0; i < g_views_end; i++) {
        /* an entry without a view is all zero already (view_drop): the
         * child writes only those it must, not the table's every page */
        MemView &v = g_views[i];
        if (!v.id)
            continue;
        syscall(SYS_munmap, v.state, v.state_len);
        v = {};
    }
    g_revocable = 0;
    g_running = 0;
    g_stop = 0;
}

bool mem_fault_fixup(void *addr, bool write, bool exec)
{
    uintptr_t a = reinterpret_cast<uintptr_t>(addr);
    if (!in_range(a) || in_shared_memory_child() || self_slot() < 0)
        return false;
    SysGuard hold = SysGuard::unless_held();
    return fixup(a, write, exec);
}

void mem_sync_buffer(const void *p, size_t n, bool write)
{
    (void)write; /* the view gets all the state allows, which covers both */
    uintptr_t a = reinterpret_cast<uintptr_t>(p), e = a + n;
    if (n == 0 || e < a || e <= g_range_base || a >= g_range_base + g_range_size ||
        in_shared_memory_child() || self_slot() < 0)
        return;
    SysGuard hold = SysGuard::unless_held();
    MemSys *m = mem_sys();
    int slot = self_slot();
    for (uint32_t i = 0; i < m->objects_end; i++) {
        const MemObject &o = m->objects[i];
        uintptr_t end = o.base + o.npages * PAGE;
        if (!o.id || !(o.hold[slot] & HOLD_HELD) || e <= o.base || a >= end)
            continue;
        if (!view_map(int(i), -1))
            continue;
        size_t first = ((a > o.base ? a : o.base) - o.base) / PAGE;
        size_t last = ((e < end ? e : end) - o.base + PAGE - 1) / PAGE;
        view_apply(int(i), first, last - first);
    }
}

} // namespace kern

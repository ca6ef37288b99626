/*
 * Fork support: fork in place of the host's, with the callbacks of every
 * registered module around it.
 *
 * The parent's callbacks run after the host fork, when the child exists
 * and has an id (they give it shared memory, for instance), and the child
 * must not make its kernel state its own before they are done: the kernel
 * keeps in the child only what was given to it by then.  So the child
 * waits for the parent's word.  The word comes with the completion
 * callbacks that the parent's callbacks registered for the child: they
 * were registered after the fork, in the parent's memory, which the
 * child's copy does not have.  The child answers how its own callbacks
 * went, so that a failure on either side fails the fork as a whole: the
 * child ends, the parent reaps it and fork returns -1.  The parent's
 * completions run last, when the child has run all of its own.
 *
 * Parent and child meet in one page of memory that both map (the
 * process's meeting page, made at its first fork): a word each way, on
 * which the other side sleeps in the kernel.  That costs a wake-up each
 * way and nothing else, where a pair of pipes cost a dozen system calls.
 * A side that dies leaves no closed pipe behind, so each sleeps in slices
 * and looks between them whether the other is still there.
 *
 * A child that shares our memory (vfork, posix_spawn) must change no
 * state at all, so its fork is the host's, bare.
 */
#include <errno.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "locks.h"
#include "runtime.h"
#include "system.h"
#include "tables.h"

namespace {

/* ---- the registered modules ------------------------------------------ */

constexpr int MAX_MODULES = 16;
MORVA0_TABLE rt::ModuleEntry g_modules[MAX_MODULES];
int g_module_count;

/* ---- one fork in progress --------------------------------------------- */

/* One fork at a time in a process: a fork has the meeting page to
 * itself from the host fork until its child has answered. */
pthread_mutex_t g_fork_lock = PTHREAD_MUTEX_INITIALIZER;

kern::LocalLock fork_lock()
{
    return {&g_fork_lock};
}

constexpr int MAX_CALLBACKS = 64;
constexpr int MAX_COMPLETIONS = 32;

struct Completion {
    __LIBC_PFNCOMPLETIONCALLBACK fn;
    void *arg;
    __LIBC_FORKCTX ctx;
};

struct Fork {
    __libc_ForkHandle handle; /* first: the callbacks get its address */
    int count;
    Completion list[MAX_COMPLETIONS];
};

int register_completion(__libc_ForkHandle *handle, __LIBC_PFNCOMPLETIONCALLBACK fn, void *arg,
                        __LIBC_FORKCTX ctx)
{
    Fork *f = reinterpret_cast<Fork *>(handle);
    if (!fn || ctx < __LIBC_FORK_CTX_CHILD || ctx > __LIBC_FORK_CTX_BOTH)
        return -EINVAL;
    if (f->count == MAX_COMPLETIONS)
        return -ENOMEM;
    f->list[f->count++] = Completion{fn, arg, ctx};
    return 0;
}

void init_fork(Fork &f, pid_t parent, pid_t child)
{
    f.handle.pidParent = parent;
    f.handle.pidChild = child;
    f.handle.pfnCompletionCallback = register_completion;
    f.count = 0;
}

/* Every module's callbacks of one list, in ascending priority; callbacks
 * of equal priority keep the order of registration and of the list. */
int gather(bool parent, const __libc_ForkCallback **out)
{
    int n = 0;
    for (int m = 0; m < g_module_count; m++) {
        const __libc_ForkCallback *const *list =
            parent ? g_modules[m].module->papParent : g_modules[m].module->papChild;
        for (; list && *list && n < MAX_CALLBACKS; list++) {
            int i = n++;
            while (i > 0 && out[i - 1]->uPriority > (*list)->uPriority) {
                out[i] = out[i - 1];
                i--;
            }
            out[i] = *list;
        }
    }
    return n;
}

/* 0, or the errno with which the fork fails. */
int run_callbacks(Fork &f, bool parent)
{
    const __libc_ForkCallback *cbs[MAX_CALLBACKS];
    int n = gather(parent, cbs);
    __LIBC_FORKOP op = parent ? __LIBC_FORK_OP_FORK_PARENT : __LIBC_FORK_OP_FORK_CHILD;
    for (int i = 0; i < n; i++) {
        errno = 0;
        int rc = cbs[i]->pfnCallback(&f.handle, op);
        if (rc != 0)
            return rc < 0 ? -rc : errno ? errno : EAGAIN;
    }
    return 0;
}

void run_completions(const Fork &f, bool parent, int rc)
{
    for (int i = 0; i < f.count; i++) {
        const Completion &c = f.list[i];
        if (c.ctx == __LIBC_FORK_CTX_BOTH ||
            c.ctx == (parent ? __LIBC_FORK_CTX_PARENT : __LIBC_FORK_CTX_CHILD))
            c.fn(c.arg, rc, parent ? __LIBC_FORK_CTX_PARENT : __LIBC_FORK_CTX_CHILD);
    }
}

/* ---- the meeting page -------------------------------------------------- */

/* The parent's word to the child. */
constexpr uint32_t GO_WAIT = 0; /* not yet */
constexpr uint32_t GO_ON = 1;   /* go on, with the completions below */
constexpr uint32_t GO_END = 2;  /* end at once */

struct Meeting {
    uint32_t go;   /* parent to child: GO_* */
    uint32_t done; /* child to parent: 0 until err holds its answer */
    int err;       /* 0, or the errno with which the child's side failed */
    int count;
    Completion list[MAX_COMPLETIONS];
};
static_assert(sizeof(Meeting) <= 4096, "the meeting fits its page");

/* The page, shared with the children of this process's forks.  A child
 * maps its parent's page until its own first fork, which puts a page of
 * its own in the same place: the parent's may be in use by a fork of the
 * parent's meanwhile. */
Meeting *g_meeting;
bool g_meeting_inherited;

Meeting *meeting()
{
    if (g_meeting && !g_meeting_inherited)
        return g_meeting;
    long flags = MAP_SHARED | MAP_ANONYMOUS | (g_meeting ? MAP_FIXED : 0);
    /* the system call: nothing of the library may see the runtime's page */
    void *p = reinterpret_cast<void *>(
        syscall(SYS_mmap, g_meeting, 4096, PROT_READ | PROT_WRITE, flags, -1, 0L));
    if (p == MAP_FAILED)
        return nullptr;
    g_meeting = static_cast<Meeting *>(p);
    g_meeting_inherited = false;
    return g_meeting;
}

/* How long a side sleeps before it looks whether the other still lives. */
constexpr long SLICE_NS = 10 * 1000 * 1000;

/* Sleep while *word is still `seen`, for a slice at most: the page is
 * shared, so the wait and the wake are the shared futex operations. */
void sleep_on(uint32_t *word, uint32_t seen)
{
    timespec slice = {0, SLICE_NS};
    syscall(SYS_futex, word, FUTEX_WAIT, seen, &slice, nullptr, 0);
}

void say(uint32_t *word, uint32_t value)
{
    __atomic_store_n(word, value, __ATOMIC_RELEASE);
    syscall(SYS_futex, word, FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

/* Whether the child has ended (a zombie, or reaped already by a handler
 * or by SIGCHLD ignored); one that still runs is left as it is. */
bool child_ended(pid_t child)
{
    siginfo_t info;
    info.si_pid = 0;
    if (waitid(P_PID, id_t(child), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return errno == ECHILD;
    return info.si_pid == child;
}

/* The parent's word, GO_ON or GO_END; GO_END too when the parent is gone
 * without one (it was killed in its callbacks). */
uint32_t await_go(Meeting *m, pid_t parent)
{
    for (;;) {
        uint32_t go = __atomic_load_n(&m->go, __ATOMIC_ACQUIRE);
        if (go != GO_WAIT)
            return go;
        sleep_on(&m->go, GO_WAIT);
        if (__atomic_load_n(&m->go, __ATOMIC_ACQUIRE) == GO_WAIT &&
            pid_t(syscall(SYS_getppid)) != parent)
            return GO_END;
    }
}

/* The child's answer: 0 or its errno; EAGAIN when it ended without one. */
int await_answer(Meeting *m, pid_t child)
{
    for (;;) {
        if (__atomic_load_n(&m->done, __ATOMIC_ACQUIRE))
            return m->err;
        sleep_on(&m->done, 0);
        if (!__atomic_load_n(&m->done, __ATOMIC_ACQUIRE) && child_ended(child))
            return __atomic_load_n(&m->done, __ATOMIC_ACQUIRE) ? m->err : EAGAIN;
    }
}

void answer(Meeting *m, int err)
{
    m->err = err;
    say(&m->done, 1);
}

/* A child that must not go on ends at once: its kernel state is still
 * the parent's copy, so nothing may run in it, no exit list, no atexit. */
[[noreturn]] void child_abandon()
{
    syscall(SYS_exit_group, 127);
    __builtin_unreachable();
}

pid_t child_side(Meeting *m, pid_t parent, int saved_errno, kern::LocalGuard &fork_hold)
{
    /* The copy of the fork lock is held by this thread's copy: let go of
     * it first, a callback of the child may fork in its turn. */
    fork_hold.release();
    /* This page stays the parent's; the child's own first fork makes one. */
    g_meeting_inherited = true;
    /* First of all: the kernel takes the heaps' memory away from the
     * child in fork_child, and any free, of any thread the kernel starts
     * there, looks through the open heaps. */
    rt::heaps_fork_child();
    Fork f;
    init_fork(f, parent, pid_t(syscall(SYS_getpid)));
    if (await_go(m, parent) != GO_ON)
        child_abandon();
    int count = m->count;
    if (count < 0 || count > MAX_COMPLETIONS)
        child_abandon();
    memcpy(f.list, m->list, sizeof(Completion) * size_t(count));
    f.count = count;
    kern::fork_child();
    int err = run_callbacks(f, false);
    if (err) {
        answer(m, err);
        child_abandon();
    }
    /* The completions (the library attaches there) run before the parent
     * hears back, so that a fork that has returned in the parent has a
     * child that is fully there. */
    run_completions(f, false, 0);
    answer(m, 0);
    errno = saved_errno; /* a fork that works leaves errno as it found it */
    return 0;
}

} // namespace

namespace rt {

bool register_module(__libc_Module *module, unsigned long hModule)
{
    for (int i = 0; i < g_module_count; i++)
        if (g_modules[i].module == module)
            return true;
    if (g_module_count == MAX_MODULES)
        return false;
    g_modules[g_module_count++] = ModuleEntry{module, hModule};
    return true;
}

void unregister_module(__libc_Module *module)
{
    for (int i = 0; i < g_module_count; i++) {
        if (g_modules[i].module == module) {
            memmove(&g_modules[i], &g_modules[i + 1],
                    sizeof(ModuleEntry) * size_t(g_module_count - i - 1));
            g_module_count--;
            return;
        }
    }
}

int module_count()
{
    return g_module_count;
}

const ModuleEntry *module_at(int i)
{
    return &g_modules[i];
}

} // namespace rt

namespace {

/* The fork under the fork lock, which fork_hold holds; returns in the
 * parent and in the child.  (The parent's callbacks run under the lock
 * too: one that forks would wait for itself.) */
pid_t fork_locked(kern::LocalGuard &fork_hold)
{
    const int saved_errno = errno;
    Meeting *m = meeting();
    if (!m)
        return -1; /* mmap's errno: ENOMEM, or EAGAIN past a limit */
    m->go = GO_WAIT;
    m->done = 0;
    pid_t parent = pid_t(syscall(SYS_getpid));

    kern::fork_prepare();
    pid_t child = rt::host.fork();
    if (child == 0)
        return child_side(m, parent, saved_errno, fork_hold);
    int e = errno;
    kern::fork_parent(child);
    if (child < 0) {
        errno = e;
        return -1;
    }

    Fork f;
    init_fork(f, parent, child);
    int err = run_callbacks(f, true);
    if (err == 0) {
        memcpy(m->list, f.list, sizeof(Completion) * size_t(f.count));
        m->count = f.count;
        say(&m->go, GO_ON);
        err = await_answer(m, child);
    } else {
        say(&m->go, GO_END);
    }

    if (err != 0) {
        /* The child ends by itself once it sees the failure; the kill is
         * for a child that is stuck in one of its callbacks. */
        kill(child, SIGKILL);
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        kern::fork_abort(child);
        run_completions(f, true, -err);
        errno = err;
        return -1;
    }
    run_completions(f, true, 0);
    errno = saved_errno;
    return child;
}

} // namespace

extern "C" int __libc_shares_parent_memory(void)
{
    return kern::in_shared_memory_child();
}

extern "C" pid_t fork(void) noexcept
{
    if (kern::in_shared_memory_child()) {
        if (rt::host.fork)
            return rt::host.fork();
        return pid_t(syscall(SYS_fork));
    }
    if (!rt::host.fork) {
        errno = ENOSYS;
        return -1;
    }
    kern::LocalGuard hold(fork_lock());
    return fork_locked(hold);
}

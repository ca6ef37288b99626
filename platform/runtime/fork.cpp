/*
 * Fork support: fork in place of the host's, with the callbacks of every
 * registered module around it.
 *
 * The parent's callbacks run after the host fork, when the child exists
 * and has an id (they give it shared memory, for instance), and the child
 * must not make its kernel state its own before they are done: the kernel
 * keeps in the child only what was given to it by then.  So the child
 * waits on a pipe.  The pipe also carries the completion callbacks that
 * the parent's callbacks registered for the child: they were registered
 * after the fork, in the parent's memory, which the child's copy does not
 * have.  A second pipe tells the parent how the child's own callbacks
 * went, so that a failure on either side fails the fork as a whole: the
 * child ends, the parent reaps it and fork returns -1.  The parent's
 * completions run last, when the child has run all of its own.
 *
 * A child that shares our memory (vfork, posix_spawn) must change no
 * state at all, so its fork is the host's, bare.
 */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "locks.h"
#include "runtime.h"
#include "system.h"

namespace {

/* ---- the registered modules ------------------------------------------ */

constexpr int MAX_MODULES = 16;
rt::ModuleEntry g_modules[MAX_MODULES];
int g_module_count;

/* ---- one fork in progress --------------------------------------------- */

/* One fork at a time in a process: the pipes of a fork must not be
 * inherited by the child of another thread's fork made meanwhile, which
 * would keep them open and hide a child's end from its parent. */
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

/* Raw reads and writes of whole records, over EINTR: nr is SYS_read or
 * SYS_write.  The pipes are the runtime's own; nothing of the library may
 * see them. */
bool transfer(long nr, int fd, void *p, size_t n)
{
    char *c = static_cast<char *>(p);
    while (n > 0) {
        long r = syscall(nr, fd, c, n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        c += r;
        n -= size_t(r);
    }
    return true;
}

bool put(int fd, const void *p, size_t n)
{
    return transfer(SYS_write, fd, const_cast<void *>(p), n);
}

bool get(int fd, void *p, size_t n)
{
    return transfer(SYS_read, fd, p, n);
}

void close_fd(int fd)
{
    syscall(SYS_close, fd);
}

/* The parent's word to the child: go on (with the completions that it
 * must run), or end. */
struct Go {
    int ok;
    int count;
};

/* A child that must not go on ends at once: its kernel state is still
 * the parent's copy, so nothing may run in it, no exit list, no atexit. */
[[noreturn]] void child_abandon()
{
    syscall(SYS_exit_group, 127);
    __builtin_unreachable();
}

pid_t child_side(int from_parent, int to_parent, pid_t parent, kern::LocalGuard &fork_hold)
{
    /* The copy of the fork lock is held by this thread's copy: let go of
     * it first, a callback of the child may fork in its turn. */
    fork_hold.release();
    /* First of all: the kernel takes the heaps' memory away from the
     * child in fork_child, and any free, of any thread the kernel starts
     * there, looks through the open heaps. */
    rt::heaps_fork_child();
    Fork f;
    init_fork(f, parent, pid_t(syscall(SYS_getpid)));
    Go go{};
    if (!get(from_parent, &go, sizeof go) || !go.ok || go.count < 0 ||
        go.count > MAX_COMPLETIONS ||
        !get(from_parent, f.list, sizeof(Completion) * size_t(go.count)))
        child_abandon();
    f.count = go.count;
    close_fd(from_parent);

    kern::fork_child();
    int err = run_callbacks(f, false);
    if (err) {
        put(to_parent, &err, sizeof err);
        child_abandon();
    }
    /* The completions (the library attaches there) run before the parent
     * hears back, so that a fork that has returned in the parent has a
     * child that is fully there. */
    run_completions(f, false, 0);
    put(to_parent, &err, sizeof err);
    close_fd(to_parent);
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
    int down[2], up[2];
    if (pipe2(down, O_CLOEXEC) != 0)
        return -1;
    if (pipe2(up, O_CLOEXEC) != 0) {
        int e = errno;
        close_fd(down[0]);
        close_fd(down[1]);
        errno = e;
        return -1;
    }
    pid_t parent = pid_t(syscall(SYS_getpid));

    kern::fork_prepare();
    pid_t child = rt::host.fork();
    if (child == 0) {
        close_fd(down[1]);
        close_fd(up[0]);
        return child_side(down[0], up[1], parent, fork_hold);
    }
    int e = errno;
    kern::fork_parent(child);
    close_fd(down[0]);
    close_fd(up[1]);
    if (child < 0) {
        close_fd(down[1]);
        close_fd(up[0]);
        errno = e;
        return -1;
    }

    Fork f;
    init_fork(f, parent, child);
    int err = run_callbacks(f, true);
    Go go{err == 0, f.count};
    if (err == 0 &&
        !(put(down[1], &go, sizeof go) && put(down[1], f.list, sizeof(Completion) * size_t(f.count))))
        err = EAGAIN;
    close_fd(down[1]); /* without the go word, the child ends */
    if (err == 0) {
        int child_err;
        if (!get(up[0], &child_err, sizeof child_err))
            child_err = EAGAIN; /* it died before it could say */
        err = child_err;
    }
    close_fd(up[0]);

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

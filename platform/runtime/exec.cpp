/*
 * The exec family in place of the host's.  A successful exec ends this
 * program as surely as exit does, and the processes that share state with
 * it must see it leave first: the exit list runs (the library detaches
 * from its shared state there) and the kernel lets go of this process.
 * Then the host's exec.  When that fails the image is still ours and goes
 * on, so it must attach again.
 *
 * How it attaches again: the process now holds nothing, as a process that
 * has just loaded the library; so each module runs its initialisation as
 * at load (its init/term routine with flag 0).  The fork callbacks do not
 * fit here: the fork-parent ones hand things to a child that does not
 * exist (shared mappings, raising their holder counts, which nothing would
 * lower again), and the library's fork-child callback leaves the attach to
 * a completion that only a fork-parent callback registers.
 *
 * A child that shares our memory (vfork) changes no state: everything it
 * would leave or attach belongs to its parent.  Its exec is the host's.
 *
 * Either way, what the program ignores stays ignored in the program it
 * runs, as the host's exec keeps it, also where the kernel holds a handler
 * beneath (disposition.h).
 */
#include <errno.h>
#include <stdarg.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "disposition.h"
#include "runtime.h"
#include "system.h"

namespace {

void leave()
{
    kern::run_exit_list(TC_EXIT);
    kern::exec_leave();
}

void attach_again()
{
    int e = errno;
    kern::exec_failed();
    for (int i = 0; i < rt::module_count(); i++) {
        const rt::ModuleEntry *m = rt::module_at(i);
        if (m->module->pfnInitTerm && m->module->pfnInitTerm(m->hModule, 0) == 0)
            rt::fatal("a module could not attach again after a failed exec");
    }
    errno = e;
}

/* The exec itself, between leaving and attaching again. */
template <typename F> int guarded(F exec)
{
    bool shares_memory = kern::in_shared_memory_child();
    if (!shares_memory)
        leave();
    kern::ignore_for_exec(false);
    int rc = exec();
    kern::ignore_for_exec(true);
    if (!shares_memory)
        attach_again();
    return rc;
}

int host_execve(const char *path, char *const argv[], char *const envp[])
{
    if (rt::host.execve)
        return rt::host.execve(path, argv, envp);
    return int(syscall(SYS_execve, path, argv, envp));
}

int host_execvpe(const char *file, char *const argv[], char *const envp[])
{
    if (rt::host.execvpe)
        return rt::host.execvpe(file, argv, envp);
    errno = ENOSYS;
    return -1;
}

int host_fexecve(int fd, char *const argv[], char *const envp[])
{
    if (rt::host.fexecve)
        return rt::host.fexecve(fd, argv, envp);
    errno = ENOSYS;
    return -1;
}

/* The caller's list of execl, execlp or execle: its first argument, and
 * two copies of the rest, one to count the arguments, one to take them;
 * for execle, the environment pointer comes after the terminating null. */
struct ArgList {
    const char *arg;
    va_list *count;
    va_list *ap;
    bool has_env;
};

/* The list as an array, on the caller's stack (exec must not allocate: it
 * may run in a vfork child). */
template <typename F> int with_list(const ArgList &list, F run)
{
    const char *const arg = list.arg;
    va_list *const count = list.count, *const ap = list.ap;
    size_t n = 1;
    if (arg)
        while (va_arg(*count, const char *))
            n++;
    const char *argv[n + 1];
    argv[0] = arg;
    for (size_t i = 1; i < n; i++)
        argv[i] = va_arg(*ap, const char *);
    argv[n] = nullptr;
    if (arg)
        (void)va_arg(*ap, const char *); /* the terminating null */
    char *const *envp = list.has_env ? va_arg(*ap, char *const *) : environ;
    return run(const_cast<char *const *>(argv), envp);
}

} // namespace

extern "C" {

int execve(const char *path, char *const argv[], char *const envp[]) noexcept
{
    return guarded([&] { return host_execve(path, argv, envp); });
}

int execv(const char *path, char *const argv[]) noexcept
{
    return guarded([&] { return host_execve(path, argv, environ); });
}

int execvpe(const char *file, char *const argv[], char *const envp[]) noexcept
{
    return guarded([&] { return host_execvpe(file, argv, envp); });
}

int execvp(const char *file, char *const argv[]) noexcept
{
    return guarded([&] { return host_execvpe(file, argv, environ); });
}

int fexecve(int fd, char *const argv[], char *const envp[]) noexcept
{
    return guarded([&] { return host_fexecve(fd, argv, envp); });
}

int execl(const char *path, const char *arg, ...) noexcept
{
    va_list ap, count;
    va_start(ap, arg);
    va_copy(count, ap);
    int rc = with_list({arg, &count, &ap, false}, [&](char *const *argv, char *const *envp) {
        return guarded([&] { return host_execve(path, argv, envp); });
    });
    va_end(count);
    va_end(ap);
    return rc;
}

int execlp(const char *file, const char *arg, ...) noexcept
{
    va_list ap, count;
    va_start(ap, arg);
    va_copy(count, ap);
    int rc = with_list({arg, &count, &ap, false}, [&](char *const *argv, char *const *envp) {
        return guarded([&] { return host_execvpe(file, argv, envp); });
    });
    va_end(count);
    va_end(ap);
    return rc;
}

int execle(const char *path, const char *arg, ...) noexcept
{
    va_list ap, count;
    va_start(ap, arg);
    va_copy(count, ap);
    int rc = with_list({arg, &count, &ap, true}, [&](char *const *argv, char *const *envp) {
        return guarded([&] { return host_execve(path, argv, envp); });
    });
    va_end(count);
    va_end(ap);
    return rc;
}

} // extern "C"

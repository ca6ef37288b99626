/*
 * The exec family in place of the host's.  A successful exec does not end
 * the process: it keeps its pid, its start time and, on the host, its
 * record locks.  So nothing leaves before the host's exec: the exit list
 * does not run, and the kernel keeps this process's slot with every hold
 * of it, which the new image finds when it attaches with the same pid
 * (system.cpp, join) and lets go of once its modules have taken over what
 * they want of it.  A module prepares for the exec (__libc_exec_prepare:
 * the library notes which of its files have a close-on-exec descriptor),
 * and when the exec fails it learns so (__libc_exec_failed) and goes on
 * with everything it had: a failed exec changes nothing.
 *
 * A child that shares our memory (vfork) changes no state: everything it
 * would note belongs to its parent.  Its exec is the host's.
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

/* The exec itself, between the module's preparation and, when it
 * returns, the module's word that it failed. */
template <typename F> int guarded(F exec)
{
    bool shares_memory = kern::in_shared_memory_child();
    if (!shares_memory && __libc_exec_prepare)
        __libc_exec_prepare();
    kern::ignore_for_exec(false);
    int rc = exec();
    int e = errno;
    kern::ignore_for_exec(true);
    if (!shares_memory && __libc_exec_failed)
        __libc_exec_failed();
    errno = e;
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

uint64_t __libc_process_start(void)
{
    return kern::self_start();
}

int __libc_process_gone(pid_t pid, uint64_t start)
{
    return kern::process_gone(pid, start);
}

int __libc_others_attached(void)
{
    return kern::others_attached();
}

void __libc_recall_liveness(int on)
{
    kern::recall_liveness(on != 0);
}

int __libc_processors(void)
{
    return kern::processors();
}

} // extern "C"

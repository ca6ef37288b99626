/*
 * A system call made inline in the caller's own frame.  On a host whose
 * kernel empties the return-address predictor on every entry, each
 * function a system call's result returns through costs a mispredicted
 * return; the calls made most often (pread and pwrite, and their
 * lookup's statx) make theirs here.
 */
#ifndef MORVA0_PLATFORM_RUNTIME_SYSCALL_INLINE_H
#define MORVA0_PLATFORM_RUNTIME_SYSCALL_INLINE_H

#include <errno.h>
#include <unistd.h>

/* System call nr with up to five arguments: its result, or -errno as the
 * kernel returns it (errno itself is left alone). */
__attribute__((always_inline)) inline long __libc_syscall_inline(long nr, long a1, long a2, long a3,
                                                                 long a4, long a5)
{
#if defined(__x86_64__)
    long rc;
    register long r10 __asm__("r10") = a4;
    register long r8 __asm__("r8") = a5;
    __asm__ volatile("syscall"
                     : "=a"(rc)
                     : "0"(nr), "D"(a1), "S"(a2), "d"(a3), "r"(r10), "r"(r8)
                     : "rcx", "r11", "memory");
    return rc;
#else
    const int saved = errno;
    const long rc = syscall(nr, a1, a2, a3, a4, a5);
    const long result = rc == -1 ? -long(errno) : rc;
    errno = saved;
    return result;
#endif
}

#endif

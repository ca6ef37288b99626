/*
 * Inside the runtime: how its files meet.  Nothing outside
 * platform/runtime includes this.
 */
#ifndef MORVA0_PLATFORM_RUNTIME_RUNTIME_H
#define MORVA0_PLATFORM_RUNTIME_RUNTIME_H

#include <poll.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/select.h>
#include <sys/types.h>

#include "libc.h"

namespace rt {

/* ---- the host's definitions (host.cpp) ------------------------------- */

/* The next definition after ours of each host function that the runtime
 * or the library takes the place of.  Filled once, by a constructor that
 * runs right after the kernel's start-up; a member stays null only when
 * the host lacks the function, and its callers then use the system call. */
struct Host {
    int (*close)(int);
    int (*fcntl)(int, int, ...);
    int (*select)(int, fd_set *, fd_set *, fd_set *, struct timeval *);
    int (*poll)(struct pollfd *, nfds_t, int);
    int (*mprotect)(void *, size_t, int);
    ssize_t (*pread)(int, void *, size_t, off_t);
    ssize_t (*pwrite)(int, const void *, size_t, off_t);
    pid_t (*fork)(void);
    int (*execve)(const char *, char *const[], char *const[]);
    int (*execvpe)(const char *, char *const[], char *const[]);
    int (*fexecve)(int, char *const[], char *const[]);
    int (*dup2)(int, int);
    int (*dup3)(int, int, int);
    int (*close_range)(unsigned, unsigned, int);
    void (*closefrom)(int);
    int (*fclose)(FILE *);
    FILE *(*freopen)(const char *, const char *, FILE *);
    FILE *(*freopen64)(const char *, const char *, FILE *);
};
extern Host host;

/* Resolve what is not resolved yet; true when every member is set.  It
 * also sets _std_pio_plain. */
bool host_resolve();

/* ---- reports (assert.cpp) ---------------------------------------------- */

/* A failure the process cannot go on from, outside an assertion: report
 * "morva0: <what>" on standard error and end as the assertion report does
 * (kern::abort_with). */
[[noreturn]] void fatal(const char *what);

/* ---- modules (fork.cpp) ------------------------------------------------ */

/* The modules registered with the fork support, in registration order. */
struct ModuleEntry {
    __libc_Module *module;
    unsigned long hModule;
};
bool register_module(__libc_Module *module, unsigned long hModule);
void unregister_module(__libc_Module *module);
int module_count();
const ModuleEntry *module_at(int i);

/* ---- heaps (heap.cpp) -------------------------------------------------- */

/* The heap, among those this process has opened, that p lies in; null for
 * every other pointer. */
Heap_t heap_of(const void *p);
void heap_free(Heap_t h, void *p);
/* realloc inside the block's heap: null with ENOMEM (the block kept) when
 * the heap cannot grow; n == 0 frees the block and gives null. */
void *heap_realloc(Heap_t h, void *p, size_t n);
/* Child of a fork: it has opened no heap yet. */
void heaps_fork_child();

} // namespace rt

#endif

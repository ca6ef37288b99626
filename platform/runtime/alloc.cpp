/*
 * free and realloc as the library calls them: blocks of a heap this
 * process has opened go back to that heap, all other pointers to the
 * allocator that handed them out, normally the host's, or a sanitizer's,
 * which must see every block it handed out come back.  Inside libmorva0.so
 * these definitions stay local (the version script), so the program keeps
 * the host's.  malloc is not replaced at all.
 *
 * That allocator is the program's malloc: the first definition in the
 * global scope, which a sanitizer loaded ahead of libmorva0.so provides,
 * so the next definition after ours would be the wrong one.  Where this
 * code is linked into the program itself, the first definition is this
 * very free, and the next one is meant.
 *
 * The next definitions are looked up on first use, since anything may
 * free before any constructor has run.  dlsym itself may free or realloc
 * while it works; such a nested call cannot be forwarded yet.  A nested
 * free leaks its block, which is harmless, and a nested realloc fails.
 */
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>

#include "locks.h"
#include "runtime.h"

namespace {

using free_fn = void (*)(void *);
using realloc_fn = void *(*)(void *, size_t);

/* Plain, with atomic built-ins, and the functions that touch them free of
 * the sanitizer's instrumentation: a sanitizer's run-time calls free
 * while it starts, before its shadow memory exists. */
free_fn g_next_free;
realloc_fn g_next_realloc;
thread_local bool t_resolving;

KERN_NO_SANITIZE void *program_allocator(const char *name, void *self)
{
    void *f = dlsym(RTLD_DEFAULT, name);
    return f && f != self ? f : dlsym(RTLD_NEXT, name);
}

KERN_NO_SANITIZE bool resolve()
{
    if (t_resolving)
        return false;
    t_resolving = true;
    if (!__atomic_load_n(&g_next_free, __ATOMIC_ACQUIRE))
        __atomic_store_n(&g_next_free,
                         reinterpret_cast<free_fn>(
                             program_allocator("free", reinterpret_cast<void *>(&free))),
                         __ATOMIC_RELEASE);
    if (!__atomic_load_n(&g_next_realloc, __ATOMIC_ACQUIRE))
        __atomic_store_n(&g_next_realloc,
                         reinterpret_cast<realloc_fn>(
                             program_allocator("realloc", reinterpret_cast<void *>(&realloc))),
                         __ATOMIC_RELEASE);
    t_resolving = false;
    return __atomic_load_n(&g_next_free, __ATOMIC_ACQUIRE) &&
           __atomic_load_n(&g_next_realloc, __ATOMIC_ACQUIRE);
}

/* Looked up with the other host functions, before the library starts. */
__attribute__((constructor(102))) void alloc_start()
{
    resolve();
}

} // namespace

extern "C" KERN_NO_SANITIZE void free(void *p) noexcept
{
    if (!p)
        return;
    if (Heap_t h = rt::heap_of(p)) {
        rt::heap_free(h, p);
        return;
    }
    free_fn next = __atomic_load_n(&g_next_free, __ATOMIC_ACQUIRE);
    if (next || (resolve() && (next = __atomic_load_n(&g_next_free, __ATOMIC_ACQUIRE))))
        next(p);
}

extern "C" KERN_NO_SANITIZE void *realloc(void *p, size_t n) noexcept
{
    if (p) {
        if (Heap_t h = rt::heap_of(p))
            return rt::heap_realloc(h, p, n);
    }
    realloc_fn next = __atomic_load_n(&g_next_realloc, __ATOMIC_ACQUIRE);
    if (next || (resolve() && (next = __atomic_load_n(&g_next_realloc, __ATOMIC_ACQUIRE))))
        return next(p, n);
    errno = ENOMEM;
    return nullptr;
}

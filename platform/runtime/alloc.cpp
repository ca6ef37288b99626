/*
 * free and realloc as the library calls them: blocks of a heap this
 * process has opened go back to that heap, all other pointers to the next
 * definition, normally the host's, or a sanitizer's allocator, which must
 * see every block it handed out come back.  Inside libmorva0.so these
 * definitions stay local (the version script), so the program keeps the
 * host's.  malloc is not replaced at all.
 *
 * The next definitions are looked up on first use, since anything may
 * free before any constructor has run.  dlsym itself may free or realloc
 * while it works; such a nested call cannot be forwarded yet.  A nested
 * free leaks its block, which is harmless, and a nested realloc fails.
 */
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>

#include <atomic>

#include "runtime.h"

namespace {

using free_fn = void (*)(void *);
using realloc_fn = void *(*)(void *, size_t);

std::atomic<free_fn> g_next_free{nullptr};
std::atomic<realloc_fn> g_next_realloc{nullptr};
thread_local bool t_resolving;

bool resolve()
{
    if (t_resolving)
        return false;
    t_resolving = true;
    if (!g_next_free.load(std::memory_order_acquire))
        g_next_free.store(reinterpret_cast<free_fn>(dlsym(RTLD_NEXT, "free")),
                          std::memory_order_release);
    if (!g_next_realloc.load(std::memory_order_acquire))
        g_next_realloc.store(reinterpret_cast<realloc_fn>(dlsym(RTLD_NEXT, "realloc")),
                             std::memory_order_release);
    t_resolving = false;
    return g_next_free.load(std::memory_order_acquire) &&
           g_next_realloc.load(std::memory_order_acquire);
}

/* Looked up with the other host functions, before the library starts. */
__attribute__((constructor(102))) void alloc_start()
{
    resolve();
}

} // namespace

extern "C" void free(void *p) noexcept
{
    if (!p)
        return;
    if (Heap_t h = rt::heap_of(p)) {
        rt::heap_free(h, p);
        return;
    }
    free_fn next = g_next_free.load(std::memory_order_acquire);
    if (next || (resolve() && (next = g_next_free.load(std::memory_order_acquire))))
        next(p);
}

extern "C" void *realloc(void *p, size_t n) noexcept
{
    if (p) {
        if (Heap_t h = rt::heap_of(p))
            return rt::heap_realloc(h, p, n);
    }
    realloc_fn next = g_next_realloc.load(std::memory_order_acquire);
    if (next || (resolve() && (next = g_next_realloc.load(std::memory_order_acquire))))
        return next(p, n);
    errno = ENOMEM;
    return nullptr;
}

/*
 * The host's own definitions of the functions that the library and the
 * runtime take the place of.  They are looked up once, right after the
 * kernel has started and before the library's start-up, because the
 * library calls them from places where a lookup is not allowed: its own
 * start-up, the exit list and signal handlers (dlsym takes the loader's
 * lock and may allocate).  RTLD_NEXT finds the definition after ours, so a
 * sanitizer or another preloaded library in between keeps its place.
 */
#include <dlfcn.h>

#include "runtime.h"

namespace rt {

Host host;

namespace {

template <typename F> bool resolve(F &slot, const char *name)
{
    if (!slot)
        slot = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
    return slot != nullptr;
}

/* Whether fn is the C library's own definition of the function it also
 * exports as `own` (its internal name, which nothing interposes).  Asked
 * of the loader by name, as the lookups above: dladdr would walk symbol
 * tables at every start. */
template <typename F> bool from_libc(F fn, const char *own)
{
    return fn && reinterpret_cast<void *>(fn) == dlsym(RTLD_NEXT, own);
}

} // namespace

bool host_resolve()
{
    bool ok = true;
    ok &= resolve(host.close, "close");
    /* fcntl64 is the one that takes 64-bit struct flock everywhere; older
     * hosts have fcntl alone, which is the same call on x86-64. */
    if (!resolve(host.fcntl, "fcntl64"))
        ok &= resolve(host.fcntl, "fcntl");
    ok &= resolve(host.select, "select");
    ok &= resolve(host.poll, "poll");
    ok &= resolve(host.mprotect, "mprotect");
    ok &= resolve(host.pread, "pread64");
    ok &= resolve(host.pwrite, "pwrite64");
    ok &= resolve(host.fork, "fork");
    ok &= resolve(host.execve, "execve");
    ok &= resolve(host.execvpe, "execvpe");
    ok &= resolve(host.fexecve, "fexecve");
    ok &= resolve(host.dup2, "dup2");
    ok &= resolve(host.dup3, "dup3");
    ok &= resolve(host.fclose, "fclose");
    ok &= resolve(host.freopen, "freopen");
    ok &= resolve(host.freopen64, "freopen64");
    /* Newer than the rest: an older host lacks them, and the system call
     * stands in. */
    resolve(host.close_range, "close_range");
    resolve(host.closefrom, "closefrom");
    if (!__atomic_load_n(&_std_pio_plain, __ATOMIC_RELAXED))
        __atomic_store_n(&_std_pio_plain, from_libc(host.pread, "__pread64") && from_libc(host.pwrite, "__pwrite64"),
                     __ATOMIC_RELAXED);
    return ok;
}

namespace {

__attribute__((constructor(102))) void host_start()
{
    /* A miss is reported by _CRT_init, which the module's own routine
     * calls; the functions themselves fall back to the system call. */
    host_resolve();
}

} // namespace

} // namespace rt

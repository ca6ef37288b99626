/*
 * mmap and its family as programs call them.
 *
 * The library maps memory only for programs that call these themselves:
 * the C library's own allocations and the loader's mappings go to the host
 * kernel beneath us.  So every call here first decides whose memory it is
 * about.  A range that touches one of the library's mapping records, or
 * memory that the kernel layer manages (its fixed range, where the arena
 * and every shared object lie, and its private allocations, which lie
 * anywhere), is the library's; any other range is the host's and goes to
 * the host's own call, untouched.  The decision is made by the records and
 * never by the address alone, since private allocations lie outside the
 * fixed range among the host's own mappings.
 *
 * Before the library has started (another shared object's constructor)
 * and after the process's tear-down, every call is the host's, and so is
 * everything when the program asked for the host's calls (MORVA0_MMAP).
 */
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "mmap.h"

namespace {

constexpr uintptr_t PAGE = 4096;

/* The host's definitions, after ours.  Looked up once, early, as the
 * runtime looks up its own; a miss leaves the system call, which is what
 * the C library's definitions make. */
struct HostCalls {
    void *(*mmap)(void *, size_t, int, int, int, off_t);
    int (*munmap)(void *, size_t);
    int (*msync)(void *, size_t, int);
    int (*madvise)(void *, size_t, int);
    int (*posix_madvise)(void *, size_t, int);
    int (*mprotect)(void *, size_t, int);
    void *(*mremap)(void *, size_t, size_t, int, ...);
} gHost;

__attribute__((constructor(102))) void resolve_host_calls()
{
    mmap_resolve_host(gHost.mmap, "mmap64");
    mmap_resolve_host(gHost.munmap, "munmap");
    mmap_resolve_host(gHost.msync, "msync");
    mmap_resolve_host(gHost.madvise, "madvise");
    mmap_resolve_host(gHost.posix_madvise, "posix_madvise");
    mmap_resolve_host(gHost.mprotect, "mprotect");
    mmap_resolve_host(gHost.mremap, "mremap");
}

void *host_mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off)
{
    if (gHost.mmap)
        return gHost.mmap(addr, len, prot, flags, fd, off);
    const long rc = syscall(SYS_mmap, addr, len, prot, flags, fd, off);
    return rc == -1 ? MAP_FAILED : reinterpret_cast<void *>(rc);
}

int host_munmap(void *addr, size_t len)
{
    return gHost.munmap ? gHost.munmap(addr, len) : int(syscall(SYS_munmap, addr, len));
}

int host_msync(void *addr, size_t len, int flags)
{
    return gHost.msync ? gHost.msync(addr, len, flags) : int(syscall(SYS_msync, addr, len, flags));
}

int host_madvise(void *addr, size_t len, int advice)
{
    return gHost.madvise ? gHost.madvise(addr, len, advice)
                         : int(syscall(SYS_madvise, addr, len, advice));
}

int host_posix_madvise(void *addr, size_t len, int advice)
{
    if (gHost.posix_madvise)
        return gHost.posix_madvise(addr, len, advice);
    /* the C library's own: POSIX_MADV_DONTNEED may not discard */
    if (advice == POSIX_MADV_DONTNEED)
        return 0;
    const long rc = syscall(SYS_madvise, addr, len, advice);
    return rc == -1 ? errno : 0;
}

int host_mprotect(void *addr, size_t len, int prot)
{
    return gHost.mprotect ? gHost.mprotect(addr, len, prot)
                          : int(syscall(SYS_mprotect, addr, len, prot));
}

void *host_mremap(void *old, size_t old_len, size_t new_len, int flags, void *new_addr)
{
    if (gHost.mremap)
        return gHost.mremap(old, old_len, new_len, flags, new_addr);
    const long rc = syscall(SYS_mremap, old, old_len, new_len, flags, new_addr);
    return rc == -1 ? MAP_FAILED : reinterpret_cast<void *>(rc);
}

/* Whether the library answers for mappings at all in this process now. */
bool live()
{
    return mmap_started() && !mmap_to_host();
}

/* Whether some page of [a, a + len) is the kernel layer's: in its fixed
 * range, or in an allocation it made. */
bool kernel_memory(uintptr_t a, size_t len)
{
    const uintptr_t end = len > UINTPTR_MAX - a ? UINTPTR_MAX : a + len;
    /* a host call must never unmap or remap a free part of the range
     * every process of the instance keeps: the next shared object placed
     * there would find the reservation gone */
    uintptr_t range;
    size_t range_size;
    __libc_shared_range(&range, &range_size);
    if (a < range + range_size && end > range)
        return true;
    for (uintptr_t page = a & ~(PAGE - 1); page < end;) {
        /* asked in pieces that never run past the top of the address
         * space, which the kernel refuses as a whole */
        size_t cb = end - page;
        if (cb > (uintptr_t(1) << 46))
            cb = uintptr_t(1) << 46;
        ULONG attr = 0;
        if (DosQueryMem(reinterpret_cast<void *>(page), &cb, &attr) != NO_ERROR || cb == 0)
            return false;
        if (!(attr & PAG_FREE))
            return true;
        if (cb > UINTPTR_MAX - page)
            return false;
        page += cb;
    }
    return false;
}

/* Whether [addr, addr + len) is the library's business. */
bool library_range(const void *addr, size_t len)
{
    if (!live())
        return false;
    const uintptr_t a = reinterpret_cast<uintptr_t>(addr);
    if (len == 0)
        len = 1; /* the host's answer for an empty range is kept */
    /* the host's own memory (python's arenas, the loader's) is told
     * without the global mutex */
    if (mmap_may_touch(a, len)) {
        GlobalLock held;
        if (mmap_touches(a, len))
            return true;
    }
    return kernel_memory(a, len);
}

} // namespace

extern "C" void *mmap(void *addr, size_t len, int prot, int flags, int fildes, off_t off)
{
    if (!live())
        return host_mmap(addr, len, prot, flags, fildes, off);
    return mmap_map(addr, len, prot, flags, fildes, off);
}

extern "C" void *mmap64(void *addr, size_t len, int prot, int flags, int fildes, off64_t off)
{
    return mmap(addr, len, prot, flags, fildes, off);
}

extern "C" int munmap(void *addr, size_t len)
{
    if (!library_range(addr, len))
        return host_munmap(addr, len);
    return mmap_unmap(addr, len);
}

extern "C" int msync(void *addr, size_t len, int flags)
{
    if (!library_range(addr, len))
        return host_msync(addr, len, flags);
    return mmap_sync(addr, len, flags);
}

extern "C" int madvise(void *addr, size_t len, int advice)
{
    if (!library_range(addr, len))
        return host_madvise(addr, len, advice);
    return mmap_advise(addr, len, advice);
}

extern "C" int posix_madvise(void *addr, size_t len, int advice)
{
    if (!library_range(addr, len))
        return host_posix_madvise(addr, len, advice);
    return mmap_posix_advise(addr, len, advice);
}

extern "C" int mprotect(void *addr, size_t len, int prot)
{
    if (!library_range(addr, len))
        return host_mprotect(addr, len, prot);
    return mmap_protect(addr, len, prot);
}

/* The library's memory does not move or grow: its pages are the records'
 * and, for shared mappings, lie at one address in every holder. */
extern "C" void *mremap(void *old, size_t old_len, size_t new_len, int flags, ...)
{
    void *new_addr = nullptr;
    if (flags & MREMAP_FIXED) {
        va_list ap;
        va_start(ap, flags);
        new_addr = va_arg(ap, void *);
        va_end(ap);
    }
    if (library_range(old, old_len ? old_len : 1) ||
        ((flags & MREMAP_FIXED) && library_range(new_addr, new_len))) {
        errno = ENOMEM;
        return MAP_FAILED;
    }
    return host_mremap(old, old_len, new_len, flags, new_addr);
}

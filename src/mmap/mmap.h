/*
 * Memory-mapping records and the calls that work on them.
 *
 * A mapping is a memory object of the kernel layer that is only reserved
 * when it is made; its pages are committed and filled on first touch by
 * mmap_exception.  Pages of shared writable file mappings that were stored
 * into are marked in the record's dirty bitmap and written back to the
 * file by the process's write-back thread, by mmap_sync and when the
 * mapping is released.
 *
 * Private records lie on the calling process's ProcDesc.mmaps, shared
 * ones of all processes on SharedData.mmaps.  Every record is an arena
 * block, read and written only under the global mutex.
 */
#ifndef MORVA0_SRC_MMAP_MMAP_H
#define MORVA0_SRC_MMAP_MMAP_H

#include <dlfcn.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "shared.h"

/* The part of a MAP_SHARED record that its holders share.  Mutex rules:
 * global mutex. */
struct Shared {
    int32_t pid;    /* a process known to hold the object; -1 when unknown */
    int32_t refcnt; /* processes that hold the object */
    /* one bit per page of file data: page p is bit p % 32 of word p / 32 */
    uint32_t dirty[1];
};

/* One mapping.  Mutex rules: global mutex. */
struct MemMap {
    MemMap *next;
    uintptr_t start;    /* first byte of the object, page-aligned, never 0 */
    uintptr_t end;      /* start + the length asked for, not rounded */
    int32_t flags;      /* mmap's flags as passed */
    uint32_t dos_flags; /* PAG_* access of the mapping; 0 for PROT_NONE */
    int32_t fd;         /* the library's own duplicate, -1 when anonymous */
    int64_t off;        /* file offset of start */
    uintptr_t file_end; /* start + bytes of file data the mapping covers */
    uint32_t fork_advice; /* MAP_ADVICE_DONTFORK, MAP_ADVICE_WIPEONFORK */
    uint32_t spare;
    uint64_t dev, ino;    /* the file, 0 when anonymous */
    /* MAP_SHARED only: the rest of the allocation */
    Shared *sh() { return reinterpret_cast<Shared *>(this + 1); }
};

/* What madvise asked for a mapping at fork. */
constexpr uint32_t MAP_ADVICE_DONTFORK = 1;   /* the child gets none of it */
constexpr uint32_t MAP_ADVICE_WIPEONFORK = 2; /* the child's pages start zero */

/* One process's hold on a shared record, listed on the process's
 * ProcMemMap (or, for a forked child that has not started yet, on its
 * ForkGift).  A record's refcnt is the number of these that name it, so
 * whoever reaps a dead process gives back exactly the holds it had, its
 * own and those it inherited.  Mutex rules: global mutex. */
struct MapHold {
    MapHold *next;
    MemMap *m;
};

/* A process's mapping state, behind ProcDesc.mmap.  Mutex rules: global
 * mutex. */
struct ProcMemMap {
    int32_t flush_tid; /* the write-back thread, -1 until it is started */
    MapHold *holds;    /* the shared records it holds */
};

/* The private records a forked child takes over from its parent:
 * copies the parent made while the child waited, which the child's
 * start-up adopts.  Mutex rules: global mutex. */
struct ForkGift {
    ForkGift *next;
    pid_t pid;      /* the child */
    MemMap *mmaps;  /* the copies, in the parent's order */
    MapHold *holds; /* its holds on the shared records it was given */
};

/* Pages that a system call of some process reads or writes right now:
 * write-back leaves them writable, and a discard waits for them.  Mutex
 * rules: global mutex. */
struct MemPin {
    MemPin *next;
    pid_t pid;
    uint64_t start; /* __libc_process_start of the process */
    uintptr_t lo, hi; /* page-aligned */
};

/* The subsystem's global state, behind SharedData.mmap.  Mutex rules:
 * global mutex, but for the write-back threads' look at flush_state to
 * choose how long they wait, which is only a hint. */
struct GlobalMemMap {
    HEV flush_sem;      /* a post releases one waiting write-back thread */
    HEV flush_done_sem; /* kept for the layout; nothing waits on it */
    int32_t flush_state; /* 0 idle, 1 a write-back pass is scheduled */
    ForkGift *gifts;     /* children that have not taken theirs yet */
    int64_t flush_due;   /* when the scheduled pass is to run (monotonic ms) */
    MemPin *pins;
};

/* The calls as the host declares mmap, munmap and msync.  They are not
 * the exported functions yet: those must also hand memory the library
 * never made to the host, which these do not. */
void *mmap_map(void *addr, size_t len, int prot, int flags, int fildes, off_t off);
int mmap_unmap(void *addr, size_t len);
int mmap_sync(void *addr, size_t len, int flags);
int mmap_advise(void *addr, size_t len, int advice);
int mmap_posix_advise(void *addr, size_t len, int advice);
int mmap_protect(void *addr, size_t len, int prot);
/* The host's system calls meet a mapped page that is only reserved with
 * EFAULT, not with a fault the library could serve.  Before such a call
 * reads (dest false) or writes (dest true) [buf, buf + len), the pages of
 * the range that lie in the library's mappings are served as that access
 * would be, and pinned until mmap_untouch: null when nothing needed it.
 * A buffer outside every mapping this process made costs two loads. */
#if defined(__GNUC__) && !defined(__clang__)
/* It never reads the buffer itself, which may hold nothing yet. */
#define MMAP_BUFFER_UNREAD __attribute__((access(none, 1)))
#else
#define MMAP_BUFFER_UNREAD
#endif
MMAP_BUFFER_UNREAD MemPin *mmap_touch(const void *buf, size_t len, bool dest);
void mmap_untouch(MemPin *pin);

/* The host's own definition of name, the next after the library's, into
 * slot unless it is there already.  Looked up once, early, in a
 * constructor: the calls that use it may be made from signal handlers. */
template <typename F> void mmap_resolve_host(F &slot, const char *name)
{
    if (!slot)
        slot = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

/* Whether the program asked for the host's own mapping calls
 * (MORVA0_MMAP=host): every mapping made through the library is a memory
 * object of its own, which programs that need two processes' mappings of
 * one file to be coherent cannot live with. */
bool mmap_to_host();

/* Whether this process's mapping subsystem has started and not yet been
 * torn down: calls outside that time are the host's.  Inline, so that the
 * exported functions can ask before anything else of the library may
 * run. */
extern bool gMmapStarted;
inline bool mmap_started()
{
    return __atomic_load_n(&gMmapStarted, __ATOMIC_ACQUIRE);
}

/* Whether [addr, addr + len) touches memory of a mapping record: such a
 * range is the library's business, any other the host's. */
bool mmap_touches(uintptr_t addr, size_t len);
/* The same asked without a lock or a system call, of this process's own
 * index of its mappings: false only when the range surely touches none of
 * them (a shared record of another process lies in the kernel's range). */
bool mmap_may_touch(uintptr_t addr, size_t len);

/* The record whose range holds [addr, addr_end), or null; pm gets its
 * predecessor and head its list's head pointer (either may be null). */
MemMap *find_mmap(uintptr_t addr, uintptr_t addr_end, MemMap **pm, MemMap ***head);
/* For a MAP_SHARED record: whether this process can reach its memory. */
bool is_shared_accessible(MemMap *m);
/* Drop this process's hold on m (shared writable file mappings are
 * written back first). */
void release_mapping(MemMap *m, MemMap *pm, MemMap **head);
/* Write the dirty pages of [off, off + len) from m's start back; len 0:
 * up to the end. */
void flush_dirty_pages(MemMap *m, uintptr_t off, size_t len);
/* Arrange a write-back pass: after the delay, or now when immediate. */
void schedule_flush_dirty(int immediate);

/* Whether an exception on a thread that carries the library's handler is
 * a fault on mapped memory that was served: non-zero when the faulting
 * instruction is to run again. */
int mmap_exception(EXCEPTIONREPORTRECORD *report, EXCEPTIONREGISTRATIONRECORD *reg,
                   CONTEXTRECORD *ctx);

#endif

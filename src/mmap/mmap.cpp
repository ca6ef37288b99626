/*
 * Memory-mapped files and anonymous memory over the kernel layer's memory
 * objects.
 *
 * Every mapping is a memory object of its own, only reserved when it is
 * made: a private one is a private allocation, a shared one a giveable
 * shared object, which lies at the same address in every process that
 * holds it.  The first touch of a page faults; mmap_exception commits the
 * page and reads the file's bytes into it.  A page of a shared writable
 * file mapping stays read-only while it is clean, so the first store into
 * it faults as well: the handler marks it in the record's dirty bitmap,
 * gives it write access and arranges a write-back pass a second later.
 * Write-back makes the page read-only before it writes it out, so that a
 * store another thread makes meanwhile faults and marks the page again
 * instead of being lost behind a cleared bit.
 *
 * The write-back threads of all processes wait on one shared event.  A
 * thread writes back only what its process holds; while a pass is
 * scheduled every thread looks again each second, so pages that only
 * another process holds are written by that process's thread within a
 * second or two, and no thread ever waits for another to finish.
 *
 * Everything here is under the global mutex.  The fault handler takes it
 * too; the mutex counts nested requests, so a thread that faults while it
 * holds the mutex is served.
 */
#include <errno.h>
#include <signal.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include "main.h"
#include "mmap.h"

static_assert(sizeof(ProcMemMap) <= PROC_RECORD_SIZE, "a ProcMemMap fits a kept block");

namespace {

constexpr uintptr_t PAGE_SIZE_ = 4096;
constexpr uintptr_t PAGE_MASK_ = PAGE_SIZE_ - 1;
constexpr ULONG ACCESS = PAG_READ | PAG_WRITE | PAG_EXECUTE;
constexpr ULONG FLUSH_DELAY_MS = 1000;

/* Set by this process's tear-down: its write-back thread must not touch
 * the arena again. */
int gbTerminate;

/* The addresses of every mapping this process made (or its parent made
 * before the fork), grown and never shrunk: a buffer outside it needs no
 * touch. */
uintptr_t gSpanLo = UINTPTR_MAX, gSpanHi;

/* The page ranges of this process's mappings, sorted by address, for the
 * look that every read, write, send and recv makes at its buffer: it must
 * take no lock and make no system call.  A superset is enough (a range
 * listed here that is no mapping any longer only sends the call down the
 * locked path, which decides by the records), so a forked child keeps its
 * parent's list.
 *
 * Written only under the global mutex, so by one thread at a time, as a
 * sequence lock: the count is odd while a change is under way, and a
 * reader that saw it change looks again.  Each word is stored with
 * release and loaded with acquire, so a reader that saw a word of a change
 * sees the count that began it.  An array that has to grow is
 * replaced, never freed, since a reader may still be walking it; the
 * arrays are the host's own pages, not a mapping of ours. */
struct SpanIndex {
    size_t cap;
    size_t n;
    uintptr_t lo_hi[][2];
};
SpanIndex *gIndex;
unsigned gIndexSeq;

SpanIndex *index_grow(size_t cap)
{
    const size_t bytes = (sizeof(SpanIndex) + cap * sizeof(uintptr_t[2]) + PAGE_MASK_) & ~PAGE_MASK_;
    const long at = syscall(SYS_mmap, nullptr, bytes, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, off_t(0));
    if (at == -1)
        return nullptr;
    SpanIndex *x = reinterpret_cast<SpanIndex *>(at);
    x->cap = (bytes - sizeof(SpanIndex)) / sizeof(uintptr_t[2]);
    return x;
}

void index_add(uintptr_t lo, uintptr_t hi)
{
    ASSERT_GLOBAL_HELD();
    SpanIndex *x = __atomic_load_n(&gIndex, __ATOMIC_RELAXED);
    if (!x || x->n == x->cap) {
        SpanIndex *y = index_grow(x ? 2 * x->cap : 256);
        /* without room every buffer in the span takes the locked path */
        if (!y)
            return;
        y->n = x ? x->n : 0;
        if (x)
            memcpy(y->lo_hi, x->lo_hi, x->n * sizeof(uintptr_t[2]));
        __atomic_store_n(&gIndex, y, __ATOMIC_RELEASE);
        x = y;
    }
    size_t i = x->n;
    __atomic_add_fetch(&gIndexSeq, 1, __ATOMIC_ACQ_REL);
    for (; i > 0 && x->lo_hi[i - 1][0] > lo; i--) {
        __atomic_store_n(&x->lo_hi[i][0], x->lo_hi[i - 1][0], __ATOMIC_RELEASE);
        __atomic_store_n(&x->lo_hi[i][1], x->lo_hi[i - 1][1], __ATOMIC_RELEASE);
    }
    __atomic_store_n(&x->lo_hi[i][0], lo, __ATOMIC_RELEASE);
    __atomic_store_n(&x->lo_hi[i][1], hi, __ATOMIC_RELEASE);
    __atomic_store_n(&x->n, x->n + 1, __ATOMIC_RELEASE);
    __atomic_add_fetch(&gIndexSeq, 1, __ATOMIC_RELEASE);
}

void index_remove(uintptr_t lo)
{
    ASSERT_GLOBAL_HELD();
    SpanIndex *x = __atomic_load_n(&gIndex, __ATOMIC_RELAXED);
    if (!x)
        return;
    size_t i = 0;
    while (i < x->n && x->lo_hi[i][0] != lo)
        i++;
    if (i == x->n)
        return;
    __atomic_add_fetch(&gIndexSeq, 1, __ATOMIC_ACQ_REL);
    for (; i + 1 < x->n; i++) {
        __atomic_store_n(&x->lo_hi[i][0], x->lo_hi[i + 1][0], __ATOMIC_RELEASE);
        __atomic_store_n(&x->lo_hi[i][1], x->lo_hi[i + 1][1], __ATOMIC_RELEASE);
    }
    __atomic_store_n(&x->n, x->n - 1, __ATOMIC_RELEASE);
    __atomic_add_fetch(&gIndexSeq, 1, __ATOMIC_RELEASE);
}

/* Whether [lo, hi) may meet a mapping of this process: false only when
 * it surely meets none. */
bool index_may_hold(uintptr_t lo, uintptr_t hi)
{
    /* A signal handler may interrupt the change it would wait for, on its
     * own thread: after a few looks the locked path decides. */
    for (int tries = 0; tries < 64; tries++) {
        const unsigned seq = __atomic_load_n(&gIndexSeq, __ATOMIC_ACQUIRE);
        if (seq & 1)
            continue;
        const SpanIndex *x = __atomic_load_n(&gIndex, __ATOMIC_ACQUIRE);
        if (!x)
            return true;
        size_t n = __atomic_load_n(&x->n, __ATOMIC_ACQUIRE);
        if (n > x->cap)
            continue;
        /* the first range that ends after lo */
        size_t a = 0, b = n;
        while (a < b) {
            const size_t mid = (a + b) / 2;
            if (__atomic_load_n(&x->lo_hi[mid][1], __ATOMIC_ACQUIRE) <= lo)
                a = mid + 1;
            else
                b = mid;
        }
        const bool meets = a < n && __atomic_load_n(&x->lo_hi[a][0], __ATOMIC_ACQUIRE) < hi;
        if (__atomic_load_n(&gIndexSeq, __ATOMIC_ACQUIRE) == seq)
            return meets;
    }
    return true;
}

/* MORVA0_MMAP=host, read at start-up. */
bool gbToHost;


/* Whether this process has said that its shared file mappings are not
 * coherent with another process's. */
bool gbWarned;

bool terminating()
{
    return __atomic_load_n(&gbTerminate, __ATOMIC_ACQUIRE);
}

inline uintptr_t page_up(uintptr_t a)
{
    return (a + PAGE_MASK_) & ~PAGE_MASK_;
}

inline bool page_aligned(uintptr_t a)
{
    return (a & PAGE_MASK_) == 0;
}

inline Shared *shared_of(MemMap *m)
{
    return m->sh();
}

inline uint32_t *dirty_words(MemMap *m)
{
    return reinterpret_cast<uint32_t *>(m->sh() + 1);
}

/* Shared, writable and backed by a file: the mappings that are written
 * back. */
inline bool written_back(const MemMap *m)
{
    return (m->flags & MAP_SHARED) && (m->dos_flags & PAG_WRITE) && m->fd != -1;
}

inline void set_dirty(MemMap *m, uintptr_t page)
{
    const uintptr_t p = (page - m->start) / PAGE_SIZE_;
    ARENA_SAVE(&dirty_words(m)[p / 32]);
    dirty_words(m)[p / 32] |= 1u << (p % 32);
}

inline void clear_dirty(MemMap *m, uintptr_t page)
{
    const uintptr_t p = (page - m->start) / PAGE_SIZE_;
    ARENA_SAVE(&dirty_words(m)[p / 32]);
    dirty_words(m)[p / 32] &= ~(1u << (p % 32));
}

bool any_dirty(MemMap *m)
{
    const size_t pages = (m->file_end - m->start + PAGE_MASK_) / PAGE_SIZE_;
    const uint32_t *w = dirty_words(m);
    for (size_t i = 0; i < (pages + 31) / 32; i++)
        if (w[i])
            return true;
    return false;
}

/* The PAG_* access of a mapping's prot.  A page cannot be writable and
 * unreadable, and write-back must be able to make a page read-only, so
 * PROT_WRITE brings PROT_READ along. */
ULONG access_of(int prot)
{
    ULONG a = 0;
    if (prot & PROT_READ)
        a |= PAG_READ;
    if (prot & PROT_WRITE)
        a |= PAG_READ | PAG_WRITE;
    if (prot & PROT_EXEC)
        a |= PAG_EXECUTE;
    return a;
}

ProcDesc *own_desc()
{
    return get_proc_desc_ex(getpid(), HashMapOpt_None);
}

void *fail(int err)
{
    errno = err;
    return MAP_FAILED;
}

/* Whether a descriptor that names no regular file is /dev/zero (or a
 * node of the same device), whose mapping the host makes anonymous. */
bool is_dev_zero(int fildes)
{
    struct stat st;
    return fstat(fildes, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 5);
}

void mmap_flush_thread(void *);

/* Another process maps the same file shared and writable, as its own
 * object: neither sees the other's stores until they are written back,
 * nor later writes to the file.  Said once per process, with the way
 * out. */
void warn_incoherent(MemMap *m, const char *path)
{
    if (gbWarned)
        return;
    for (MemMap *o = gpData->mmaps; o; o = o->next)
        if (o != m && o->ino == m->ino && o->dev == m->dev && written_back(o) &&
            !is_shared_accessible(o)) {
            gbWarned = true;
            fprintf(stderr,
                    "morva0: %s is mapped shared and writable by another process too; the "
                    "two mappings do not share their stores (each sees the other's only after "
                    "write-back, about a second later, and not at once). Set MORVA0_MMAP=host "
                    "to have mmap and its family made by the host instead.\n",
                    path ? path : "a file");
            return;
        }
}
ForkGift **find_gift(pid_t pid);
void drop_gift(ForkGift **at);
void sweep_gifts();
bool keep_private(const MemMap *m);
void take_back_private(ProcDesc *desc);

/* The write-back thread starts with the first shared writable file
 * mapping, from mmap: never from the fault handler, where starting a
 * thread is not safe. */
void ensure_flush_thread()
{
    ASSERT_GLOBAL_HELD();
    ProcDesc *desc = own_desc();
    LIBC_ASSERT(desc && desc->mmap);
    if (desc->mmap->flush_tid != -1)
        return;
    ARENA_SAVE(&desc->mmap->flush_tid);
    desc->mmap->flush_tid = library_beginthread(mmap_flush_thread, nullptr, 0, nullptr);
    LIBC_ASSERT(desc->mmap->flush_tid != -1);
}

} // namespace

bool mmap_to_host()
{
    return gbToHost;
}

/* Set once mmap_init is complete, cleared when mmap_term begins. */
bool gMmapStarted;

/* ---- records ------------------------------------------------------------ */

MemMap *find_mmap(uintptr_t addr, uintptr_t addr_end, MemMap **pm, MemMap ***head)
{
    ASSERT_GLOBAL_HELD();
    if (pm)
        *pm = nullptr;
    ProcDesc *desc = own_desc();
    MemMap **lists[2] = {desc ? &desc->mmaps : nullptr, &gpData->mmaps};
    for (MemMap **list : lists) {
        if (!list)
            continue;
        MemMap *prev = nullptr;
        for (MemMap *m = *list; m; prev = m, m = m->next)
            if (m->start <= addr && addr_end <= m->end && addr < addr_end) {
                LIBC_ASSERT((list != &gpData->mmaps && m->flags & MAP_PRIVATE) ||
                            (list == &gpData->mmaps && m->flags & MAP_SHARED));
                if (pm)
                    *pm = prev;
                if (head)
                    *head = list;
                return m;
            }
    }
    return nullptr;
}

bool is_shared_accessible(MemMap *m)
{
    ASSERT_GLOBAL_HELD();
    LIBC_ASSERT(m && m->flags & MAP_SHARED);
    if (shared_of(m)->pid == getpid())
        return true;
    size_t cb = m->end - m->start;
    ULONG attr = 0;
    if (DosQueryMem(reinterpret_cast<void *>(m->start), &cb, &attr) != NO_ERROR)
        return false;
    return !(attr & PAG_FREE);
}

/* ---- holds on shared records ------------------------------------------ */

namespace {

/* The hold on m in a list, unlisted and freed: false when there was
 * none. */
bool unlist_hold(MapHold **list, MemMap *m)
{
    for (MapHold **at = list; *at; at = &(*at)->next)
        if ((*at)->m == m) {
            MapHold *h = *at;
            ARENA_SAVE(at);
            *at = h->next;
            free(h);
            return true;
        }
    return false;
}

/* The predecessor of a shared record on the arena's list; null when it
 * is the first. */
MemMap *shared_prev(MemMap *m)
{
    MemMap *prev = nullptr;
    for (MemMap *o = gpData->mmaps; o && o != m; o = o->next)
        prev = o;
    return prev;
}

/* Every hold of a list goes, each with its share of the record's count
 * in one step: a death half-way leaves the rest listed and counted for
 * the next reaper.  The holder was process pid, which is gone or never
 * came; a record nobody holds any longer goes (its kernel object goes
 * with the kernel's own recovery of the holder's slot).  Its descriptor
 * number was the holder's, not ours, and is left alone. */
void give_up_holds(MapHold **list, pid_t pid)
{
    while (MapHold *h = *list) {
        MemMap *m = h->m;
        ARENA_SAVE(list);
        *list = h->next;
        free(h);
        Shared *sh = shared_of(m);
        LIBC_ASSERT(sh->refcnt > 0);
        ARENA_SAVE(&sh->refcnt);
        --sh->refcnt;
        if (sh->refcnt == 0) {
            for (MemMap **at = &gpData->mmaps; *at; at = &(*at)->next)
                if (*at == m) {
                    ARENA_SAVE(at);
                    *at = m->next;
                    free(m);
                    break;
                }
        } else if (sh->pid == pid) {
            ARENA_SAVE(&sh->pid);
            sh->pid = -1;
        }
        ARENA_CHECKPOINT();
    }
}

} // namespace

void release_mapping(MemMap *m, MemMap *pm, MemMap **head)
{
    ASSERT_GLOBAL_HELD();
    LIBC_ASSERT(m);
    if (written_back(m))
        flush_dirty_pages(m, 0, 0);
    APIRET arc = DosFreeMem(reinterpret_cast<void *>(m->start));
    LIBC_ASSERT(!arc);
    index_remove(m->start);
    if (m->flags & MAP_SHARED) {
        ProcDesc *desc = own_desc();
        [[maybe_unused]] const bool held = desc && desc->mmap && unlist_hold(&desc->mmap->holds, m);
        LIBC_ASSERT(held);
        LIBC_ASSERT(shared_of(m)->refcnt);
        ARENA_SAVE(&shared_of(m)->refcnt);
        --shared_of(m)->refcnt;
    }
    if ((m->flags & MAP_PRIVATE) || shared_of(m)->refcnt == 0) {
        if (pm) {
            ARENA_SAVE(&pm->next);
            pm->next = m->next;
        } else {
            ARENA_SAVE(head);
            *head = m->next;
        }
        if (m->fd != -1)
            DosClose(HFILE(m->fd));
        free(m);
    } else if (shared_of(m)->pid == getpid()) {
        ARENA_SAVE(&shared_of(m)->pid);
        shared_of(m)->pid = -1;
    }
}

/* ---- mmap and munmap ------------------------------------------------------ */

void *mmap_map(void *, size_t len, int prot, int flags, int fildes, off_t off)
{
    const int type = flags & (MAP_SHARED | MAP_PRIVATE);
    if (type != MAP_SHARED && type != MAP_PRIVATE)
        return fail(EINVAL); /* neither, or both (MAP_SHARED_VALIDATE) */
    bool anon = flags & MAP_ANONYMOUS;
    if (anon != (fildes == -1) || len == 0)
        return fail(EINVAL);
    /* The address is never honoured: a mapping made elsewhere would
     * mislead a caller that named one. */
    if (flags & (MAP_FIXED | MAP_FIXED_NOREPLACE))
        return fail(EINVAL);
    if (flags & MAP_32BIT)
        return fail(ENOMEM); /* the library's memory lies above 4 GiB */
    if (prot & ~(PROT_READ | PROT_WRITE | PROT_EXEC))
        return fail(EINVAL);
    if (!anon && (off < 0 || (off & off_t(PAGE_MASK_))))
        return fail(EINVAL);
    if (len > SIZE_MAX - PAGE_MASK_ || len > (size_t(1) << 46))
        return fail(ENOMEM);
    if (!gpData)
        return fail(ENOMEM);

    const bool shared = type == MAP_SHARED;
    const ULONG dos_flags = access_of(prot);
    HFILE dup = HFILE(-1);
    uint64_t covered = len;
    uint64_t dev = 0, ino = 0;
    const char *path = nullptr;
    const __libc_FileHandle *fh = nullptr;
    if (!anon) {
        fh = __libc_FH(fildes);
        if (!fh)
            return fail(EBADF);
        const unsigned mode = fh->fFlags & O_ACCMODE;
        const bool zero = (fh->fFlags & __LIBC_FH_TYPEMASK) != F_FILE && is_dev_zero(fildes);
        if ((fh->fFlags & __LIBC_FH_TYPEMASK) != F_FILE && !zero)
            return fail(ENODEV);
        if (mode == O_WRONLY)
            return fail(EACCES);
        if (shared && (prot & PROT_WRITE) && mode != O_RDWR)
            return fail(EACCES);
        /* The old way to ask for anonymous memory, checked as the host
         * checks any mapping of a descriptor: ours then, like every other
         * anonymous mapping, with no descriptor behind it. */
        if (zero)
            anon = true;
    }
    if (!anon) {
        if (DosDupHandle(HFILE(fildes), &dup) != NO_ERROR)
            return fail(EMFILE);
        /* Both kinds pass to a forked child, which pages its copies of
         * the mappings in through them (the position is shared, but every
         * seek and its read or write happen under the global mutex); no
         * program that is exec'd sees them. */
        if (DosSetFHState(dup, OPEN_FLAGS_FAIL_ON_ERROR) != NO_ERROR ||
            _std_fcntl(int(dup), F_SETFD, FD_CLOEXEC) != 0) {
            DosClose(dup);
            return fail(ENODEV);
        }
        FILESTATUS3L info;
        if (DosQueryFileInfo(dup, FIL_STANDARDL, &info, sizeof info) != NO_ERROR) {
            DosClose(dup);
            return fail(EOVERFLOW);
        }
        struct stat st;
        if (fstat(int(dup), &st) == 0) {
            dev = uint64_t(st.st_dev);
            ino = uint64_t(st.st_ino);
        }
        path = fh->pszNativePath;
        const int64_t size = info.cbFile;
        if (size <= off)
            covered = 0;
        else if (uint64_t(size - off) >= len)
            covered = len;
        else
            covered = uint64_t(size - off);
    }
    size_t bytes = sizeof(MemMap);
    if (shared) {
        const size_t pages = (covered + PAGE_MASK_) / PAGE_SIZE_;
        bytes += sizeof(Shared) + (anon ? 0 : (pages + 31) / 32 * sizeof(uint32_t));
    }

    GlobalLock held;
    ProcDesc *desc = own_desc();
    MemMap *m = desc && desc->mmap ? static_cast<MemMap *>(global_alloc(bytes)) : nullptr;
    MapHold *hold = m && shared ? static_cast<MapHold *>(global_alloc(sizeof(MapHold))) : nullptr;
    if (!m || (shared && !hold)) {
        free(m);
        if (dup != HFILE(-1))
            DosClose(dup);
        return fail(ENOMEM);
    }
    m->flags = flags;
    m->off = anon ? 0 : off;
    m->fd = anon ? -1 : int32_t(dup);
    m->dos_flags = dos_flags;
    const ULONG access = dos_flags ? dos_flags : PAG_READ;
    void *base = nullptr;
    APIRET arc;
    if (shared) {
        shared_of(m)->pid = getpid();
        shared_of(m)->refcnt = 1;
        arc = DosAllocSharedMem(&base, nullptr, len, access | OBJ_GIVEABLE | OBJ_ANY);
        if (arc != NO_ERROR)
            arc = DosAllocSharedMem(&base, nullptr, len, access | OBJ_GIVEABLE);
    } else {
        /* a file's pages come in by DosFillMem */
        const ULONG filled = anon ? 0 : OBJ_FILLED;
        arc = DosAllocMem(&base, len, access | OBJ_ANY | filled);
        if (arc != NO_ERROR)
            arc = DosAllocMem(&base, len, access | filled);
    }
    if (arc != NO_ERROR) {
        free(hold);
        free(m);
        if (dup != HFILE(-1))
            DosClose(dup);
        return fail(ENOMEM);
    }
    m->start = reinterpret_cast<uintptr_t>(base);
    LIBC_ASSERT(m->start && page_aligned(m->start));
    m->end = m->start + len;
    m->file_end = m->start + covered;
    MemMap **head = shared ? &gpData->mmaps : &desc->mmaps;
    m->next = *head;
    ARENA_SAVE(head);
    *head = m;
    if (hold) {
        hold->m = m;
        hold->next = desc->mmap->holds;
        ARENA_SAVE(&desc->mmap->holds);
        desc->mmap->holds = hold;
    }
    m->dev = dev;
    m->ino = ino;
    if (m->start < __atomic_load_n(&gSpanLo, __ATOMIC_RELAXED))
        __atomic_store_n(&gSpanLo, m->start, __ATOMIC_RELAXED);
    if (page_up(m->end) > __atomic_load_n(&gSpanHi, __ATOMIC_RELAXED))
        __atomic_store_n(&gSpanHi, page_up(m->end), __ATOMIC_RELAXED);
    index_add(m->start, page_up(m->end));
    if (written_back(m)) {
        ensure_flush_thread();
        warn_incoherent(m, path);
    }
    return base;
}

int mmap_unmap(void *addr, size_t len)
{
    const uintptr_t a = reinterpret_cast<uintptr_t>(addr);
    if (!page_aligned(a) || len > UINTPTR_MAX - a) {
        errno = EINVAL;
        return -1;
    }
    if (len == 0 || !gpData)
        return 0;
    GlobalLock held;
    MemMap *pm = nullptr, **head = nullptr;
    MemMap *m = find_mmap(a, a + 1, &pm, &head);
    if (!m || ((m->flags & MAP_SHARED) && !is_shared_accessible(m)))
        return 0;
    if (a != m->start || a + len != m->end) {
        /* A mapping is unmapped whole or not at all; a range that runs on
         * past its last page into other memory is none of its business. */
        if (a + len > ((m->end + PAGE_MASK_) & ~PAGE_MASK_))
            return 0;
        errno = ENOMEM;
        return -1;
    }
    release_mapping(m, pm, head);
    return 0;
}

/* ---- the fault handler ------------------------------------------------- */

namespace {

constexpr size_t READ_AHEAD = 16;

/* A protection change the host refused for want of memory: in a fault
 * handler that is nearly always its limit on a process's mapped regions.
 * The fault then goes on unserved and ends the process; say why first. */
void region_limit(APIRET arc)
{
    if (arc != ERROR_NOT_ENOUGH_MEMORY)
        return;
    static const char msg[] =
        "morva0: the host refused a page protection change for a mapped page; the "
        "process has likely reached the host's limit on mapped regions (vm.max_map_count)\n";
    ssize_t r = write(2, msg, sizeof msg - 1);
    (void)r;
}

} // namespace

namespace {

/* Serve an access of kind `kind` (XCPT_*_ACCESS) at addr in m, as its
 * fault would be: 1 when the access may run now. */
/* What serve_page answers when the page already allows the access. */
constexpr int SERVED_BEFORE = 2;

/* The page this thread's last fault found already served. */
thread_local uintptr_t tServedBefore __attribute__((tls_model("initial-exec")));

int serve_page(MemMap *m, uintptr_t addr, uintptr_t kind)
{
    ASSERT_GLOBAL_HELD();
    const bool store = kind == XCPT_WRITE_ACCESS;
    if (!(m->dos_flags & ACCESS))
        return 0;
    const uintptr_t page = addr & ~PAGE_MASK_;
    void *const pb = reinterpret_cast<void *>(page);
    size_t cb = 1;
    ULONG attr = 0;
    if (DosQueryMem(pb, &cb, &attr) != NO_ERROR)
        return 0;
    /* Committed without access: the program made it so (mprotect), and
     * its touch is the program's fault, as on the host. */
    if ((attr & PAG_COMMIT) && !(attr & ACCESS))
        return 0;
    const bool shared_file = (m->flags & MAP_SHARED) && m->fd != -1;
    if ((attr & PAG_COMMIT) &&
        (store ? (attr & PAG_WRITE)
               : (kind == XCPT_READ_ACCESS && (attr & PAG_READ)))) {
        /* Another thread served this page while we waited for the mutex:
         * the access is allowed now. */
        return SERVED_BEFORE;
    }
    if (attr & (PAG_COMMIT | PAG_FREE)) {
        /* A committed page faults again only for a store into a page
         * without write access: a clean page of a shared writable file
         * mapping, or one that a forked child received read-only. */
        if (!(attr & PAG_COMMIT) || !store || (attr & PAG_WRITE) || !shared_file ||
            !(m->dos_flags & PAG_WRITE))
            return 0;
        if (APIRET arc = DosSetMem(pb, PAGE_SIZE_, m->dos_flags); arc != NO_ERROR)
            return region_limit(arc), 0;
        /* Past the file's data a store never reaches the file: no bit. */
        if (page < m->file_end) {
            set_dirty(m, page);
            schedule_flush_dirty(0);
        }
        return 1;
    }

    /* First touch: commit, fill, and set the protection.  A touch that
     * marks no page dirty commits the run of untouched pages that follows
     * as well, up to READ_AHEAD of them, in one read: what those pages
     * show is the file as it is now, as they would show it if touched
     * now, and the host keeps fewer regions for the process. */
    ULONG access = m->dos_flags;
    bool one_page = false;
    uintptr_t limit = page_up(m->end);
    if (shared_file && (m->dos_flags & PAG_WRITE) && page < m->file_end) {
        limit = page_up(m->file_end);
        if (store) {
            set_dirty(m, page);
            schedule_flush_dirty(0);
            one_page = true;
        } else {
            access &= ~ULONG(PAG_WRITE); /* clean until its first store */
        }
    } else if (shared_file && (m->dos_flags & PAG_WRITE)) {
        one_page = true; /* past the data: never more than asked */
    }
    size_t len = PAGE_SIZE_;
    if (!one_page) {
        size_t want = limit - page < READ_AHEAD * PAGE_SIZE_ ? limit - page : READ_AHEAD * PAGE_SIZE_;
        ULONG run_attr = 0;
        if (DosQueryMem(pb, &want, &run_attr) == NO_ERROR && !(run_attr & (PAG_COMMIT | PAG_FREE)))
            len = want < PAGE_SIZE_ ? PAGE_SIZE_ : want & ~PAGE_MASK_;
    }
    /* A file's pages are committed and filled in one step: another thread
     * or holder that touched them between a commit and the read of the
     * file would see zeros, and the read would overwrite its stores. */
    ULONG got = 0;
    const APIRET arc = m->fd != -1 ? DosFillMem(pb, len, access, HFILE(m->fd),
                                                m->off + LONGLONG(page - m->start), &got)
                                   : DosSetMem(pb, len, access | PAG_COMMIT);
    return arc == NO_ERROR ? 1 : (region_limit(arc), 0);
}

} // namespace

int mmap_exception(EXCEPTIONREPORTRECORD *report, EXCEPTIONREGISTRATIONRECORD *,
                   CONTEXTRECORD *)
{
    if (!report || report->ExceptionNum != XCPT_ACCESS_VIOLATION || !gpData || terminating())
        return 0;
    const uintptr_t addr = report->ExceptionInfo[1];
    GlobalLock held;
    MemMap *m = find_mmap(addr, addr + 1, nullptr, nullptr);
    const int served = m ? serve_page(m, addr, report->ExceptionInfo[0]) : 0;
    /* A page of an anonymous mapping that faults again at once although
     * its state allows the access was made inaccessible past the kernel's
     * page state (by a system call of the program's own, which no record
     * sees): the fault is the program's, not one to serve again forever.
     * A file mapping's page may lag behind its state while
     * the host refuses protection changes at its region limit, until
     * write-back makes its pages read-only in runs again: it is served
     * again. */
    const uintptr_t page = addr & ~PAGE_MASK_;
    if (served == SERVED_BEFORE && m->fd == -1) {
        if (tServedBefore == page) {
            tServedBefore = 0;
            return 0;
        }
        tServedBefore = page;
        return 1;
    }
    tServedBefore = 0;
    return served;
}

/* ---- write-back ------------------------------------------------------------- */

namespace {

/* Whether a system call of some process is reading or writing [lo, hi).
 * A pin of a process that is gone is dropped: told by its start time too,
 * since a process that got its pid since must not hold the page back
 * (its pages would never be written, nor reach the file at munmap). */
bool pinned(uintptr_t lo, uintptr_t hi)
{
    for (MemPin **at = &gpData->mmap->pins; *at;) {
        MemPin *p = *at;
        if (p->lo < hi && lo < p->hi) {
            if (p->pid == getpid() || !__libc_process_gone(p->pid, p->start))
                return true;
            ARENA_SAVE(at);
            *at = p->next;
            free(p);
            ARENA_CHECKPOINT();
            continue;
        }
        at = &p->next;
    }
    return false;
}

/* One dirty page to the file.  The page is made read-only before its
 * bytes are read out, so that a store made while they are written faults
 * and waits for the global mutex, and then marks the page dirty again. */
void write_page(MemMap *m, uintptr_t page)
{
    /* A call that writes into the page may be under way: it stays
     * writable and dirty, and goes out with a later pass. */
    if (gpData->mmap->pins && pinned(page, page + PAGE_SIZE_))
        return;
    void *const pb = reinterpret_cast<void *>(page);
    const ULONG clean = m->dos_flags & ~ULONG(PAG_WRITE);
    ULONG nesting = 0;
    DosEnterMustComplete(&nesting);
    if (DosSetMem(pb, PAGE_SIZE_, clean) != NO_ERROR) {
        /* A page that is not committed (discarded since) holds nothing
         * to write. */
        size_t cb = PAGE_SIZE_;
        ULONG attr = 0;
        if (DosQueryMem(pb, &cb, &attr) == NO_ERROR && !(attr & PAG_COMMIT))
            clear_dirty(m, page);
    } else {
        const uintptr_t length = m->file_end - page < PAGE_SIZE_ ? m->file_end - page : PAGE_SIZE_;
        LONGLONG at = 0;
        ULONG put = 0;
        const LONGLONG pos = m->off + LONGLONG(page - m->start);
        if (DosSetFilePtrL(HFILE(m->fd), pos, FILE_BEGIN, &at) == NO_ERROR &&
            DosWrite(HFILE(m->fd), pb, ULONG(length), &put) == NO_ERROR && put == length)
            clear_dirty(m, page);
        else
            DosSetMem(pb, PAGE_SIZE_, m->dos_flags); /* stays dirty, tried again */
    }
    DosExitMustComplete(&nesting);
}

} // namespace

void flush_dirty_pages(MemMap *m, uintptr_t off, size_t len)
{
    ASSERT_GLOBAL_HELD();
    LIBC_ASSERT(m && m->flags & MAP_SHARED && m->dos_flags & PAG_WRITE && m->fd != -1);
    LIBC_ASSERT(off + len <= (m->end - m->start));
    uintptr_t page = (m->start + off) & ~PAGE_MASK_;
    const uintptr_t stop = len ? m->start + off + len : m->end;
    const uintptr_t limit = stop < m->file_end ? stop : m->file_end;
    uint32_t *words = dirty_words(m);
    while (page < limit) {
        const uintptr_t p = (page - m->start) / PAGE_SIZE_;
        if (words[p / 32] == 0) {
            page = m->start + (p / 32 + 1) * 32 * PAGE_SIZE_;
            continue;
        }
        if (words[p / 32] & (1u << (p % 32)))
            write_page(m, page);
        page += PAGE_SIZE_;
        /* each page is whole: a long pass commits as it goes */
        ARENA_CHECKPOINT();
    }
    if (shared_of(m)->pid == -1) {
        ARENA_SAVE(&shared_of(m)->pid);
        shared_of(m)->pid = getpid();
    }
}

namespace {

/* Milliseconds of the system's monotonic clock, which every process
 * reads alike; safe in a fault handler. */
int64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

/* The delay is kept by the write-back thread, not by a kernel timer: the
 * fault handler that schedules a pass must start no thread, and the
 * kernel starts its timer thread with the first timer. */
void schedule_flush_dirty(int immediate)
{
    ASSERT_GLOBAL_HELD();
    GlobalMemMap *g = gpData->mmap;
    if (!immediate) {
        if (g->flush_state != 0)
            return;
        ARENA_SAVE(&g->flush_due);
        ARENA_SAVE(&g->flush_state);
        g->flush_due = now_ms() + FLUSH_DELAY_MS;
        __atomic_store_n(&g->flush_state, 1, __ATOMIC_RELAXED);
        DosPostEventSem(g->flush_sem);
        return;
    }
    ARENA_SAVE(&g->flush_due);
    ARENA_SAVE(&g->flush_state);
    g->flush_due = now_ms();
    ULONG posted = 0;
    if (g->flush_state == 0 || DosQueryEventSem(g->flush_sem, &posted) != NO_ERROR || !posted)
        DosPostEventSem(g->flush_sem);
    __atomic_store_n(&g->flush_state, 1, __ATOMIC_RELAXED);
}

namespace {

/* One pass over every shared record; whether another process's records
 * still have dirty pages. */
bool flush_pass()
{
    ASSERT_GLOBAL_HELD();
    bool foreign = false;
    for (MemMap *m = gpData->mmaps, *next; m; m = next) {
        next = m->next;
        if (!written_back(m))
            continue;
        if (is_shared_accessible(m))
            flush_dirty_pages(m, 0, 0);
        else if (any_dirty(m))
            foreign = true;
    }
    return foreign;
}

void mmap_flush_thread(void *)
{
    int64_t last_relay = 0;
    bool woken = false; /* the sleep was the pass's delay: no wait */
    for (;;) {
        if (terminating())
            return;
        GlobalMemMap *g = gpData ? gpData->mmap : nullptr;
        if (!g)
            return;
        APIRET waited = NO_ERROR;
        if (!woken) {
            /* While a pass is scheduled, look again each second: pages
             * that only another process holds are left to its thread,
             * and nothing here waits for it. */
            const bool scheduled = __atomic_load_n(&g->flush_state, __ATOMIC_RELAXED) != 0;
            waited =
                DosWaitEventSem(g->flush_sem, scheduled ? FLUSH_DELAY_MS : SEM_INDEFINITE_WAIT);
        }
        woken = false;
        if (terminating())
            return;
        int64_t left = 0;
        {
            GlobalLock held;
            if (terminating()) {
                held.let_go();
                return;
            }
            if (gpData->mmap->flush_state == 0)
                continue;
            left = gpData->mmap->flush_due - now_ms();
            if (left <= 0) {
                if (!flush_pass()) {
                    ARENA_SAVE(&gpData->mmap->flush_state);
                    __atomic_store_n(&gpData->mmap->flush_state, 0, __ATOMIC_RELAXED);
                    continue;
                }
                /* Wake one more thread, so that the holder of those pages
                 * looks soon; at most once a second from each thread. */
                const int64_t t = now_ms();
                if (waited == NO_ERROR && t - last_relay >= int64_t(FLUSH_DELAY_MS)) {
                    last_relay = t;
                    DosPostEventSem(gpData->mmap->flush_sem);
                }
                continue;
            }
        }
        /* the stores of the next moments go out in the same pass */
        const struct timespec delay = {time_t(left / 1000), long(left % 1000) * 1000000};
        nanosleep(&delay, nullptr);
        woken = true;
    }
}

} // namespace

int mmap_sync(void *addr, size_t len, int flags)
{
    const uintptr_t a = reinterpret_cast<uintptr_t>(addr);
    if (!page_aligned(a) || (flags & ~(MS_ASYNC | MS_SYNC | MS_INVALIDATE)) ||
        ((flags & MS_ASYNC) && (flags & MS_SYNC))) {
        errno = EINVAL;
        return -1;
    }
    if (len > UINTPTR_MAX - a) {
        errno = ENOMEM;
        return -1;
    }
    if (!gpData) {
        errno = ENOMEM;
        return -1;
    }
    GlobalLock held;
    MemMap *m = find_mmap(a, len ? a + len : a + 1, nullptr, nullptr);
    if (!m) {
        errno = ENOMEM;
        return -1;
    }
    /* A shared mapping that this process does not hold: nothing of it is
     * here to write. */
    if (!written_back(m) || !is_shared_accessible(m))
        return 0;
    if (flags & MS_ASYNC)
        schedule_flush_dirty(1);
    else
        flush_dirty_pages(m, a - m->start, len);
    return 0;
}

/* ---- buffers of system calls ----------------------------------------------- */

MemPin *mmap_touch(const void *buf, size_t len, bool dest)
{
    const uintptr_t a = reinterpret_cast<uintptr_t>(buf);
    if (len == 0 || len > UINTPTR_MAX - a)
        return nullptr;
    const uintptr_t lo = a & ~PAGE_MASK_, hi = page_up(a + len);
    if (!mmap_may_touch(lo, hi - lo) || !gpData || terminating())
        return nullptr;
    GlobalLock held;
    if (!mmap_touches(lo, hi - lo))
        return nullptr;
    for (uintptr_t page = lo; page < hi;) {
        MemMap *m = find_mmap(page, page + 1, nullptr, nullptr);
        if (!m) {
            page += PAGE_SIZE_;
            continue;
        }
        const uintptr_t end = page_up(m->end) < hi ? page_up(m->end) : hi;
        if (!(m->flags & MAP_SHARED) || is_shared_accessible(m)) {
            /* a destination the mapping cannot take gets EFAULT from the
             * call, as from the host's */
            const uintptr_t kind =
                dest && (m->dos_flags & PAG_WRITE) ? XCPT_WRITE_ACCESS : XCPT_READ_ACCESS;
            for (; page < end; page += PAGE_SIZE_) {
                serve_page(m, page, kind);
                ARENA_CHECKPOINT();
            }
        }
        page = end;
    }
    MemPin *pin = static_cast<MemPin *>(global_alloc(sizeof(MemPin)));
    if (!pin)
        return nullptr; /* served all the same; only not held */
    pin->pid = getpid();
    pin->start = __libc_process_start();
    pin->lo = lo;
    pin->hi = hi;
    pin->next = gpData->mmap->pins;
    ARENA_SAVE(&gpData->mmap->pins);
    gpData->mmap->pins = pin;
    return pin;
}

void mmap_untouch(MemPin *pin)
{
    if (!pin || !gpData || terminating())
        return;
    GlobalLock held;
    for (MemPin **at = &gpData->mmap->pins; *at; at = &(*at)->next)
        if (*at == pin) {
            ARENA_SAVE(at);
            *at = pin->next;
            free(pin);
            return;
        }
}

/* ---- advice and protection ------------------------------------------------ */

namespace {

/* The record that holds [a, a + len) within its pages, or null. */
MemMap *find_range(uintptr_t a, size_t len)
{
    MemMap *m = find_mmap(a, a + 1, nullptr, nullptr);
    return m && a + len <= page_up(m->end) ? m : nullptr;
}

/* The range checks that madvise, posix_madvise and mprotect share. */
bool range_ok(uintptr_t a, size_t len)
{
    if (!page_aligned(a)) {
        errno = EINVAL;
        return false;
    }
    if (len > UINTPTR_MAX - a || page_up(a + len) < a + len) {
        errno = ENOMEM;
        return false;
    }
    return true;
}

enum class Advice { NONE, DISCARD, FORK, REFUSE };

/* By the host's values, not by a bit they share: 4 to 7 discard as
 * MADV_DONTNEED does, and the values that only happen to share its bit
 * (which would destroy a private mapping's data if they discarded) have
 * no effect.  Advice whose promise cannot be kept is refused. */
Advice advice_kind(int advice)
{
    switch (advice) {
    case MADV_NORMAL:
    case MADV_RANDOM:
    case MADV_SEQUENTIAL:
    case MADV_WILLNEED:
        return Advice::NONE;
    case 4:
    case 5:
    case 6:
    case 7:
        return Advice::DISCARD;
    case MADV_DONTFORK:
    case MADV_DOFORK:
    case MADV_WIPEONFORK:
    case MADV_KEEPONFORK:
        return Advice::FORK;
    case MADV_REMOVE:
    case MADV_HWPOISON:
    case 101: /* MADV_SOFT_OFFLINE, which the C library does not name */
    case 102: /* the guard-region values */
    case 103:
        return Advice::REFUSE;
    default:
        return Advice::NONE;
    }
}

int fail_int(int err)
{
    errno = err;
    return -1;
}

} // namespace

bool mmap_may_touch(uintptr_t addr, size_t len)
{
    const uintptr_t end = len > UINTPTR_MAX - addr ? UINTPTR_MAX : addr + len;
    return end > __atomic_load_n(&gSpanLo, __ATOMIC_RELAXED) &&
           addr < __atomic_load_n(&gSpanHi, __ATOMIC_RELAXED) && index_may_hold(addr, end);
}

bool mmap_touches(uintptr_t addr, size_t len)
{
    ASSERT_GLOBAL_HELD();
    const uintptr_t end = len > UINTPTR_MAX - addr ? UINTPTR_MAX : addr + len;
    ProcDesc *desc = own_desc();
    MemMap *lists[2] = {desc ? desc->mmaps : nullptr, gpData->mmaps};
    for (MemMap *m : lists)
        for (; m; m = m->next)
            if (m->start < end && addr < page_up(m->end))
                return true;
    return false;
}

int mmap_advise(void *addr, size_t len, int advice)
{
    const uintptr_t a = reinterpret_cast<uintptr_t>(addr);
    if (!range_ok(a, len))
        return -1;
    const Advice kind = advice_kind(advice);
    if (kind == Advice::REFUSE)
        return fail_int(EINVAL);
    if (len == 0)
        return 0;
    if (!gpData)
        return fail_int(ENOMEM);
    GlobalLock held;
    MemMap *m = find_range(a, len);
    if (!m)
        return fail_int(ENOMEM);
    const uintptr_t stop = page_up(a + len);
    switch (kind) {
    case Advice::NONE:
    case Advice::REFUSE:
        return 0;
    case Advice::FORK: {
        /* A mapping has one fate at fork: the advice is for all of it. */
        if (a != m->start || stop != page_up(m->end))
            return fail_int(EINVAL);
        ARENA_SAVE(&m->fork_advice);
        if (advice == MADV_DONTFORK)
            m->fork_advice |= MAP_ADVICE_DONTFORK;
        else if (advice == MADV_DOFORK)
            m->fork_advice &= ~MAP_ADVICE_DONTFORK;
        else if (!(m->flags & MAP_PRIVATE) || m->fd != -1)
            return fail_int(EINVAL); /* wiping is for private anonymous memory */
        else if (advice == MADV_WIPEONFORK)
            m->fork_advice |= MAP_ADVICE_WIPEONFORK;
        else
            m->fork_advice &= ~MAP_ADVICE_WIPEONFORK;
        return 0;
    }
    case Advice::DISCARD:
        break;
    }
    /* A call that reads or writes these pages must not find them gone
     * half-way. */
    while (gpData->mmap->pins && pinned(a, stop)) {
        held.unlock();
        const struct timespec step = {0, 1000000};
        nanosleep(&step, nullptr);
        held.lock();
        m = find_range(a, len);
        if (!m)
            return fail_int(ENOMEM);
    }
    if (m->flags & MAP_SHARED) {
        /* A shared page is the object's, not this process's: discarding
         * it would take it from every holder.  A file's dirty pages go to
         * the file first, so its pages come back from there unchanged;
         * anonymous shared memory keeps its pages. */
        if (m->fd == -1)
            return 0;
        if (written_back(m)) {
            const uintptr_t to = stop < m->end ? stop : m->end;
            flush_dirty_pages(m, a - m->start, to - a);
        }
    }
    /* Run by run: a page the program made inaccessible stays so, as the
     * host keeps a discarded page's protection; only its contents go, and
     * no later touch may commit it again with the mapping's access. */
    for (uintptr_t s = a; s < stop;) {
        size_t cb = stop - s;
        ULONG attr = 0;
        if (DosQueryMem(reinterpret_cast<void *>(s), &cb, &attr) != NO_ERROR || cb == 0)
            return fail_int(EINVAL);
        cb = cb < stop - s ? cb : stop - s;
        void *const run = reinterpret_cast<void *>(s);
        if ((attr & PAG_COMMIT) &&
            (DosSetMem(run, cb, PAG_DECOMMIT) != NO_ERROR ||
             (!(attr & ACCESS) && _std_mprotect(run, cb, PROT_NONE) != 0)))
            return fail_int(EINVAL);
        s += cb;
    }
    return 0;
}

int mmap_posix_advise(void *addr, size_t len, int)
{
    const uintptr_t a = reinterpret_cast<uintptr_t>(addr);
    if (!page_aligned(a))
        return EINVAL;
    if (len > UINTPTR_MAX - a)
        return ENOMEM;
    return 0;
}

namespace {

/* fn(start, size, attributes) for each run of pages of [s, e) that the
 * kernel describes alike, until fn returns false; false then, or when
 * the kernel cannot describe a run. */
template <class F> bool each_run(uintptr_t s, uintptr_t e, F fn)
{
    while (s < e) {
        size_t cb = e - s;
        ULONG attr = 0;
        if (DosQueryMem(reinterpret_cast<void *>(s), &cb, &attr) != NO_ERROR || cb == 0)
            return false;
        if (cb > e - s)
            cb = e - s;
        if (!fn(reinterpret_cast<void *>(s), cb, attr))
            return false;
        s += cb;
    }
    return true;
}

/* Give the committed pages of [s, e) of an anonymous mapping the access,
 * through the kernel so that its page state stays true.  None at all is
 * the runtime's mprotect, which leaves the kernel's pages committed
 * without access: no view, fork or fault gives it back, and mmap_exception
 * leaves a touch of such a page to the program. */
bool protect_committed(uintptr_t s, uintptr_t e, ULONG access)
{
    return each_run(s, e, [access](void *p, size_t cb, ULONG attr) {
        if (!(attr & PAG_COMMIT))
            return true;
        return access ? DosSetMem(p, cb, access) == NO_ERROR
                      : _std_mprotect(p, cb, PROT_NONE) == 0;
    });
}

/* Commit the untouched pages of [s, e) with the access, zero-filled, as
 * their first touch would have. */
bool commit_untouched(uintptr_t s, uintptr_t e, ULONG access)
{
    return each_run(s, e, [access](void *p, size_t cb, ULONG attr) {
        if (attr & (PAG_COMMIT | PAG_FREE))
            return true;
        if (APIRET arc = DosSetMem(p, cb, access | PAG_COMMIT); arc != NO_ERROR)
            return region_limit(arc), false;
        return true;
    });
}

} // namespace

int mmap_protect(void *addr, size_t len, int prot)
{
    const uintptr_t a = reinterpret_cast<uintptr_t>(addr);
    if (!range_ok(a, len))
        return -1;
    if (prot & ~(PROT_READ | PROT_WRITE | PROT_EXEC))
        return fail_int(EINVAL);
    if (len == 0 || !gpData)
        return _std_mprotect(addr, len, prot);
    const ULONG access = access_of(prot);
    const uintptr_t stop = page_up(a + len);
    GlobalLock held;
    /* First look: a file mapping's protection belongs to its paging and
     * dirty tracking, so the whole call is refused before anything
     * changes. */
    for (uintptr_t next = a; next < stop;) {
        MemMap *m = find_mmap(next, next + 1, nullptr, nullptr);
        if (!m) {
            next += PAGE_SIZE_;
            continue;
        }
        if (m->fd != -1)
            return fail_int(EACCES);
        next = page_up(m->end);
    }
    for (uintptr_t next = a; next < stop;) {
        MemMap *m = find_mmap(next, next + 1, nullptr, nullptr);
        if (!m) {
            /* a run of memory that is not the library's: the host's */
            uintptr_t run = next + PAGE_SIZE_;
            while (run < stop && !find_mmap(run, run + 1, nullptr, nullptr))
                run += PAGE_SIZE_;
            if (_std_mprotect(reinterpret_cast<void *>(next), run - next, prot) != 0) {
                if (errno < 0)
                    errno = -errno;
                return -1;
            }
            next = run;
            continue;
        }
        const uintptr_t e = page_up(m->end) < stop ? page_up(m->end) : stop;
        if (next == m->start && e == page_up(m->end)) {
            if (!protect_committed(next, e, access))
                return fail_int(ENOMEM);
            /* the whole mapping: its untouched pages come in with the new
             * protection */
            ARENA_SAVE(&m->dos_flags);
            m->dos_flags = access;
        } else {
            /* Part of it (a guard page, say): the record has one
             * protection, so the pages it would give the wrong one are
             * committed now, each with its own.  With some access left,
             * every untouched page takes the old one first; with none,
             * the range's take the new one and the rest stay unserved. */
            if (m->dos_flags ? !commit_untouched(m->start, page_up(m->end), m->dos_flags)
                             : access && !commit_untouched(next, e, access))
                return fail_int(ENOMEM);
            if (!protect_committed(next, e, access))
                return fail_int(ENOMEM);
        }
        next = e;
    }
    return 0;
}

/* ---- set-up and tear-down ------------------------------------------------- */

void mmap_init()
{
    ASSERT_GLOBAL_HELD();
    APIRET arc;
    if (gpData->refcnt == 1 || !gpData->mmap) {
        ARENA_SAVE(&gpData->mmap);
        gpData->mmap = static_cast<GlobalMemMap *>(global_alloc(sizeof(GlobalMemMap)));
        LIBC_ASSERT(gpData->mmap);
        arc = DosCreateEventSem(nullptr, &gpData->mmap->flush_sem, DC_SEM_SHARED | DCE_POSTONE,
                                FALSE);
        LIBC_ASSERT(arc == NO_ERROR);
        arc = DosCreateEventSem(nullptr, &gpData->mmap->flush_done_sem,
                                DC_SEM_SHARED | DCE_AUTORESET, FALSE);
        LIBC_ASSERT(arc == NO_ERROR);
    } else {
        LIBC_ASSERT(gpData->mmap);
        LIBC_ASSERT(gpData->mmap->flush_sem);
        ARENA_SAVE(&gpData->mmap->flush_sem);
        ARENA_SAVE(&gpData->mmap->flush_done_sem);
        arc = DosOpenEventSem(nullptr, &gpData->mmap->flush_sem);
        LIBC_ASSERT(arc == NO_ERROR);
        arc = DosOpenEventSem(nullptr, &gpData->mmap->flush_done_sem);
        LIBC_ASSERT(arc == NO_ERROR);
    }
    __atomic_store_n(&gbTerminate, 0, __ATOMIC_RELEASE);
    const char *to = secure_getenv("MORVA0_MMAP");
    gbToHost = to && strcmp(to, "host") == 0;
    ProcDesc *desc = get_proc_desc_ex(getpid(), HashMapOpt_New);
    LIBC_ASSERT(desc);
    /* A record of our pid may be a dead process's, left with its own
     * mapping record: taken over, not lost. */
    if (!desc->mmap) {
        ARENA_SAVE(&desc->mmap);
        desc->mmap = static_cast<ProcMemMap *>(proc_record_alloc(sizeof(ProcMemMap)));
        LIBC_ASSERT(desc->mmap);
    }
    /* holds of a previous image, whose memory is gone */
    give_up_holds(&desc->mmap->holds, getpid());
    ARENA_SAVE(&desc->mmap->flush_tid);
    desc->mmap->flush_tid = -1;
    take_back_private(desc);

    /* A forked child: its parent's private mappings are its own now, and
     * its shared writable file mappings need its write-back too. */
    if (ForkGift **at = find_gift(getpid())) {
        /* A record at a time from the gift to this process's lists, each
         * move committed when the log fills: a parent with many mappings
         * must not overflow it, and a death between moves leaves every
         * record on one of the two lists, which the reaping frees. */
        ForkGift *g = *at;
        MemMap **tail = &desc->mmaps;
        while (*tail)
            tail = &(*tail)->next;
        while (MemMap *m = g->mmaps) {
            ARENA_SAVE(&g->mmaps);
            g->mmaps = m->next;
            if (m->fork_advice & MAP_ADVICE_DONTFORK) {
                DosFreeMem(reinterpret_cast<void *>(m->start));
                if (m->fd != -1)
                    DosClose(HFILE(m->fd));
                free(m);
            } else {
                if (m->fork_advice & MAP_ADVICE_WIPEONFORK)
                    DosSetMem(reinterpret_cast<void *>(m->start), m->end - m->start,
                              PAG_DECOMMIT);
                ARENA_SAVE(&m->next);
                m->next = nullptr;
                ARENA_SAVE(tail);
                *tail = m;
                tail = &m->next;
            }
            ARENA_CHECKPOINT();
        }
        /* the holds our parent counted for us on its shared records */
        while (MapHold *h = g->holds) {
            ARENA_SAVE(&g->holds);
            g->holds = h->next;
            ARENA_SAVE(&h->next);
            h->next = desc->mmap->holds;
            ARENA_SAVE(&desc->mmap->holds);
            desc->mmap->holds = h;
            ARENA_CHECKPOINT();
        }
        drop_gift(at);
    }
    sweep_gifts();
    for (MemMap *m = gpData->mmaps; m; m = m->next)
        if (written_back(m) && is_shared_accessible(m)) {
            ensure_flush_thread();
            break;
        }
    __atomic_store_n(&gMmapStarted, true, __ATOMIC_RELEASE);
}

namespace {

/* The link to the gift of pid; null when there is none. */
ForkGift **find_gift(pid_t pid)
{
    for (ForkGift **at = &gpData->mmap->gifts; *at; at = &(*at)->next)
        if ((*at)->pid == pid)
            return at;
    return nullptr;
}

/* The gift that *at links goes: its holds given up, then its copies one
 * at a time while it is still listed, each step committed when the log
 * fills, so that every step leaves a whole gift behind however many
 * records it holds.  Only where the caller's records are whole too. */
void drop_gift(ForkGift **at)
{
    ForkGift *g = *at;
    give_up_holds(&g->holds, g->pid);
    while (MemMap *m = g->mmaps) {
        ARENA_SAVE(&g->mmaps);
        g->mmaps = m->next;
        free(m);
        ARENA_CHECKPOINT();
    }
    ARENA_SAVE(at);
    *at = g->next;
    free(g);
    ARENA_CHECKPOINT();
}

/* The gifts of children that ended before they could take them, whose
 * parents did not see the fork through (they were killed in it): a
 * child that a dead parent never told to go on ends without attaching,
 * and nobody reaps it.  Looked at whenever a process attaches, leaves or
 * is reaped; while the child lives it may still take its gift. */
void sweep_gifts()
{
    ASSERT_GLOBAL_HELD();
    GlobalMemMap *g = gpData->mmap;
    if (!g || !g->gifts)
        return;
    const int err = errno;
    for (ForkGift **at = &g->gifts; *at;) {
        if ((*at)->pid != getpid() && __libc_process_gone((*at)->pid, 0))
            drop_gift(at);
        else
            at = &(*at)->next;
    }
    errno = err;
}

/* In the parent, once the fork is over: a gift the child never took (it
 * ended first, or the fork failed) goes. */
void fork_done(void *arg, int, __LIBC_FORKCTX)
{
    if (!gpData || terminating())
        return;
    GlobalLock held;
    if (ForkGift **at = find_gift(pid_t(reinterpret_cast<intptr_t>(arg))))
        drop_gift(at);
}

/* Whether a shared record passes to a forked child. */
bool passes_on(const MemMap *m)
{
    return !(m->fork_advice & MAP_ADVICE_DONTFORK);
}

/* The child's copies of the parent's private records (whatever the
 * parent had, touched or not, the child can page in and unmap) and its
 * holds on the shared records the parent passes on.  The gift is listed
 * first and filled a record at a time, each hold counted as it joins and
 * each step committed when the log fills, so that any number of mappings
 * fits and a death between steps leaves a gift whose holds are all
 * counted; one block per mapping, none per page.  Null, with no gift
 * left, when the arena has no room. */
ForkGift *make_gift(pid_t child, ProcDesc *desc)
{
    ForkGift *g = static_cast<ForkGift *>(global_alloc(sizeof(ForkGift)));
    if (!g)
        return nullptr;
    g->pid = child;
    g->mmaps = nullptr;
    g->holds = nullptr;
    g->next = gpData->mmap->gifts;
    ARENA_SAVE(&gpData->mmap->gifts);
    gpData->mmap->gifts = g;
    MemMap **tail = &g->mmaps;
    for (MemMap *m = desc->mmaps; m; m = m->next) {
        MemMap *c = static_cast<MemMap *>(global_alloc(sizeof(MemMap)));
        if (!c) {
            drop_gift(find_gift(child));
            return nullptr;
        }
        *c = *m;
        c->next = nullptr;
        ARENA_SAVE(tail);
        *tail = c;
        tail = &c->next;
        ARENA_CHECKPOINT();
    }
    MapHold **htail = &g->holds;
    for (MapHold *h = desc->mmap->holds; h; h = h->next) {
        if (!passes_on(h->m))
            continue;
        MapHold *c = static_cast<MapHold *>(global_alloc(sizeof(MapHold)));
        if (!c) {
            drop_gift(find_gift(child));
            return nullptr;
        }
        c->m = h->m;
        c->next = nullptr;
        ARENA_SAVE(&shared_of(c->m)->refcnt);
        ++shared_of(c->m)->refcnt;
        ARENA_SAVE(htail);
        *htail = c;
        htail = &c->next;
        ARENA_CHECKPOINT();
    }
    return g;
}

} // namespace

int forkParent(__LIBC_PFORKHANDLE pForkHandle, __LIBC_FORKOP enmOperation)
{
    if (enmOperation != __LIBC_FORK_OP_FORK_PARENT || !gpData)
        return 0;
    const pid_t child = pForkHandle->pidChild;
    GlobalLock held;
    ProcDesc *desc = own_desc();
    if (!desc || !desc->mmap)
        return 0;
    bool gives = false;
    for (MapHold *h = desc->mmap->holds; h && !gives; h = h->next)
        gives = passes_on(h->m);
    if (!desc->mmaps && !gives)
        return 0;
    /* A child that could not page its private mappings in would die on
     * its first touch of one, and one whose holds went unrecorded would
     * keep its shared records counted after its death: better no child
     * at all. */
    const ForkGift *g = make_gift(child, desc);
    if (!g)
        return -ENOMEM;
    if (pForkHandle->pfnCompletionCallback(pForkHandle, fork_done,
                                           reinterpret_cast<void *>(intptr_t(child)),
                                           __LIBC_FORK_CTX_PARENT) != 0) {
        drop_gift(find_gift(child));
        return -ENOMEM;
    }
    /* The kernel keeps a page's state for the whole object, so a clean
     * page is read-only in every holder and the child's first store into
     * it faults and marks it like ours: the child gets the mapping's
     * full access.  The child takes the gift's holds over as it starts,
     * and fork_done gives them up again if it never does. */
    for (const MapHold *h = g->holds; h; h = h->next) {
        MemMap *m = h->m;
        APIRET arc = DosGiveSharedMem(reinterpret_cast<void *>(m->start), PID(child),
                                      m->dos_flags);
        LIBC_ASSERT(!arc);
    }
    return 0;
}

namespace {

/* The private records of this process while it is detached: an exec
 * that fails attaches again and takes them back.  Process memory of the
 * host's own, never freed. */
struct KeptRecords {
    pid_t pid;
    size_t n, cap;
    MemMap rec[];
};
KeptRecords *gKept;

bool keep_private(const MemMap *m)
{
    if (!gKept || gKept->pid != getpid()) {
        const size_t bytes = 64 * 1024;
        if (!gKept) {
            const long at = syscall(SYS_mmap, nullptr, bytes, PROT_READ | PROT_WRITE,
                                    MAP_PRIVATE | MAP_ANONYMOUS, -1, off_t(0));
            if (at == -1)
                return false;
            gKept = reinterpret_cast<KeptRecords *>(at);
            gKept->cap = (bytes - sizeof(KeptRecords)) / sizeof(MemMap);
        }
        gKept->pid = getpid();
        gKept->n = 0;
    }
    if (gKept->n == gKept->cap)
        return false;
    gKept->rec[gKept->n++] = *m;
    return true;
}

/* After a failed exec: the records of the private memory this process
 * kept, back on its list. */
void take_back_private(ProcDesc *desc)
{
    if (!gKept || gKept->pid != getpid()) {
        if (gKept)
            gKept->n = 0;
        return;
    }
    for (size_t i = 0; i < gKept->n; i++) {
        MemMap *m = static_cast<MemMap *>(global_alloc(sizeof(MemMap)));
        if (!m) {
            /* no room: the memory is the process's still, only unknown to
             * the library */
            continue;
        }
        *m = gKept->rec[i];
        m->next = desc->mmaps;
        ARENA_SAVE(&desc->mmaps);
        desc->mmaps = m;
        ARENA_CHECKPOINT();
    }
    gKept->n = 0;
}

void close_event(HEV hev)
{
    if (DosCloseEventSem(hev) == ERROR_SEM_BUSY) {
        DosPostEventSem(hev);
        DosCloseEventSem(hev);
    }
}

} // namespace

void mmap_reap(ProcDesc *gone, ReapWhy why)
{
    ASSERT_GLOBAL_HELD();
    /* An image before its exec gave its mappings back itself, on its way
     * out. */
    if (why != REAP_DEAD)
        return;
    const pid_t pid = gone->pid;
    /* Its private records: the memory and the descriptors were its own
     * and went with it. */
    while (MemMap *m = gone->mmaps) {
        ARENA_SAVE(&gone->mmaps);
        gone->mmaps = m->next;
        free(m);
        ARENA_CHECKPOINT();
    }
    GlobalMemMap *g = gpData->mmap;
    if (g) {
        for (MemPin **at = &g->pins; *at;) {
            MemPin *p = *at;
            if (p->pid == pid) {
                ARENA_SAVE(at);
                *at = p->next;
                free(p);
                ARENA_CHECKPOINT();
            } else {
                at = &p->next;
            }
        }
        /* copies made for it as a child that never took them */
        for (ForkGift **at = &g->gifts; *at;) {
            if ((*at)->pid == pid)
                drop_gift(at);
            else
                at = &(*at)->next;
        }
        sweep_gifts();
    }
    /* The shared records it held, its own and those it inherited.  Its
     * stores since the last write-back pass reach the file through the
     * other holders; as the last holder they are lost. */
    if (gone->mmap)
        give_up_holds(&gone->mmap->holds, pid);
}

void mmap_term()
{
    ASSERT_GLOBAL_HELD();
    __atomic_store_n(&gbTerminate, 1, __ATOMIC_RELEASE);
    __atomic_store_n(&gMmapStarted, false, __ATOMIC_RELEASE);
    ProcDesc *desc = get_proc_desc_ex(getpid(), HashMapOpt_None);
    /* Our holds on shared records first: written back, unmapped, and the
     * records nobody else holds freed. */
    while (desc && desc->mmap && desc->mmap->holds) {
        const MapHold *h = desc->mmap->holds;
        MemMap *m = h->m;
        release_mapping(m, shared_prev(m), &gpData->mmaps);
        ARENA_CHECKPOINT();
        if (desc->mmap->holds == h)
            break; /* never: the release unlists it */
    }
    if (desc) {
        /* The private memory stays: it is this process's alone and goes
         * with it, and an exec that fails goes on with it (its records
         * come back when the process attaches again). */
        /* A record at a time off the list, each free committed when the
         * log fills: a process may end with any number of mappings. */
        while (MemMap *m = desc->mmaps) {
            if (!keep_private(m)) {
                DosFreeMem(reinterpret_cast<void *>(m->start));
                if (m->fd != -1)
                    DosClose(HFILE(m->fd));
            }
            ARENA_SAVE(&desc->mmaps);
            desc->mmaps = m->next;
            free(m);
            ARENA_CHECKPOINT();
        }
        ARENA_SAVE(&desc->mmap);
        proc_record_free(desc->mmap);
        desc->mmap = nullptr;
    }
    sweep_gifts();
    GlobalMemMap *g = gpData->mmap;
    /* The last process: copies for children that never came, whose holds
     * go first while their records are still there; then what is left is
     * records that dead holders kept counted (whose death nobody has
     * noticed), held by nobody now. */
    if (gpData->refcnt == 0 && g)
        while (g->gifts)
            drop_gift(&g->gifts);
    while (gpData->refcnt == 0 && gpData->mmaps) {
        MemMap *m = gpData->mmaps;
        ARENA_SAVE(&gpData->mmaps);
        gpData->mmaps = m->next;
        free(m);
        ARENA_CHECKPOINT();
    }
    if (!g)
        return;
    /* pins of calls this process will never finish */
    for (MemPin **at = &g->pins; *at;) {
        MemPin *p = *at;
        if (p->pid == getpid() || gpData->refcnt == 0) {
            ARENA_SAVE(at);
            *at = p->next;
            free(p);
            ARENA_CHECKPOINT();
        } else {
            at = &p->next;
        }
    }
    close_event(g->flush_done_sem);
    close_event(g->flush_sem);
    if (gpData->refcnt == 0) {
        free(g);
        ARENA_SAVE(&gpData->mmap);
        gpData->mmap = nullptr;
    }
}

/*
 * pread and pwrite, serialised per file across every thread and process:
 * each call runs the host's positioned I/O (its system call, made here,
 * when the host's definition is the C library's own) while it holds a
 * mutex that belongs to the file, whatever name its descriptors were
 * opened by.  Without it a read could see half of a concurrent write,
 * which POSIX forbids for regular files.
 *
 * The mutex is an anonymous shared semaphore whose handle sits in the
 * file's FileDesc.  A shared semaphore has one handle value in every
 * process, but a process may use it only after opening it, and it dies
 * with its last open.  A process opens it once, on its first call through
 * a descriptor of the file, and keeps that open, with a hold on the
 * FileDesc, while it has a descriptor of the file that went through here:
 * its use of the file.  Closing the last such descriptor ends the use,
 * and so the last process's close frees the mutex and the record, instead
 * of keeping a semaphore for every file ever read.  A handle that only
 * dead processes had open no longer opens (ERROR_INVALID_HANDLE); a new
 * mutex then takes its place.
 *
 * A process's uses and descriptors are private records, under the global
 * mutex.  The global mutex is held only to find or make them, never
 * together with the file's mutex: I/O on one file must not hold up the
 * whole library.
 */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "mmap/mmap.h"
#include "shared.h"
#include "syscall_inline.h"
#include "tables.h"

int pwrite_filedesc_init(FileDesc *desc)
{
    ASSERT_GLOBAL_HELD();
    /* Created on first use, not here: most files that are locked never
     * see positional I/O. */
    LIBC_ASSERT(!desc->pwrite_lock);
    return 0;
}

namespace {

/* This process's use of one file: a hold on its FileDesc and an open of
 * its mutex.  Mutex rules: the list and every field but `refs` under the
 * global mutex.  `refs` counts the descriptors that name the use and the
 * calls in progress; it goes up only under the global mutex and reaches 0
 * only under it, so that nobody finds a use that is being freed. */
struct FileUse {
    FileUse *next;
    FileDesc *desc; /* null once the process's exit has given the hold back */
    HMTX mutex;
    unsigned refs;
};

/* A descriptor that went through here, and the use of its file.  Mutex
 * rules: global mutex. */
struct FdLink {
    FdLink *next;
    int fd;
    FileUse *use;
};

/* The records are made and given back inside calls that a signal handler
 * may make (pread, pwrite, close), so never by malloc, whose lock the
 * code the handler interrupted may hold: they are cells of pages of
 * their own.  A cell is taken only under the global mutex, one taker at a
 * time, and given back with or without it, so the free list needs no
 * lock of its own. */
union Cell {
    Cell *next;
    FileUse use;
    FdLink link;
};
constexpr size_t CELL_PAGE = 16384;
Cell *gFreeCells;

void cell_free(void *p)
{
    Cell *cell = static_cast<Cell *>(p);
    Cell *head = __atomic_load_n(&gFreeCells, __ATOMIC_RELAXED);
    do
        cell->next = head;
    while (!__atomic_compare_exchange_n(&gFreeCells, &head, cell, true, __ATOMIC_RELEASE,
                                        __ATOMIC_RELAXED));
}

/* A zero-filled cell, or null when no page can be had. */
void *cell_alloc()
{
    ASSERT_GLOBAL_HELD();
    Cell *cell = __atomic_load_n(&gFreeCells, __ATOMIC_ACQUIRE);
    while (cell && !__atomic_compare_exchange_n(&gFreeCells, &cell, cell->next, true,
                                                __ATOMIC_ACQUIRE, __ATOMIC_ACQUIRE)) {
    }
    if (!cell) {
        void *page = reinterpret_cast<void *>(syscall(SYS_mmap, nullptr, CELL_PAGE,
                                                      PROT_READ | PROT_WRITE,
                                                      MAP_PRIVATE | MAP_ANONYMOUS, -1, off_t(0)));
        if (page == MAP_FAILED)
            return nullptr;
        cell = static_cast<Cell *>(page);
        for (size_t i = 1; i < CELL_PAGE / sizeof(Cell); i++)
            cell_free(&cell[i]);
    }
    memset(static_cast<void *>(cell), 0, sizeof *cell);
    return cell;
}

constexpr unsigned FD_BUCKETS = 64;
FdLink *gLinks[FD_BUCKETS];
FileUse *gUses;
/* The links in the table.  Read without the mutex by close, so that a
 * process that never did positional I/O closes without taking it. */
unsigned gLinkCount;

/*
 * The calls on a descriptor whose link is known take no global mutex:
 * each descriptor below FAST_FDS has an entry that names its link's use
 * while the link lives, and a call pins the entry instead of counting
 * itself in the use.  The entries are changed under the global mutex, a
 * change between odd and even `seq`; a call pins first and then checks
 * `seq`, a change marks `seq` odd first and then looks at the pins (both
 * in sequentially consistent order), so either the call sees the change
 * and takes the slow way, or the change sees the pin.  A link dropped
 * while its entry is pinned leaves its reference on the use `parked` in
 * the entry, and whoever finds the entry unpinned last gives it back,
 * under the global mutex.  An entry with a parked use is not filled again
 * until then.  The per-file mutex still serialises every call.
 */
void use_unref(FileUse *use);

constexpr unsigned FAST_FDS = 1024;
struct Fast {
    uint32_t seq;
    uint32_t pins;
    FileUse *use;
    FileUse *parked;
};
MORVA0_TABLE Fast gFast[FAST_FDS];
/* Set before any entry is first pinned or filled, and never cleared while
 * one may be in use: while it is clear every entry is still zero, and the
 * table's pages have never been touched, so that a process that does no
 * positional I/O neither faults them in nor walks them at its start, its
 * fork or its exit. */
bool gFastTouched;

void fast_touch()
{
    if (!__atomic_load_n(&gFastTouched, __ATOMIC_RELAXED))
        __atomic_store_n(&gFastTouched, true, __ATOMIC_SEQ_CST);
}

constexpr auto SC = __ATOMIC_SEQ_CST;

Fast *fast_of(int fd)
{
    return unsigned(fd) < FAST_FDS ? &gFast[fd] : nullptr;
}

/* Under the global mutex. */
void fast_set(Fast *e, FileUse *use)
{
    ASSERT_GLOBAL_HELD();
    fast_touch();
    __atomic_store_n(&e->seq, e->seq + 1, SC);
    __atomic_store_n(&e->use, use, SC);
    __atomic_store_n(&e->seq, e->seq + 1, __ATOMIC_RELEASE);
}

/* The use's parked reference goes back once nobody pins the entry. */
void fast_unpark(Fast *e)
{
    ASSERT_GLOBAL_HELD();
    FileUse *use = __atomic_load_n(&e->parked, SC);
    if (use && __atomic_load_n(&e->pins, SC) == 0) {
        __atomic_store_n(&e->parked, nullptr, SC);
        use_unref(use);
    }
}

/* The link of e's descriptor, with its reference on `use`, is going:
 * false when a pinned call holds the entry, and the reference is then
 * parked. */
bool fast_drop(Fast *e, FileUse *use)
{
    ASSERT_GLOBAL_HELD();
    if (__atomic_load_n(&e->use, __ATOMIC_RELAXED) != use)
        return true;
    __atomic_store_n(&e->seq, e->seq + 1, SC);
    __atomic_store_n(&e->use, nullptr, SC);
    bool free_now = true;
    if (__atomic_load_n(&e->pins, SC) != 0) {
        __atomic_store_n(&e->parked, use, SC);
        free_now = false;
    }
    __atomic_store_n(&e->seq, e->seq + 1, __ATOMIC_RELEASE);
    if (!free_now) {
        /* the last pin may have gone before it could see the parked use */
        if (__atomic_load_n(&e->pins, SC) == 0) {
            __atomic_store_n(&e->parked, nullptr, SC);
            return true;
        }
    }
    return free_now;
}

/* Where fd's link is, or would be linked: *result is null when it has
 * none. */
FdLink **link_slot(int fd)
{
    ASSERT_GLOBAL_HELD();
    FdLink **slot = &gLinks[unsigned(fd) % FD_BUCKETS];
    while (*slot && (*slot)->fd != fd)
        slot = &(*slot)->next;
    return slot;
}

/* This process's open of the file's mutex: the one the record names, or
 * a new one when that one is gone or none was made yet. */
APIRET open_file_mutex(FileDesc *desc, HMTX *pmutex)
{
    ASSERT_GLOBAL_HELD();
    HMTX mutex = desc->pwrite_lock;
    if (mutex) {
        APIRET arc = DosOpenMutexSem(nullptr, &mutex);
        if (arc != ERROR_INVALID_HANDLE) {
            *pmutex = mutex;
            return arc;
        }
    }
    APIRET arc = DosCreateMutexSem(nullptr, &mutex, DC_SEM_SHARED, FALSE);
    if (arc == NO_ERROR) {
        ARENA_SAVE(&desc->pwrite_lock);
        desc->pwrite_lock = mutex;
        *pmutex = mutex;
    }
    return arc;
}

/* The use's last reference is gone: no call of ours is inside the file's
 * mutex, so the close cannot be refused. */
void use_free(FileUse *use)
{
    ASSERT_GLOBAL_HELD();
    LIBC_ASSERT(use->refs == 0);
    if (use->desc) {
        FileUse **p = &gUses;
        while (*p != use)
            p = &(*p)->next;
        *p = use->next;
        DosCloseMutexSem(use->mutex);
        file_desc_release_kept(use->desc);
    }
    cell_free(use);
}

void use_unref(FileUse *use)
{
    ASSERT_GLOBAL_HELD();
    if (__atomic_sub_fetch(&use->refs, 1, __ATOMIC_ACQ_REL) == 0)
        use_free(use);
}

/* Forget the link in *slot. */
void link_drop(FdLink **slot)
{
    ASSERT_GLOBAL_HELD();
    FdLink *link = *slot;
    *slot = link->next;
    __atomic_store_n(&gLinkCount, gLinkCount - 1, __ATOMIC_RELAXED);
    FileUse *use = link->use;
    Fast *e = fast_of(link->fd);
    cell_free(link);
    if (!e || fast_drop(e, use))
        use_unref(use);
}

/* This process's use of the file its handle names: the one it has, or a
 * new one; null when there is no room for the record or no mutex to be
 * had. */
FileUse *use_of(const __libc_FileHandle *fh)
{
    ASSERT_GLOBAL_HELD();
    for (FileUse *use = gUses; use; use = use->next)
        if (__libc_FH_same(&use->desc->id, &fh->id))
            return use;
    auto *use = static_cast<FileUse *>(cell_alloc());
    if (!use)
        return nullptr;
    FileDesc *desc = file_desc_hold_kept(&fh->id, fh->pszNativePath);
    if (!desc || open_file_mutex(desc, &use->mutex) != NO_ERROR) {
        if (desc)
            file_desc_release_kept(desc);
        cell_free(use);
        return nullptr;
    }
    use->desc = desc;
    use->refs = 0;
    use->next = gUses;
    gUses = use;
    return use;
}

/* Link fd to the use of the file its handle names; false when there is
 * no room. */
bool link_new(FdLink **slot, int fd, const __libc_FileHandle *fh)
{
    ASSERT_GLOBAL_HELD();
    auto *link = static_cast<FdLink *>(cell_alloc());
    if (!link)
        return false;
    FileUse *use = use_of(fh);
    if (!use) {
        cell_free(link);
        return false;
    }
    __atomic_add_fetch(&use->refs, 1, __ATOMIC_RELAXED);
    link->next = nullptr;
    link->fd = fd;
    link->use = use;
    *slot = link;
    __atomic_store_n(&gLinkCount, gLinkCount + 1, __ATOMIC_RELAXED);
    return true;
}

/* A call on fd begins: the use of its file, which counts the call, and
 * this process's handle of the file's mutex; null when there is no
 * room. */
FileUse *call_begin(int fd, const __libc_FileHandle *fh, HMTX *pmutex)
{
    GlobalLock held;
    FdLink **slot = link_slot(fd);
    if (*slot && !__libc_FH_same(&(*slot)->use->desc->id, &fh->id)) {
        /* The number names another file now (dup2 over it, or a close
         * the library did not see). */
        link_drop(slot);
        slot = link_slot(fd);
    }
    if (!*slot && !link_new(slot, fd, fh))
        return nullptr;
    FileUse *use = (*slot)->use;
    __atomic_add_fetch(&use->refs, 1, __ATOMIC_RELAXED);
    *pmutex = use->mutex;
    /* the next call on the descriptor goes the fast way */
    if (Fast *e = fast_of(fd)) {
        fast_unpark(e);
        if (!__atomic_load_n(&e->use, __ATOMIC_RELAXED) && !__atomic_load_n(&e->parked, SC))
            fast_set(e, use);
    }
    return use;
}

/* The pinned call is over. */
void fast_end(Fast *e)
{
    if (__atomic_sub_fetch(&e->pins, 1, SC) == 0 && __atomic_load_n(&e->parked, SC)) {
        GlobalLock held;
        fast_unpark(e);
    }
}

/* The entry of a descriptor whose link is known, pinned, and the handle
 * of its file's mutex; null when the call must take the slow way. */
Fast *fast_begin(int fd, const FileId *id, HMTX *pmutex)
{
    Fast *e = fast_of(fd);
    if (!e)
        return nullptr;
    fast_touch();
    __atomic_add_fetch(&e->pins, 1, SC);
    const uint32_t seq = __atomic_load_n(&e->seq, SC);
    FileUse *use = __atomic_load_n(&e->use, SC);
    /* While pinned with an even, unchanged seq, the use cannot go. */
    if (!(seq & 1) && use && __atomic_load_n(&e->seq, SC) == seq &&
        __libc_FH_same(&use->desc->id, id)) {
        *pmutex = use->mutex;
        return e;
    }
    fast_end(e);
    return nullptr;
}

/* The call ends; the global mutex only when it may be the last
 * reference. */
void call_end(FileUse *use)
{
    unsigned refs = __atomic_load_n(&use->refs, __ATOMIC_RELAXED);
    while (refs > 1)
        if (__atomic_compare_exchange_n(&use->refs, &refs, refs - 1, true, __ATOMIC_ACQ_REL,
                                        __ATOMIC_RELAXED))
            return;
    if (!__atomic_load_n(&use->desc, __ATOMIC_ACQUIRE)) {
        /* Left to us by the process's exit: nobody else can reach it. */
        if (__atomic_sub_fetch(&use->refs, 1, __ATOMIC_ACQ_REL) == 0)
            cell_free(use);
        return;
    }
    GlobalLock held;
    use_unref(use);
}

/* The transfer's system call, made here when the host's pread and
 * pwrite are the C library's own: so its result returns through no
 * function (see syscall_inline.h), and the section around it reaches no
 * cancellation point.  -1 with *err set, as the host's. */
__attribute__((always_inline)) inline ssize_t transfer_call(int bWrite, int fildes, void *buf,
                                                            size_t nbyte, off_t offset,
                                                            int *err)
{
    const long rc = __libc_syscall_inline(bWrite ? SYS_pwrite64 : SYS_pread64, fildes, long(buf),
                                          long(nbyte), long(offset), 0);
    if (rc < 0) {
        *err = int(-rc);
        return -1;
    }
    return rc;
}

bool plain_transfer()
{
    return __atomic_load_n(&_std_pio_plain, __ATOMIC_RELAXED);
}

ssize_t pread_pwrite(int bWrite, int fildes, void *buf, size_t nbyte, off_t offset)
{
    /* Pipes and sockets have no path, and no position to pread from; a
     * descriptor that only names its file reads and writes nothing.  The
     * path is looked up only when the call goes the slow way. */
    unsigned flags;
    FileId id;
    if (file_target(fildes, &flags, &id))
        return -1;

    /* The host's call fails a mapped page that is only reserved with
     * EFAULT: the buffer's pages are served first, before the file's
     * mutex, which is never held with the global one. */
    MemPin *pin = mmap_touch(buf, nbyte, !bWrite);
    ssize_t rc = -1;
    int err = ENOMEM;
    /* the transfer itself, in the order the file's mutex keeps */
    auto transfer = [&](HMTX mutex) {
        FileLock lock;
        const bool plain = plain_transfer();
        if (lock.request(mutex, plain) == NO_ERROR) {
            if (plain) {
                err = errno; /* a call that succeeds leaves errno alone */
                rc = transfer_call(bWrite, fildes, buf, nbyte, offset, &err);
            } else {
                rc = bWrite ? _std_pwrite(fildes, buf, nbyte, offset)
                            : _std_pread(fildes, buf, nbyte, offset);
                err = errno;
            }
        }
    };
    HMTX mutex;
    if (Fast *e = fast_begin(fildes, &id, &mutex)) {
        transfer(mutex);
        fast_end(e);
        mmap_untouch(pin);
        errno = err;
        return rc;
    }
    const __libc_FileHandle *fh = file_handle(fildes);
    FileUse *use = fh ? call_begin(fildes, fh, &mutex) : nullptr;
    if (!use) {
        /* the descriptor went meanwhile (file_handle's errno), or no room */
        err = fh ? ENOMEM : errno;
        mmap_untouch(pin);
        errno = err;
        return -1;
    }
    transfer(mutex);
    mmap_untouch(pin);
    if (rc < 0 && err == EBADF) {
        /* Another thread closed the descriptor after our lookup, and
         * maybe before we linked it: the link must not outlive it. */
        GlobalLock held;
        FdLink **slot = link_slot(fildes);
        if (*slot && (*slot)->use == use)
            link_drop(slot);
    }
    call_end(use);
    errno = err;
    return rc;
}

} // namespace

void pwrite_init()
{
    ASSERT_GLOBAL_HELD();
    for (FdLink *&head : gLinks)
        while (FdLink *link = head) {
            head = link->next;
            cell_free(link);
        }
    while (FileUse *use = gUses) {
        gUses = use->next;
        cell_free(use);
    }
    gLinkCount = 0;
    /* The parent's calls in progress are not the child's.  Only entries
     * in use are written: a child whose parent did no positional I/O
     * then copies none of the table's pages.  A new image, or a child of
     * a parent that never used the table, finds it all zero. */
    if (!__atomic_load_n(&gFastTouched, __ATOMIC_RELAXED))
        return;
    for (Fast &e : gFast)
        if (e.seq || e.pins || e.use || e.parked)
            e = Fast{};
    __atomic_store_n(&gFastTouched, false, __ATOMIC_RELAXED);
}

bool pwrite_any_linked()
{
    return __atomic_load_n(&gLinkCount, __ATOMIC_RELAXED) != 0;
}

void pwrite_close(int fildes)
{
    if (!__atomic_load_n(&gLinkCount, __ATOMIC_RELAXED))
        return;
    GlobalLock held;
    FdLink **slot = link_slot(fildes);
    if (*slot)
        link_drop(slot);
}

void pwrite_close_range(unsigned first, unsigned last)
{
    if (!__atomic_load_n(&gLinkCount, __ATOMIC_RELAXED))
        return;
    GlobalLock held;
    for (FdLink *&head : gLinks)
        for (FdLink **slot = &head; *slot;)
            if (unsigned((*slot)->fd) >= first && unsigned((*slot)->fd) <= last)
                link_drop(slot);
            else
                slot = &(*slot)->next;
}

void pwrite_term()
{
    ASSERT_GLOBAL_HELD();
    /* Calls that come later go the slow way, which finds no use; one
     * pinned now keeps the handle it read, as one counted in a use does. */
    if (__atomic_load_n(&gFastTouched, SC))
        for (Fast &e : gFast)
            if (__atomic_load_n(&e.use, __ATOMIC_RELAXED) || __atomic_load_n(&e.parked, SC)) {
                fast_set(&e, nullptr);
                __atomic_store_n(&e.parked, nullptr, SC);
            }
    for (FdLink *&head : gLinks)
        while (FdLink *link = head) {
            head = link->next;
            __atomic_sub_fetch(&link->use->refs, 1, __ATOMIC_RELAXED);
            cell_free(link);
        }
    gLinkCount = 0;
    while (FileUse *use = gUses) {
        gUses = use->next;
        /* A thread of ours may be inside the mutex: the process ends
         * from under it. */
        close_mutex(use->mutex);
        file_desc_release_kept(use->desc);
        __atomic_store_n(&use->desc, nullptr, __ATOMIC_RELEASE);
        if (__atomic_load_n(&use->refs, __ATOMIC_ACQUIRE) == 0)
            cell_free(use);
    }
}

extern "C" ssize_t pread(int fildes, void *buf, size_t nbyte, off_t offset)
{
    return pread_pwrite(0, fildes, buf, nbyte, offset);
}

extern "C" ssize_t pread64(int fildes, void *buf, size_t nbyte, off64_t offset)
{
    return pread_pwrite(0, fildes, buf, nbyte, offset);
}

extern "C" ssize_t pwrite(int fildes, const void *buf, size_t nbyte, off_t offset)
{
    return pread_pwrite(1, fildes, const_cast<void *>(buf), nbyte, offset);
}

extern "C" ssize_t pwrite64(int fildes, const void *buf, size_t nbyte, off64_t offset)
{
    return pread_pwrite(1, fildes, const_cast<void *>(buf), nbyte, offset);
}

/* A program built with _FORTIFY_SOURCE reads through these when the
 * compiler knows the buffer's size; without them its preads would go to
 * the host's own and escape the file's mutex. */
extern "C" [[noreturn]] void __chk_fail(void);

extern "C" ssize_t __pread_chk(int fildes, void *buf, size_t nbyte, off_t offset, size_t buflen)
{
    if (nbyte > buflen)
        __chk_fail();
    return pread_pwrite(0, fildes, buf, nbyte, offset);
}

extern "C" ssize_t __pread64_chk(int fildes, void *buf, size_t nbyte, off64_t offset,
                                 size_t buflen)
{
    if (nbyte > buflen)
        __chk_fail();
    return pread_pwrite(0, fildes, buf, nbyte, offset);
}

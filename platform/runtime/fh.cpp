/*
 * File-handle records: what the runtime knows of an open descriptor (its
 * access mode, its type and the canonical path of the object behind it).
 *
 * The library looks a descriptor up at the start of every fcntl, pread,
 * pwrite and close, so a lookup of a descriptor seen before must be cheap:
 * one statx, compared with what was remembered for that number.  The
 * remembered identity (device, inode, birth time) and mode catch every
 * case in which the number now refers to another object (closed and
 * reused, dup2'ed over, a new file that got the old one's inode number);
 * only then are the access mode and the path read again.  What statx
 * cannot see is the same file opened again on the same number with
 * another access mode; __libc_FH_forget covers that for the closes that
 * go through the library.
 *
 * The statx asks for the type, mode, inode and birth time and for no
 * other time: a file system may note that its change time was read, and
 * then give the next write a finer, dearer time stamp.  The identity, not
 * the path, is what the library finds a file's records by; the path is
 * the one the descriptor had when first seen, kept only to describe it,
 * and a rename does not make the lookup read it again.
 *
 * The cache is shared by all threads and read without a lock (a sequence
 * count per entry); a writer that finds the entry busy simply does not
 * cache.  So a lookup never waits, also not in a signal handler that
 * interrupted a lookup on the same thread.  Entries are never freed, only
 * overwritten, so a reader never touches freed memory.  Everything is
 * done with system calls, none of which the library replaces.
 *
 * A reader may read the fields while a writer fills them, so they are
 * atomics too: the reader's loads acquire, which keeps its second look at
 * the count after them, and the writer's stores release, which keeps them
 * after its odd count.  On x86-64 both are plain moves.
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>

#include "kcore.h"
#include "fh_stat.h"
#include "libc.h"
#include "tables.h"

int __libc_FH_null_name = 1;

namespace {

struct Entry {
    std::atomic<uint32_t> seq; /* odd while a writer fills the entry */
    std::atomic<uint32_t> forgets;
    std::atomic<uint32_t> filled_forgets; /* forgets when the entry was filled */
    std::atomic<bool> valid;
    std::atomic<uint64_t> dev;
    std::atomic<uint64_t> ino;
    std::atomic<int64_t> btime_sec;
    std::atomic<uint32_t> btime_nsec;
    std::atomic<uint32_t> has_btime;
    std::atomic<mode_t> mode;
    std::atomic<unsigned> flags;
    std::atomic<int> path_len; /* -1: no path */
    std::atomic<char> path[PATH_MAX];
};

constexpr auto READ = std::memory_order_acquire;
constexpr auto WRITE = std::memory_order_release;

/* Entries come in groups of 64 descriptor numbers, mapped on first use;
 * only the pages of entries that are used ever get memory.  Numbers from
 * MAX_GROUPS * GROUP on are looked up without a cache. */
constexpr int GROUP_SHIFT = 6;
constexpr int GROUP = 1 << GROUP_SHIFT;
constexpr int MAX_GROUPS = 1 << 14;

struct Group {
    Entry e[GROUP];
};

MORVA0_TABLE std::atomic<Group *> g_groups[MAX_GROUPS];

struct ThreadRecord {
    __libc_FileHandle fh;
    char path[PATH_MAX];
};
thread_local ThreadRecord t_rec;

/* A signal handler that calls fcntl must not overwrite the record that
 * the code it interrupted is using: each level of handler running on the
 * thread has a record of its own (deeper ones share the last), in pages
 * made the first time a handler on the thread needs one (no malloc in a
 * handler) and unmapped when the thread ends. */
constexpr int HANDLER_LEVELS = 3;
struct HandlerRecords {
    ThreadRecord level[HANDLER_LEVELS];
};
thread_local HandlerRecords *t_handler_recs;
pthread_key_t g_recs_key;
bool g_recs_key_made;

void unmap_records(void *p)
{
    syscall(SYS_munmap, p, sizeof(HandlerRecords));
}

__attribute__((constructor)) void make_recs_key()
{
    g_recs_key_made = pthread_key_create(&g_recs_key, unmap_records) == 0;
}

ThreadRecord &record()
{
    int level = kern::program_handler_depth();
    if (level == 0)
        return t_rec;
    if (!t_handler_recs) {
        void *mem = reinterpret_cast<void *>(syscall(SYS_mmap, nullptr, sizeof(HandlerRecords),
                                                     PROT_READ | PROT_WRITE,
                                                     MAP_PRIVATE | MAP_ANONYMOUS, -1, off_t(0)));
        if (mem == MAP_FAILED)
            return t_rec; /* shared with the code beneath, as before */
        t_handler_recs = static_cast<HandlerRecords *>(mem);
        if (g_recs_key_made)
            pthread_setspecific(g_recs_key, mem);
    }
    return t_handler_recs->level[level <= HANDLER_LEVELS ? level - 1 : HANDLER_LEVELS - 1];
}

Entry *entry_of(int fd, bool create)
{
    unsigned g = unsigned(fd) >> GROUP_SHIFT;
    if (g >= unsigned(MAX_GROUPS))
        return nullptr;
    Group *grp = g_groups[g].load(std::memory_order_acquire);
    if (!grp && create) {
        /* Anonymous memory is zero-filled: every entry starts invalid. */
        void *mem = reinterpret_cast<void *>(syscall(SYS_mmap, nullptr, sizeof(Group),
                                                     PROT_READ | PROT_WRITE,
                                                     MAP_PRIVATE | MAP_ANONYMOUS, -1, off_t(0)));
        if (mem == MAP_FAILED)
            return nullptr;
        Group *fresh = static_cast<Group *>(mem);
        if (g_groups[g].compare_exchange_strong(grp, fresh, std::memory_order_acq_rel))
            grp = fresh;
        else
            syscall(SYS_munmap, mem, sizeof(Group));
    }
    return grp ? &grp->e[fd & (GROUP - 1)] : nullptr;
}

unsigned type_of(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFREG:
        return F_FILE;
    case S_IFDIR:
        return F_DIR;
    case S_IFCHR:
    case S_IFBLK:
        return F_DEV;
    case S_IFIFO:
        return F_PIPE;
    case S_IFSOCK:
        return F_SOCKET;
    default:
        return F_OTHER;
    }
}

/* What one statx tells of the object behind a descriptor. */
using Object = __libc_FileStat;

__attribute__((always_inline)) inline bool object_of(int fd, Object &o)
{
    return __libc_FH_stat(fd, &o);
}

bool same_object(const Object &a, const Object &b)
{
    return __libc_FH_same(&a.id, &b.id) && a.mode == b.mode;
}

bool matches(const Entry *e, const Object &o)
{
    return e->valid.load(READ) && e->ino.load(READ) == o.id.ino &&
           e->dev.load(READ) == o.id.dev && e->btime_sec.load(READ) == o.id.btime_sec &&
           e->btime_nsec.load(READ) == o.id.btime_nsec &&
           e->has_btime.load(READ) == o.id.has_btime && e->mode.load(READ) == o.mode;
}

/* The path the kernel keeps for the descriptor: /proc/self/fd/N names it,
 * with symbolic links resolved.  Anonymous objects (pipes, sockets,
 * eventfds) read as "type:[inode]", not as a path, and get none; so does a
 * path of PATH_MAX bytes or more, which readlink would cut short. */
int read_path(int fd, char *out)
{
    char link[32] = "/proc/self/fd/";
    char digits[12];
    int n = 0;
    unsigned v = unsigned(fd);
    do
        digits[n++] = char('0' + v % 10);
    while ((v /= 10) != 0);
    size_t len = strlen(link);
    while (n > 0)
        link[len++] = digits[--n];
    link[len] = '\0';

    long got = syscall(SYS_readlinkat, AT_FDCWD, link, out, PATH_MAX);
    if (got <= 0 || got >= PATH_MAX || out[0] != '/')
        return -1;
    out[got] = '\0';
    return int(got);
}

__libc_FileHandle *publish(int fd, const Object &o, unsigned flags, int path_len)
{
    ThreadRecord &t_rec = record();
    t_rec.fh.fFlags = flags;
    t_rec.fh.fh = fd;
    t_rec.fh.pszNativePath = path_len >= 0 ? t_rec.path : nullptr;
    t_rec.fh.id = o.id;
    return &t_rec.fh;
}

/* The access mode and path straight from the kernel, into the calling
 * thread's record.  The object is checked again afterwards, so that a
 * descriptor replaced by another thread in between is not recorded with
 * the mode or path of the other object. */
bool read_fresh(int fd, Object &o, unsigned &flags, int &path_len)
{
    ThreadRecord &t_rec = record();
    for (;;) {
        long fl = syscall(SYS_fcntl, fd, F_GETFL);
        if (fl < 0)
            return false;
        flags = (unsigned(fl) & (O_ACCMODE | O_PATH)) | type_of(o.mode);
        path_len = read_path(fd, t_rec.path);
        Object again;
        if (!object_of(fd, again))
            return false;
        if (same_object(o, again))
            return true;
        o = again;
    }
}

} // namespace

extern "C" __libc_FileHandle *__libc_FH(int fh)
{
    if (fh < 0) {
        errno = EBADF;
        return nullptr;
    }
    Object o;
    if (!object_of(fh, o))
        return nullptr;

    ThreadRecord &t_rec = record();
    Entry *e = entry_of(fh, true);
    uint32_t seq = 0;
    if (e) {
        seq = e->seq.load(std::memory_order_acquire);
        if (!(seq & 1) && matches(e, o) &&
            e->filled_forgets.load(READ) == e->forgets.load(std::memory_order_acquire)) {
            unsigned flags = e->flags.load(READ);
            int path_len = e->path_len.load(READ);
            if (path_len >= PATH_MAX)
                path_len = -1; /* torn read; the check below rejects it */
            if (path_len >= 0) {
                for (int i = 0; i < path_len; i++)
                    t_rec.path[i] = e->path[i].load(READ);
                t_rec.path[path_len] = '\0';
            }
            if (e->seq.load(std::memory_order_relaxed) == seq)
                return publish(fh, o, flags, path_len);
            seq = 1; /* a writer came by: do not compete with it */
        }
    }

    uint32_t forgets = e ? e->forgets.load(std::memory_order_acquire) : 0;
    unsigned flags;
    int path_len;
    if (!read_fresh(fh, o, flags, path_len))
        return nullptr;

    if (e && !(seq & 1) &&
        e->seq.compare_exchange_strong(seq, seq + 1, std::memory_order_acquire)) {
        e->valid.store(true, WRITE);
        e->dev.store(o.id.dev, WRITE);
        e->ino.store(o.id.ino, WRITE);
        e->btime_sec.store(o.id.btime_sec, WRITE);
        e->btime_nsec.store(o.id.btime_nsec, WRITE);
        e->has_btime.store(o.id.has_btime, WRITE);
        e->mode.store(o.mode, WRITE);
        e->flags.store(flags, WRITE);
        e->path_len.store(path_len, WRITE);
        for (int i = 0; i < path_len; i++)
            e->path[i].store(t_rec.path[i], WRITE);
        e->filled_forgets.store(forgets, WRITE);
        e->seq.store(seq + 2, std::memory_order_release);
    }
    return publish(fh, o, flags, path_len);
}

extern "C" int __libc_FH_flags_of(int fh, const __libc_FileStat *st, unsigned *flags,
                                  __libc_FileId *id)
{
    if (Entry *e = entry_of(fh, false)) {
        const uint32_t seq = e->seq.load(std::memory_order_acquire);
        if (!(seq & 1) && matches(e, *st) &&
            e->filled_forgets.load(READ) == e->forgets.load(std::memory_order_acquire)) {
            const unsigned f = e->flags.load(READ);
            if (e->seq.load(std::memory_order_relaxed) == seq) {
                *flags = f;
                *id = st->id;
                return 0;
            }
        }
    }
    /* not seen yet, or changed: the full lookup, which remembers it */
    const __libc_FileHandle *rec = __libc_FH(fh);
    if (!rec)
        return -1;
    *flags = rec->fFlags;
    *id = rec->id;
    return 0;
}

extern "C" int __libc_FH_flags(int fh, unsigned *flags, __libc_FileId *id)
{
    if (fh < 0) {
        errno = EBADF;
        return -1;
    }
    Object o;
    if (!object_of(fh, o))
        return -1;
    return __libc_FH_flags_of(fh, &o, flags, id);
}

extern "C" int __libc_FH_id(int fh, __libc_FileId *id)
{
    Object o;
    if (fh < 0) {
        errno = EBADF;
        return -1;
    }
    if (!object_of(fh, o))
        return -1;
    *id = o.id;
    return 0;
}

extern "C" void __libc_FH_forget(int fh)
{
    if (fh < 0)
        return;
    if (Entry *e = entry_of(fh, false))
        e->forgets.fetch_add(1, std::memory_order_acq_rel);
}

extern "C" void __libc_FH_forget_range(unsigned first, unsigned last)
{
    /* Only the groups that were ever made hold entries to forget. */
    for (unsigned g = first >> GROUP_SHIFT; g <= (last >> GROUP_SHIFT) && g < unsigned(MAX_GROUPS);
         g++) {
        Group *grp = g_groups[g].load(std::memory_order_acquire);
        if (!grp)
            continue;
        for (unsigned i = 0; i < unsigned(GROUP); i++) {
            const unsigned fd = (g << GROUP_SHIFT) | i;
            if (fd >= first && fd <= last)
                grp->e[i].forgets.fetch_add(1, std::memory_order_acq_rel);
        }
    }
}

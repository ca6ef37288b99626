/*
 * The shared layer: the arena every attached process maps at the same
 * address, its root record, the process and file registries, and the calls
 * the subsystems make into it and it makes into them.
 *
 * Every record here lives in the arena, is a zero-filled block of the
 * shared heap and is read or written only under the global mutex.
 *
 * Lock order.  The library has two kinds of lock of its own: the global
 * mutex, which guards every record in the arena (and each process's
 * private records of the files it does positional I/O on), and one
 * positional-I/O mutex per file, which serialises pread and pwrite on that
 * file.  The two never nest: a file's mutex is never requested while the
 * global mutex is held, and the global mutex is never requested while a
 * file's mutex is held.  The global mutex is recursive, so that the fault
 * handler may be entered by a thread that holds it.  The kernel layer's
 * and the runtime's internal locks (the semaphore table, the event
 * entries; the arena's heap, which the global mutex's section covers,
 * takes no lock of its own) are taken only inside their calls and released before
 * those return, so they nest inside ours and never around them; so does
 * the kernel's word on whether a process is gone, which the reaping of a
 * dead process (reap_process) asks with the global mutex held.
 *
 * Each of our locks is held only through a guard below, whose scope is
 * the hold.  Where a hold must outlive the call that takes it, or a call
 * must give it up and take it again (a waiter around its sleep), the call
 * works on a guard its caller passes in.  A function that expects the
 * global mutex held opens with ASSERT_GLOBAL_HELD(); debug builds also
 * check, whenever a lock is taken, that the other kind is not held.
 *
 * A thread that dies inside a section of the global mutex leaves the
 * arena half-changed.  So every record of the arena is changed only
 * after its old bytes are saved (ARENA_SAVE, the arena's undo log): a
 * block allocated in the same section needs none until it is linked in.
 * The outermost hold commits its section when it ends; the next owner,
 * told that its predecessor died, replays the log before anything looks
 * at a record.  A long walk (a process's exit) commits in steps at points
 * where every record is whole (ARENA_CHECKPOINT), so its log stays small:
 * a death there leaves part of the dead process's locks given back.
 */
#ifndef MORVA0_SRC_SHARED_H
#define MORVA0_SRC_SHARED_H

#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "fh_stat.h"
#include "libc.h"
#include "os2.h"

struct FcntlLock;
struct FcntlLocking;
struct MemMap;
struct ProcMemMap;
struct GlobalMemMap;
struct ProcDesc;
struct FileDesc;

/* The arena: reserved in one piece, committed from its start in steps. */
constexpr uint32_t ARENA_SIZE = 0x200000;
constexpr uint32_t ARENA_COMMIT_STEP = 0x10000;

/* Bucket counts of the two registries; the arrays are never resized. */
constexpr int PROC_BUCKET_COUNT = 17;
constexpr int FILE_BUCKET_COUNT = 127;

/* Room kept for the records every attached process needs (its ProcDesc
 * and its ProcMemMap): blocks of PROC_RECORD_SIZE bytes for as many
 * processes as the kernel layer has slots, taken when the heap has no
 * room left.  So a process that fills the arena with locks cannot stop
 * the next program from attaching.  The room lies between the root
 * record and the heap, outside it: the heap can never take it, and
 * nobody has to carve it up at the arena's creation, which the first
 * process of every program would pay for.  Its blocks are handed out in
 * address order the first time (SharedData::room_next), and come back to
 * the list of kept blocks. */
constexpr int PROC_RESERVE = 256;
constexpr int PROC_RECORDS = 2;
constexpr size_t PROC_RECORD_SIZE = 64;
constexpr uint32_t PROC_ROOM_BLOCKS = uint32_t(PROC_RESERVE * PROC_RECORDS);

/* The arena's root record.  The field order is a contract between every
 * process that maps an arena of this name.  Mutex rules: every field is
 * read and written under the global mutex; `size` changes inside heap
 * allocations, which are made only under it. */
struct SharedData {
    uint32_t size;        /* bytes committed from the arena's start */
    Heap_t heap;          /* the shared heap inside the arena */
    int32_t refcnt;       /* attached processes */
    uint32_t maxHeapUsed; /* statistic slot nothing maintains */
    ProcDesc **procs;     /* 17 buckets */
    FileDesc **files;     /* 127 buckets */
    GlobalMemMap *mmap;
    MemMap *mmaps;
    FcntlLocking *fcntl_locking;
    void *spare;     /* kept blocks given back, linked through their first word */
    uint32_t spares; /* how many */
    uint32_t room_next; /* kept blocks never handed out: room_next up to the end */
    /* Where the next look for processes that died without their exit
     * routine goes on (reap_some): a bucket of `procs` and how many of
     * its records were looked at already. */
    uint32_t reap_bucket;
    uint32_t reap_skip;
    /* The global mutex's undo log: every store a section makes to a
     * record of the arena that existed before the section (the heap's own
     * included) is saved here first, so that the next owner after a death
     * inside a section puts the arena back as it was before it. */
    __libc_UndoLog undo;
};

struct FileHold;
struct ExecDrop;

/* Mutex rules: global mutex, every field.
 *
 * One record per attached process, made as it attaches and freed as it
 * leaves, or by whoever finds it dead (reap_process).  The pid and the
 * start time together name the process: a new process that gets the pid
 * again has another start time, and an exec keeps both, so the new image
 * finds its old self here. */
struct ProcDesc {
    ProcDesc *next;
    pid_t pid;
    uint64_t start;    /* __libc_process_start of the process */
    ProcMemMap *mmap;
    MemMap *mmaps;
    FileHold *files;     /* the file records it holds for positional I/O */
    ExecDrop *exec_drop; /* while an exec is under way: see ExecDrop */
    /* Set from just before an exec until it fails: a record of our pid
     * and start time is our previous image's only with this set, as the
     * start time alone (in clock ticks) may be a new process's too. */
    uint32_t execing;
    /* Set with the process's own decrement of refcnt on its way out: the
     * teardown after it commits as it goes, and a death in it leaves this
     * record for a reaper, which must not take the share again. */
    uint32_t left;
};

/* One hold of a file's record that a process keeps beyond a call (its
 * positional I/O), listed on its ProcDesc so that whoever reaps the
 * process can give it back. */
struct FileHold {
    FileHold *next;
    FileDesc *desc;
};

/* The files a process that has called exec holds locks on and has a
 * close-on-exec descriptor of (`fd`, one of them): the new image releases
 * its locks on them, as the host's exec closes such a descriptor and with
 * it every lock of the process on its file.  A new image that never loads
 * the library cannot: another process whose request meets such a lock
 * releases it once that descriptor is closed (`done` then).  A failed
 * exec throws the list away. */
struct ExecDropFile {
    __libc_FileId id;
    int32_t fd;
    uint32_t done;
};
struct ExecDrop {
    uint32_t count;
    ExecDropFile files[];
};

/* A file as this host tells it apart from every other: see
 * __libc_FileId. */
using FileId = __libc_FileId;

/* Mutex rules: global mutex, every field.  The mutex that `pwrite_lock`
 * names guards the file's positional I/O, not this record.
 *
 * One record per file, found by the file's identity: every name and every
 * descriptor that reaches the file reaches it, and a new file that gets
 * an old one's inode number does not.  The path is the one the file had
 * when the record was made; it only describes the record.
 *
 * A record lives while it is in use: while some process holds a lock in
 * its list, or holds the record (`users`).  A process that keeps
 * descriptors of the file that pread or pwrite went through holds it once
 * for all of them (with its open of the file's mutex), a process that
 * has locked the file holds it once until a close of the file's
 * descriptors releases its locks there (or it leaves), and each lock
 * request in progress that the process does not hold it for already, or
 * that waits, holds it once.  The last of
 * these to go frees it.  It never moves while it lives, so a holder's
 * pointer stays good after the mutex is released; the path never
 * changes. */
struct FileDesc {
    FileDesc *next;
    FcntlLock *fcntl_locks;
    FcntlLock *fcntl_spare; /* segments kept for the next splits */
    HMTX pwrite_lock; /* read and replaced under the global mutex */
    uint32_t users;
    FileId id;   /* the key */
    char path[]; /* a native path of the file, stored inline */
};

enum HashMapOpt {
    HashMapOpt_None = 0,
    HashMapOpt_New = 1,
    HashMapOpt_Take = 2,
};

/* Save the arena's record *p before the section changes it.  A record
 * outside the arena (one a process keeps for itself) is nobody else's
 * and needs no repair. */
#define ARENA_SAVE(p) arena_save((p), sizeof *(p))
/* Every record is whole here: commit what the section did so far when
 * its log is half full. */
#define ARENA_CHECKPOINT() __libc_undo_checkpoint()

extern SharedData *gpData;
extern HMTX gMutex;

/* Where the kept room begins: just behind the root record. */
constexpr size_t PROC_ROOM_OFFSET = (sizeof(SharedData) + PROC_RECORD_SIZE - 1) &
                                    ~(PROC_RECORD_SIZE - 1);
constexpr size_t PROC_ROOM_END = PROC_ROOM_OFFSET + PROC_ROOM_BLOCKS * PROC_RECORD_SIZE;
static_assert(PROC_ROOM_END + 0x1000 <= ARENA_COMMIT_STEP, "the kept room leaves the heap room");

inline char *proc_room()
{
    return reinterpret_cast<char *>(gpData) + PROC_ROOM_OFFSET;
}

/* Under the global mutex: the kept blocks not in use, given back or never
 * handed out. */
inline uint32_t proc_room_left()
{
    return gpData->spares + (PROC_ROOM_BLOCKS - gpData->room_next);
}

inline void arena_save(const void *p, size_t n)
{
    const char *c = static_cast<const char *>(p);
    const char *base = reinterpret_cast<const char *>(gpData);
    if (c >= base && c < base + ARENA_SIZE)
        __libc_undo_save(p, n);
}

void shared_init();

/* The global mutex's primitives, for the guard below; a request that
 * fails is a broken invariant. */
void global_lock();
void global_unlock();

#ifndef NDEBUG
/* Whether the calling thread holds the global mutex.  A count the lock's
 * primitives keep per thread, so the check costs no kernel call. */
bool global_held();
#define ASSERT_GLOBAL_HELD() LIBC_ASSERT(global_held())
#else
#define ASSERT_GLOBAL_HELD() ((void)0)
#endif

/* Holds the global mutex from its construction to its end.  unlock and
 * lock let a waiter give the mutex up around a sleep; the destructor
 * releases it only if it is held then. */
class GlobalLock {
public:
    enum Start { START };

    GlobalLock() { lock(); }
    /* Start-up: holds nothing until own_created or take_unattached. */
    explicit GlobalLock(Start) {}
    ~GlobalLock()
    {
        if (held)
            unlock();
    }
    GlobalLock(const GlobalLock &) = delete;
    GlobalLock &operator=(const GlobalLock &) = delete;

    void lock()
    {
        global_lock();
        held = true;
    }
    void unlock()
    {
        held = false;
        global_unlock();
    }
    /* The calling thread has just created the mutex owned. */
    void own_created();
    /* Request the mutex before the arena is attached, which global_lock
     * would refuse. */
    void take_unattached();
    /* A waiter that got the mutex only because the process's teardown is
     * over: the teardown may have closed the handle, so the release is
     * not checked. */
    void let_go();
    /* For a waiter of this process that may wake while the process
     * ends: take the mutex again unless ended() says the exit routine has
     * begun (its teardown may have taken the arena and closed the
     * mutex).  False, holding nothing, when it has. */
    bool lock_unless(bool (*ended)());
    /* Whether this guard holds the mutex now. */
    bool owns() const { return held; }

private:
    bool held = false;
};

/* Holds one request of a file's positional-I/O mutex; the destructor
 * releases it. */
class FileLock {
public:
    FileLock() = default;
    ~FileLock();
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;

    /* Request `mutex` without a time limit; on NO_ERROR this guard holds
     * it.  Never with the global mutex held.  no_points: what the caller
     * does while it holds it reaches no cancellation point of the host
     * library's (__libc_section_enter_no_points). */
    APIRET request(HMTX mutex, bool no_points = false);

private:
    HMTX hmtx = NULLHANDLE;
};

/* Close a mutex handle.  Busy: a thread of this process still holds it
 * (the process ends from inside a locked section, whose guard never
 * ends); that hold is given back first. */
void close_mutex(HMTX hmtx);

void *global_alloc(size_t size);

/* A zero-filled block for one of the records every attached process
 * needs (at most PROC_RECORD_SIZE bytes), from the heap or else from the
 * room kept for them; null only when both are spent.  proc_record_free
 * gives such a block back where it came from: to the kept room, or to
 * the heap. */
void *proc_record_alloc(size_t size);
void proc_record_free(void *block);

/* The runtime's handle of a descriptor that names a file; null with errno
 * EBADF when it is not open, EINVAL when it is no file and has no path (a
 * pipe, a socket).  A regular file, directory or device whose path is too
 * long to read is still a file; its path is then null. */
const __libc_FileHandle *file_handle(int fildes);

/* file_target's answer for a descriptor that is no file or only names
 * one (its flags already read). */
int file_target_check(int fildes, unsigned *flags);
/* The access mode (its handle record's fFlags) and identity of a
 * descriptor that locks and positional I/O may go through: 0, or -1 with
 * errno as file_handle sets it, and EBADF for one opened O_PATH, which
 * only names its file.  The path is not copied: callers that make a
 * record ask file_handle for it then.  Inline, its statx made in the
 * caller's own frame (fh_stat.h): every positional I/O and lock call runs
 * it. */
__attribute__((always_inline)) inline int file_target(int fildes, unsigned *flags, FileId *id)
{
    __libc_FileStat st;
    if (fildes < 0 || !__libc_FH_stat(fildes, &st)) {
        errno = EBADF;
        return -1;
    }
    if (__libc_FH_flags_of(fildes, &st, flags, id)) {
        errno = EBADF;
        return -1;
    }
    const unsigned type = *flags & __LIBC_FH_TYPEMASK;
    if ((type != F_FILE && type != F_DIR && type != F_DEV) || (*flags & O_PATH))
        return file_target_check(fildes, flags);
    return 0;
}

/* The shared heap's grow callback: commits whole steps behind what is
 * committed, never past the reservation. */
void *mem_alloc(Heap_t h, size_t *psize, int *pclean);

ProcDesc *get_proc_desc_ex(pid_t pid, HashMapOpt opt);
/* This process's record; null before it attached. */
ProcDesc *own_proc_desc();

/*
 * Processes that end without their exit routine (SIGKILL, the
 * out-of-memory killer) leave their locks, waits, holds and records in
 * the arena.  Whoever finds such a process gives back what it held, as
 * its exit routine would have, under the global mutex, so that it happens
 * once however many notice.  A process counts as gone by the kernel's
 * word on its pid and start time (__libc_process_gone): a stopped one
 * lives, a new one with the same pid is another.
 *
 * It is looked for where it costs little: by a lock request that finds
 * one of its locks in the way (at once for F_SETLK, after a bounded sleep
 * for F_SETLKW), by the deadlock check when the cycle runs through it, by
 * a process that attaches with its pid, a few records at each detach
 * (reap_some), all of them by a detach that finds no other live
 * process and by print_stats.  Never all of them at every start.
 *
 * The image before an exec is given back the same way, but for what the
 * process keeps across the exec: its record locks (less those on files it
 * had a close-on-exec descriptor of), its ProcDesc and its share of
 * SharedData.refcnt.
 */
enum ReapWhy { REAP_DEAD, REAP_EXEC };

/* A subsystem's part of the reaping of `gone` (whose pid is gone->pid):
 * what the subsystem keeps in the arena for that process is given back.
 * Called with the global mutex held, each store saved (ARENA_SAVE) before
 * it is made, with ARENA_CHECKPOINT only where every record is whole; the
 * ProcDesc is still listed then and freed by the shared layer afterwards
 * (with its `mmap` record when the hook left it).  One entry per
 * subsystem in shared.cpp's reap_hooks. */
using ReapHook = void (*)(ProcDesc *gone, ReapWhy why);
void fcntl_locking_reap(ProcDesc *gone, ReapWhy why);
void mmap_reap(ProcDesc *gone, ReapWhy why);

/* Whether the process of `pd` (not this one) has ended. */
bool proc_desc_gone(const ProcDesc *pd);
/* Give back what `pd`'s process held; for REAP_DEAD the record is freed
 * and unlisted too.  Global mutex held. */
void reap_process(ProcDesc *pd, ReapWhy why);
/* When pid is an attached process that has ended, reap it: true then.
 * Global mutex held. */
bool reap_if_gone(pid_t pid);
/* Reap every attached process that has ended.  Global mutex held. */
void reap_all_gone();

/* file_desc_hold and file_desc_release for a hold this process keeps
 * beyond the call (positional I/O): listed on its ProcDesc, so that a
 * reaper finds it.  Null when there is no room. */
FileDesc *file_desc_hold_kept(const FileId *id, const char *path);
void file_desc_release_kept(FileDesc *desc);
/* The file's record; a new one, described by `path` (null: no path), when
 * there is none and bNew is set. */
FileDesc *get_file_desc(const FileId *id, const char *path, int bNew);

/* Hold the file's record, made if there is none; null when there is no
 * room for it.  file_desc_release gives the hold back; file_desc_reap
 * frees a record that nothing uses any more, after its last lock went.
 * All with the global mutex held. */
FileDesc *file_desc_hold(const FileId *id, const char *path);
void file_desc_release(FileDesc *desc);
void file_desc_reap(FileDesc *desc);

/* Set-up and tear-down of the subsystems, called at the shared layer's
 * fixed points, all with the global mutex held. */
void mmap_init();
void mmap_term();
/* Fork callback of the mappings, in the parent (priority 0). */
int forkParent(__LIBC_PFORKHANDLE pForkHandle, __LIBC_FORKOP enmOperation);

/* kept: the process took over the locks of its image before an exec. */
void fcntl_locking_init(bool kept);
void fcntl_locking_term();
int fcntl_locking_filedesc_init(FileDesc *desc);
void fcntl_locking_filedesc_term(FileDesc *desc);
/* Whether some process holds a lock in the file's list. */
bool fcntl_locking_filedesc_busy(const FileDesc *desc);
int fcntl_locking_close(int fildes);
/* Send the wake-ups of waiters that this thread's sections let in; the
 * outermost release of the global mutex calls it. */
void fcntl_locking_wakes_flush();
/* Tell the waiters whose requests this thread's section applied; the
 * outermost release of the global mutex calls it once the section has
 * committed, before the mutex is let go.  forget: the section was undone
 * instead. */
void fcntl_locking_grants_publish();
void fcntl_locking_grants_forget();
/* Whether this process may hold a lock on some file; false means a close
 * has nothing to release.  Read without the global mutex. */
bool fcntl_locking_any_held();
/* Release every lock this process holds on the file, as a close of one
 * of its descriptors does; takes the global mutex itself. */
void fcntl_locking_release(const FileId *id);
/* The files this process holds locks on, in a block of the process's own
 * heap that the caller frees; null when there are none (or no memory for
 * the list: then *count is SIZE_MAX).  Takes the global mutex itself. */
FileId *fcntl_locking_files_held(size_t *count);

int pwrite_filedesc_init(FileDesc *desc);
/* This process's records of descriptors: discarded in a forked child,
 * which inherits its parent's but holds none of their records (init);
 * one forgotten when its descriptor is closed (close); all given back
 * when the process leaves the arena (term). */
void pwrite_init();
void pwrite_close(int fildes);
/* Whether this process has any descriptor's record; read without the
 * global mutex. */
bool pwrite_any_linked();
void pwrite_close_range(unsigned first, unsigned last);
void pwrite_term();

#endif

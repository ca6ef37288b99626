/*
 * The shared layer: one named arena that every process using the library
 * maps at the same address, one named mutex that guards all of it, a heap
 * inside the arena, the process and file registries, and the library's
 * life in each process (load, fork, exit).
 *
 * Because the arena lies at the same address everywhere, records in it
 * point at each other with plain pointers.  That only holds while every
 * process agrees on the layout, so the names carry a version.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "morva0.h"
#include "shared.h"
#include "stats.h"

SharedData *gpData;
HMTX gMutex;

namespace {

const char MUTEX_NAME[] = "\\SEM32\\MORVA_MUTEX_V7";

/* This process's pid, noted as it attaches (a forked child attaches in
 * its own right). */
pid_t gSelf;
/* The attach under way is a forked child's. */
thread_local bool tForkChild;

/* The two kinds of lock the library holds; they never nest. */
enum Hold { HOLD_GLOBAL, HOLD_FILE };

#ifndef NDEBUG
/* How often the thread holds the global mutex and a file's mutex. */
thread_local unsigned tHolds[2] __attribute__((tls_model("initial-exec")));
#endif

/* A hold of `kind` begins (step 1) or ends (step -1). */
void note_hold(Hold kind, int step)
{
#ifndef NDEBUG
    const Hold other = kind == HOLD_GLOBAL ? HOLD_FILE : HOLD_GLOBAL;
    LIBC_ASSERT(step < 0 || tHolds[other] == 0);
    tHolds[kind] += step;
#else
    (void)kind;
    (void)step;
#endif
}

/* How often this thread holds the global mutex, in every build: the
 * outermost hold is the section that the undo log covers.  Initial-exec,
 * as every word a lock request reads: a plain load, no lookup call. */
thread_local unsigned tGlobalDepth __attribute__((tls_model("initial-exec")));
/* The mutex was taken from a dead owner before the arena was mapped: the
 * repair waits until it is. */
thread_local bool tRepairPending __attribute__((tls_model("initial-exec")));

void drop_global(void *);

/* The arena is mapped and the mutex held: the outermost hold's section
 * begins, after the repair of a dead owner's section when one is due. */
void section_begin()
{
    const bool died = tRepairPending;
    if (died) {
        tRepairPending = false;
        __libc_undo_repair(&gpData->undo, gpData, ARENA_SIZE);
        __libc_mutex_consistent(gMutex);
    }
    const __libc_UndoSection section = {&gpData->undo, gpData, ARENA_SIZE, drop_global, nullptr};
    __libc_undo_enter(&section);
    /* A death is known here for certain: what the dead left goes now, not
     * whenever a detach's few looks happen to meet it. */
    if (died && gpData->procs)
        reap_all_gone();
}

/* A hold of the global mutex begins, inside a locked section of the
 * runtime's (entered before the request).  ERROR_SEM_OWNER_DIED: a thread
 * died inside its section; what it did is undone (now, or once the arena
 * is mapped) before the mutex is marked consistent, so a death during the
 * repair is told to the next owner again. */
APIRET hold_global(bool mapped)
{
    __libc_section_enter();
    /* The sections are short: the kernel's request watches a holder on
     * another processor let go before it sleeps. */
    APIRET arc = DosRequestMutexSem(gMutex, SEM_INDEFINITE_WAIT);
    if (arc == ERROR_SEM_OWNER_DIED) {
        tRepairPending = true;
        arc = NO_ERROR;
    }
    if (arc != NO_ERROR) {
        __libc_section_leave();
        return arc;
    }
    if (tGlobalDepth++ == 0 && mapped)
        section_begin();
    return NO_ERROR;
}

/* A hold ends; the outermost commits its section first.  checked: the
 * release must succeed. */
APIRET unhold_global(bool mapped = true)
{
    const bool outermost = --tGlobalDepth == 0;
    if (outermost)
        mapped ? __libc_undo_leave() : __libc_undo_forget();
    /* committed: a waiter granted by the section may go on now */
    if (outermost && mapped)
        fcntl_locking_grants_publish();
    APIRET arc = DosReleaseMutexSem(gMutex);
    /* whichever section let waiters in (a request, a close, the reaping
     * of a dead holder at attach or in print_stats), they are woken now */
    if (outermost && mapped)
        fcntl_locking_wakes_flush();
    __libc_section_leave();
    return arc;
}

/* The assertion report ends the process inside a section, which it has
 * undone: every hold of this thread is given back, so that the exit list
 * takes the mutex as anyone does. */
void drop_global(void *)
{
    fcntl_locking_grants_forget();
    while (tGlobalDepth > 0)
        unhold_global();
}

/* DosRequestMutexSem without a time limit, for the per-file mutexes.  A
 * file's mutex guards no record, only the order of positional I/O on the
 * file: from a dead owner it is taken as it is. */
APIRET request_mutex(HMTX hmtx)
{
    APIRET arc = DosRequestMutexSem(hmtx, SEM_INDEFINITE_WAIT);
    if (arc == ERROR_SEM_OWNER_DIED) {
        __libc_mutex_consistent(hmtx);
        arc = NO_ERROR;
    }
    return arc;
}

} // namespace

void global_lock()
{
    LIBC_ASSERT(gMutex != NULLHANDLE);
    LIBC_ASSERT(gpData);
    APIRET arc = hold_global(true);
    LIBC_ASSERT(arc == NO_ERROR);
    note_hold(HOLD_GLOBAL, 1);
}

void global_unlock()
{
    LIBC_ASSERT(gMutex != NULLHANDLE);
    note_hold(HOLD_GLOBAL, -1);
    APIRET arc = unhold_global();
    LIBC_ASSERT(arc == NO_ERROR);
}

#ifndef NDEBUG
bool global_held()
{
    return tHolds[HOLD_GLOBAL] != 0;
}
#endif

void GlobalLock::own_created()
{
    __libc_section_enter();
    tGlobalDepth++;
    note_hold(HOLD_GLOBAL, 1);
    held = true;
}

void GlobalLock::take_unattached()
{
    APIRET arc = hold_global(false);
    LIBC_ASSERT(arc == NO_ERROR);
    note_hold(HOLD_GLOBAL, 1);
    held = true;
}

bool GlobalLock::lock_unless(bool (*ended)())
{
    if (ended())
        return false;
    /* Held without its section first: nothing of the arena is touched
     * before ended() has been asked again under the mutex. */
    if (hold_global(false) != NO_ERROR)
        return false; /* the handle is closed: the process is ending */
    if (ended()) {
        --tGlobalDepth;
        DosReleaseMutexSem(gMutex);
        __libc_section_leave();
        return false;
    }
    if (tGlobalDepth == 1)
        section_begin();
    note_hold(HOLD_GLOBAL, 1);
    held = true;
    return true;
}

void GlobalLock::let_go()
{
    held = false;
    note_hold(HOLD_GLOBAL, -1);
    /* the arena, and its log, may be gone: nothing to commit */
    unhold_global(false);
}

FileLock::~FileLock()
{
    if (hmtx == NULLHANDLE)
        return;
    note_hold(HOLD_FILE, -1);
    DosReleaseMutexSem(hmtx);
    __libc_section_leave();
}

APIRET FileLock::request(HMTX mutex, bool no_points)
{
    LIBC_ASSERT(hmtx == NULLHANDLE);
    if (no_points)
        __libc_section_enter_no_points();
    else
        __libc_section_enter();
    APIRET arc = request_mutex(mutex);
    if (arc == NO_ERROR) {
        note_hold(HOLD_FILE, 1);
        hmtx = mutex;
    } else {
        __libc_section_leave();
    }
    return arc;
}

void close_mutex(HMTX hmtx)
{
    if (DosCloseMutexSem(hmtx) == ERROR_SEM_BUSY) {
        DosReleaseMutexSem(hmtx);
        DosCloseMutexSem(hmtx);
    }
}

const __libc_FileHandle *file_handle(int fildes)
{
    const __libc_FileHandle *fh = __libc_FH(fildes);
    if (!fh) {
        errno = EBADF;
        return nullptr;
    }
    if (!fh->pszNativePath) {
        const unsigned type = fh->fFlags & __LIBC_FH_TYPEMASK;
        if (type != F_FILE && type != F_DIR && type != F_DEV) {
            errno = EINVAL;
            return nullptr;
        }
    }
    return fh;
}

int file_target_check(int fildes, unsigned *flags)
{
    const unsigned type = *flags & __LIBC_FH_TYPEMASK;
    /* what is no file may still have a path (a named pipe) */
    if (type != F_FILE && type != F_DIR && type != F_DEV && !file_handle(fildes))
        return -1;
    if (*flags & O_PATH) {
        errno = EBADF;
        return -1;
    }
    return 0;
}

void *global_alloc(size_t size)
{
    ASSERT_GLOBAL_HELD();
    return _ucalloc(gpData->heap, 1, size);
}

static_assert(sizeof(ProcDesc) <= PROC_RECORD_SIZE, "a ProcDesc fits a kept block");

void *proc_record_alloc(size_t size)
{
    ASSERT_GLOBAL_HELD();
    LIBC_ASSERT(size <= PROC_RECORD_SIZE);
    /* Always the kept size, which a record from the room has too. */
    void *block = global_alloc(PROC_RECORD_SIZE);
    if (block)
        return block;
    if (gpData->spare) {
        block = gpData->spare;
        ARENA_SAVE(&gpData->spare);
        ARENA_SAVE(&gpData->spares);
        gpData->spare = *static_cast<void **>(block);
        --gpData->spares;
        /* a kept block is older than the section: a replay must find its
         * link to the next one again */
        arena_save(block, PROC_RECORD_SIZE);
    } else if (gpData->room_next < PROC_ROOM_BLOCKS) {
        /* past room_next nothing is anybody's: a replay that moves it back
         * leaves nothing there to repair */
        block = proc_room() + size_t(gpData->room_next) * PROC_RECORD_SIZE;
        ARENA_SAVE(&gpData->room_next);
        ++gpData->room_next;
    } else {
        return nullptr;
    }
    memset(block, 0, PROC_RECORD_SIZE);
    return block;
}

void proc_record_free(void *block)
{
    ASSERT_GLOBAL_HELD();
    if (!block)
        return;
    const char *c = static_cast<const char *>(block);
    if (c < proc_room() || c >= proc_room() + PROC_ROOM_BLOCKS * PROC_RECORD_SIZE) {
        free(block);
        return;
    }
    ARENA_SAVE(static_cast<void **>(block));
    ARENA_SAVE(&gpData->spare);
    ARENA_SAVE(&gpData->spares);
    *static_cast<void **>(block) = gpData->spare;
    gpData->spare = block;
    ++gpData->spares;
}

void *mem_alloc(Heap_t, size_t *psize, int *pclean)
{
    ASSERT_GLOBAL_HELD();
    /* Checked before rounding, so that a huge request cannot wrap round
     * to a small one. */
    if (*psize > ARENA_SIZE - gpData->size)
        return nullptr;
    size_t n = (*psize + (ARENA_COMMIT_STEP - 1)) & ~size_t(ARENA_COMMIT_STEP - 1);
    if (n > ARENA_SIZE - gpData->size)
        return nullptr;
    char *end = reinterpret_cast<char *>(gpData) + gpData->size;
    if (DosSetMem(end, n, PAG_COMMIT | PAG_DEFAULT) != NO_ERROR)
        return nullptr;
    *pclean = 1;
    *psize = n;
    ARENA_SAVE(&gpData->size);
    gpData->size += uint32_t(n);
    return end;
}

namespace {

void ProcessExit(ULONG reason);
bool attach_proc_desc(bool attached);
void reap_some();

/* First process: the caller owns the mutex, the arena does not exist. */
void create_arena()
{
    ASSERT_GLOBAL_HELD();
    /* The arena is never decommitted: saying so keeps every process that
     * uses nothing else free of the kernel's view service thread. */
    APIRET arc = DosAllocSharedMem(reinterpret_cast<PPVOID>(&gpData), ARENA_NAME, ARENA_SIZE,
                                   PAG_READ | PAG_WRITE | OBJ_ANY | OBJ_NOREVOKE);
    if (arc != NO_ERROR && arc != ERROR_ALREADY_EXISTS)
        arc = DosAllocSharedMem(reinterpret_cast<PPVOID>(&gpData), ARENA_NAME, ARENA_SIZE,
                                PAG_READ | PAG_WRITE | OBJ_NOREVOKE);
    LIBC_ASSERT(arc == NO_ERROR);

    arc = DosSetMem(gpData, ARENA_COMMIT_STEP, PAG_COMMIT | PAG_DEFAULT);
    LIBC_ASSERT(arc == NO_ERROR);
    /* the creator's section begins once its log exists */
    __libc_undo_init(&gpData->undo);
    tRepairPending = false;
    section_begin();
    gpData->size = ARENA_COMMIT_STEP;

    /* the kept room, between the root record and the heap, is already
     * zero and needs nothing done until a block of it is taken */
    gpData->spare = nullptr;
    gpData->spares = 0;
    gpData->room_next = 0;
    char *heap_start = reinterpret_cast<char *>(gpData) + PROC_ROOM_END;
    gpData->heap = _ucreate(heap_start, ARENA_COMMIT_STEP - PROC_ROOM_END, _BLOCK_CLEAN,
                            _HEAP_REGULAR | _HEAP_SHARED, mem_alloc, nullptr);
    LIBC_ASSERT(gpData->heap);
    int rc = _uopen(gpData->heap);
    LIBC_ASSERT(rc == 0);
    gpData->refcnt = 1;

    gpData->procs = static_cast<ProcDesc **>(global_alloc(PROC_BUCKET_COUNT * sizeof(ProcDesc *)));
    LIBC_ASSERT(gpData->procs);
    gpData->files = static_cast<FileDesc **>(global_alloc(FILE_BUCKET_COUNT * sizeof(FileDesc *)));
    LIBC_ASSERT(gpData->files);
}

/* A later process: the arena exists, unless the last process tore it
 * down while we waited for the mutex, which our open kept alive.  False
 * then: we are the first process now. */
bool attach_arena()
{
    ASSERT_GLOBAL_HELD();
    APIRET arc = DosGetNamedSharedMem(reinterpret_cast<PPVOID>(&gpData), ARENA_NAME,
                                      PAG_READ | PAG_WRITE);
    if (arc == ERROR_FILE_NOT_FOUND)
        return false;
    LIBC_ASSERT(arc == NO_ERROR);
    section_begin();
    LIBC_ASSERT(gpData->heap);
    int rc = _uopen(gpData->heap);
    LIBC_ASSERT(rc == 0);
    LIBC_ASSERT(gpData->refcnt);
    ARENA_SAVE(&gpData->refcnt);
    ++gpData->refcnt;
    return true;
}

} // namespace

void shared_init()
{
    /* First of all, so that whatever this process goes on to hold is
     * given back however it ends. */
    APIRET arc = DosExitList(EXLST_ADD, ProcessExit);
    LIBC_ASSERT(arc == NO_ERROR);

    GlobalLock held(GlobalLock::START);
    for (;;) {
        arc = DosOpenMutexSem(MUTEX_NAME, &gMutex);
        if (arc == ERROR_SEM_NOT_FOUND) {
            /* Created owned, so nobody can attach before the arena is
             * complete. */
            arc = DosCreateMutexSem(MUTEX_NAME, &gMutex, 0, TRUE);
            if (arc == ERROR_DUPLICATE_NAME)
                continue; /* another process was quicker: open its mutex */
            LIBC_ASSERT(arc == NO_ERROR);
            held.own_created();
            create_arena();
            break;
        }
        LIBC_ASSERT(arc == NO_ERROR);
        held.take_unattached();
        if (!attach_arena())
            create_arena();
        break;
    }

    gSelf = getpid();
    const bool kept = attach_proc_desc(gpData->refcnt > 1);
    /* Both look at refcnt to tell whether they build their global records
     * or open what the first process built. */
    mmap_init();
    fcntl_locking_init(kept);
    pwrite_init();
}

namespace {

/* Buckets hash the pid; pids are positive, the cast only keeps a bad one
 * inside the array. */
ProcDesc **proc_bucket(pid_t pid)
{
    ASSERT_GLOBAL_HELD();
    return &gpData->procs[uint32_t(pid) % PROC_BUCKET_COUNT];
}

} // namespace

ProcDesc *get_proc_desc_ex(pid_t pid, HashMapOpt opt)
{
    LIBC_ASSERT(gpData);
    ASSERT_GLOBAL_HELD();
    ProcDesc **bucket = proc_bucket(pid);
    for (ProcDesc **link = bucket; *link; link = &(*link)->next) {
        ProcDesc *desc = *link;
        if (desc->pid != pid)
            continue;
        if (opt == HashMapOpt_Take) {
            ARENA_SAVE(link);
            *link = desc->next;
        }
        return desc;
    }
    if (opt != HashMapOpt_New)
        return nullptr;
    ProcDesc *desc = static_cast<ProcDesc *>(proc_record_alloc(sizeof(ProcDesc)));
    if (!desc)
        return nullptr;
    desc->pid = pid;
    desc->next = *bucket;
    ARENA_SAVE(bucket);
    *bucket = desc;
    return desc;
}

namespace {

/* Each subsystem's part of reaping a process (shared.h). */
const ReapHook reap_hooks[] = {
    fcntl_locking_reap,
    mmap_reap,
};

/* How many records reap_some looks at. */
constexpr int REAP_SOME = 2;

/* Unlist and free a record of the registry. */
void proc_desc_free(ProcDesc *pd)
{
    ASSERT_GLOBAL_HELD();
    ProcDesc *taken = nullptr;
    for (ProcDesc **link = proc_bucket(pd->pid); *link; link = &(*link)->next)
        if (*link == pd) {
            ARENA_SAVE(link);
            *link = pd->next;
            taken = pd;
            break;
        }
    LIBC_ASSERT(taken);
    if (pd->exec_drop)
        free(pd->exec_drop);
    proc_record_free(pd);
}

} // namespace

ProcDesc *own_proc_desc()
{
    if (!gSelf)
        return nullptr;
    return get_proc_desc_ex(gSelf, HashMapOpt_None);
}

bool proc_desc_gone(const ProcDesc *pd)
{
    ASSERT_GLOBAL_HELD();
    if (pd->pid == gSelf)
        return false;
    return __libc_process_gone(pd->pid, pd->start) != 0;
}

void reap_process(ProcDesc *pd, ReapWhy why)
{
    ASSERT_GLOBAL_HELD();
    for (ReapHook hook : reap_hooks)
        hook(pd, why);
    /* the holds of its positional I/O: its image is gone either way */
    while (FileHold *h = pd->files) {
        ARENA_SAVE(&pd->files);
        pd->files = h->next;
        FileDesc *desc = h->desc;
        free(h);
        file_desc_release(desc);
        ARENA_CHECKPOINT();
    }
    if (pd->exec_drop) {
        free(pd->exec_drop);
        ARENA_SAVE(&pd->exec_drop);
        pd->exec_drop = nullptr;
    }
    if (why == REAP_EXEC) {
        ARENA_SAVE(&pd->execing);
        pd->execing = 0;
        return;
    }
    if (pd->mmap) {
        proc_record_free(pd->mmap);
        ARENA_SAVE(&pd->mmap);
        pd->mmap = nullptr;
    }
    /* Its share of the count goes with its record, in one step: a death
     * before here leaves the record listed for the next reaper. */
    const bool counted = !pd->left;
    proc_desc_free(pd);
    if (counted) {
        LIBC_ASSERT(gpData->refcnt > 1);
        ARENA_SAVE(&gpData->refcnt);
        --gpData->refcnt;
    }
    ARENA_CHECKPOINT();
}

bool reap_if_gone(pid_t pid)
{
    ASSERT_GLOBAL_HELD();
    if (pid <= 0 || pid == gSelf)
        return false;
    ProcDesc *pd = get_proc_desc_ex(pid, HashMapOpt_None);
    if (!pd || !proc_desc_gone(pd))
        return false;
    reap_process(pd, REAP_DEAD);
    return true;
}

void reap_all_gone()
{
    ASSERT_GLOBAL_HELD();
    for (int i = 0; i < PROC_BUCKET_COUNT; ++i) {
        ProcDesc *next;
        for (ProcDesc *pd = gpData->procs[i]; pd; pd = next) {
            next = pd->next;
            if (proc_desc_gone(pd))
                reap_process(pd, REAP_DEAD);
        }
    }
}

namespace {

/* A few records, from where the last look stopped: a dead process that
 * nobody's request runs into is found within a bounded number of
 * detaches, at a cost that does not grow with their number.  Not at a
 * start, which would pay a look at processes it has nothing to do with. */
void reap_some()
{
    ASSERT_GLOBAL_HELD();
    uint32_t bucket = gpData->reap_bucket % PROC_BUCKET_COUNT;
    uint32_t skip = gpData->reap_skip;
    ProcDesc *pd = gpData->procs[bucket];
    for (uint32_t i = 0; pd && i < skip; i++)
        pd = pd->next;
    int looked = 0, empty = 0;
    while (looked < REAP_SOME && empty <= PROC_BUCKET_COUNT) {
        if (!pd) {
            bucket = (bucket + 1) % PROC_BUCKET_COUNT;
            skip = 0;
            pd = gpData->procs[bucket];
            empty++;
            continue;
        }
        ProcDesc *next = pd->next;
        if (proc_desc_gone(pd))
            reap_process(pd, REAP_DEAD);
        else
            skip++;
        looked++;
        pd = next;
    }
    ARENA_SAVE(&gpData->reap_bucket);
    ARENA_SAVE(&gpData->reap_skip);
    gpData->reap_bucket = bucket;
    gpData->reap_skip = skip;
}

/* This process attaches: make its record, after what a previous holder
 * of its pid left.  The same process before an exec (the same start
 * time, an exec under way, and this no forked child) is taken over: its
 * locks and its share of refcnt are ours now; any other is a dead
 * process whose pid came round again.  Whether it took over. */
bool attach_proc_desc(bool attached)
{
    ASSERT_GLOBAL_HELD();
    const uint64_t start = __libc_process_start();
    ProcDesc *pd = get_proc_desc_ex(gSelf, HashMapOpt_None);
    if (pd && attached && !tForkChild && pd->execing && start != 0 && pd->start == start) {
        const bool counted = !pd->left;
        reap_process(pd, REAP_EXEC);
        if (counted) {
            ARENA_SAVE(&gpData->refcnt);
            --gpData->refcnt;
        }
        return true;
    }
    if (pd)
        reap_process(pd, REAP_DEAD); /* not ours: the dead process it is */
    pd = get_proc_desc_ex(gSelf, HashMapOpt_New);
    LIBC_ASSERT(pd);
    pd->start = start;
    return false;
}

/* Inode numbers of one file system mostly differ in their low bits and
 * device numbers in their high ones: a multiply folds both into every bit
 * of the bucket.  The birth time only tells apart what shares an inode
 * number, which few records do. */
uint32_t id_hash(const FileId *id)
{
    uint64_t h = (id->ino ^ (id->dev << 29 | id->dev >> 35)) * 0x9e3779b97f4a7c15ull;
    return uint32_t(h >> 32);
}

FileDesc **file_bucket(const FileId *id)
{
    ASSERT_GLOBAL_HELD();
    return &gpData->files[id_hash(id) % FILE_BUCKET_COUNT];
}

} // namespace

FileDesc *get_file_desc(const FileId *id, const char *path, int bNew)
{
    LIBC_ASSERT(gpData);
    ASSERT_GLOBAL_HELD();
    LIBC_ASSERT(id);

    FileDesc **bucket = file_bucket(id);
    for (FileDesc *desc = *bucket; desc; desc = desc->next)
        if (__libc_FH_same(&desc->id, id))
            return desc;
    if (!bNew)
        return nullptr;

    if (!path)
        path = "";
    size_t len = strlen(path);
    LIBC_ASSERT(len < PATH_MAX);
    FileDesc *desc = static_cast<FileDesc *>(global_alloc(sizeof(FileDesc) + len + 1));
    if (!desc)
        return nullptr;
    desc->id = *id;
    memcpy(desc->path, path, len + 1);
    if (fcntl_locking_filedesc_init(desc) == -1) {
        free(desc);
        return nullptr;
    }
    if (pwrite_filedesc_init(desc) == -1) {
        fcntl_locking_filedesc_term(desc);
        free(desc);
        return nullptr;
    }
    /* Linked only now: nobody may see a record whose set-up failed. */
    desc->next = *bucket;
    ARENA_SAVE(bucket);
    *bucket = desc;
    return desc;
}

FileDesc *file_desc_hold(const FileId *id, const char *path)
{
    ASSERT_GLOBAL_HELD();
    FileDesc *desc = get_file_desc(id, path, 1);
    if (desc) {
        ARENA_SAVE(&desc->users);
        ++desc->users;
    }
    return desc;
}

FileDesc *file_desc_hold_kept(const FileId *id, const char *path)
{
    ASSERT_GLOBAL_HELD();
    ProcDesc *own = own_proc_desc();
    auto *h = static_cast<FileHold *>(global_alloc(sizeof(FileHold)));
    if (!h)
        return nullptr;
    FileDesc *desc = file_desc_hold(id, path);
    if (!desc || !own) {
        free(h);
        return desc;
    }
    h->desc = desc;
    h->next = own->files;
    ARENA_SAVE(&own->files);
    own->files = h;
    return desc;
}

void file_desc_release_kept(FileDesc *desc)
{
    ASSERT_GLOBAL_HELD();
    if (ProcDesc *own = own_proc_desc())
        for (FileHold **link = &own->files; *link; link = &(*link)->next)
            if ((*link)->desc == desc) {
                FileHold *h = *link;
                ARENA_SAVE(link);
                *link = h->next;
                free(h);
                break;
            }
    file_desc_release(desc);
}

void file_desc_release(FileDesc *desc)
{
    ASSERT_GLOBAL_HELD();
    LIBC_ASSERT(desc->users);
    ARENA_SAVE(&desc->users);
    --desc->users;
    file_desc_reap(desc);
}

namespace {

/* The file's mutex needs no closing here: every process that had it open
 * held the record through that open, and closed it when it let go. */
void free_file_desc(FileDesc *desc)
{
    ASSERT_GLOBAL_HELD();
    fcntl_locking_filedesc_term(desc);
    free(desc);
}

} // namespace

void file_desc_reap(FileDesc *desc)
{
    ASSERT_GLOBAL_HELD();
    if (desc->users || fcntl_locking_filedesc_busy(desc))
        return;
    FileDesc **link = file_bucket(&desc->id);
    while (*link != desc) {
        LIBC_ASSERT(*link);
        link = &(*link)->next;
    }
    ARENA_SAVE(link);
    *link = desc->next;
    free_file_desc(desc);
}

namespace {

/* fn on every file record; fn may free the record it is given. */
void each_file_desc(void (*fn)(FileDesc *))
{
    ASSERT_GLOBAL_HELD();
    for (int i = 0; i < FILE_BUCKET_COUNT; ++i) {
        FileDesc *next;
        for (FileDesc *desc = gpData->files[i]; desc; desc = next) {
            next = desc->next;
            fn(desc);
            ARENA_CHECKPOINT();
        }
    }
}

/* Every record nobody uses any more: after a process's exit has released
 * its locks on every file. */
void reap_file_registry()
{
    each_file_desc(file_desc_reap);
}

/* The last process takes the file registry down with it, a record at a
 * time: each is unlisted and freed in one step, so that no checkpoint
 * leaves a link to a freed record, and any number of records in one
 * bucket (inode numbers cluster) fits the log. */
void free_file_registry()
{
    for (int i = 0; i < FILE_BUCKET_COUNT; ++i)
        while (FileDesc *desc = gpData->files[i]) {
            ARENA_SAVE(&gpData->files[i]);
            gpData->files[i] = desc->next;
            free_file_desc(desc);
            ARENA_CHECKPOINT();
        }
    free(gpData->files);
    ARENA_SAVE(&gpData->files);
    gpData->files = nullptr;
}

/* The exit routine's hold on the global mutex.  Whatever the request
 * says, this process is ending and must give back what it holds, so
 * neither the request nor the release is checked. */
class ExitLock {
public:
    ExitLock()
    {
        held = hold_global(gpData != nullptr) == NO_ERROR;
        note_hold(HOLD_GLOBAL, 1);
    }
    ~ExitLock()
    {
        note_hold(HOLD_GLOBAL, -1);
        if (!held)
            return;
        if (left) {
            --tGlobalDepth;
            DosReleaseMutexSem(gMutex);
            __libc_section_leave();
        } else {
            unhold_global(!unmapped);
        }
    }
    /* The arena is about to go from this process: the section is
     * committed now, while its log can still be reached. */
    void unmapping()
    {
        if (held && tGlobalDepth == 1 && !unmapped) {
            __libc_undo_leave();
            left = true;
        }
        unmapped = true;
    }
    ExitLock(const ExitLock &) = delete;
    ExitLock &operator=(const ExitLock &) = delete;

private:
    bool held;
    bool unmapped = false;
    bool left = false;
};


/* This process leaves the arena; the last one takes it down. */
void detach_arena()
{
    ASSERT_GLOBAL_HELD();
    LIBC_ASSERT(gpData->refcnt);
    /* Processes that died without leaving would keep the arena from its
     * teardown once the last live one has gone. */
    if (gpData->procs) {
        if (gpData->refcnt > 1 && !__libc_others_attached())
            reap_all_gone();
        else
            reap_some();
    }
    ARENA_SAVE(&gpData->refcnt);
    --gpData->refcnt;
    if (ProcDesc *own = get_proc_desc_ex(getpid(), HashMapOpt_None)) {
        ARENA_SAVE(&own->left);
        own->left = 1;
    }
    fcntl_locking_term();
    pwrite_term();
    if (gpData->refcnt && gpData->files)
        reap_file_registry();
    mmap_term();
    if (ProcDesc *own = get_proc_desc_ex(getpid(), HashMapOpt_Take)) {
        if (own->exec_drop)
            free(own->exec_drop);
        proc_record_free(own);
    }
    if (gpData->refcnt == 0) {
        if (gpData->files)
            free_file_registry();
        if (gpData->procs)
            free(gpData->procs);
        ARENA_SAVE(&gpData->procs);
        gpData->procs = nullptr;
    }
    _uclose(gpData->heap);
    if (gpData->refcnt == 0)
        _udestroy(gpData->heap, !_FORCE);
}

/* Runs from the kernel's exit list, however the process ends.  It holds
 * the global mutex for the whole teardown, so other processes see this
 * one either fully attached or gone.  It copes with a start-up that
 * stopped half-way: an assertion in shared_init ends the process through
 * here. */
void ProcessExit(ULONG)
{
    LIBC_ASSERT(gMutex != NULLHANDLE);
    {
        ExitLock held;
        /* Leaving asks of the same live processes several times: whether
         * others are attached, the records it reaps, the arena's holders. */
        __libc_recall_liveness(1);
        if (gpData) {
            if (gpData->heap)
                detach_arena();
            held.unmapping();
            DosFreeMem(gpData);
        }
        __libc_recall_liveness(0);
    }
    close_mutex(gMutex);
    DosExitList(EXLST_REMOVE, ProcessExit);
    DosExitList(EXLST_EXIT, nullptr);
}

/* A forked child is a copy of its parent that holds neither the mutex nor
 * the arena; it attaches on its own, as a new process. */
void forkCompletion(void *, int, __LIBC_FORKCTX)
{
    tForkChild = true;
    shared_init();
    tForkChild = false;
}

int forkParentChild(__LIBC_PFORKHANDLE pForkHandle, __LIBC_FORKOP enmOperation)
{
    if (enmOperation != __LIBC_FORK_OP_FORK_PARENT)
        return 0;
    return pForkHandle->pfnCompletionCallback(pForkHandle, forkCompletion, nullptr,
                                              __LIBC_FORK_CTX_CHILD);
}

unsigned long _DLL_InitTerm(unsigned long, unsigned long ulFlag)
{
    switch (ulFlag) {
    case 0:
        if (_CRT_init() != 0)
            return 0;
        __ctordtorInit();
        shared_init();
        return 1;
    case 1:
        /* The exit list, and with it ProcessExit, has run already. */
        __ctordtorTerm();
        _CRT_term();
        return 1;
    default:
        return 0;
    }
}

const __libc_ForkCallback __fork_parent1_forkParentChild = {forkParentChild, 0xFFFFFFFF};
const __libc_ForkCallback __fork_child1_forkParentChild = {forkParentChild, 0xFFFFFFFF};

const __libc_ForkCallback __fork_parent1_forkParent = {forkParent, 0};

const __libc_ForkCallback *const fork_parent_callbacks[] = {
    &__fork_parent1_forkParent, &__fork_parent1_forkParentChild, nullptr};
const __libc_ForkCallback *const fork_child_callbacks[] = {
    &__fork_child1_forkParentChild, nullptr};

} // namespace

__libc_Module __libc_this_module = {"morva0", fork_parent_callbacks, fork_child_callbacks,
                                    _DLL_InitTerm};

extern "C" int close(int fildes)
{
    /* A process that holds no lock and did no positional I/O through a
     * descriptor has nothing to release: the close costs the host's and
     * an atomic count (whose only effect, in a vfork child, is that its
     * parent's next lookup of the number asks the kernel). */
    const bool records = fcntl_locking_any_held() || pwrite_any_linked();
    /* a vfork child's descriptors are its own, the records its parent's */
    if (records && __libc_shares_parent_memory())
        return _std_close(fildes);
    if (records)
        fcntl_locking_close(fildes);
    int rc = _std_close(fildes);
    int err = errno;
    /* After the close: a call of another thread that links the number
     * later finds it closed and drops its link itself. */
    if (records)
        pwrite_close(fildes);
    __libc_FH_forget(fildes);
    errno = err;
    return rc;
}

extern "C" void print_stats(void)
{
    /* Read under the lock, printed after it: nobody waits for the mutex
     * while standard output is slow. */
    uint32_t size;
    _HEAPSTATS stats;
    {
        GlobalLock held;
        /* what dead processes left is nobody's: it is not counted */
        reap_all_gone();
        size = gpData->size;
        int rc = _ustats(gpData->heap, &stats);
        LIBC_ASSERT(rc == 0);
    }

    stats_print(stdout, size, stats._provided, stats._used);
}

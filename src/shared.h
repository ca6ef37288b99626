/*
 * The shared layer: the arena every attached process maps at the same
 * address, its root record, the process and file registries, and the calls
 * the subsystems make into it and it makes into them.
 *
 * Every record here lives in the arena, is a zero-filled block of the
 * shared heap and is read or written only under the global mutex.
 */
#ifndef MORVA0_SRC_SHARED_H
#define MORVA0_SRC_SHARED_H

#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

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

/* The arena's root record.  The field order is a contract between every
 * process that maps an arena of this name. */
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
};

struct ProcDesc {
    ProcDesc *next;
    pid_t pid;
    ProcMemMap *mmap;
    MemMap *mmaps;
};

struct FileDesc {
    FileDesc *next;
    FcntlLock *fcntl_locks;
    HMTX pwrite_lock;
    char path[]; /* the native path, stored inline */
};

enum HashMapOpt {
    HashMapOpt_None = 0,
    HashMapOpt_New = 1,
    HashMapOpt_Take = 2,
};

extern SharedData *gpData;
extern HMTX gMutex;

void shared_init();
void global_lock();
void global_unlock();
void *global_alloc(size_t size);

/* The shared heap's grow callback: commits whole steps behind what is
 * committed, never past the reservation. */
void *mem_alloc(Heap_t h, size_t *psize, int *pclean);

/* DosRequestMutexSem without a time limit, for the global mutex and the
 * per-file mutexes.  ERROR_SEM_OWNER_DIED (a thread ended while it held
 * the mutex) comes back as NO_ERROR: the kernel has made the caller the
 * owner, and going on from the records as the dead thread left them is
 * better than stopping every process that uses the library. */
APIRET request_mutex(HMTX hmtx);

ProcDesc *get_proc_desc_ex(pid_t pid, HashMapOpt opt);
FileDesc *get_file_desc(const char *path, int bNew);

/* Set-up and tear-down of the subsystems, called at the shared layer's
 * fixed points. */
void mmap_init();
void mmap_term();

void fcntl_locking_init();
void fcntl_locking_term();
int fcntl_locking_filedesc_init(FileDesc *desc);
void fcntl_locking_filedesc_term(FileDesc *desc);
int fcntl_locking_close(int fildes);

int pwrite_filedesc_init(FileDesc *desc);
void pwrite_filedesc_term(FileDesc *desc);

#endif

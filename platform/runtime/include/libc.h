/*
 * The C runtime services the library relies on, beyond the host C library
 * (glibc), which stays the base: where POSIX names a function, the host's
 * is used.  These are what the OS/2 runtime adds.
 */
#ifndef MORVA0_PLATFORM_RUNTIME_LIBC_H
#define MORVA0_PLATFORM_RUNTIME_LIBC_H

#include <poll.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/select.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- file handles --------------------------------------------------- */

#define __LIBC_FH_TYPEMASK 0x0F000000u
#define F_FILE 0x01000000u   /* regular file */
#define F_DIR 0x02000000u    /* directory */
#define F_DEV 0x03000000u    /* character or block device */
#define F_PIPE 0x04000000u   /* pipe or FIFO */
#define F_SOCKET 0x05000000u /* socket */
#define F_OTHER 0x06000000u  /* anything else the host has */

/* What tells one file from every other on this host, whatever names reach
 * it: the device and inode number, and the birth time where the file
 * system keeps one.  An inode number is given again to a new file once the
 * old one is gone; the birth time tells the two apart.  Without it
 * (has_btime 0, both time fields 0) device and inode are all there is. */
typedef struct __libc_FileId {
    uint64_t dev;
    uint64_t ino;
    int64_t btime_sec;
    uint32_t btime_nsec;
    uint32_t has_btime;
} __libc_FileId;

typedef struct __libc_FileHandle {
    /* O_ACCMODE bits of the open, O_PATH for a descriptor that only names
     * the object, | one F_* type value */
    unsigned fFlags;
    /* the descriptor (also its OS/2 handle) */
    int fh;
    /* canonical absolute path, or NULL for anonymous objects; it names
     * the object as it was when first seen, and only describes it */
    char *pszNativePath;
    /* the object the descriptor refers to now */
    __libc_FileId id;
} __libc_FileHandle;

/* The record of an open descriptor, or NULL.  The record belongs to the
 * calling thread and stays valid and unchanged until its next lookup.  A
 * lookup of a descriptor seen before makes one system call. */
__libc_FileHandle *__libc_FH(int fh);

/* The identity of what an open descriptor refers to, from that same one
 * call and nothing else: 0, or -1 with errno (EBADF when it is not open). */
int __libc_FH_id(int fh, __libc_FileId *id);

/* A lookup as __libc_FH's, for a caller that needs the record's fFlags
 * and identity but not its path, which it spares copying: 0, or -1 with
 * errno as __libc_FH sets it. */
int __libc_FH_flags(int fh, unsigned *flags, __libc_FileId *id);

/* Whether two identities name one file. */
static inline int __libc_FH_same(const __libc_FileId *a, const __libc_FileId *b)
{
    return a->ino == b->ino && a->dev == b->dev && a->btime_sec == b->btime_sec &&
           a->btime_nsec == b->btime_nsec && a->has_btime == b->has_btime;
}

/* Drop what the runtime remembers of a descriptor.  Call it after the
 * descriptor has been closed (close, dup2 over it): a later lookup then
 * reads the descriptor afresh.  Without it a lookup still follows any
 * change of file, but cannot see that the same file was opened again on
 * the same number with another access mode. */
void __libc_FH_forget(int fh);
/* The same for every number from first to last. */
void __libc_FH_forget_range(unsigned first, unsigned last);

/* ---- heaps ---------------------------------------------------------- */

typedef struct _Heap *Heap_t;

#define _BLOCK_CLEAN 1
#define _HEAP_REGULAR 1
#define _HEAP_SHARED 4
#define _FORCE 1

/* grow callback: in *psize the bytes wanted, out the bytes granted;
 * sets *pclean to 1 when the memory is already zero-filled.  Memory that
 * continues the heap's last stretch is merged with it.  A heap finds its
 * callbacks in every process that opens it when they lie in the module
 * the runtime is linked into; a callback elsewhere serves only the
 * process that created the heap. */
typedef void *(*_GETMORE_FN)(Heap_t h, size_t *psize, int *pclean);
typedef void (*_RELEASE_FN)(Heap_t h, void *block, size_t size);

typedef struct _HEAPSTATS {
    size_t _provided; /* bytes handed to the heap: the first block and all growth */
    size_t _used;     /* bytes in allocated blocks, their headers included */
    size_t _max_free; /* bytes the largest free block could give */
} _HEAPSTATS;

/* Results: a handle or null, 0 or -1, with errno (EINVAL for a bad
 * argument or a handle that is no heap). */
Heap_t _ucreate(void *block, size_t size, int clean, int type, _GETMORE_FN getmore,
                _RELEASE_FN release);
/* opens are counted per process; a heap's blocks are known to free and
 * realloc in the processes that have it open.  A forked child starts with
 * no heap open (the kernel may not have given it the memory). */
int _uopen(Heap_t h);
int _uclose(Heap_t h);
/* without _FORCE, fails with EBUSY while blocks are allocated; the release
 * callback gets back every piece the grow callback gave */
int _udestroy(Heap_t h, int force);
void *_ucalloc(Heap_t h, size_t num, size_t size);
int _ustats(Heap_t h, _HEAPSTATS *stats);

/* The runtime's free and realloc, as the library calls them, accept blocks
 * of a shared heap as well as ordinary ones; they are defined inside the
 * shared object only and never replace the program's.  A heap block is
 * one that lies in a heap this process has opened; realloc keeps it in
 * its heap (null with ENOMEM, the block kept, when the heap cannot grow).
 * Every other pointer goes to the next definition (the host's). */

/* ---- errno and the assertion report --------------------------------- */

[[noreturn]] void __libc_assert(const char *expr, const char *file, unsigned line);

#define LIBC_ASSERT(expr) ((expr) ? (void)0 : __libc_assert(#expr, __FILE__, __LINE__))

/* ---- small services ------------------------------------------------- */

/* current position of the descriptor, -1 with errno on error */
off_t tell(int fh);

/* Copy n bytes from or to memory a caller handed in, which may be
 * unmapped or read-only: 0, or -1 with errno EFAULT (as the host's calls
 * answer such a pointer) when a byte of either side could not be read or
 * written; what was copied before it stays. */
int __libc_copy_user(void *dst, const void *src, size_t n);

/* ---- sections that a death leaves repairable ------------------------ */

/* An undo log, kept beside the records a robust lock guards, in memory
 * every process of the lock sees.  Before a section changes a record
 * that existed when it began, it saves the bytes it will change
 * (__libc_undo_save); the outermost end of the section empties the log
 * before the lock is let go.  An owner told that its predecessor died in
 * its section replays the log (__libc_undo_repair), which puts every
 * saved byte back, and only then marks the lock consistent. */
#define __LIBC_UNDO_ROOM 16384
typedef struct __libc_UndoLog {
    uint32_t used;
    uint32_t capacity;
    uint64_t room[__LIBC_UNDO_ROOM / 8];
} __libc_UndoLog;

/* An empty log. */
void __libc_undo_init(__libc_UndoLog *log);
/* The outermost section of the lock whose log covers [base, base +
 * size); drop(arg) lets that lock go, for an assertion report that ends
 * the process inside the section. */
typedef struct __libc_UndoSection {
    __libc_UndoLog *log;
    void *base;
    size_t size;
    void (*drop)(void *);
    void *arg;
} __libc_UndoSection;

/* Enter it. */
void __libc_undo_enter(const __libc_UndoSection *section);
/* Leave it, committing what it did (before the lock is let go); or, when
 * the log is gone from this process already, without touching it. */
void __libc_undo_leave(void);
void __libc_undo_forget(void);
/* Save n bytes at p, before the section stores there. */
void __libc_undo_save(const void *p, size_t n);
/* At a point where every record is consistent: commit what is done so
 * far when the log is half full (long operations). */
void __libc_undo_checkpoint(void);
/* Put back what a dead owner's section changed and empty the log. */
void __libc_undo_repair(__libc_UndoLog *log, void *base, size_t size);
/* Mark a mutex semaphore that this thread was given with
 * ERROR_SEM_OWNER_DIED consistent, once what it guards is repaired: 0,
 * or -1 when this thread does not hold it. */
int __libc_mutex_consistent(uint32_t hmtx);

/* Save the record *p, before a section changes it. */
#define LIBC_UNDO_SAVE(p) __libc_undo_save((p), sizeof *(p))

/* A locked section of the library's (the global mutex, a file's mutex):
 * enter before the lock is requested, leave after it is let go.  No
 * asynchronous signal is handled and no asynchronous cancellation acts
 * on the thread inside one; they wait for the end of the outermost
 * section.  No system call either way unless a signal waited. */
void __libc_section_enter(void);
void __libc_section_leave(void);
/* __libc_section_enter for a section that reaches no cancellation point
 * of the host library's (it makes its system calls itself): cheaper, as
 * only asynchronous cancellation has to wait.  Left by
 * __libc_section_leave. */
void __libc_section_enter_no_points(void);

/* The stop signals' default action is taken by a handler of the
 * runtime's, outside every locked section.  Unlike the host's default
 * it makes a blocking select or poll fail with EINTR: a call that takes
 * a mark before it waits asks __libc_only_stopped afterwards whether
 * such a stop, and no handler of the program's, came in between, and
 * then waits again for the rest of its time as the host would. */
typedef struct {
    unsigned handled;
    unsigned stopped;
    unsigned interrupting;
} __libc_SignalMark;
void __libc_signal_mark(__libc_SignalMark *mark);
int __libc_only_stopped(const __libc_SignalMark *mark);
/* Whether every handler of the program's that ran on the thread since
 * the mark was installed with SA_RESTART (or none ran): a wait that the
 * host's kernel resumes after such handlers, and that ours could not
 * have resumed (a timed futex wait ends with EINTR for any handler),
 * is then to be resumed by its caller. */
int __libc_only_restarting(const __libc_SignalMark *mark);

/* ---- the runtime's own functions that the library replaces ---------- */

int _std_close(int fd);
int _std_fcntl(int fd, int cmd, intptr_t arg);
int _std_select(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
                struct timeval *timeout);
int _std_poll(struct pollfd *fds, nfds_t nfds, int timeout);
int _std_mprotect(void *addr, size_t len, int prot);
ssize_t _std_pread(int fd, void *buf, size_t nbyte, off_t offset);
ssize_t _std_pwrite(int fd, const void *buf, size_t nbyte, off_t offset);
/* Set once the host's definitions behind _std_pread and _std_pwrite are
 * found to be the C library's own, with no sanitizer or other preloaded
 * library between: a caller may then make their system calls itself,
 * which is all the C library's do but for their cancellation point. */
extern int _std_pio_plain;
int _std_dup2(int oldfd, int newfd);
int _std_dup3(int oldfd, int newfd, int flags);
int _std_close_range(unsigned first, unsigned last, int flags);
void _std_closefrom(int lowfd);
int _std_fclose(FILE *stream);
FILE *_std_freopen(const char *path, const char *mode, FILE *stream);
FILE *_std_freopen64(const char *path, const char *mode, FILE *stream);
/* result: the new thread's kernel thread id, or -1 with errno.  The
 * thread is detached; stack is not used; stack_size 0 means the default,
 * any other value must be at least PTHREAD_STACK_MIN (else EINVAL). */
int _std_beginthread(void (*start)(void *), void *stack, unsigned stack_size, void *arg);
/* the host's pthread_create, behind the library's: results as
 * pthread_create's */
int _std_pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
                        void *arg);
/* Non-zero while the calling thread starts a thread of the runtime's or
 * the kernel's own (the runtime's _beginthread among them): a
 * pthread_create of the library's then passes it to _std_pthread_create
 * as it is. */
int __libc_own_thread_start(void);
/* the runtime's own start-up step; see __init_app */
void _std_init_app(void);

/* The program's start-up code calls __init_app before main, with argc,
 * argv and envp in the three words at the top of the stack, and then
 * calls main with the three words it finds at the stack top; main's result
 * goes to exit.  No register but the stack pointer need survive the call.
 * The runtime's own is weak: the library's definition takes its place. */
void __init_app(void);

/* ---- modules and fork ----------------------------------------------- */

typedef enum __LIBC_FORKOP {
    __LIBC_FORK_OP_EXEC_PARENT = 16,
    __LIBC_FORK_OP_EXEC_CHILD = 32,
    __LIBC_FORK_OP_FORK_PARENT = 48,
    __LIBC_FORK_OP_FORK_CHILD = 64
} __LIBC_FORKOP;

typedef enum __LIBC_FORKCTX {
    __LIBC_FORK_CTX_CHILD = 0,
    __LIBC_FORK_CTX_PARENT = 1,
    __LIBC_FORK_CTX_BOTH = 2
} __LIBC_FORKCTX;

/* Whether the calling process is a vfork or posix_spawn child that still
 * shares its parent's memory: such a child holds no locks of its own,
 * and its closes and execs must change nothing the parent holds. */
int __libc_shares_parent_memory(void);

/* The range that every process of the instance reserves for the kernel's
 * shared memory, as this process reserved it (size 0 before it has). */
void __libc_shared_range(uintptr_t *base, size_t *size);

/* Processes as the kernel tells them apart for records that outlive
 * them.  __libc_process_start: this process's start time, which stays
 * across exec (0 before the kernel attached).  __libc_process_gone:
 * whether the process that had `pid` and started at `start` has ended,
 * without its exit list perhaps (a zombie has, a stopped process has
 * not); a new process that got the same pid has another start time, and
 * a /proc that cannot be read says "not gone".  __libc_others_attached:
 * whether another live process is attached to the instance. */
uint64_t __libc_process_start(void);
int __libc_process_gone(pid_t pid, uint64_t start);
int __libc_others_attached(void);
/* On around one of the module's own passes over the other processes (its
 * leaving), inside which a process found alive is taken for alive still
 * without asking /proc again; off after it.  Never around a wait for a
 * process to end, nor around the program's own code. */
void __libc_recall_liveness(int on);
/* The processors this process may run on (counted once). */
int __libc_processors(void);

/* The exec family calls these of the module when it defines them, in a
 * process that shares no memory with its parent: prepare before the
 * host's exec, failed after a host exec that returned.  A successful
 * exec keeps the process, its kernel slot and every hold of it; the new
 * image's modules take over what they find of it as they start, and the
 * old slot goes once they have (system.h: release_previous_image). */
void __libc_exec_prepare(void) __attribute__((weak));
void __libc_exec_failed(void) __attribute__((weak));

/* rc: 0 when the fork succeeded, else minus the errno it fails with (the
 * parent's completions learn of a failure after they were registered);
 * enmCtx: the side it runs on, __LIBC_FORK_CTX_CHILD or _PARENT. */
typedef void (*__LIBC_PFNCOMPLETIONCALLBACK)(void *pvArg, int rc, __LIBC_FORKCTX enmCtx);

/* pfnCompletionCallback returns 0, or -EINVAL / -ENOMEM when the
 * registration is refused. */
typedef struct __libc_ForkHandle {
    pid_t pidParent;
    pid_t pidChild;
    int (*pfnCompletionCallback)(struct __libc_ForkHandle *pForkHandle,
                                 __LIBC_PFNCOMPLETIONCALLBACK pfnCallback, void *pvArg,
                                 __LIBC_FORKCTX enmContext);
} __libc_ForkHandle, *__LIBC_PFORKHANDLE;

/* 0 on success.  Anything else fails the fork: fork returns -1 with
 * errno = -result for a negative result, else the errno the callback left,
 * else EAGAIN.  Callbacks of all modules run in ascending uPriority,
 * equal ones in the order of registration and of their lists. */
typedef int (*__LIBC_PFNFORKCALLBACK)(__LIBC_PFORKHANDLE pForkHandle,
                                      __LIBC_FORKOP enmOperation);

typedef struct __libc_ForkCallback {
    __LIBC_PFNFORKCALLBACK pfnCallback;
    unsigned uPriority;
} __libc_ForkCallback;

/* What a module gives the runtime: its name, its fork-parent and
 * fork-child callback lists (each ends with NULL) and its initialisation
 * and termination routine (flag 0: initialise, 1: terminate; 1 = success).
 * The module whose code is linked into libmorva0.so defines
 * __libc_this_module; the runtime's entry point of the shared object
 * registers it at load and calls its routine. */
typedef struct __libc_Module {
    const char *pszName;
    const __libc_ForkCallback *const *papParent;
    const __libc_ForkCallback *const *papChild;
    unsigned long (*pfnInitTerm)(unsigned long hModule, unsigned long ulFlag);
} __libc_Module;

extern __libc_Module __libc_this_module;

/* The runtime's per-module set-up and clean-up, and the static
 * constructor and destructor lists of the module.  The module's routine
 * calls _CRT_init and __ctordtorInit first when it initialises, and
 * __ctordtorTerm and _CRT_term last when it terminates; the entry point
 * leaves them to it.  _CRT_init: 0, or -1
 * with ENOSYS when the host lacks a function the module replaces.
 * _CRT_term: a fork no longer calls the module's callbacks.
 * __ctordtorInit, __ctordtorTerm: nothing to do; the host runs the
 * module's static constructors and destructors itself, the constructors
 * of ordinary priority only after pfnInitTerm(h, 0) has returned (so that
 * routine must not need them: constant-initialised data only), the
 * destructors before pfnInitTerm(h, 1) is called. */
int _CRT_init(void);
void _CRT_term(void);
void __ctordtorInit(void);
void __ctordtorTerm(void);

#ifdef __cplusplus
}
#endif

#endif

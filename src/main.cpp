/*
 * The library's exception handler, the main thread's hook, and the
 * records and accounting of every thread of the program.
 *
 * Telling a fault on mapped memory from everything else is the mapping
 * subsystem's business; the handler only turns its verdict into the
 * kernel's answer, so that an exception it does not resolve goes on to
 * the older handlers of the thread unchanged.
 *
 * The main thread gets its records before main, through __init_app (the
 * stub in init_app.S) and __main_hook, on its stack above main's frames.
 * A program that loads the library with dlopen calls no __init_app: the
 * thread that loads it gets its records from the library's constructor,
 * in thread-local storage, as the threads the library starts do.
 */
#include <dirent.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/single_threaded.h>

#include "exceptq/exceptq.h"
#include "main.h"
#include "mmap/mmap.h"

ULONG morvaExceptionHandler(EXCEPTIONREPORTRECORD *report, EXCEPTIONREGISTRATIONRECORD *reg,
                            CONTEXTRECORD *ctx, void *)
{
    /* The last word on an exception nobody resolved, as the process ends:
     * nothing is left to serve, and the arena may be going away. */
    if (report && (report->fHandlerFlags & (EH_UNWINDING | EH_EXIT_UNWIND)))
        return XCPT_CONTINUE_SEARCH;
    return mmap_exception(report, reg, ctx) ? XCPT_CONTINUE_EXECUTION : XCPT_CONTINUE_SEARCH;
}

/* ---- the records of a thread ------------------------------------------- */

namespace {

struct ThreadRecords {
    EXCEPTIONREGISTRATIONRECORD morvaXcptRec;
    EXCEPTIONREGISTRATIONRECORD exceptqXcptRec;
    bool set;
    bool exceptq_set;
};

/* Zero until set: a plain load, valid for as long as the thread exists. */
thread_local ThreadRecords t_records __attribute__((tls_model("initial-exec")));

} // namespace

void thread_handlers_set()
{
    ThreadRecords &r = t_records;
    if (r.set)
        return;
    r.exceptq_set = LibLoadExceptq(&r.exceptqXcptRec) == TRUE;
    r.morvaXcptRec.prev_structure = END_OF_CHAIN;
    r.morvaXcptRec.ExceptionHandler = morvaExceptionHandler;
    DosSetExceptionHandler(&r.morvaXcptRec);
    r.set = true;
}

void thread_handlers_unset()
{
    ThreadRecords &r = t_records;
    if (!r.set)
        return;
    DosUnsetExceptionHandler(&r.morvaXcptRec);
    /* a record the module never took is in no chain */
    if (r.exceptq_set)
        DosUnsetExceptionHandler(&r.exceptqXcptRec);
    r.set = r.exceptq_set = false;
}

/* ---- the program's threads ---------------------------------------------- */

namespace {

/* Threads of the program that have not ended, counted from the moment one
 * is asked for. */
int g_program_threads;
/* Threads ran before the library was loaded: their ends pass unseen, so
 * the count cannot say when the last one ends. */
bool g_uncounted_threads;

pthread_key_t g_thread_key;
pthread_once_t g_thread_key_once = PTHREAD_ONCE_INIT;

/* Run at the end of every counted thread, however it ends: return from
 * its start routine, pthread_exit (the main thread's too), cancellation.
 * The last one ends the process as glibc's last thread does, which the
 * library's own threads would otherwise prevent. */
void program_thread_ends(void *)
{
    if (__atomic_sub_fetch(&g_program_threads, 1, __ATOMIC_ACQ_REL) == 0 &&
        !__atomic_load_n(&g_uncounted_threads, __ATOMIC_RELAXED))
        exit(0);
}

void after_fork_child()
{
    /* the child has one thread, the one that forked */
    g_program_threads = pthread_getspecific(g_thread_key) ? 1 : 0;
}

void make_thread_key()
{
    if (pthread_key_create(&g_thread_key, program_thread_ends) == 0)
        pthread_atfork(nullptr, nullptr, after_fork_child);
}

/* Whether the process runs other threads than the caller.  The C
 * library knows when no thread was ever started, which is nearly always
 * so at start-up: then no directory need be read. */
bool other_threads_run()
{
    if (__libc_single_threaded)
        return false;
    DIR *d = opendir("/proc/self/task");
    if (!d)
        return false;
    int n = 0;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            n++;
    closedir(d);
    return n > 1;
}

/* The loading thread counts from the first moment any thread does: a
 * constructor that runs before the library's own (of the program linked
 * with it, or of a library the program needs, which may be set up before
 * a preloaded one) may start and end threads already, and the end of
 * such a thread must not look like the end of the last one. */
pthread_once_t g_loading_once = PTHREAD_ONCE_INIT;

void count_loading_thread()
{
    if (other_threads_run())
        __atomic_store_n(&g_uncounted_threads, true, __ATOMIC_RELAXED);
    pthread_once(&g_thread_key_once, make_thread_key);
    __atomic_add_fetch(&g_program_threads, 1, __ATOMIC_ACQ_REL);
    program_thread_begins();
}

} // namespace

void program_thread_coming()
{
    pthread_once(&g_loading_once, count_loading_thread);
    __atomic_add_fetch(&g_program_threads, 1, __ATOMIC_ACQ_REL);
}

void program_thread_failed()
{
    __atomic_sub_fetch(&g_program_threads, 1, __ATOMIC_ACQ_REL);
}

void program_threads_uncounted()
{
    __atomic_store_n(&g_uncounted_threads, true, __ATOMIC_RELAXED);
}

void program_thread_begins()
{
    pthread_once(&g_thread_key_once, make_thread_key);
    if (pthread_setspecific(g_thread_key, &g_program_threads) != 0)
        __atomic_store_n(&g_uncounted_threads, true, __ATOMIC_RELAXED);
}

namespace {

/* The loading thread: the main thread of a program that starts with the
 * library (which __main_hook gives its records on the stack later), or
 * whichever thread of a running program calls dlopen. */
__attribute__((constructor)) void main_thread_init()
{
    pthread_once(&g_loading_once, count_loading_thread);
    thread_handlers_set();
}

} // namespace

/* ---- the main thread's hook ------------------------------------------- */

/* What the start-up code hands to main, as it lies at the stack top. */
struct mainstack {
    int argc;
    char **argv;
    char **envp;
};

/* The new stack top: the first field at the lowest address. */
struct alignas(16) newstack_t {
    mainstack stack;
    EXCEPTIONREGISTRATIONRECORD morvaXcptRec;
    EXCEPTIONREGISTRATIONRECORD exceptqXcptRec;
};

extern "C" {

/* init_app.S: makes newstack the stack pointer and goes back to the
 * start-up code; does not return. */
__attribute__((visibility("hidden"))) void __main_hook_return(void *newstack);

__attribute__((visibility("hidden"), noreturn)) void __main_hook(mainstack *stack)
{
    newstack_t newstack;
    newstack.stack = *stack;
    /* The constructor's records made do until now: the stack's take their
     * place, for the life of the process. */
    thread_handlers_unset();
    LoadExceptq(&newstack.exceptqXcptRec, nullptr, nullptr);
    newstack.morvaXcptRec.prev_structure = END_OF_CHAIN;
    newstack.morvaXcptRec.ExceptionHandler = morvaExceptionHandler;
    DosSetExceptionHandler(&newstack.morvaXcptRec);
    __main_hook_return(&newstack);
    /* not a tail call: the frame, and newstack in it, must stay */
    __builtin_trap();
}

} // extern "C"

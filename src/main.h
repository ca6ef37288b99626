/* The library's exception handler, which every thread of the program
 * carries at the head of its handler chain, and the accounting of the
 * program's own threads. */
#ifndef MORVA0_SRC_MAIN_H
#define MORVA0_SRC_MAIN_H

#include "os2.h"

ULONG morvaExceptionHandler(EXCEPTIONREPORTRECORD *report, EXCEPTIONREGISTRATIONRECORD *reg,
                            CONTEXTRECORD *ctx, void *dispatcher);

/* The calling thread's records, in the library's thread-local storage, so
 * that they outlive any frame: a thread that ends inside its start routine
 * (pthread_exit, cancellation) runs its thread-local and key destructors
 * with its chain still reaching them.  Set: the report module is offered
 * the thread, then the library's handler goes to the head of the chain.
 * Unset takes out what set put there (the module's record only when the
 * module took it).  Neither does anything the second time. */
void thread_handlers_set();
void thread_handlers_unset();

/* The program's own threads, as glibc counts every thread.  A thread of
 * the library's (the kernel's, or one it starts through
 * library_beginthread) is not one of them, and must not keep the process
 * alive: when the last of the program's threads ends, the process ends
 * with status 0, as it would without the library.
 *
 * program_thread_coming: a thread is about to be started on behalf of the
 * program (counted from here, so that the process cannot end before it
 * runs); program_thread_failed: it could not be; program_thread_begins:
 * first thing on the new thread, whose end then counts it out. */
void program_thread_coming();
void program_thread_failed();
void program_thread_begins();
/* Threads start that the count does not see: leave the end of the
 * process to the host from now on. */
void program_threads_uncounted();

/* _beginthread for the library's own threads: the same start and
 * handlers, but not counted among the program's threads. */
int library_beginthread(void (*start)(void *), void *stack, unsigned stack_size, void *arg_list);

#endif

/*
 * Internal to the kernel's core (instance, processes, semaphores, timer,
 * exit list, signals): what these files share and nothing outside needs.
 */
#ifndef MORVA0_PLATFORM_KERNEL_KCORE_H
#define MORVA0_PLATFORM_KERNEL_KCORE_H

#include <pthread.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include "locks.h"
#include "os2.h"

namespace kern {

/* ---- instance (system.cpp) ------------------------------------------- */

/* Whether attach() has completed and detach() not yet run. */
bool attached();
/* Under sys_lock: the slot of pid, taken now when it has none (-1 when
 * the table is full).  start: the process's identity (its pidfs inode,
 * marked, or its start time) when the caller knows it, else 0 (it is
 * found then). */
int register_slot(pid_t pid, uint64_t start = 0);
/* The identity pidfs gives the process of pid, which must not end
 * meanwhile (a child not yet waited for); 0 without pidfs. */
uint64_t pidfs_identity_of(pid_t pid);
/* Under sys_lock: drop what the slot held and free it. */
void release_slot(int slot);
/* Fork child: take the identity of the new process and the slot that the
 * parent registered for it (registering it now only when the parent
 * could not), and remember the parent's slot, whose life getppid tells. */
void become_child();

/* A robust, process-shared lock in the shared block (recursive for mutex
 * semaphores). */
void robust_lock_init(pthread_mutex_t *m, bool recursive);
/* For the guards of robust locks: take m; when its holder died holding
 * it, make it consistent and go on with what the holder left (0).  Other
 * results are pthread_mutex_lock's. */
int robust_lock(pthread_mutex_t *m);

/* ---- critical sections and signals (signals.cpp) --------------------- */

/* While a thread is inside a locked section (it holds any lock of the
 * kernel, the runtime or the library), an asynchronous signal that hits
 * it is held back and delivered when it leaves the outermost one: the
 * exit list's routines and the program's handlers take the same locks,
 * and a stopped holder would hold up every process of the instance.
 * Asynchronous cancellation waits for the end of the section as well.
 * Every lock's take() enters before it waits and its give() leaves
 * after it has let go. */
void crit_enter();
void crit_leave();
/* crit_enter for a section that reaches no cancellation point (it makes
 * its system calls itself, and calls nothing that waits through the host
 * library's cancellable calls): only asynchronous cancellation is held
 * back, by the deferred type, which costs no atomic when the thread has
 * it already.  A section entered inside it by crit_enter holds back the
 * rest.  Left by crit_leave. */
void crit_enter_no_points();
/* The calling thread's nesting (0 outside every section). */
int crit_depth();
/* Counts of the calling thread: handlers of the program's that ran on
 * it, stops the stop signals' handler took. */
unsigned program_handlers_run();
/* Of those, the ones installed without SA_RESTART. */
unsigned interrupting_handlers_run();
unsigned stops_taken();
/* How many handlers of the program's are running on the calling thread
 * now, one inside another (sigaction.cpp). */
int program_handler_depth();

/* Install the process-ending signal handlers (start-up). */
void signals_init();
/* Fork child: no must-complete section is open in the new process. */
void signals_fork_child();
/* The calling thread's kernel thread id, without a system call. */
pid_t self_tid();

/* ---- subsystems' fork and leave hooks --------------------------------- */

/* Semaphores: this process leaves (under sys_lock); a forked child starts
 * with no opens. */
void sem_detach();
void sem_fork_child();

/* Timers: the timer lock must not be copied in the middle of a change, so
 * the fork holds it (the guard fork_prepare keeps, let go of on both
 * sides); a forked child has no timers (the parent's timer thread is not
 * in it). */
LocalGuard timers_fork_prepare();
void timers_fork_child();

/* The memory view service (memory_view.cpp): same lock rule, for the
 * start-up of its thread. */
LocalGuard views_fork_prepare();

/* Exit list: same lock rule; a forked child's list starts empty, as in
 * any new process (the library registers its routine again there). */
LocalGuard exit_list_fork_prepare();
void exit_list_fork_child();
/* After a failed exec the process goes on: its exit list may run again. */
void exit_list_rearm();
/* Whether the calling thread is running the exit list now. */
bool exit_list_running_here();

/* ---- futexes on words in the shared block (futex.cpp) ----------------- */

/* A deadline on CLOCK_MONOTONIC ms milliseconds from now. */
timespec deadline_after(ULONG ms);
/* 0 when woken (or the word differs), else ETIMEDOUT or EINTR.  A null
 * deadline waits without limit. */
int futex_wait(uint32_t *word, uint32_t expected, const timespec *deadline);
void futex_wake(uint32_t *word, int count);

} // namespace kern

#endif

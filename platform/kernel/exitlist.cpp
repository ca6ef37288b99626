/*
 * The exit list: routines that run once, on the thread that ends the
 * process, however it ends (return from main, exit, _exit, a signal with
 * its default action, an exception nobody resolved); SIGKILL runs nothing.
 *
 * Routines run in ascending invocation order (bits 8-15 of the order
 * code), and in registration order within one order.  The list is
 * consumed as it runs, so a routine that ends the process again (exit
 * from inside a routine) or a second thread that ends it meanwhile does
 * not run anything twice: the second thread waits until the first is
 * done, since the first is about to end the process anyway.
 */
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "kcore.h"
#include "locks.h"
#include "system.h"

namespace kern {

namespace {

constexpr int MAX_EXIT_ROUTINES = 128;

struct ExitRoutine {
    PFNEXITLIST pfn;
    uint32_t order;
    uint32_t seq;
};

/* Under the list lock. */
ExitRoutine g_routines[MAX_EXIT_ROUTINES];
int g_nroutines;
uint32_t g_seq;

pthread_mutex_t g_list_lock = PTHREAD_MUTEX_INITIALIZER;

pid_t g_runner;          /* thread running the list; 0 before */
uint32_t g_done;         /* futex word: the list has run */
PFNEXITLIST g_running;   /* the routine running now */

/* The list's routines may take it: so its holder is in a critical
 * section, and no ending signal runs them on top of it. */
LocalLock list_lock()
{
    return {&g_list_lock};
}

/* Under the list lock, as remove_at. */
int find(PFNEXITLIST pfn)
{
    ASSERT_HELD(list_lock().held());
    for (int i = 0; i < g_nroutines; i++)
        if (g_routines[i].pfn == pfn)
            return i;
    return -1;
}

void remove_at(int i)
{
    ASSERT_HELD(list_lock().held());
    g_routines[i] = g_routines[--g_nroutines];
}

/* The next routine to run, taken off the list; null when it is empty. */
PFNEXITLIST take_next()
{
    LocalGuard hold(list_lock());
    int best = -1;
    for (int i = 0; i < g_nroutines; i++) {
        const ExitRoutine &r = g_routines[i];
        if (best < 0 || r.order < g_routines[best].order ||
            (r.order == g_routines[best].order && r.seq < g_routines[best].seq))
            best = i;
    }
    PFNEXITLIST pfn = nullptr;
    if (best >= 0) {
        pfn = g_routines[best].pfn;
        remove_at(best);
    }
    return pfn;
}

} // namespace

void run_exit_list(ULONG reason)
{
    if (in_shared_memory_child())
        return;
    pid_t me = self_tid();
    pid_t expected = 0;
    if (!__atomic_compare_exchange_n(&g_runner, &expected, me, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE)) {
        if (expected == me)
            return; /* a routine is ending the process again */
        while (!__atomic_load_n(&g_done, __ATOMIC_ACQUIRE))
            syscall(SYS_futex, &g_done, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
        return;
    }
    while (PFNEXITLIST pfn = take_next()) {
        g_running = pfn;
        pfn(reason);
    }
    g_running = nullptr;
    __atomic_store_n(&g_done, 1, __ATOMIC_RELEASE);
    syscall(SYS_futex, &g_done, FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

bool exit_list_running_here()
{
    pid_t r = __atomic_load_n(&g_runner, __ATOMIC_ACQUIRE);
    return r != 0 && r == self_tid() && !__atomic_load_n(&g_done, __ATOMIC_ACQUIRE);
}

LocalGuard exit_list_fork_prepare()
{
    return LocalGuard(list_lock());
}

void exit_list_fork_child()
{
    g_nroutines = 0;
    g_runner = 0;
    g_done = 0;
}

void exit_list_rearm()
{
    g_runner = 0;
    g_done = 0;
}

} // namespace kern

using namespace kern;

APIRET DosExitList(ULONG ordercode, PFNEXITLIST pfn)
{
    ULONG op = ordercode & 0xFF;
    ULONG order = (ordercode >> 8) & 0xFF;
    if (ordercode >> 16)
        return ERROR_INVALID_PARAMETER;
    if (op == EXLST_EXIT) {
        /* the routine says it is done; returning does the same here */
        return __atomic_load_n(&g_runner, __ATOMIC_ACQUIRE) == self_tid() ? NO_ERROR
                                                                           : ERROR_INVALID_FUNCTION;
    }
    if ((op != EXLST_ADD && op != EXLST_REMOVE) || !pfn || (op == EXLST_REMOVE && order))
        return ERROR_INVALID_PARAMETER;
    /* a child sharing our memory would change our list */
    if (in_shared_memory_child())
        return ERROR_ACCESS_DENIED;
    APIRET r = NO_ERROR;
    LocalGuard hold(list_lock());
    int i = find(pfn);
    if (op == EXLST_ADD) {
        if (i >= 0)
            g_routines[i].order = order; /* registered once; the new order counts */
        else if (g_nroutines == MAX_EXIT_ROUTINES)
            r = ERROR_NOT_ENOUGH_MEMORY;
        else
            g_routines[g_nroutines++] = {pfn, order, g_seq++};
    } else if (i < 0) {
        /* a routine that takes itself off while it runs: it is off */
        r = pfn == g_running ? NO_ERROR : ERROR_INVALID_FUNCTION;
    } else {
        remove_at(i);
    }
    return r;
}

/* _exit and _Exit end the process without the C library's clean-up, but
 * not without the exit list: the library's routine releases the
 * process's record locks and shared state. */
extern "C" void _exit(int status)
{
    run_exit_list(TC_EXIT);
    detach();
    syscall(SYS_exit_group, status);
    __builtin_unreachable();
}

extern "C" void _Exit(int status)
{
    _exit(status);
}

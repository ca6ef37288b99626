/*
 * Process-ending signals, must-complete sections and the kernel's own
 * critical sections.
 *
 * A process that ends by a signal whose action is the default runs its
 * exit list first, as it would at exit: at start-up every such signal
 * whose disposition is still SIG_DFL gets a handler that runs the list,
 * leaves the instance, restores SIG_DFL and raises the signal again, so
 * that the process still ends by that signal (a parent sees the same
 * status).  A program that sets its own action replaces ours, and
 * setting SIG_DFL again brings ours back; the program never sees ours
 * (sigaction.cpp).  SIGKILL runs nothing.
 *
 * The handler must not run the exit list on a thread that is in the
 * middle of changing kernel state: the list's routines take the same
 * locks (sys_lock is not recursive; an event's lock is not either).  Such
 * a thread holds the signal back and delivers it when it leaves its
 * critical section.  A must-complete section holds back the asynchronous
 * termination signals in the same way, for the whole process.
 */
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "disposition.h"
#include "kcore.h"
#include "locks.h"
#include "system.h"
#include "undo.h"
#include "xcpt.h"

namespace kern {

namespace {

/* Read and written by signal handlers: initial-exec TLS is a plain load. */
thread_local int t_crit __attribute__((tls_model("initial-exec")));
thread_local int t_crit_pending __attribute__((tls_model("initial-exec")));
thread_local pid_t t_tid __attribute__((tls_model("initial-exec")));

int g_must_complete; /* nesting, for the whole process */
int g_mc_pending;    /* a termination signal held back by it */

const int ENDING_SIGNALS[] = {SIGTERM, SIGINT,    SIGHUP,  SIGQUIT, SIGABRT, SIGPIPE,
                              SIGALRM, SIGUSR1,   SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU,
                              SIGXFSZ, SIGIO,     SIGPWR,  SIGSTKFLT};

struct sigaction g_ending_action;

/* What a must-complete section defers: asynchronous requests to end. */
bool deferrable(int sig)
{
    return sig == SIGTERM || sig == SIGINT || sig == SIGHUP || sig == SIGQUIT;
}

void on_ending_signal(int sig)
{
    int saved = errno;
    if (!in_shared_memory_child()) {
        if (deferrable(sig) && __atomic_load_n(&g_must_complete, __ATOMIC_ACQUIRE) > 0) {
            __atomic_store_n(&g_mc_pending, sig, __ATOMIC_RELEASE);
            errno = saved;
            return;
        }
        if (t_crit > 0) {
            t_crit_pending = sig;
            errno = saved;
            return;
        }
        if (exit_list_running_here()) {
            /* the process is ending already: let its routines finish */
            errno = saved;
            return;
        }
    }
    die_by_signal(sig);
}

void reset_tid()
{
    t_tid = 0;
}

} // namespace

void signal_self(int sig)
{
    /* the handler is ours unless the program changed it meanwhile; either
     * way the signal goes where the program's settings now send it */
    syscall(SYS_tgkill, syscall(SYS_getpid), syscall(SYS_gettid), sig);
}

void crit_enter()
{
    t_crit++;
}

void crit_leave()
{
    if (t_crit > 0 && --t_crit == 0 && t_crit_pending) {
        int sig = t_crit_pending;
        t_crit_pending = 0;
        signal_self(sig);
    }
}

void LocalLock::take() const
{
    if (crit)
        crit_enter();
    pthread_mutex_lock(mutex);
}

void LocalLock::give() const
{
    pthread_mutex_unlock(mutex);
    if (crit)
        crit_leave();
}

bool LocalLock::held() const
{
    return mutex_held_by_me(mutex);
}

bool mutex_held_by_me(const pthread_mutex_t *m)
{
    return __atomic_load_n(&m->__data.__owner, __ATOMIC_RELAXED) == self_tid();
}

pid_t self_tid()
{
    if (!t_tid)
        t_tid = pid_t(syscall(SYS_gettid));
    return t_tid;
}

void signals_init()
{
    g_ending_action.sa_handler = on_ending_signal;
    g_ending_action.sa_flags = SA_RESTART;
    /* one ending signal at a time: a second one waits for the first */
    sigemptyset(&g_ending_action.sa_mask);
    for (int sig : ENDING_SIGNALS)
        sigaddset(&g_ending_action.sa_mask, sig);
    for (int sig : ENDING_SIGNALS)
        take_signal(sig, &g_ending_action, false);
    /* a child made by a plain fork has a new thread id: forget ours */
    pthread_atfork(nullptr, nullptr, reset_tid);
}

void signals_fork_child()
{
    t_tid = 0;
    g_must_complete = 0;
    g_mc_pending = 0;
    dispositions_fork_child();
}

void die_by_signal(int sig)
{
    bool fault = sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE ||
                 sig == SIGTRAP || sig == SIGSYS;
    /* a fault inside a section: undone and its locks let go first, as
     * for an assertion (abort_with), so that the exit list neither walks
     * half-done records nor waits for a lock of this thread */
    undo_abandon_all();
    if (fault)
        xcpt_exit_unwind(sig);
    run_exit_list(fault ? TC_TRAP : TC_KILLPROCESS);
    detach();
    struct sigaction sa = {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    host_sigaction(sig, &sa, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    signal_self(sig);
    /* a signal whose default is not to end the process ends it anyway */
    syscall(SYS_exit_group, 128 + sig);
    __builtin_unreachable();
}

} // namespace kern

using namespace kern;

APIRET DosEnterMustComplete(PULONG pulNesting)
{
    if (!pulNesting)
        return ERROR_INVALID_PARAMETER;
    *pulNesting = ULONG(__atomic_add_fetch(&g_must_complete, 1, __ATOMIC_ACQ_REL));
    return NO_ERROR;
}

APIRET DosExitMustComplete(PULONG pulNesting)
{
    if (!pulNesting)
        return ERROR_INVALID_PARAMETER;
    int n = __atomic_load_n(&g_must_complete, __ATOMIC_ACQUIRE);
    do {
        if (n == 0)
            return ERROR_ALREADY_RESET;
    } while (!__atomic_compare_exchange_n(&g_must_complete, &n, n - 1, false, __ATOMIC_ACQ_REL,
                                          __ATOMIC_ACQUIRE));
    *pulNesting = ULONG(n - 1);
    if (n == 1) {
        int sig = __atomic_exchange_n(&g_mc_pending, 0, __ATOMIC_ACQ_REL);
        if (sig)
            signal_self(sig);
    }
    return NO_ERROR;
}

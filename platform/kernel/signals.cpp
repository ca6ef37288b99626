/*
 * Process-ending signals, must-complete sections and the locked sections
 * that no asynchronous signal may enter.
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
 * A thread that holds any lock of the kernel, the runtime or the library
 * is inside a locked section: the records it is changing are half done,
 * and a handler that ran now could take the same lock again (none of
 * them is recursive across a signal) or walk the half-done records, the
 * exit list's routines as much as a program's handler that calls fcntl.
 * A stop would freeze every process of the instance behind the lock.  So
 * every handler the kernel installs, for the ending signals, the stop
 * signals and the program's own handlers, first asks hold_back(): inside
 * a section the signal is noted with its siginfo and blocked in the
 * context it interrupted, and the thread queues it to itself again as it
 * leaves the outermost section, where it is delivered as it would have
 * been.  Entering and leaving cost no system call; only a held-back
 * signal does.  Faults the thread raises itself are never held back: the
 * mapping subsystem serves page faults inside sections.
 *
 * A must-complete section holds back the asynchronous termination
 * signals in the same way, for the whole process.
 */
#include <errno.h>
#include <limits.h>
#include <linux/futex.h>
#include <stdint.h>
#include <ucontext.h>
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
thread_local int t_cancel_state __attribute__((tls_model("initial-exec")));
/* What the outermost section changed to hold cancellation back, and so
 * gives back as it ends: the cancel state (crit_enter), or only the
 * cancel type (crit_enter_no_points), which a section that reaches no
 * cancellation point needs and costs no atomic when it is deferred
 * already; the type the thread had then. */
thread_local bool t_state_held __attribute__((tls_model("initial-exec")));
thread_local bool t_type_held __attribute__((tls_model("initial-exec")));
thread_local int t_cancel_type __attribute__((tls_model("initial-exec")));
thread_local pid_t t_tid __attribute__((tls_model("initial-exec")));

/* What the thread held back in its current outermost section: each
 * signal at most once (it stays blocked until the section ends), with its
 * siginfo in a slot while there is one; beyond the slots only the number
 * is kept.  held_block: the signals the thread blocked to hold them. */
constexpr int HELD_SLOTS = 6;
struct Held {
    int count;
    uint64_t numbers;  /* bit sig-1: held */
    uint64_t no_info;  /* bit sig-1: held without a slot */
    uint64_t blocked;  /* bit sig-1: blocked here, unblocked at the end */
    siginfo_t info[HELD_SLOTS];
};
thread_local Held t_held __attribute__((tls_model("initial-exec")));

/* Steps counted for the exported select and poll: a program's handler
 * run on this thread, a stop taken by the stop signals' handler. */
thread_local unsigned t_handled __attribute__((tls_model("initial-exec")));
thread_local unsigned t_stopped __attribute__((tls_model("initial-exec")));
/* Of t_handled, the handlers installed without SA_RESTART, which end an
 * interrupted call where the others have the kernel resume it. */
thread_local unsigned t_interrupting __attribute__((tls_model("initial-exec")));
/* This thread is ending the process (die_by_signal). */
thread_local bool t_dying __attribute__((tls_model("initial-exec")));

int g_must_complete; /* nesting, for the whole process */
int g_mc_pending;    /* a termination signal held back by it */

const int ENDING_SIGNALS[] = {SIGTERM, SIGINT,    SIGHUP,  SIGQUIT, SIGABRT, SIGPIPE,
                              SIGALRM, SIGUSR1,   SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU,
                              SIGXFSZ, SIGIO,     SIGPWR,  SIGSTKFLT};
const int STOP_SIGNALS[] = {SIGTSTP, SIGTTIN, SIGTTOU};

struct sigaction g_ending_action;
struct sigaction g_stop_action;

uint64_t bit(int sig)
{
    return uint64_t(1) << (sig - 1);
}

/* What a must-complete section defers: asynchronous requests to end. */
bool deferrable(int sig)
{
    return sig == SIGTERM || sig == SIGINT || sig == SIGHUP || sig == SIGQUIT;
}

void queue_to_self(int sig, const siginfo_t *si)
{
    siginfo_t info = *si;
    /* queued to the thread it hit: the kernel takes any code from a
     * thread for itself */
    if (syscall(SYS_rt_tgsigqueueinfo, syscall(SYS_getpid), self_tid(), sig, &info) != 0)
        signal_self(sig);
}

/* The instances of sig waiting for this thread (blocked), taken out in
 * their order: at most LATER_MAX, the rest stay where they are. */
constexpr int LATER_MAX = 16;
int take_pending(int sig, siginfo_t *later)
{
    uint64_t one = bit(sig);
    const struct timespec none = {0, 0};
    int n = 0;
    while (n < LATER_MAX &&
           syscall(SYS_rt_sigtimedwait, &one, &later[n], &none, sizeof one) == sig)
        n++;
    return n;
}

/* The thread leaves its outermost section with signals held: queue each
 * again (still blocked, so none runs before the mask is back), then give
 * back the mask the interrupted code had. */
void deliver_held()
{
    Held &h = t_held;
    for (;;) {
        uint64_t numbers = __atomic_load_n(&h.numbers, __ATOMIC_RELAXED);
        if (!numbers)
            break;
        int sig = __builtin_ctzll(numbers) + 1;
        __atomic_signal_fence(__ATOMIC_SEQ_CST);
        __atomic_store_n(&h.numbers, numbers & ~bit(sig), __ATOMIC_RELAXED);
        /* A real-time signal queues: later ones of the number wait in
         * the kernel, and must still come after those held here. */
        siginfo_t later[LATER_MAX];
        int n_later = sig >= SIGRTMIN ? take_pending(sig, later) : 0;
        bool sent = false;
        for (int i = 0; i < h.count; i++)
            if (h.info[i].si_signo == sig) {
                queue_to_self(sig, &h.info[i]);
                sent = true;
            }
        if (!sent || (h.no_info & bit(sig)))
            signal_self(sig);
        for (int i = 0; i < n_later; i++)
            queue_to_self(sig, &later[i]);
    }
    h.count = 0;
    h.no_info = 0;
    uint64_t blocked = h.blocked;
    h.blocked = 0;
    if (blocked) {
        sigset_t set;
        sigemptyset(&set);
        for (int sig = 1; sig <= 64; sig++)
            if (blocked & bit(sig))
                sigaddset(&set, sig);
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
}

void on_ending_signal(int sig, siginfo_t *si, void *uc)
{
    int saved = errno;
    if (!in_shared_memory_child()) {
        if (deferrable(sig) && __atomic_load_n(&g_must_complete, __ATOMIC_ACQUIRE) > 0) {
            __atomic_store_n(&g_mc_pending, sig, __ATOMIC_RELEASE);
            errno = saved;
            return;
        }
        if (hold_back(sig, si, uc)) {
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

void on_stop_signal(int sig, siginfo_t *si, void *uc)
{
    int saved = errno;
    if (!hold_back(sig, si, uc) && stop_as_default(sig, si))
        t_stopped++;
    errno = saved;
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
    /* A section inside one that held back only asynchronous cancellation
     * may reach a cancellation point: from here on none acts either. */
    if (t_crit++ == 0 || __builtin_expect(t_type_held && !t_state_held, 0)) {
        /* pthread_setcancelstate only changes a word of the thread's */
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &t_cancel_state);
        t_state_held = true;
    }
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
}

void crit_enter_no_points()
{
    if (t_crit++ == 0) {
        /* Deferred cancellation acts only at a cancellation point, which
         * the section never reaches: only the asynchronous type has to
         * wait.  Setting the type it has already changes nothing, and
         * makes no atomic change of the thread's word. */
        pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &t_cancel_type);
        t_type_held = true;
    }
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
}

void crit_leave()
{
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    if (t_crit > 0 && --t_crit == 0) {
        __atomic_signal_fence(__ATOMIC_SEQ_CST);
        /* from here on no handler holds anything back: what is noted now
         * is complete */
        if (__atomic_load_n(&t_held.numbers, __ATOMIC_RELAXED) || t_held.blocked)
            deliver_held();
        /* a cancellation that came meanwhile acts as the state, or the
         * asynchronous type, comes back */
        if (t_state_held) {
            t_state_held = false;
            if (t_cancel_state != PTHREAD_CANCEL_DISABLE)
                pthread_setcancelstate(t_cancel_state, nullptr);
        }
        if (t_type_held) {
            t_type_held = false;
            if (t_cancel_type != PTHREAD_CANCEL_DEFERRED)
                pthread_setcanceltype(t_cancel_type, nullptr);
        }
    }
}

int crit_depth()
{
    return t_crit;
}

bool hold_back(int sig, const siginfo_t *si, void *ucv)
{
    if (t_crit <= 0 || sig < 1 || sig > 64)
        return false;
    /* abort() raised by a thread of ours (an assertion report inside a
     * section): the thread does not go on, it must end now */
    if (sig == SIGABRT && si && si->si_code == SI_TKILL && si->si_pid == syscall(SYS_getpid))
        return false;
    Held &h = t_held;
    /* a standard signal held already is merged, as the kernel merges a
     * pending one; a real-time one that comes again (its block undone by
     * a handler's return in between) keeps its place in the queue */
    if (!(h.numbers & bit(sig)) || (sig >= SIGRTMIN && !(h.no_info & bit(sig)))) {
        if (si && h.count < HELD_SLOTS) {
            h.info[h.count] = *si;
            h.info[h.count].si_signo = sig;
            h.count++;
        } else {
            h.no_info |= bit(sig);
        }
        __atomic_signal_fence(__ATOMIC_SEQ_CST);
        h.numbers |= bit(sig);
    }
    /* blocked in the interrupted context until the section ends: a second
     * one waits in the kernel, queued there as the kernel queues it */
    if (auto uc = static_cast<ucontext_t *>(ucv)) {
        if (sigismember(&uc->uc_sigmask, sig) != 1) {
            sigaddset(&uc->uc_sigmask, sig);
            h.blocked |= bit(sig);
        }
    }
    return true;
}

void note_program_handler(bool restarts)
{
    t_handled++;
    if (!restarts)
        t_interrupting++;
}

unsigned program_handlers_run()
{
    return t_handled;
}

unsigned interrupting_handlers_run()
{
    return t_interrupting;
}

unsigned stops_taken()
{
    return t_stopped;
}

void LocalLock::take() const
{
    crit_enter();
    pthread_mutex_lock(mutex);
}

void LocalLock::give() const
{
    pthread_mutex_unlock(mutex);
    crit_leave();
}

bool LocalLock::held() const
{
    return mutex_held_by_me(mutex);
}

bool mutex_held_by_me(const pthread_mutex_t *m)
{
    const int owner = __atomic_load_n(&m->__data.__owner, __ATOMIC_RELAXED);
    if (owner == self_tid())
        return true;
    /* A robust mutex taken from a holder that died names no owner there
     * (glibc's "inconsistent", INT_MAX) until pthread_mutex_consistent,
     * which comes only after the repair that runs under it; its lock word
     * names the thread that took it all along. */
    if (owner != INT_MAX)
        return false;
    const uint32_t word = __atomic_load_n(reinterpret_cast<const uint32_t *>(&m->__data.__lock),
                                          __ATOMIC_RELAXED);
    return (word & FUTEX_TID_MASK) == uint32_t(self_tid());
}

pid_t self_tid()
{
    if (!t_tid)
        t_tid = pid_t(syscall(SYS_gettid));
    return t_tid;
}

void signals_init()
{
    g_ending_action.sa_sigaction = on_ending_signal;
    g_ending_action.sa_flags = SA_SIGINFO | SA_RESTART;
    /* one ending signal at a time: a second one waits for the first */
    sigemptyset(&g_ending_action.sa_mask);
    for (int sig : ENDING_SIGNALS)
        sigaddset(&g_ending_action.sa_mask, sig);
    for (int sig : ENDING_SIGNALS)
        take_signal(sig, &g_ending_action, false);
    /* A stop is the default's, taken only outside every section.  The
     * calls it interrupts restart where they can. */
    g_stop_action.sa_sigaction = on_stop_signal;
    g_stop_action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&g_stop_action.sa_mask);
    for (int sig : STOP_SIGNALS)
        sigaddset(&g_stop_action.sa_mask, sig);
    for (int sig : STOP_SIGNALS)
        take_signal(sig, &g_stop_action, false);
    dispositions_ready();
    /* a child made by a plain fork has a new thread id: forget ours */
    pthread_atfork(nullptr, nullptr, reset_tid);
}

void signals_fork_child()
{
    t_tid = 0;
    /* what the parent held back was the parent's: the child has no
     * pending signal of its own, only the mask to give back */
    t_held.numbers = 0;
    t_held.no_info = 0;
    t_held.count = 0;
    g_must_complete = 0;
    g_mc_pending = 0;
    dispositions_fork_child();
}

void die_by_signal(int sig)
{
    bool fault = sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE ||
                 sig == SIGTRAP || sig == SIGSYS;
    /* A broken invariant met on the way out (the exit list or the detach
     * finds a lock of this thread still held, a record broken) ends the
     * process at once: going round again would meet it again, for ever.
     * The instance reaps the slot as a dead process's. */
    if (!t_dying) {
        t_dying = true;
        /* a fault inside a section: undone and its locks let go first, as
         * for an assertion (abort_with), so that the exit list neither
         * walks half-done records nor waits for a lock of this thread */
        undo_abandon_all();
        if (fault)
            xcpt_exit_unwind(sig);
        run_exit_list(fault ? TC_TRAP : TC_KILLPROCESS);
        detach();
    }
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

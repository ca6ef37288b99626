/*
 * The exported sigaction family and sigaltstack: what a program reads and
 * sets is its own disposition, whatever the kernel holds beneath it.
 *
 * For a signal the kernel has taken (disposition.h) a table keeps the
 * program's view, the record the host would report: the C library adds
 * its restorer flag and restorer, the kernel keeps only the flags it knows
 * and never masks SIGKILL or SIGSTOP.  Both are learnt from the host once,
 * at start-up, rather than assumed.  An ending signal holds the kernel's
 * handler whenever the program's disposition is SIG_DFL, and the
 * program's own handler or SIG_IGN otherwise; a fault signal always holds
 * the kernel's handler, which passes on to the program's action what the
 * exception chain leaves unresolved.  The stop signals are taken as the
 * ending signals are, while the program leaves them SIG_DFL.  Once
 * start-up is over, every handler a program sets, for any signal, is
 * installed behind a wrapper of the kernel's, so that a signal that
 * arrives inside a locked section is held back (signals.cpp) and the
 * program's handler runs only outside; the wrapper also resets a handler
 * that is to be reset on delivery (for an ending signal to ours).
 *
 * signal, sigset, siginterrupt and the rest are rebuilt here on our
 * sigaction: the C library's own call its internal one, past the table.
 */
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <string.h>

#include "disposition.h"
#include "kcore.h"
#include "locks.h"
#include "system.h"
#include "tables.h"

namespace kern {

namespace {

struct Disposition {
    const struct sigaction *ours; /* null: the program's alone */
    bool always;                  /* ours whatever the program sets */
    bool hidden;                  /* the host holds one of ours; view is reported */
    struct sigaction view;
};

MORVA0_TABLE Disposition g_disp[NSIG];
int g_disp_lock;

/* What the host does to a record on its way in, learnt at start-up. */
bool g_learnt;
int g_kept_flags = ~0;
int g_added_flags;
void (*g_restorer)();

/* The kernel keeps the first 64 signals of a mask. */
constexpr size_t KERNEL_SIGSET_BYTES = (NSIG - 1) / 8;

/* Signals that siginterrupt made interrupt system calls under signal(). */
sigset_t g_interrupting;

thread_local bool t_own_altstack __attribute__((tls_model("initial-exec")));

thread_local int t_handler_depth __attribute__((tls_model("initial-exec")));

/* Whether a program's handler is installed behind the wrapper (not during
 * start-up, when a sanitizer sets its own through us). */
bool g_wrapping;

using SigactionFn = int (*)(int, const struct sigaction *, struct sigaction *);
using SigaltstackFn = int (*)(const stack_t *, stack_t *);

SigactionFn g_host_sigaction;
SigaltstackFn g_host_sigaltstack;

/* Looked up at start-up (take_signal runs first), never in a handler. */
KERN_NO_SANITIZE bool host_ready()
{
    if (!g_host_sigaction) {
        g_host_sigaction = reinterpret_cast<SigactionFn>(dlsym(RTLD_NEXT, "sigaction"));
        g_host_sigaltstack = reinterpret_cast<SigaltstackFn>(dlsym(RTLD_NEXT, "sigaltstack"));
    }
    if (g_host_sigaction && g_host_sigaltstack)
        return true;
    errno = ENOSYS;
    return false;
}

thread_local bool t_disp_held __attribute__((tls_model("initial-exec")));

/* The lock of g_disp.  Callable from a signal handler, as sigaction is:
 * no signal can reach this thread while it holds the lock, and the mask
 * it had comes back when it lets go. */
struct DispLock {
    mutable sigset_t saved;

    void take() const
    {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &saved);
        while (__atomic_exchange_n(&g_disp_lock, 1, __ATOMIC_ACQUIRE))
            sched_yield();
        t_disp_held = true;
    }
    void give() const
    {
        t_disp_held = false;
        __atomic_store_n(&g_disp_lock, 0, __ATOMIC_RELEASE);
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    }
    bool held() const
    {
        return t_disp_held;
    }
};
using DispGuard = Guard<DispLock>;

/* This, host_sigaction and the start of set_action run when
 * ThreadSanitizer sets its own handlers as it starts, through the next
 * sigaction after its own, which is ours when the library follows it. */
KERN_NO_SANITIZE bool taken(int sig)
{
    return sig > 0 && sig < NSIG && g_disp[sig].ours;
}

/* Whether the program's actions for sig go through the table: every
 * signal that can be caught, once start-up is over. */
KERN_NO_SANITIZE bool managed(int sig)
{
    if (taken(sig))
        return true;
    return __atomic_load_n(&g_wrapping, __ATOMIC_ACQUIRE) && sig > 0 && sig < NSIG &&
           sig != SIGKILL && sig != SIGSTOP;
}

/* Install ours for the first time, learning on the way which flags the
 * kernel keeps (it clears those it does not know) and what the C library
 * adds.  The probe leaves SA_RESETHAND out: ours must stay in place. */
void install_learning(int sig, const struct sigaction *ours)
{
    struct sigaction probe = *ours, seen = {};
    probe.sa_flags = ~SA_RESETHAND;
    if (host_sigaction(sig, &probe, nullptr) == 0 && host_sigaction(sig, nullptr, &seen) == 0)
        g_kept_flags = seen.sa_flags | SA_RESETHAND;
    host_sigaction(sig, ours, nullptr);
    if (host_sigaction(sig, nullptr, &seen) == 0) {
        g_added_flags = seen.sa_flags & ~ours->sa_flags;
        g_restorer = seen.sa_restorer;
    }
    g_learnt = true;
}

/* The record the host would report after the program set act. */
struct sigaction as_host_reports(const struct sigaction &act)
{
    struct sigaction v = {};
    v.sa_sigaction = act.sa_sigaction;
    v.sa_flags = (act.sa_flags | g_added_flags) & g_kept_flags;
    v.sa_restorer = g_restorer;
    memcpy(&v.sa_mask, &act.sa_mask, KERNEL_SIGSET_BYTES);
    sigdelset(&v.sa_mask, SIGKILL);
    sigdelset(&v.sa_mask, SIGSTOP);
    return v;
}

bool is_handler(const struct sigaction &a)
{
    return a.sa_handler != SIG_DFL && a.sa_handler != SIG_IGN;
}

/* The program's action for a taken signal, as the host's delivery takes
 * it: a handler set to be reset on delivery is reset on the way, and for
 * an ending signal SIG_DFL is the kernel's handler again.  False when
 * there is no handler of the program's to run now. */
bool claim_handler(int sig, struct sigaction *a)
{
    DispGuard hold;
    Disposition &d = g_disp[sig];
    *a = d.view;
    bool run = d.hidden && is_handler(*a);
    if (run && (a->sa_flags & SA_RESETHAND)) {
        d.view.sa_handler = SIG_DFL;
        if (d.ours && !d.always) {
            host_sigaction(sig, d.ours, nullptr);
        } else if (!d.ours) {
            struct sigaction dfl = {};
            dfl.sa_handler = SIG_DFL;
            sigemptyset(&dfl.sa_mask);
            host_sigaction(sig, &dfl, nullptr);
            d.hidden = false;
        }
    }
    return run;
}

/* Call the program's handler with the mask the host's delivery would
 * apply; returning from our handler restores the one the signal
 * interrupted. */
void run_handler(const struct sigaction &a, int sig, siginfo_t *si, void *uc)
{
    sigset_t mask = a.sa_mask;
    if (!(a.sa_flags & SA_NODEFER))
        sigaddset(&mask, sig);
    pthread_sigmask(SIG_BLOCK, &mask, nullptr);
    note_program_handler(a.sa_flags & SA_RESTART);
    t_handler_depth++;
    if (a.sa_flags & SA_SIGINFO)
        a.sa_sigaction(sig, si, uc);
    else
        a.sa_handler(sig);
    t_handler_depth--;
}

/* Faults the thread raised itself: they cannot wait, the instruction
 * would only fault again. */
bool synchronous(int sig, const siginfo_t *si)
{
    return si && si->si_code > 0 && si->si_code != SI_KERNEL &&
           (sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE || sig == SIGTRAP ||
            sig == SIGSYS);
}

/* Stands in for every handler of the program's: held back inside a locked
 * section, else the program's handler as the host's delivery runs it (one
 * to be reset on delivery is reset here, for an ending signal to the
 * kernel's handler, so that the exit list runs on the next one). */
void on_program_signal(int sig, siginfo_t *si, void *uc)
{
    int saved = errno;
    if (!synchronous(sig, si) && hold_back(sig, si, uc)) {
        errno = saved;
        return;
    }
    struct sigaction a;
    bool run = claim_handler(sig, &a);
    errno = saved;
    if (run)
        run_handler(a, sig, si, uc);
    else
        signal_self(sig); /* the program set another action meanwhile */
}

/* What the kernel installs for a managed signal when the program sets
 * want: its own handler, the wrapper of the program's, or (false) want
 * itself. */
bool hidden_action(const Disposition &d, const struct sigaction &want, struct sigaction *k)
{
    if (d.always || (d.ours && want.sa_handler == SIG_DFL)) {
        *k = *d.ours;
        /* a fault signal sent by kill interrupts calls as the program's
         * handler would have them interrupted */
        if (d.always)
            k->sa_flags |= want.sa_flags & SA_RESTART;
        return true;
    }
    *k = want;
    if (!is_handler(want))
        return false;
    k->sa_sigaction = on_program_signal;
    k->sa_flags = (want.sa_flags & ~SA_RESETHAND) | SA_SIGINFO;
    return true;
}

/* Under the lock: the program sets want for a managed signal. */
int apply(int sig, Disposition &d, const struct sigaction &want)
{
    ASSERT_HELD(DispLock{}.held());
    struct sigaction k;
    bool hidden = hidden_action(d, want, &k);
    if (host_sigaction(sig, &k, nullptr) != 0)
        return -1;
    d.view = as_host_reports(want);
    d.hidden = hidden;
    return 0;
}

/* A child that shares our memory (vfork) on its way to an exec: the
 * table is its parent's, whose actions it must not change, while the
 * child's own actions are its own.  It reads what the program set and
 * sets the host's action directly, which the exec then resets. */
int child_action(int sig, const struct sigaction *want, struct sigaction *old)
{
    struct sigaction prev = {};
    const Disposition &d = g_disp[sig];
    int rc = 0;
    if (d.hidden)
        prev = d.view;
    else
        rc = host_sigaction(sig, nullptr, &prev);
    if (rc == 0 && want)
        rc = host_sigaction(sig, want, nullptr);
    if (rc == 0 && old)
        *old = prev;
    return rc;
}

KERN_NO_SANITIZE int set_action(int sig, const struct sigaction *act, struct sigaction *old)
{
    if (!managed(sig))
        return host_sigaction(sig, act, old);
    struct sigaction want = {}, prev = {};
    if (act)
        want = *act; /* before old is written: they may be one record */
    if (__atomic_load_n(&g_wrapping, __ATOMIC_ACQUIRE) && in_shared_memory_child())
        return child_action(sig, act ? &want : nullptr, old);
    int rc = 0;
    {
        DispGuard hold;
        Disposition &d = g_disp[sig];
        if (d.hidden)
            prev = d.view;
        else
            rc = host_sigaction(sig, nullptr, &prev);
        if (rc == 0 && act)
            rc = apply(sig, d, want);
    }
    if (rc == 0 && old)
        *old = prev;
    return rc;
}

/* signal and its relatives: one record built from the handler. */
__sighandler_t set_handler(int sig, __sighandler_t handler, int flags, bool mask_self)
{
    if (handler == SIG_ERR || sig < 1 || sig >= NSIG) {
        errno = EINVAL;
        return SIG_ERR;
    }
    struct sigaction act = {}, old = {};
    act.sa_handler = handler;
    sigemptyset(&act.sa_mask);
    if (mask_self)
        sigaddset(&act.sa_mask, sig);
    act.sa_flags = flags;
    if (set_action(sig, &act, &old) != 0)
        return SIG_ERR;
    return old.sa_handler;
}

__sighandler_t bsd_semantics(int sig, __sighandler_t handler)
{
    bool interrupts = sig > 0 && sig < NSIG && sigismember(&g_interrupting, sig) == 1;
    return set_handler(sig, handler, interrupts ? 0 : SA_RESTART, true);
}

__sighandler_t sysv_semantics(int sig, __sighandler_t handler)
{
    return set_handler(sig, handler, SA_RESETHAND | SA_NODEFER | SA_INTERRUPT, false);
}

/* After the program's sigaltstack changed what the kernel holds. */
KERN_NO_SANITIZE void note_program_altstack()
{
    stack_t cur;
    if (host_sigaltstack(nullptr, &cur) != 0)
        return;
    t_own_altstack = !(cur.ss_flags & SS_DISABLE);
    if (!t_own_altstack)
        reinstate_altstack();
}

KERN_NO_SANITIZE bool disables(const stack_t *ss)
{
    return (ss->ss_flags & (SS_DISABLE | SS_ONSTACK)) == SS_DISABLE;
}

/* 4.2BSD's sigvec record: gone from the host's headers, still exported
 * by it for the programs built against it.  Its mask holds the first 32
 * signals. */
struct BsdSigvec {
    __sighandler_t sv_handler;
    int sv_mask;
    int sv_flags;
};
constexpr int SV_ONSTACK = 1, SV_INTERRUPT = 2, SV_RESETHAND = 4;
constexpr int SV_MASK_SIGNALS = 32;

struct sigaction from_sigvec(const BsdSigvec &v)
{
    struct sigaction a = {};
    a.sa_handler = v.sv_handler;
    sigemptyset(&a.sa_mask);
    for (int sig = 1; sig <= SV_MASK_SIGNALS; sig++)
        if (unsigned(v.sv_mask) & (1u << (sig - 1)))
            sigaddset(&a.sa_mask, sig);
    if (v.sv_flags & SV_ONSTACK)
        a.sa_flags |= SA_ONSTACK;
    if (!(v.sv_flags & SV_INTERRUPT))
        a.sa_flags |= SA_RESTART;
    if (v.sv_flags & SV_RESETHAND)
        a.sa_flags |= SA_RESETHAND;
    return a;
}

BsdSigvec to_sigvec(const struct sigaction &a)
{
    BsdSigvec v = {a.sa_handler, 0, 0};
    unsigned mask = 0;
    for (int sig = 1; sig <= SV_MASK_SIGNALS; sig++)
        if (sigismember(&a.sa_mask, sig) == 1)
            mask |= 1u << (sig - 1);
    v.sv_mask = int(mask);
    if (a.sa_flags & SA_ONSTACK)
        v.sv_flags |= SV_ONSTACK;
    if (!(a.sa_flags & SA_RESTART))
        v.sv_flags |= SV_INTERRUPT;
    if (a.sa_flags & SA_RESETHAND)
        v.sv_flags |= SV_RESETHAND;
    return v;
}

} // namespace

KERN_NO_SANITIZE int host_sigaction(int sig, const struct sigaction *act, struct sigaction *old)
{
    return host_ready() ? g_host_sigaction(sig, act, old) : -1;
}

KERN_NO_SANITIZE int host_sigaltstack(const stack_t *ss, stack_t *old)
{
    return host_ready() ? g_host_sigaltstack(ss, old) : -1;
}

void take_signal(int sig, const struct sigaction *ours, bool always)
{
    struct sigaction old = {};
    if (host_sigaction(sig, nullptr, &old) != 0)
        return;
    Disposition &d = g_disp[sig];
    d.ours = ours;
    d.always = always;
    if (!always && old.sa_handler != SIG_DFL)
        return; /* ignored at start: it stays so until the program says */
    if (g_learnt)
        host_sigaction(sig, ours, nullptr);
    else
        install_learning(sig, ours);
    d.view = old;
    d.hidden = true;
}

void program_fault_action(int sig, siginfo_t *si, void *uc)
{
    /* sent by another: it waits for the end of a section as any other */
    if (si && si->si_code <= 0 && hold_back(sig, si, uc))
        return;
    struct sigaction a;
    if (claim_handler(sig, &a)) {
        run_handler(a, sig, si, uc);
        return;
    }
    if (a.sa_handler == SIG_IGN && si->si_code <= 0)
        return; /* sent by kill: ignored as asked */
    /* the host's kernel cannot ignore a real fault: it takes the default */
    die_by_signal(sig);
}

bool stop_as_default(int sig, const siginfo_t *)
{
    DispGuard hold;
    Disposition &d = g_disp[sig];
    if (!d.ours || !d.hidden || d.view.sa_handler != SIG_DFL) {
        hold.release();
        signal_self(sig); /* to the action the program set meanwhile */
        return false;
    }
    /* The host's own default, raised again and let through alone: the
     * process stops here, with the status and the treatment of an
     * orphaned process group the kernel gives it, and comes back on
     * SIGCONT.  Nobody else changes the action meanwhile. */
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    host_sigaction(sig, &dfl, nullptr);
    signal_self(sig);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    host_sigaction(sig, d.ours, nullptr);
    return true;
}

int program_handler_depth()
{
    return t_handler_depth;
}

void dispositions_ready()
{
    __atomic_store_n(&g_wrapping, true, __ATOMIC_RELEASE);
}

void set_program_altstack(bool own)
{
    t_own_altstack = own;
}

/* An exec keeps what is ignored and resets what is handled; a fault
 * signal that the program ignores holds the kernel's handler, so it is
 * the host's SIG_IGN for the exec. */
void ignore_for_exec(bool exec_failed)
{
    int saved_errno = errno;
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    {
        DispGuard hold;
        for (int sig = 1; sig < NSIG; sig++) {
            const Disposition &d = g_disp[sig];
            if (d.always && d.view.sa_handler == SIG_IGN)
                host_sigaction(sig, exec_failed ? d.ours : &ignore, nullptr);
        }
    }
    errno = saved_errno;
}

void dispositions_fork_child()
{
    g_disp_lock = 0;
}

} // namespace kern

using namespace kern;

extern "C" {

KERN_NO_SANITIZE int sigaction(int sig, const struct sigaction *act, struct sigaction *old) noexcept
{
    return set_action(sig, act, old);
}

/* what the host exports beside each name, the same function under it */
int __sigaction(int sig, const struct sigaction *act, struct sigaction *old) noexcept
    __attribute__((alias("sigaction")));

__sighandler_t signal(int sig, __sighandler_t handler) noexcept
{
    return bsd_semantics(sig, handler);
}

__sighandler_t bsd_signal(int sig, __sighandler_t handler) noexcept __attribute__((alias("signal")));
__sighandler_t ssignal(int sig, __sighandler_t handler) noexcept __attribute__((alias("signal")));

__sighandler_t sysv_signal(int sig, __sighandler_t handler) noexcept
{
    return sysv_semantics(sig, handler);
}

__sighandler_t __sysv_signal(int sig, __sighandler_t handler) noexcept
    __attribute__((alias("sysv_signal")));

__sighandler_t sigset(int sig, __sighandler_t disp) noexcept
{
    sigset_t one, was;
    sigemptyset(&one);
    if (sigaddset(&one, sig) != 0)
        return SIG_ERR;
    struct sigaction old = {};
    if (disp == SIG_HOLD) {
        if (sigprocmask(SIG_BLOCK, &one, &was) != 0)
            return SIG_ERR;
        if (sigismember(&was, sig))
            return SIG_HOLD;
        return set_action(sig, nullptr, &old) == 0 ? old.sa_handler : SIG_ERR;
    }
    struct sigaction act = {};
    act.sa_handler = disp;
    sigemptyset(&act.sa_mask);
    if (set_action(sig, &act, &old) != 0 || sigprocmask(SIG_UNBLOCK, &one, &was) != 0)
        return SIG_ERR;
    return sigismember(&was, sig) ? SIG_HOLD : old.sa_handler;
}

int sigignore(int sig) noexcept
{
    struct sigaction act = {};
    act.sa_handler = SIG_IGN;
    sigemptyset(&act.sa_mask);
    return set_action(sig, &act, nullptr);
}

int siginterrupt(int sig, int interrupt) noexcept
{
    struct sigaction act = {};
    if (set_action(sig, nullptr, &act) != 0)
        return -1;
    if (interrupt) {
        sigaddset(&g_interrupting, sig);
        act.sa_flags &= ~SA_RESTART;
    } else {
        sigdelset(&g_interrupting, sig);
        act.sa_flags |= SA_RESTART;
    }
    return set_action(sig, &act, nullptr);
}

int sigvec(int sig, const BsdSigvec *vec, BsdSigvec *ovec) noexcept
{
    struct sigaction act = {}, old = {};
    if (vec)
        act = from_sigvec(*vec);
    if (set_action(sig, vec ? &act : nullptr, &old) != 0)
        return -1;
    if (ovec)
        *ovec = to_sigvec(old);
    return 0;
}

/* The kernel's own alternate stack is not the program's: a thread that
 * holds it reports none, and a stack the program sets takes its place
 * (the kernel's fault dispatch then runs on the program's, as the host
 * would run the program's handlers there).  ThreadSanitizer calls it
 * while it starts, and sets a stack of its own. */
KERN_NO_SANITIZE int sigaltstack(const stack_t *ss, stack_t *old) noexcept
{
    stack_t cur;
    if (host_sigaltstack(nullptr, &cur) != 0)
        return -1;
    if (t_own_altstack || (cur.ss_flags & SS_DISABLE)) {
        int rc = host_sigaltstack(ss, old);
        if (rc == 0 && ss)
            note_program_altstack();
        return rc;
    }
    int saved = errno;
    if (ss && host_sigaltstack(ss, nullptr) == 0) {
        note_program_altstack();
    } else if (ss) {
        /* on the kernel's stack the host refuses any change; disabling a
         * stack the program does not have changes nothing anyway */
        if (errno != EPERM || !disables(ss))
            return -1;
        errno = saved;
    }
    /* the host checks old, and only then we overwrite it */
    if (old) {
        if (host_sigaltstack(nullptr, old) != 0)
            return -1;
        *old = stack_t{nullptr, SS_DISABLE, 0};
    }
    return 0;
}

} // extern "C"

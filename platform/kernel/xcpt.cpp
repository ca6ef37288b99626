/*
 * Exception handler chains fed by synchronous faults.
 *
 * Each thread has its own chain of registration records, newest first,
 * linked through records that live on the registering caller's stack.  A
 * fault (SIGSEGV, SIGBUS, SIGILL, SIGFPE) raised by an instruction of the
 * thread first goes to mem_fault_fixup: a shared page whose view merely
 * lags behind its object is brought up to date and the instruction runs
 * again without anyone hearing of it.  Otherwise the fault becomes an
 * exception report offered to the records from the newest on; the first
 * that answers XCPT_CONTINUE_EXECUTION has the instruction run again (with
 * the context as the handler left it).  When none does, a fault of the
 * copy routine for a caller's memory makes that routine return an error.
 * Anything else goes on to the action the program set for the signal (its
 * handler, as the host would have called it), and only then to the
 * default: the process ends by the signal, as it would have without us.
 * As the default begins, the thread's records hear of the exception once
 * more, flagged as the exit unwind: nothing resolved it, and a handler
 * that reports crashes reports it then, before the exit list runs.
 *
 * Handlers run inside the signal handler, on the thread's alternate
 * signal stack when it has one (a stack overflow can then still be
 * reported), with the signal not blocked, so that a fault inside a
 * handler is dispatched the same way (nested).
 */
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include "disposition.h"
#include "locks.h"
#include "system.h"
#include "usercopy.h"
#include "xcpt.h"

namespace kern {

namespace {

struct ThreadBlocks {
    TIB tib;
    TIB2 tib2;
};

/* Read by the fault handler: initial-exec TLS is a plain load, and the
 * zero initialiser needs no call on first use. */
thread_local ThreadBlocks t_blocks __attribute__((tls_model("initial-exec")));
thread_local PEXCEPTIONREPORTRECORD t_outer __attribute__((tls_model("initial-exec")));
thread_local void *t_outer_frame __attribute__((tls_model("initial-exec")));
thread_local int t_depth __attribute__((tls_model("initial-exec")));
thread_local void *t_altstack __attribute__((tls_model("initial-exec")));

/* The fault this thread is offering to the program's action, for the exit
 * unwind should that action be the default. */
struct Unresolved {
    int sig;
    EXCEPTIONREPORTRECORD *rep;
    ucontext_t *uc;
};
thread_local Unresolved t_unresolved __attribute__((tls_model("initial-exec")));

/* A handler that faults every time would otherwise recurse until the
 * stack is gone. */
constexpr int MAX_NESTING = 16;
/* A chain that loops (a record linked twice) must not hang the thread. */
constexpr int MAX_RECORDS = 1 << 16;

#if defined(__SANITIZE_ADDRESS__)
constexpr size_t ALTSTACK_SIZE = size_t(512) * 1024;
#else
constexpr size_t ALTSTACK_SIZE = size_t(128) * 1024;
#endif
constexpr size_t GUARD = 4096;

const int FAULT_SIGNALS[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};

struct sigaction g_fault_action;

pthread_key_t g_altstack_key;
pthread_once_t g_altstack_once = PTHREAD_ONCE_INIT;

void drop_altstack(void *mem)
{
    stack_t off = {};
    off.ss_flags = SS_DISABLE;
    host_sigaltstack(&off, nullptr);
    syscall(SYS_munmap, mem, ALTSTACK_SIZE + GUARD);
}

void make_key()
{
    pthread_key_create(&g_altstack_key, drop_altstack);
}

bool install_altstack(void *mem)
{
    stack_t ss = {};
    ss.ss_sp = static_cast<char *>(mem) + GUARD;
    ss.ss_size = ALTSTACK_SIZE;
    return host_sigaltstack(&ss, nullptr) == 0;
}

/* Give the calling thread an alternate signal stack of the kernel's.  A
 * stack the thread holds already was set by the program (before the
 * kernel came to this thread): that one is used while it stays. */
void ensure_altstack()
{
    if (t_altstack)
        return;
    stack_t cur;
    bool held = host_sigaltstack(nullptr, &cur) == 0 && !(cur.ss_flags & SS_DISABLE);
    if (held)
        set_program_altstack(true);
    long r = syscall(SYS_mmap, nullptr, ALTSTACK_SIZE + GUARD, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, off_t(0));
    if (r == -1)
        return; /* faults are still reported, only not a stack overflow */
    void *mem = reinterpret_cast<void *>(r);
    syscall(SYS_mprotect, mem, GUARD, PROT_NONE);
    if (!held && !install_altstack(mem)) {
        syscall(SYS_munmap, mem, ALTSTACK_SIZE + GUARD);
        return;
    }
    t_altstack = mem;
    pthread_once(&g_altstack_once, make_key);
    pthread_setspecific(g_altstack_key, mem);
}

PEXCEPTIONREGISTRATIONRECORD head()
{
    auto h = static_cast<PEXCEPTIONREGISTRATIONRECORD>(t_blocks.tib.tib_pexchain);
    return h ? h : END_OF_CHAIN;
}

void set_head(PEXCEPTIONREGISTRATIONRECORD rec)
{
    /* the fault handler reads the head on this thread: the record must be
     * complete before it becomes reachable */
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    t_blocks.tib.tib_pexchain = rec;
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
}

/* `access` is the kind of a page fault's access, XCPT_READ_ACCESS and the
 * like. */
void describe(int sig, const siginfo_t *si, ULONG access, EXCEPTIONREPORTRECORD *rep)
{
    uintptr_t addr = reinterpret_cast<uintptr_t>(si->si_addr);
    switch (sig) {
    case SIGSEGV:
        rep->ExceptionNum = XCPT_ACCESS_VIOLATION;
        rep->cParameters = 2;
        if (si->si_code == SEGV_MAPERR || si->si_code == SEGV_ACCERR)
            rep->ExceptionInfo[0] = access;
        else
            rep->ExceptionInfo[0] = XCPT_UNKNOWN_ACCESS; /* a general protection fault */
        rep->ExceptionInfo[1] = addr;
        break;
    case SIGBUS:
        rep->ExceptionNum =
            si->si_code == BUS_ADRALN ? XCPT_DATATYPE_MISALIGNMENT : XCPT_IN_PAGE_ERROR;
        rep->cParameters = 1;
        rep->ExceptionInfo[0] = addr;
        break;
    case SIGILL:
        rep->ExceptionNum = si->si_code == ILL_PRVOPC || si->si_code == ILL_PRVREG
                                ? XCPT_PRIVILEGED_INSTRUCTION
                                : XCPT_ILLEGAL_INSTRUCTION;
        break;
    default: /* SIGFPE */
        switch (si->si_code) {
        case FPE_INTDIV:
            rep->ExceptionNum = XCPT_INTEGER_DIVIDE_BY_ZERO;
            break;
        case FPE_INTOVF:
            rep->ExceptionNum = XCPT_INTEGER_OVERFLOW;
            break;
        case FPE_FLTDIV:
            rep->ExceptionNum = XCPT_FLOAT_DIVIDE_BY_ZERO;
            break;
        case FPE_FLTOVF:
            rep->ExceptionNum = XCPT_FLOAT_OVERFLOW;
            break;
        case FPE_FLTUND:
            rep->ExceptionNum = XCPT_FLOAT_UNDERFLOW;
            break;
        case FPE_FLTRES:
            rep->ExceptionNum = XCPT_FLOAT_INEXACT_RESULT;
            break;
        default:
            rep->ExceptionNum = XCPT_FLOAT_INVALID_OPERATION;
            break;
        }
        break;
    }
}

/* A fault of the copy routine: it returns its error in place of the
 * instruction, as the host's calls answer EFAULT for a bad pointer. */
bool copy_fault_fixup(int sig, ucontext_t *uc)
{
#if defined(__x86_64__)
    greg_t &ip = uc->uc_mcontext.gregs[REG_RIP];
    const auto start = reinterpret_cast<greg_t>(kern_copy_user);
    const auto fault = reinterpret_cast<greg_t>(kern_copy_user_fault);
    if ((sig == SIGSEGV || sig == SIGBUS) && ip >= start && ip < fault) {
        ip = fault;
        return true;
    }
#endif
    return false;
}

/* Offer the report to the thread's records; true when one resolved it. */
bool dispatch(EXCEPTIONREPORTRECORD *rep, ucontext_t *uc)
{
    CONTEXTRECORD ctx = {CONTEXT_FULL, uc};
    /* Nested only if the outer dispatch is still on the stack below us: a
     * handler that left by longjmp leaves a stale t_outer behind. */
    void *frame = __builtin_frame_address(0);
    bool nested = t_outer && frame < t_outer_frame;
    if (nested) {
        if (t_depth >= MAX_NESTING)
            return false;
        rep->fHandlerFlags |= EH_NESTED_CALL;
        rep->NestedExceptionReportRecord = t_outer;
    }
    PEXCEPTIONREPORTRECORD outer = t_outer;
    void *outer_frame = t_outer_frame;
    int depth = t_depth;
    t_outer = rep;
    t_outer_frame = frame;
    t_depth = nested ? depth + 1 : 1;

    bool resolved = false;
    PEXCEPTIONREGISTRATIONRECORD rec = head();
    for (int n = 0; rec && rec != END_OF_CHAIN && n < MAX_RECORDS; n++) {
        if (rec->ExceptionHandler) {
            ULONG r = rec->ExceptionHandler(rep, rec, &ctx, nullptr);
            if (r == XCPT_CONTINUE_EXECUTION) {
                resolved = true;
                break;
            }
            if (r == XCPT_CONTINUE_STOP)
                break;
        }
        rec = rec->prev_structure;
    }

    t_outer = outer;
    t_outer_frame = outer_frame;
    t_depth = depth;
    return resolved;
}

void on_fault(int sig, siginfo_t *si, void *ucv)
{
    int saved = errno;
    auto uc = static_cast<ucontext_t *>(ucv);
    /* sent by kill, raise or sigqueue: not a fault, the program's action */
    if (si->si_code <= 0) {
        /* a handler that left an earlier fault by longjmp left its record */
        t_unresolved = Unresolved{};
        program_fault_action(sig, si, uc);
        errno = saved;
        return;
    }
    bool write = false, exec = false;
    void *ip = nullptr;
#if defined(__x86_64__)
    ip = reinterpret_cast<void *>(uc->uc_mcontext.gregs[REG_RIP]);
    if (sig == SIGSEGV && uc->uc_mcontext.gregs[REG_TRAPNO] == 14) {
        /* the page fault error code: bit 1 a store, bit 4 a fetch */
        greg_t err = uc->uc_mcontext.gregs[REG_ERR];
        write = err & 2;
        exec = err & 16;
    }
#endif
    if (sig == SIGSEGV && (si->si_code == SEGV_MAPERR || si->si_code == SEGV_ACCERR) &&
        mem_fault_fixup(si->si_addr, write, exec)) {
        errno = saved;
        return;
    }
    /* A fault inside a section of the kernel that holds sys_lock: every
     * handler that calls into the kernel would wait for it for ever. */
    if (sys_lock_held_by_me()) {
        t_unresolved = Unresolved{}; /* no handler can run now */
        die_by_signal(sig);
    }
    EXCEPTIONREPORTRECORD rep = {};
    rep.ExceptionAddress = ip;
    describe(sig, si, write ? XCPT_WRITE_ACCESS : exec ? XCPT_EXECUTE_ACCESS : XCPT_READ_ACCESS,
             &rep);
    if (!dispatch(&rep, uc) && !copy_fault_fixup(sig, uc)) {
        Unresolved outer = t_unresolved;
        t_unresolved = Unresolved{sig, &rep, uc};
        program_fault_action(sig, si, uc);
        t_unresolved = outer;
    }
    errno = saved;
}

} // namespace

PTIB thread_tib()
{
    return &t_blocks.tib;
}

PTIB2 thread_tib2()
{
    return &t_blocks.tib2;
}

void xcpt_init()
{
    g_fault_action.sa_sigaction = on_fault;
    g_fault_action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    sigemptyset(&g_fault_action.sa_mask);
    for (int sig : FAULT_SIGNALS)
        take_signal(sig, &g_fault_action, true);
    ensure_altstack();
}

void xcpt_exit_unwind(int sig)
{
    Unresolved u = t_unresolved;
    if (!u.rep || u.sig != sig)
        return;
    t_unresolved = Unresolved{};
    u.rep->fHandlerFlags |= EH_UNWINDING | EH_EXIT_UNWIND;
    CONTEXTRECORD ctx = {CONTEXT_FULL, u.uc};
    /* every record hears of it, whatever each answers */
    PEXCEPTIONREGISTRATIONRECORD rec = head();
    for (int n = 0; rec && rec != END_OF_CHAIN && n < MAX_RECORDS; n++) {
        if (rec->ExceptionHandler)
            rec->ExceptionHandler(u.rep, rec, &ctx, nullptr);
        rec = rec->prev_structure;
    }
}

void reinstate_altstack()
{
    if (t_altstack)
        install_altstack(t_altstack);
}

} // namespace kern

using namespace kern;

APIRET DosSetExceptionHandler(PEXCEPTIONREGISTRATIONRECORD pERegRec)
{
    if (!pERegRec)
        return ERROR_INVALID_PARAMETER;
    ensure_altstack();
    pERegRec->prev_structure = head();
    set_head(pERegRec);
    return NO_ERROR;
}

APIRET DosUnsetExceptionHandler(PEXCEPTIONREGISTRATIONRECORD pERegRec)
{
    if (!pERegRec)
        return ERROR_INVALID_PARAMETER;
    PEXCEPTIONREGISTRATIONRECORD h = head();
    if (h == pERegRec) {
        set_head(pERegRec->prev_structure);
        return NO_ERROR;
    }
    /* Not the newest: take it out where it is, the records above it stay.
     * A record that was never set is not in the chain and changes
     * nothing. */
    PEXCEPTIONREGISTRATIONRECORD p = h;
    for (int n = 0; p && p != END_OF_CHAIN && n < MAX_RECORDS; n++) {
        if (p->prev_structure == pERegRec) {
            __atomic_signal_fence(__ATOMIC_SEQ_CST);
            p->prev_structure = pERegRec->prev_structure;
            __atomic_signal_fence(__ATOMIC_SEQ_CST);
            return NO_ERROR;
        }
        p = p->prev_structure;
    }
    return ERROR_INVALID_HANDLE;
}

/* Exception handler chains: faults resolved by handlers, the order of the
 * records, nesting, what ends the process. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "gate.h"
#include "kernel_support.h"
#include "process.h"
#include "temp_file.h"
#include "usercopy.h"

namespace {

constexpr size_t PG = 4096;
constexpr ULONG RW = PAG_READ | PAG_WRITE;

char *page_of(uintptr_t a)
{
    return reinterpret_cast<char *>(a & ~(PG - 1));
}

/* ---- a handler that pages memory in, as the library's does ---------- */

struct Pager {
    EXCEPTIONREGISTRATIONRECORD rec;
    HFILE file; /* a duplicate: its position is the handler's own */
    /* room is made before the faults: the handler runs inside the signal
     * handler, where it must not allocate */
    std::vector<EXCEPTIONREPORTRECORD> seen;
};

ULONG pager(PEXCEPTIONREPORTRECORD rep, PEXCEPTIONREGISTRATIONRECORD rec, PCONTEXTRECORD ctx, PVOID)
{
    Pager *pg = reinterpret_cast<Pager *>(rec);
    pg->seen.push_back(*rep);
    if (rep->ExceptionNum != XCPT_ACCESS_VIOLATION || !ctx || !ctx->pUContext)
        return XCPT_CONTINUE_SEARCH;
    char *page = page_of(rep->ExceptionInfo[1]);
    if (DosSetMem(page, PG, PAG_COMMIT | PAG_DEFAULT) != NO_ERROR)
        return XCPT_CONTINUE_SEARCH;
    LONGLONG pos;
    ULONG got;
    if (DosSetFilePtrL(pg->file, 0, FILE_BEGIN, &pos) != NO_ERROR ||
        DosRead(pg->file, page, PG, &got) != NO_ERROR)
        return XCPT_CONTINUE_SEARCH;
    return XCPT_CONTINUE_EXECUTION;
}

class Paging : public testing::TestWithParam<bool> {};

TEST_P(Paging, HandlerCommitsAndFillsThePageAndTheInstructionRunsAgain)
{
    bool shared = GetParam();
    ts::TempFile f;
    const int fd = f.fd;
    ASSERT_EQ(write(fd, "page contents", 13), 13);
    Pager pg = {};
    pg.rec.ExceptionHandler = pager;
    pg.file = HFILE(-1);
    pg.seen.reserve(4);
    ASSERT_EQ(DosDupHandle(HFILE(fd), &pg.file), NO_ERROR);
    void *v = nullptr;
    ASSERT_EQ(shared ? DosAllocSharedMem(&v, nullptr, 2 * PG, RW | OBJ_GIVEABLE) : DosAllocMem(&v, 2 * PG, RW),
              NO_ERROR);
    char *p = static_cast<char *>(v);
    ASSERT_EQ(DosSetExceptionHandler(&pg.rec), NO_ERROR);
    char c = *(volatile char *)(p + 5);         /* a load of a reserved page */
    *(volatile char *)(p + PG + 9) = 'X';       /* a store into the other */
    ASSERT_EQ(DosUnsetExceptionHandler(&pg.rec), NO_ERROR);
    EXPECT_EQ(c, 'c');
    EXPECT_EQ(p[PG + 9], 'X');
    EXPECT_EQ(std::string(p + PG, 9), "page cont") << "filled before the store ran again";
    ASSERT_EQ(pg.seen.size(), 2u);
    EXPECT_EQ(pg.seen[0].ExceptionNum, XCPT_ACCESS_VIOLATION);
    EXPECT_EQ(pg.seen[0].ExceptionInfo[0], XCPT_READ_ACCESS);
    EXPECT_EQ(pg.seen[0].ExceptionInfo[1], reinterpret_cast<uintptr_t>(p + 5));
    EXPECT_EQ(pg.seen[1].ExceptionInfo[0], XCPT_WRITE_ACCESS);
    EXPECT_EQ(pg.seen[1].ExceptionInfo[1], reinterpret_cast<uintptr_t>(p + PG + 9));
    EXPECT_EQ(pg.seen[0].fHandlerFlags, 0u);
    LONGLONG pos;
    EXPECT_EQ(DosSetFilePtrL(HFILE(fd), 0, FILE_CURRENT, &pos), NO_ERROR);
    EXPECT_EQ(pos, 13) << "the handler's reads did not move the original's position";
    DosClose(pg.file);
    DosFreeMem(p);
}

INSTANTIATE_TEST_SUITE_P(Memory, Paging, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &i) {
                             return i.param ? "Shared" : "Private";
                         });

/* ---- order of the records -------------------------------------------- */

struct Tagged {
    EXCEPTIONREGISTRATIONRECORD rec;
    char tag;
    ULONG answer;
    std::string *log;
};

ULONG tagged(PEXCEPTIONREPORTRECORD rep, PEXCEPTIONREGISTRATIONRECORD rec, PCONTEXTRECORD, PVOID)
{
    Tagged *t = reinterpret_cast<Tagged *>(rec);
    *t->log += t->tag;
    if (t->answer == XCPT_CONTINUE_EXECUTION &&
        DosSetMem(page_of(rep->ExceptionInfo[1]), PG, PAG_COMMIT | PAG_DEFAULT) != NO_ERROR)
        return XCPT_CONTINUE_SEARCH;
    return t->answer;
}

/* A store whose fault runs the handlers that write the log.  The compiler
 * sees no call in it and may read the log before it (it did at -O3), so
 * the fence keeps the reads after the store as the handlers see it. */
void store_faulting(char *at)
{
    *static_cast<volatile char *>(at) = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

TEST(Chain, NewestRecordFirstUntilOneResolves)
{
    std::string log;
    Tagged a = {{nullptr, tagged}, 'a', XCPT_CONTINUE_EXECUTION, &log};
    Tagged b = {{nullptr, tagged}, 'b', XCPT_CONTINUE_EXECUTION, &log};
    Tagged c = {{nullptr, tagged}, 'c', XCPT_CONTINUE_SEARCH, &log};
    void *v;
    ASSERT_EQ(DosAllocMem(&v, 2 * PG, RW), NO_ERROR);
    char *p = static_cast<char *>(v);
    for (Tagged *t : {&a, &b, &c})
        ASSERT_EQ(DosSetExceptionHandler(&t->rec), NO_ERROR);
    store_faulting(p);
    EXPECT_EQ(log, "cb");
    /* the middle record out: the others keep their order */
    EXPECT_EQ(DosUnsetExceptionHandler(&b.rec), NO_ERROR);
    log.clear();
    store_faulting(p + PG);
    EXPECT_EQ(log, "ca");
    Tagged never = {{nullptr, tagged}, 'n', XCPT_CONTINUE_SEARCH, &log};
    EXPECT_EQ(DosUnsetExceptionHandler(&never.rec), ERROR_INVALID_HANDLE);
    EXPECT_EQ(DosUnsetExceptionHandler(&b.rec), ERROR_INVALID_HANDLE) << "already out";
    EXPECT_EQ(DosUnsetExceptionHandler(nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosSetExceptionHandler(nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosUnsetExceptionHandler(&c.rec), NO_ERROR);
    EXPECT_EQ(DosUnsetExceptionHandler(&a.rec), NO_ERROR);
    PTIB tib;
    DosGetInfoBlocks(&tib, nullptr);
    EXPECT_EQ(tib->tib_pexchain, END_OF_CHAIN);
    DosFreeMem(p);
}

TEST(Chain, EachThreadHasItsOwn)
{
    std::string log;
    Tagged mine = {{nullptr, tagged}, 'm', XCPT_CONTINUE_EXECUTION, &log};
    ASSERT_EQ(DosSetExceptionHandler(&mine.rec), NO_ERROR);
    void *v;
    ASSERT_EQ(DosAllocMem(&v, PG, RW), NO_ERROR);
    std::string other_log;
    std::thread t([&] {
        PTIB tib;
        DosGetInfoBlocks(&tib, nullptr);
        if (tib->tib_pexchain != END_OF_CHAIN)
            other_log = "not empty";
        Tagged theirs = {{nullptr, tagged}, 't', XCPT_CONTINUE_EXECUTION, &other_log};
        DosSetExceptionHandler(&theirs.rec);
        static_cast<volatile char *>(v)[0] = 1;
        DosUnsetExceptionHandler(&theirs.rec);
    });
    t.join();
    EXPECT_EQ(other_log, "t");
    EXPECT_EQ(log, "");
    DosUnsetExceptionHandler(&mine.rec);
    DosFreeMem(v);
}

/* ---- nesting ---------------------------------------------------------- */

struct Nester {
    EXCEPTIONREGISTRATIONRECORD rec;
    char *inner; /* touched by the handler of the outer fault */
    /* reserved before the faults, as in Pager */
    std::vector<EXCEPTIONREPORTRECORD> seen;
    std::vector<PEXCEPTIONREPORTRECORD> addr;
};

ULONG nester(PEXCEPTIONREPORTRECORD rep, PEXCEPTIONREGISTRATIONRECORD rec, PCONTEXTRECORD, PVOID)
{
    Nester *n = reinterpret_cast<Nester *>(rec);
    n->seen.push_back(*rep);
    n->addr.push_back(rep);
    if (!(rep->fHandlerFlags & EH_NESTED_CALL))
        n->inner[0] = 1; /* faults again, inside this handler */
    DosSetMem(page_of(rep->ExceptionInfo[1]), PG, PAG_COMMIT | PAG_DEFAULT);
    return XCPT_CONTINUE_EXECUTION;
}

TEST(Nesting, FaultInsideAHandlerIsDispatchedAsNested)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer runs every signal handler with all signals blocked, so a "
                    "fault inside an exception handler (a second SIGSEGV) ends the process "
                    "before it reaches the kernel";
#endif
    void *v;
    ASSERT_EQ(DosAllocMem(&v, 2 * PG, RW), NO_ERROR);
    char *p = static_cast<char *>(v);
    Nester n = {{nullptr, nester}, p + PG, {}, {}};
    n.seen.reserve(4);
    n.addr.reserve(4);
    ASSERT_EQ(DosSetExceptionHandler(&n.rec), NO_ERROR);
    p[0] = 2;
    DosUnsetExceptionHandler(&n.rec);
    ASSERT_EQ(n.seen.size(), 2u);
    EXPECT_EQ(n.seen[0].ExceptionInfo[1], reinterpret_cast<uintptr_t>(p));
    EXPECT_EQ(n.seen[1].ExceptionInfo[1], reinterpret_cast<uintptr_t>(p + PG));
    EXPECT_TRUE(n.seen[1].fHandlerFlags & EH_NESTED_CALL);
    EXPECT_EQ(n.seen[1].NestedExceptionReportRecord, n.addr[0]);
    EXPECT_EQ(p[0], 2);
    EXPECT_EQ(p[PG], 1);
    DosFreeMem(p);
}

/* ---- exceptions that are not memory faults --------------------------- */

void ud2()
{
    asm volatile("ud2");
}

int divide(int a, int b)
{
    int q;
    /* idivl %ecx: two bytes, which the handler steps over */
    asm volatile("cltd\n\tidivl %%ecx" : "=a"(q) : "a"(a), "c"(b) : "edx");
    return q;
}

struct Skipper {
    EXCEPTIONREGISTRATIONRECORD rec;
    EXCEPTIONREPORTRECORD seen;
    uintptr_t rip;
};

ULONG skipper(PEXCEPTIONREPORTRECORD rep, PEXCEPTIONREGISTRATIONRECORD rec, PCONTEXTRECORD ctx, PVOID)
{
    Skipper *s = reinterpret_cast<Skipper *>(rec);
    s->seen = *rep;
    ucontext_t *uc = static_cast<ucontext_t *>(ctx->pUContext);
    s->rip = uintptr_t(uc->uc_mcontext.gregs[REG_RIP]);
    uc->uc_mcontext.gregs[REG_RIP] += 2;
    return XCPT_CONTINUE_EXECUTION;
}

TEST(Report, ProcessorExceptionsByNumber)
{
    struct Case {
        const char *what;
        void (*run)();
        ULONG num;
    } cases[] = {
        {"ud2", [] { ud2(); }, XCPT_ILLEGAL_INSTRUCTION},
        {"idiv by zero", [] { divide(7, 0); }, XCPT_INTEGER_DIVIDE_BY_ZERO},
    };
    for (const Case &c : cases) {
        Skipper s = {{nullptr, skipper}, {}, 0};
        ASSERT_EQ(DosSetExceptionHandler(&s.rec), NO_ERROR);
        c.run();
        DosUnsetExceptionHandler(&s.rec);
        EXPECT_EQ(s.seen.ExceptionNum, c.num) << c.what;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(s.seen.ExceptionAddress), s.rip) << c.what;
    }
}

struct Grower {
    EXCEPTIONREGISTRATIONRECORD rec;
    int fd;
    EXCEPTIONREPORTRECORD seen;
};

ULONG grower(PEXCEPTIONREPORTRECORD rep, PEXCEPTIONREGISTRATIONRECORD rec, PCONTEXTRECORD, PVOID)
{
    Grower *g = reinterpret_cast<Grower *>(rec);
    g->seen = *rep;
    if (rep->ExceptionNum != XCPT_IN_PAGE_ERROR || ftruncate(g->fd, PG) != 0)
        return XCPT_CONTINUE_SEARCH;
    return XCPT_CONTINUE_EXECUTION;
}

TEST(Report, PageBeyondTheEndOfAMappedFileIsAnInPageError)
{
    ts::TempFile f;
    const int fd = f.fd;
    char *p = static_cast<char *>(mmap(nullptr, PG, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ASSERT_NE(p, MAP_FAILED);
    Grower g = {{nullptr, grower}, fd, {}};
    ASSERT_EQ(DosSetExceptionHandler(&g.rec), NO_ERROR);
    p[10] = 'b'; /* the file is empty: the handler grows it */
    DosUnsetExceptionHandler(&g.rec);
    EXPECT_EQ(g.seen.ExceptionNum, XCPT_IN_PAGE_ERROR);
    EXPECT_EQ(g.seen.ExceptionInfo[0], reinterpret_cast<uintptr_t>(p + 10));
    char c = 0;
    EXPECT_EQ(pread(fd, &c, 1, 10), 1);
    EXPECT_EQ(c, 'b');
    munmap(p, PG);
}

/* ---- handlers that call the kernel ------------------------------------ */

HMTX g_mutex;

ULONG locker(PEXCEPTIONREPORTRECORD rep, PEXCEPTIONREGISTRATIONRECORD, PCONTEXTRECORD, PVOID)
{
    /* the faulting thread owns the mutex already: the request nests */
    if (DosRequestMutexSem(g_mutex, 1000) != NO_ERROR)
        return XCPT_CONTINUE_SEARCH;
    APIRET rc = DosSetMem(page_of(rep->ExceptionInfo[1]), PG, PAG_COMMIT | PAG_DEFAULT);
    DosReleaseMutexSem(g_mutex);
    return rc == NO_ERROR ? XCPT_CONTINUE_EXECUTION : XCPT_CONTINUE_SEARCH;
}

TEST(HandlerCalls, RequestsAMutexItsThreadOwns)
{
    ASSERT_EQ(DosCreateMutexSem(nullptr, &g_mutex, 0, TRUE), NO_ERROR);
    void *v;
    ASSERT_EQ(DosAllocSharedMem(&v, nullptr, PG, RW | OBJ_GIVEABLE), NO_ERROR);
    EXCEPTIONREGISTRATIONRECORD rec = {nullptr, locker};
    ASSERT_EQ(DosSetExceptionHandler(&rec), NO_ERROR);
    static_cast<volatile char *>(v)[100] = 9;
    DosUnsetExceptionHandler(&rec);
    EXPECT_EQ(static_cast<char *>(v)[100], 9);
    PID pid;
    TID tid;
    ULONG count = 0;
    ASSERT_EQ(DosQueryMutexSem(g_mutex, &pid, &tid, &count), NO_ERROR);
    EXPECT_EQ(count, 1u) << "the handler released its nested request";
    DosReleaseMutexSem(g_mutex);
    DosCloseMutexSem(g_mutex);
    DosFreeMem(v);
}

/* ---- the copy routine for a caller's memory ------------------------- */

void program_segv(int)
{
    _exit(7);
}

/* A fault of the copy routine is offered to the thread's records first
 * (one may page the memory in), then becomes the routine's error; the
 * program's own handler never hears of it.  What was copied before the
 * fault stays. */
TEST(CopyRoutine, FaultIsTheChainsFirstThenTheRoutinesError)
{
    pid_t child = kt::kfork_child([] {
        struct sigaction sa = {};
        sa.sa_handler = program_segv;
        if (sigaction(SIGSEGV, &sa, nullptr))
            return 1;
        std::string log;
        Tagged pager = {{nullptr, tagged}, 'p', XCPT_CONTINUE_EXECUTION, &log};
        Tagged passer = {{nullptr, tagged}, 's', XCPT_CONTINUE_SEARCH, &log};
        /* reserved, then written, then read-only */
        void *v;
        if (DosAllocMem(&v, 3 * PG, RW))
            return 2;
        char *p = static_cast<char *>(v);
        if (DosSetMem(p + PG, PG, PAG_COMMIT | RW) || DosSetMem(p + 2 * PG, PG, PAG_COMMIT | PAG_READ))
            return 2;
        char buf[16] = "0123456789abcde";
        char out[16] = {};
        if (DosSetExceptionHandler(&pager.rec) || kern_copy_user(p + 10, buf, 16) ||
            DosUnsetExceptionHandler(&pager.rec) || log != "p" || memcmp(p + 10, buf, 16))
            return 3; /* a not yet committed page, committed by the chain */
        log.clear();
        DosSetExceptionHandler(&passer.rec);
        int into_ro = kern_copy_user(p + 2 * PG, buf, 16);
        int from_null = kern_copy_user(out, nullptr, 1);
        /* 8 bytes before the read-only page, then the fault */
        int across = kern_copy_user(p + 2 * PG - 8, buf, 16);
        DosUnsetExceptionHandler(&passer.rec);
        if (into_ro != 1 || from_null != 1 || across != 1 || log != "sss")
            return 4;
        if (memcmp(p + 2 * PG - 8, buf, 8) || p[2 * PG] != 0 || out[0] != 0)
            return 5;
        return kern_copy_user(out, buf, 16) == 0 && memcmp(out, buf, 16) == 0 ? 0 : 6;
    });
    EXPECT_EQ(ts::wait_status(child), 0);
}

/* ---- how the process ends --------------------------------------------- */

int g_report_fd = -1;

/* An address nothing is mapped at (not null: a null store is undefined
 * behaviour that the sanitizer reports before the processor does). */
volatile int *unmapped()
{
    static volatile uintptr_t at = 64;
    return reinterpret_cast<volatile int *>(at);
}

/* Reports each exception as it is raised, not the exit unwind that
 * follows an unresolved one. */
ULONG reporter(PEXCEPTIONREPORTRECORD rep, PEXCEPTIONREGISTRATIONRECORD, PCONTEXTRECORD, PVOID)
{
    if (rep->fHandlerFlags & EH_EXIT_UNWIND)
        return XCPT_CONTINUE_SEARCH;
    ULONG num = rep->ExceptionNum;
    if (write(g_report_fd, &num, sizeof num) != sizeof num)
        abort();
    return XCPT_CONTINUE_SEARCH;
}

/* Deep enough to overflow any stack; the compiler must not see that it
 * never ends. */
int recurse(int n)
{
    volatile char pad[512];
    pad[0] = char(n);
    return n == -1 ? 0 : recurse(n + 1) + pad[0];
}

/* A child that runs f under a declining handler: its wait status and
 * what the handler was told. */
std::pair<int, std::vector<ULONG>> in_child(void (*f)())
{
    ts::Outcome o = ts::Process(
                        [&] {
                            g_report_fd = STDOUT_FILENO;
                            EXCEPTIONREGISTRATIONRECORD rec = {nullptr, reporter};
                            DosSetExceptionHandler(&rec);
                            f();
                            return 0;
                        },
                        ts::Process::OUT, kt::kfork)
                        .finish();
    std::vector<ULONG> nums(o.out.size() / sizeof(ULONG));
    if (!nums.empty())
        memcpy(nums.data(), o.out.data(), nums.size() * sizeof(ULONG));
    return {o.status, nums};
}

TEST(Unhandled, FaultEndsTheProcessByItsSignal)
{
    struct Case {
        const char *what;
        void (*run)();
        int sig;
        ULONG num;
    } cases[] = {
        {"null pointer", [] { *unmapped() = 1; }, SIGSEGV, XCPT_ACCESS_VIOLATION},
        {"ud2", [] { ud2(); }, SIGILL, XCPT_ILLEGAL_INSTRUCTION},
        {"divide", [] { divide(1, 0); }, SIGFPE, XCPT_INTEGER_DIVIDE_BY_ZERO},
    };
    for (const Case &c : cases) {
        auto [st, nums] = in_child(c.run);
        ASSERT_TRUE(WIFSIGNALED(st)) << c.what << " status " << st;
        EXPECT_EQ(WTERMSIG(st), c.sig) << c.what;
        EXPECT_EQ(nums, std::vector<ULONG>{c.num}) << c.what;
    }
}

#if !defined(__SANITIZE_ADDRESS__)
TEST(Unhandled, StackOverflowStillReachesTheHandler)
{
    auto [st, nums] = in_child([] { recurse(0); });
    ASSERT_TRUE(WIFSIGNALED(st));
    EXPECT_EQ(WTERMSIG(st), SIGSEGV);
    EXPECT_EQ(nums, std::vector<ULONG>{XCPT_ACCESS_VIOLATION}) << "on the alternate stack";
}
#endif

TEST(Unhandled, SentSignalIsNoException)
{
    auto [st, nums] = in_child([] { raise(SIGSEGV); });
    ASSERT_TRUE(WIFSIGNALED(st));
    EXPECT_EQ(WTERMSIG(st), SIGSEGV);
    EXPECT_TRUE(nums.empty());
}

/* ---- the exit unwind ------------------------------------------------- */

void say_char(char c)
{
    if (write(STDOUT_FILENO, &c, 1) != 1)
        abort();
}

/* 'F' for an exception as it is raised, 'U' for its exit unwind (flagged
 * so, with the same number and address). */
PVOID g_fault_at;
ULONG unwind_witness(PEXCEPTIONREPORTRECORD rep, PEXCEPTIONREGISTRATIONRECORD, PCONTEXTRECORD ctx,
                     PVOID)
{
    if (!(rep->fHandlerFlags & EH_EXIT_UNWIND)) {
        g_fault_at = rep->ExceptionAddress;
        say_char('F');
    } else if ((rep->fHandlerFlags & EH_UNWINDING) && rep->ExceptionNum == XCPT_ACCESS_VIOLATION &&
               rep->ExceptionAddress == g_fault_at && ctx && ctx->pUContext) {
        say_char('U');
    } else {
        say_char('?');
    }
    return XCPT_CONTINUE_SEARCH;
}

void witness_exit(ULONG)
{
    say_char('X');
    DosExitList(EXLST_EXIT, nullptr);
}

sigjmp_buf g_escape;

void escaping_action(int)
{
    siglongjmp(g_escape, 1);
}

/* A fault that the program's SIGSEGV action leaves by siglongjmp; the
 * action stays set.  Gives the action. */
struct sigaction escape_one_fault()
{
    struct sigaction sa = {};
    sa.sa_handler = escaping_action;
    sa.sa_flags = SA_NODEFER;
    sigaction(SIGSEGV, &sa, nullptr);
    if (sigsetjmp(g_escape, 1) == 0)
        *unmapped() = 1;
    return sa;
}

/* The exit list's routine and the witness on the chain, then f. */
std::pair<int, std::string> witnessed(void (*f)())
{
    ts::Outcome o = ts::Process(
                        [&] {
                            if (DosExitList(EXLST_ADD, witness_exit) != NO_ERROR)
                                return 2;
                            EXCEPTIONREGISTRATIONRECORD rec = {nullptr, unwind_witness};
                            DosSetExceptionHandler(&rec);
                            f();
                            return 0;
                        },
                        ts::Process::OUT, kt::kfork)
                        .finish();
    return {o.status, o.out};
}

TEST(ExitUnwind, UnresolvedFaultIsOfferedOnceMoreBeforeTheExitList)
{
    auto [st, seen] = witnessed([] { *unmapped() = 1; });
    ASSERT_TRUE(WIFSIGNALED(st)) << st;
    EXPECT_EQ(WTERMSIG(st), SIGSEGV);
    EXPECT_EQ(seen, "FUX");
}

TEST(ExitUnwind, NoneForAFaultTheProgramsActionLeftNorForASentSignalAfterIt)
{
    /* the program's handler leaves the fault by siglongjmp; the signal
     * sent afterwards ends the process, but is no exception */
    auto [st, seen] = witnessed([] {
        struct sigaction sa = escape_one_fault();
        sa.sa_handler = SIG_DFL;
        sigaction(SIGSEGV, &sa, nullptr);
        raise(SIGSEGV);
    });
    ASSERT_TRUE(WIFSIGNALED(st)) << st;
    EXPECT_EQ(WTERMSIG(st), SIGSEGV);
    EXPECT_EQ(seen, "FX");
}

/* AddressSanitizer keeps the shadow of the alternate stack that the escape
 * left by siglongjmp, and takes the second fault's frames there for an
 * overflow. */
#if !defined(__SANITIZE_ADDRESS__)
TEST(ExitUnwind, NoneForAFaultInsideTheKernelsLockedSectionAfterAnEscapedOne)
{
    /* the escaped fault's report lay on a frame that is gone by the time
     * the second fault ends the process */
    auto [st, seen] = witnessed([] {
        escape_one_fault();
        kern::SysGuard hold;
        *unmapped() = 1;
    });
    ASSERT_TRUE(WIFSIGNALED(st)) << st;
    EXPECT_EQ(WTERMSIG(st), SIGSEGV);
    EXPECT_EQ(seen, "FX");
}
#endif

TEST(Unhandled, FaultInsideTheKernelsLockedSectionEndsWithoutDeadlock)
{
    auto [st, nums] = in_child([] {
        kern::SysGuard hold;
        *unmapped() = 1;
    });
    ASSERT_TRUE(WIFSIGNALED(st)) << st;
    EXPECT_EQ(WTERMSIG(st), SIGSEGV);
    EXPECT_TRUE(nums.empty()) << "no handler can run while the lock is held";
    HMTX m;
    EXPECT_EQ(DosCreateMutexSem(nullptr, &m, 0, FALSE), NO_ERROR) << "the lock is free again";
    DosCloseMutexSem(m);
}

} // namespace

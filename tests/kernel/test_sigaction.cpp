/* Dispositions as the program sees them: the kernel's own handlers for the
 * ending and fault signals and its alternate stacks stay out of sight,
 * and a fault that the exception chain leaves goes on to the program's
 * handler. */
#include <gtest/gtest.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>

#include <ostream>

#include "kernel_support.h"
#include "process.h"

namespace {

/* ---- the answers of sigaction, against the host's ------------------- */

struct DispCase {
    const char *name;
    int sig;
    bool ignored_at_start;
};

/* What the test listing shows for a case. */
void PrintTo(const DispCase &c, std::ostream *os)
{
    *os << c.name;
}

const DispCase disp_cases[] = {
    {"term", SIGTERM, false},  {"int", SIGINT, false},
    {"hup", SIGHUP, false},    {"quit", SIGQUIT, false},
    {"abrt", SIGABRT, false},  {"pipe", SIGPIPE, false},
    {"usr1", SIGUSR1, false},  {"segv", SIGSEGV, false},
    {"bus", SIGBUS, false},    {"fpe", SIGFPE, false},
    {"hup_ignored", SIGHUP, true}, {"segv_ignored", SIGSEGV, true},
};

bool is_fault(int sig)
{
    return sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE;
}

class Dispositions : public ::testing::TestWithParam<DispCase> {};

/* The helper takes the signal and a real-time signal of the same start
 * through the same steps; the kernel leaves the second to the host, so
 * each step must report the same for both.  Then the signal, now at its
 * default again, ends the helper through the exit list.  Signals ignored
 * at start are ignored by a shell, as a program without the library
 * would ignore them, which then runs the helper. */
TEST_P(Dispositions, ReportWhatTheHostWouldAndEndThroughTheExitList)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer sets its own handler behind every sigaction and delivers "
                    "signals from it: the host's record under it (all signals masked, its own "
                    "flags and restorer) and its delivery are not the host's";
#endif
    const DispCase &c = GetParam();
    int control = SIGRTMIN + 2;
    std::vector<std::string> argv = {MORVA0_TEST_BIN_DIR "/kernel_helper_sigaction",
                                     std::to_string(c.sig), std::to_string(control)};
    if (c.ignored_at_start)
        argv = ts::after_shell("trap '' " + argv[1] + " " + argv[2], argv);
    ts::Process helper(argv);
    std::vector<std::string> steps;
    for (std::string line; (line = helper.out().line()) != "ready";) {
        ASSERT_FALSE(line.empty() || line.find("<timeout>") != std::string::npos) << line;
        steps.push_back(line);
    }
    kill(helper.pid(), c.sig);
    std::string rest = helper.out().rest();
    int st = helper.wait();

    for (const std::string &line : steps) {
        size_t a = line.find('|'), b = line.rfind('|');
        ASSERT_NE(a, b) << line;
        std::string what = line.substr(0, a);
        EXPECT_EQ(line.substr(a + 1, b - a - 1), line.substr(b + 1)) << c.name << " " << what;
        if (what == "start") {
            EXPECT_NE(line.find(c.ignored_at_start ? "now IGN" : "now DFL"), std::string::npos)
                << line;
        }
    }
    EXPECT_EQ(steps.size(), 13u);
    EXPECT_EQ(rest, "exit list " + std::to_string(is_fault(c.sig) ? TC_TRAP : TC_KILLPROCESS) +
                        "\n")
        << c.name;
    ASSERT_TRUE(WIFSIGNALED(st)) << c.name << " status " << st;
    EXPECT_EQ(WTERMSIG(st), c.sig) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Table, Dispositions, ::testing::ValuesIn(disp_cases),
                         [](const ::testing::TestParamInfo<DispCase> &i) {
                             return std::string(i.param.name);
                         });

/* ---- faults the chain leaves to the program's handler ---------------- */

sigjmp_buf g_back;

void say(char c)
{
    (void)!write(STDOUT_FILENO, &c, 1);
}
void *g_fault_addr;
char *g_page;

ULONG passing_on(PEXCEPTIONREPORTRECORD rep, PEXCEPTIONREGISTRATIONRECORD, PCONTEXTRECORD,
                          PVOID)
{
    if (rep->ExceptionNum == XCPT_ACCESS_VIOLATION && !(rep->fHandlerFlags & EH_EXIT_UNWIND))
        say('c');
    return XCPT_CONTINUE_SEARCH;
}

ULONG resolving(PEXCEPTIONREPORTRECORD rep, PEXCEPTIONREGISTRATIONRECORD, PCONTEXTRECORD,
                         PVOID)
{
    if (rep->ExceptionNum != XCPT_ACCESS_VIOLATION)
        return XCPT_CONTINUE_SEARCH;
    say('r');
    mprotect(g_page, 4096, PROT_READ | PROT_WRITE);
    return XCPT_CONTINUE_EXECUTION;
}

void program_handler(int sig, siginfo_t *si, void *)
{
    g_fault_addr = si->si_addr;
    say(sig == SIGSEGV ? 'p' : '?');
    siglongjmp(g_back, 1);
}

void returning_handler(int)
{
    say('p');
}

void say_ended(ULONG reason)
{
    char c = reason == TC_TRAP ? 'E' : reason == TC_EXIT ? 'x' : reason == TC_KILLPROCESS ? 'K' : '?';
    say(c);
}

void touch(volatile char *p)
{
    *p = 1;
}

void install(void (*h)(int, siginfo_t *, void *), int flags)
{
    struct sigaction sa = {};
    sa.sa_sigaction = h;
    sa.sa_flags = SA_SIGINFO | flags;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGSEGV, &sa, nullptr), 0);
}

/* Touches at with handler in the chain and program_handler as the
 * program's SIGSEGV action; a fault the chain passes on jumps back here. */
void touch_under(ERR handler, char *at)
{
    EXCEPTIONREGISTRATIONRECORD rec = {nullptr, handler};
    DosSetExceptionHandler(&rec);
    install(program_handler, 0);
    if (sigsetjmp(g_back, 1) == 0)
        touch(at);
    DosUnsetExceptionHandler(&rec);
}

/* A forked child, with the kernel's fork hooks, that runs body with a
 * read-only page at hand and says on its standard output what happened,
 * its exit list included. */
class SignalChild {
public:
    template <typename F>
    explicit SignalChild(F body)
        : p_(
              [body] {
                  g_page = static_cast<char *>(
                      mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
                  DosExitList(EXLST_ADD, say_ended);
                  body();
                  return 0;
              },
              ts::Process::OUT, kt::kfork)
    {
    }
    /* Everything it said until it ended. */
    std::string sent() { return p_.out().rest(); }
    int status() { return p_.wait(); }

private:
    ts::Process p_;
};

bool exited_ok(int status)
{
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/* An ending signal the program ignores is the host's SIG_IGN: raising it
 * changes nothing. */
TEST(Dispositions, IgnoredReadsIgnoredAndRaisingItChangesNothing)
{
    SignalChild child([] {
        signal(SIGHUP, SIG_IGN);
        struct sigaction now;
        sigaction(SIGHUP, nullptr, &now);
        raise(SIGHUP);
        say(now.sa_handler == SIG_IGN ? 'I' : '?');
    });
    EXPECT_EQ(child.sent(), "Ix");
    EXPECT_TRUE(exited_ok(child.status()));
}

TEST(FaultChain, AnUnresolvedFaultGoesOnToTheProgramsHandler)
{
    SignalChild child([] {
        touch_under(passing_on, g_page + 8);
        say(g_fault_addr == g_page + 8 ? 'a' : '?');
    });
    /* chain first, then the program's handler, then an ordinary exit */
    EXPECT_EQ(child.sent(), "cpax");
    EXPECT_TRUE(exited_ok(child.status()));
}

TEST(FaultChain, AResolvedFaultNeverReachesTheProgramsHandler)
{
    SignalChild child([] {
        touch_under(resolving, g_page);
        say(g_page[0] == 1 ? 'a' : '?');
    });
    EXPECT_EQ(child.sent(), "rax");
    EXPECT_TRUE(exited_ok(child.status()));
}

TEST(FaultChain, ResetHandDefaultActionFollowsTheProgramsHandler)
{
    SignalChild child([] {
        struct sigaction sa = {};
        sa.sa_handler = returning_handler;
        sa.sa_flags = SA_RESETHAND;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGSEGV, &sa, nullptr);
        touch(g_page); /* again after the handler returns: the default now */
        say('X');
    });
    EXPECT_EQ(child.sent(), "pE");
    int st = child.status();
    ASSERT_TRUE(WIFSIGNALED(st)) << "status " << st;
    EXPECT_EQ(WTERMSIG(st), SIGSEGV);
}

TEST(FaultChain, SentFaultSignalTakesTheProgramsAction)
{
    SignalChild child([] {
        signal(SIGBUS, SIG_IGN);
        raise(SIGBUS);
        say('i');
        signal(SIGBUS, returning_handler);
        raise(SIGBUS);
        say('h');
    });
    EXPECT_EQ(child.sent(), "iphx");
    EXPECT_TRUE(exited_ok(child.status()));
}

/* ---- handlers reset on delivery ------------------------------------- */

/* The host resets such a handler to SIG_DFL when the signal comes; for an
 * ending signal that must be the kernel's handler again, or the next one
 * would end the process past its exit list. */
TEST(ResetOnDelivery, TheNextEndingSignalRunsTheExitList)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer sets its own handler behind every sigaction and delivers "
                    "signals from it: the host's record under it (all signals masked, its own "
                    "flags and restorer) and its delivery are not the host's";
#endif
    SignalChild child([] {
        sysv_signal(SIGTERM, returning_handler);
        raise(SIGTERM);
        struct sigaction now;
        sigaction(SIGTERM, nullptr, &now);
        bool reset = now.sa_handler == SIG_DFL && (now.sa_flags & SA_RESETHAND);
        say(reset ? 'd' : '?');
        raise(SIGTERM);
        say('X');
    });
    EXPECT_EQ(child.sent(), "pdK");
    int st = child.status();
    ASSERT_TRUE(WIFSIGNALED(st)) << "status " << st;
    EXPECT_EQ(WTERMSIG(st), SIGTERM);
}

/* While the handler runs, its signal and mask are held back as the host
 * would hold them, and it sees the siginfo the host would pass; once it
 * returns, the mask is as before. */
void info_resetting(int sig, siginfo_t *si, void *)
{
    sigset_t now;
    pthread_sigmask(SIG_BLOCK, nullptr, &now);
    bool ok = sig == SIGUSR1 && si->si_signo == SIGUSR1 && si->si_code == SI_TKILL &&
              si->si_pid == getpid() && sigismember(&now, SIGUSR1) && sigismember(&now, SIGUSR2);
    say(ok ? 'p' : '?');
}

TEST(ResetOnDelivery, TheHandlerRunsAsTheHostWouldRunIt)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer sets its own handler behind every sigaction and delivers "
                    "signals from it: the host's record under it (all signals masked, its own "
                    "flags and restorer) and its delivery are not the host's";
#endif
    SignalChild child([] {
        struct sigaction sa = {};
        sa.sa_sigaction = info_resetting;
        sa.sa_flags = SA_SIGINFO | SA_RESETHAND;
        sigemptyset(&sa.sa_mask);
        sigaddset(&sa.sa_mask, SIGUSR2);
        sigaction(SIGUSR1, &sa, nullptr);
        raise(SIGUSR1);
        sigset_t now;
        pthread_sigmask(SIG_BLOCK, nullptr, &now);
        say(sigismember(&now, SIGUSR2) ? '?' : 'u');
        raise(SIGUSR1);
        say('X');
    });
    EXPECT_EQ(child.sent(), "puK");
    int st = child.status();
    ASSERT_TRUE(WIFSIGNALED(st)) << "status " << st;
    EXPECT_EQ(WTERMSIG(st), SIGUSR1);
}

/* ---- alternate stacks ------------------------------------------------ */

bool reports_none()
{
    stack_t ss;
    return sigaltstack(nullptr, &ss) == 0 && (ss.ss_flags & SS_DISABLE) && !ss.ss_sp &&
           !ss.ss_size;
}

char *g_own_stack;
constexpr size_t OWN_STACK = 256 * 1024;

void on_own_stack(int, siginfo_t *, void *)
{
    char here;
    stack_t ss;
    sigaltstack(nullptr, &ss);
    bool ok = &here > g_own_stack && &here < g_own_stack + OWN_STACK &&
              (ss.ss_flags & SS_ONSTACK) && ss.ss_sp == g_own_stack;
    say(ok ? 's' : '?');
    siglongjmp(g_back, 1);
}

int overflow(int n)
{
    volatile char pad[1024];
    pad[0] = char(n);
    return n <= 0 ? pad[0] : overflow(n + 1) + pad[0];
}

/* A thread whose stack soon overflows, with a stack of the program's at
 * hand for it. */
void run_small_thread(void *(*body)(void *))
{
    g_own_stack = static_cast<char *>(
        mmap(nullptr, OWN_STACK, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    pthread_attr_t a;
    pthread_attr_init(&a);
    pthread_attr_setstacksize(&a, 128 * 1024);
    pthread_t t;
    pthread_create(&t, &a, body, nullptr);
    pthread_join(t, nullptr);
}

/* The program's own stack on a small thread: a stack overflow reaches
 * its handler there, after the chain. */
void *overflowing_thread(void *)
{
    EXCEPTIONREGISTRATIONRECORD rec = {nullptr, passing_on};
    DosSetExceptionHandler(&rec);
    bool hidden = reports_none();
    stack_t ss = {g_own_stack, 0, OWN_STACK};
    bool set = sigaltstack(&ss, nullptr) == 0;
    stack_t seen;
    sigaltstack(nullptr, &seen);
    say(hidden && set && seen.ss_sp == g_own_stack && seen.ss_size == OWN_STACK ? 'o'
                                                                                           : '?');
    if (sigsetjmp(g_back, 1) == 0)
        overflow(1);
    DosUnsetExceptionHandler(&rec);
    return nullptr;
}

TEST(AltStack, TheKernelsIsHiddenAndTheProgramsCarriesItsHandler)
{
    SignalChild child([] {
        install(on_own_stack, SA_ONSTACK);
        run_small_thread(overflowing_thread);
    });
    EXPECT_EQ(child.sent(), "ocsx");
    EXPECT_TRUE(exited_ok(child.status()));
}

/* Once the program takes its own stack away, the kernel's is back: a stack
 * overflow is still an exception the chain hears of. */
void *disabling_thread(void *)
{
    EXCEPTIONREGISTRATIONRECORD rec = {nullptr, passing_on};
    DosSetExceptionHandler(&rec);
    stack_t ss = {g_own_stack, 0, OWN_STACK}, off = {nullptr, SS_DISABLE, 0};
    bool ok = sigaltstack(&ss, nullptr) == 0 && sigaltstack(&off, nullptr) == 0 &&
              reports_none() && sigaltstack(&off, nullptr) == 0 && reports_none();
    say(ok ? 'd' : '?');
    overflow(1);
    return nullptr;
}

TEST(AltStack, DisablingTheProgramsBringsBackTheKernels)
{
    SignalChild child([] {
        run_small_thread(disabling_thread);
    });
    EXPECT_EQ(child.sent(), "dcE");
    int st = child.status();
    ASSERT_TRUE(WIFSIGNALED(st)) << "status " << st;
    EXPECT_EQ(WTERMSIG(st), SIGSEGV);
}

TEST(AltStack, BadRequestsGiveTheHostsErrors)
{
    stack_t small = {g_own_stack, 0, 1}, bad = {nullptr, 0x40, 0};
    EXPECT_TRUE(reports_none());
    errno = 0;
    EXPECT_EQ(sigaltstack(&small, nullptr), -1);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(sigaltstack(&bad, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(sigaltstack(nullptr, reinterpret_cast<stack_t *>(8)), -1);
    EXPECT_EQ(errno, EFAULT);
    EXPECT_TRUE(reports_none());
}

} // namespace

/* The exit list, process-ending signals and must-complete sections, seen
 * from outside: the helper program registers routines and ends. */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>

#include <ostream>
#include <thread>

#include "bad_calls.h"
#include "gate.h"
#include "kernel_support.h"
#include "process.h"

namespace {

// Tests the exit list and the must-complete calls from three sides. Bad arguments and nesting
// counts are tried in the test process itself, where nothing has to end. Helper programs run a
// script of commands, print a line for each routine that runs, and end in a given way, so the
// order, the reason and the wait status can be compared. Fork children cover what needs a thread
// or a held kernel lock, and their routines report through a pipe whose descriptor must be in
// g_pipe before the process starts to end.
void noop(ULONG) {}

// The row that removes noop expects it to be off the list, so a test that adds noop in this
// process has to remove it again.
const ts::BadCall bad_calls[] = {
    {"add without routine", [] { return DosExitList(EXLST_ADD, nullptr); },
     ERROR_INVALID_PARAMETER},
    {"unknown operation", [] { return DosExitList(7, noop); }, ERROR_INVALID_PARAMETER},
    {"bits above the order", [] { return DosExitList(EXLST_ADD | 0x10000, noop); },
     ERROR_INVALID_PARAMETER},
    {"remove of a routine never added", [] { return DosExitList(EXLST_REMOVE, noop); },
     ERROR_INVALID_FUNCTION},
    {"done outside of the exit list", [] { return DosExitList(EXLST_EXIT, nullptr); },
     ERROR_INVALID_FUNCTION},
};

MORVA0_BAD_CALL_SUITE(ExitListBadInput, bad_calls);

// The second add names another order, yet makes no second entry: one remove succeeds and the next
// finds nothing.
TEST(ExitList, AddTwiceRegistersOnceAndRemoveTakesItOff)
{
    EXPECT_EQ(DosExitList(EXLST_ADD | 0x300, noop), NO_ERROR);
    EXPECT_EQ(DosExitList(EXLST_ADD | 0x100, noop), NO_ERROR);
    EXPECT_EQ(DosExitList(EXLST_REMOVE, noop), NO_ERROR);
    EXPECT_EQ(DosExitList(EXLST_REMOVE, noop), ERROR_INVALID_FUNCTION);
}

/* How the helper ends, and what a parent then sees. */
struct Ending {
    // The word sent to the helper after "end:", which is also the source of the test's name.
    const char *how;
    int exit_status; /* -1: ended by the signal below */
    int signal;
    ULONG reason;
    // False for SIGKILL: a process cannot catch it, so no code of its own can run the list.
    bool runs_list;
};

/* What the test listing shows for a case. */
void PrintTo(const Ending &c, std::ostream *os)
{
    *os << c.how;
}

class ExitListEnding : public ::testing::TestWithParam<Ending> {};

// A routine's line is "exit", its order, the reason, and its number among the registrations,
// counted from 0. With orders 5, 1, 5, 0 the last one registered runs first, as "exit 0 r 3", and
// the two of order 5 end the list as numbers 0 and 2.
TEST_P(ExitListEnding, RunsTheListOnceInOrder)
{
    const Ending &p = GetParam();
    /* orders 5, 1, 5, 0: ascending order, registration order within one */
    ts::Process h(kt::kcore_helper({"exit:5", "exit:1", "exit:5", "exit:0", std::string("end:") + p.how}));
    // Read up to the end of the output, so that lines printed while the process is ending are
    // included; a list that ran twice would show as extra lines.
    std::string out = h.out().rest();
    int st = h.wait();
    std::string list;
    if (p.runs_list) {
        std::string r = std::to_string(p.reason);
        list = "exit 0 " + r + " 3\nexit 1 " + r + " 1\nexit 5 " + r + " 0\nexit 5 " + r + " 2\n";
    }
    EXPECT_EQ(out, "exit:5 0\nexit:1 0\nexit:5 0\nexit:0 0\n" + list) << p.how;
    // A wait status carries either an exit code or a signal, and each macro has a meaning in its
    // own case alone, hence the ASSERT before the value is looked at.
    if (p.exit_status >= 0) {
        ASSERT_TRUE(WIFEXITED(st)) << p.how;
        EXPECT_EQ(WEXITSTATUS(st), p.exit_status) << p.how;
    } else {
        ASSERT_TRUE(WIFSIGNALED(st)) << p.how << " status " << st;
        EXPECT_EQ(WTERMSIG(st), p.signal) << p.how;
    }
}

// The exit codes differ from row to row, so a helper that ended by another way than asked is
// noticed. _exit and _Exit skip the atexit handlers, so a list run from such a handler alone would
// fail these two rows.
INSTANTIATE_TEST_SUITE_P(Endings, ExitListEnding,
                         ::testing::Values(Ending{"main", 2, 0, TC_EXIT, true},
                                           Ending{"exit", 3, 0, TC_EXIT, true},
                                           Ending{"_exit", 4, 0, TC_EXIT, true},
                                           Ending{"_Exit", 5, 0, TC_EXIT, true},
                                           Ending{"term", -1, SIGTERM, TC_KILLPROCESS, true},
                                           Ending{"abort", -1, SIGABRT, TC_KILLPROCESS, true},
                                           Ending{"kill", -1, SIGKILL, 0, false}),
                         [](const ::testing::TestParamInfo<Ending> &i) {
                             std::string n = i.param.how;
                             // Test names must be unique: dropping the underscore would make
                             // "_exit" collide with "exit", so it becomes "underexit".
                             return n[0] == '_' ? "under" + n.substr(1) : n;
                         });

TEST(ExitList, SignalIgnoredAtStartStaysIgnored)
{
    /* only a default action is taken over: the raise is ignored, and the
     * process ends by returning from main */
    ts::Process h(kt::kcore_helper({"exit:0", "end:term"}, true));
    EXPECT_EQ(h.out().rest(), "exit:0 0\nexit 0 0 0\n");
    int st = h.wait();
    // 2 is the status the "main" ending gives above, which shows that the helper went past the
    // raise.
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 2) << "status " << st;
}

TEST(ExitList, EndingSignalDuringTheListLetsItFinish)
{
    ts::Process h(kt::kcore_helper({"exitterm", "exit:1", "end:main"}));
    // The first routine outlives the signal it meets, and the routine of order 1 still runs after
    // it, with reason 0 from the return from main and not the signal's reason 3.
    EXPECT_EQ(h.out().rest(), "exitterm 0\nexit:1 0\nexitterm survived\nexit 1 0 0\n");
    int st = h.wait();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 2) << "status " << st;
}

TEST(ExitList, VforkChildRunsNothing)
{
    ts::Process h(kt::kcore_helper({"exit:0", "vfork", "end:main"}));
    // One "exit" line, after "vfork 0", is the parent's own; a list run by the child would add
    // another.
    EXPECT_EQ(h.out().rest(), "exit:0 0\nvfork 0\nexit 0 0 0\n");
    h.wait();
}

#if defined(__SANITIZE_THREAD__)
constexpr const char *TSAN_DEFERS_SIGNALS =
    "ThreadSanitizer holds an asynchronous signal back until the thread's next "
    "intercepted call and runs the handler there, not where the signal came: "
    "the kernel's own deferral around its locked sections cannot be seen "
    "through that";
#endif

TEST(ExitList, TerminationInsideMustCompleteWaitsForTheOutermostExit)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << TSAN_DEFERS_SIGNALS;
#endif
    // Two enters make the depth 2. The first "mc-" leaves it at 1, so the helper still prints "mc-
    // 0" and "ready 0"; the second reaches 0 and the process ends inside that call, so neither its
    // result nor the last "ready" is printed.
    ts::Process h(kt::kcore_helper({"exit:0", "mc+", "mc+", "ready", "wait", "mc-", "ready", "mc-", "ready"}));
    EXPECT_EQ(h.out().line(), "exit:0 0");
    EXPECT_EQ(h.out().line(), "mc+ 0");
    EXPECT_EQ(h.out().line(), "mc+ 0");
    // Waiting for this line makes sure that both enters are done before the signal is sent.
    EXPECT_EQ(h.out().line(), "ready 0");
    kill(h.pid(), SIGTERM);
    ASSERT_TRUE(h.send("go\n"));
    /* it carries on to the outermost exit, and ends there */
    EXPECT_EQ(h.out().rest(), "wait 0\nmc- 0\nready 0\nexit 0 3 0\n");
    int st = h.wait();
    ASSERT_TRUE(WIFSIGNALED(st));
    EXPECT_EQ(WTERMSIG(st), SIGTERM);
}

TEST(MustComplete, NestingAndErrors)
{
    // 9 is a count that no call here should give, so the checks below see a value that was really
    // stored.
    ULONG n = 9;
    EXPECT_EQ(DosExitMustComplete(&n), ERROR_ALREADY_RESET);
    EXPECT_EQ(DosEnterMustComplete(nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosEnterMustComplete(&n), NO_ERROR);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(DosEnterMustComplete(&n), NO_ERROR);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(DosExitMustComplete(&n), NO_ERROR);
    EXPECT_EQ(n, 1u);
    // Brings the depth back to 0, so the test process does not stay inside a section for the tests
    // that follow.
    EXPECT_EQ(DosExitMustComplete(&n), NO_ERROR);
    EXPECT_EQ(n, 0u);
}

// An exit routine is a plain function that gets just the reason, so it cannot capture the pipe;
// the descriptor reaches it through this variable, set in the fork child.
int g_pipe = -1;

// Serves both as an ordinary call and as an exit routine, so the two ids in the pipe are obtained
// in the same way.
void report_tid(ULONG)
{
    pid_t tid = pid_t(syscall(SYS_gettid));
    if (write(g_pipe, &tid, sizeof tid) != sizeof tid)
        abort();
}

TEST(ExitList, RunsOnTheThreadThatEndsTheProcess)
{
    ts::Gate p;
    pid_t c = kt::kfork_child([&] {
        g_pipe = p.write_end();
        DosExitList(EXLST_ADD, report_tid);
        std::thread t([] {
            // The direct call puts this thread's id in the pipe first; exit then runs the list,
            // which adds the id of the thread it runs on.
            report_tid(0);
            exit(0);
        });
        t.join();
        return 1;
    });
    pid_t ender = 0, ran_on = 0;
    ASSERT_EQ(read(p.read_end(), &ender, sizeof ender), ssize_t(sizeof ender));
    ASSERT_EQ(read(p.read_end(), &ran_on, sizeof ran_on), ssize_t(sizeof ran_on));
    EXPECT_EQ(ran_on, ender);
    // The process id is also the thread id of the main thread, so a difference from c means
    // another thread.
    EXPECT_NE(ran_on, c) << "not on the main thread";
    EXPECT_EQ(ts::wait_status(c), 0);
}

void say_ended(ULONG reason)
{
    char c = reason == TC_KILLPROCESS ? 'E' : '?';
    if (write(g_pipe, &c, 1) != 1)
        abort();
}

TEST(ExitList, SignalInsideAKernelLockedSectionWaitsUntilItsEnd)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << TSAN_DEFERS_SIGNALS;
#endif
    /* the exit list's routines take the kernel's locks: a signal that
     * arrives while one is held must not run them on top of it */
    ts::Gate p;
    pid_t c = kt::kfork_child([&] {
        g_pipe = p.write_end();
        DosExitList(EXLST_ADD, say_ended);
        {
            kern::SysGuard hold;
            // raise does not return before a handler that can run has finished, so getting to the
            // 'A' shows that the ending was put off while the guard is held.
            raise(SIGTERM);
            p.open('A'); /* still here */
        }
        p.open('X'); /* must not get here */
        return 1;
    });
    EXPECT_EQ(p.pass(), 'A');
    // The pipe keeps the order of writing: 'A' from inside the section, then 'E' from the routine.
    // Had the process survived the end of the guard, 'X' would be read here.
    EXPECT_EQ(p.pass(), 'E');
    int st = ts::wait_status(c);
    ASSERT_TRUE(WIFSIGNALED(st)) << "status " << st;
    EXPECT_EQ(WTERMSIG(st), SIGTERM);
    EXPECT_TRUE(ts::poll_until([&] { return kern::slot_of_pid(c) == -1; })) << "it detached";
}

} // namespace

/* The exit list, process-ending signals and must-complete sections, seen
 * from outside: the helper program registers routines and ends. */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>

#include <thread>

#include "kcore_support.h"

namespace {

void noop(ULONG) {}

struct BadCall {
    const char *what;
    ULONG code;
    PFNEXITLIST pfn;
    APIRET expected;
};

const BadCall bad_calls[] = {
    {"add without routine", EXLST_ADD, nullptr, ERROR_INVALID_PARAMETER},
    {"unknown operation", 7, noop, ERROR_INVALID_PARAMETER},
    {"bits above the order", EXLST_ADD | 0x10000, noop, ERROR_INVALID_PARAMETER},
    {"remove of a routine never added", EXLST_REMOVE, noop, ERROR_INVALID_FUNCTION},
    {"done outside of the exit list", EXLST_EXIT, nullptr, ERROR_INVALID_FUNCTION},
};

class ExitListBadInput : public ::testing::TestWithParam<BadCall> {};

TEST_P(ExitListBadInput, GivesTheError)
{
    EXPECT_EQ(DosExitList(GetParam().code, GetParam().pfn), GetParam().expected)
        << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(Table, ExitListBadInput, ::testing::ValuesIn(bad_calls),
                         [](const ::testing::TestParamInfo<BadCall> &i) {
                             return "case" + std::to_string(i.index);
                         });

TEST(ExitList, AddTwiceRegistersOnceAndRemoveTakesItOff)
{
    EXPECT_EQ(DosExitList(EXLST_ADD | 0x300, noop), NO_ERROR);
    EXPECT_EQ(DosExitList(EXLST_ADD | 0x100, noop), NO_ERROR);
    EXPECT_EQ(DosExitList(EXLST_REMOVE, noop), NO_ERROR);
    EXPECT_EQ(DosExitList(EXLST_REMOVE, noop), ERROR_INVALID_FUNCTION);
}

/* How the helper ends, and what a parent then sees. */
struct Ending {
    const char *how;
    int exit_status; /* -1: ended by the signal below */
    int signal;
    ULONG reason;
    bool runs_list;
};

class ExitListEnding : public ::testing::TestWithParam<Ending> {};

TEST_P(ExitListEnding, RunsTheListOnceInOrder)
{
    const Ending &p = GetParam();
    /* orders 5, 1, 5, 0: ascending order, registration order within one */
    kt::Helper h({"exit:5", "exit:1", "exit:5", "exit:0", std::string("end:") + p.how});
    std::string out = h.rest();
    int st = h.status();
    std::string list;
    if (p.runs_list) {
        std::string r = std::to_string(p.reason);
        list = "exit 0 " + r + " 3\nexit 1 " + r + " 1\nexit 5 " + r + " 0\nexit 5 " + r + " 2\n";
    }
    EXPECT_EQ(out, "exit:5 0\nexit:1 0\nexit:5 0\nexit:0 0\n" + list) << p.how;
    if (p.exit_status >= 0) {
        ASSERT_TRUE(WIFEXITED(st)) << p.how;
        EXPECT_EQ(WEXITSTATUS(st), p.exit_status) << p.how;
    } else {
        ASSERT_TRUE(WIFSIGNALED(st)) << p.how << " status " << st;
        EXPECT_EQ(WTERMSIG(st), p.signal) << p.how;
    }
}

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
                             return n[0] == '_' ? "under" + n.substr(1) : n;
                         });

TEST(ExitList, SignalIgnoredAtStartStaysIgnored)
{
    /* only a default action is taken over: the raise is ignored, and the
     * process ends by returning from main */
    kt::Helper h({"exit:0", "end:term"}, nullptr, true);
    EXPECT_EQ(h.rest(), "exit:0 0\nexit 0 0 0\n");
    int st = h.status();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 2) << "status " << st;
}

TEST(ExitList, EndingSignalDuringTheListLetsItFinish)
{
    kt::Helper h({"exitterm", "exit:1", "end:main"});
    EXPECT_EQ(h.rest(), "exitterm 0\nexit:1 0\nexitterm survived\nexit 1 0 0\n");
    int st = h.status();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 2) << "status " << st;
}

TEST(ExitList, VforkChildRunsNothing)
{
    kt::Helper h({"exit:0", "vfork", "end:main"});
    EXPECT_EQ(h.rest(), "exit:0 0\nvfork 0\nexit 0 0 0\n");
    h.status();
}

TEST(ExitList, TerminationInsideMustCompleteWaitsForTheOutermostExit)
{
    kt::Helper h({"exit:0", "mc+", "mc+", "ready", "wait", "mc-", "ready", "mc-", "ready"});
    EXPECT_EQ(h.line(), "exit:0 0");
    EXPECT_EQ(h.line(), "mc+ 0");
    EXPECT_EQ(h.line(), "mc+ 0");
    EXPECT_EQ(h.line(), "ready 0");
    kill(h.pid, SIGTERM);
    if (write(h.in, "go\n", 3) != 3)
        FAIL();
    /* it carries on to the outermost exit, and ends there */
    EXPECT_EQ(h.rest(), "wait 0\nmc- 0\nready 0\nexit 0 3 0\n");
    int st = h.status();
    ASSERT_TRUE(WIFSIGNALED(st));
    EXPECT_EQ(WTERMSIG(st), SIGTERM);
}

TEST(MustComplete, NestingAndErrors)
{
    ULONG n = 9;
    EXPECT_EQ(DosExitMustComplete(&n), ERROR_ALREADY_RESET);
    EXPECT_EQ(DosEnterMustComplete(nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosEnterMustComplete(&n), NO_ERROR);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(DosEnterMustComplete(&n), NO_ERROR);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(DosExitMustComplete(&n), NO_ERROR);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(DosExitMustComplete(&n), NO_ERROR);
    EXPECT_EQ(n, 0u);
}

int g_pipe = -1;

void report_tid(ULONG)
{
    pid_t tid = pid_t(syscall(SYS_gettid));
    if (write(g_pipe, &tid, sizeof tid) != sizeof tid)
        abort();
}

TEST(ExitList, RunsOnTheThreadThatEndsTheProcess)
{
    kt::Pipe p;
    pid_t c = kt::kfork();
    if (c == 0) {
        g_pipe = p.w;
        DosExitList(EXLST_ADD, report_tid);
        std::thread t([] {
            report_tid(0);
            exit(0);
        });
        t.join();
        _exit(1);
    }
    pid_t ender = 0, ran_on = 0;
    ASSERT_EQ(read(p.r, &ender, sizeof ender), ssize_t(sizeof ender));
    ASSERT_EQ(read(p.r, &ran_on, sizeof ran_on), ssize_t(sizeof ran_on));
    EXPECT_EQ(ran_on, ender);
    EXPECT_NE(ran_on, c) << "not on the main thread";
    EXPECT_TRUE(kt::exited_ok(kt::wait_child(c)));
}

void say_ended(ULONG reason)
{
    char c = reason == TC_KILLPROCESS ? 'E' : '?';
    if (write(g_pipe, &c, 1) != 1)
        abort();
}

TEST(ExitList, SignalInsideAKernelLockedSectionWaitsUntilItsEnd)
{
    /* the exit list's routines take the kernel's locks: a signal that
     * arrives while one is held must not run them on top of it */
    kt::Pipe p;
    pid_t c = kt::kfork();
    if (c == 0) {
        g_pipe = p.w;
        DosExitList(EXLST_ADD, say_ended);
        {
            kern::SysGuard hold;
            raise(SIGTERM);
            kt::send_byte(p.w, 'A'); /* still here */
        }
        kt::send_byte(p.w, 'X'); /* must not get here */
        _exit(1);
    }
    EXPECT_EQ(kt::recv_byte(p.r), 'A');
    EXPECT_EQ(kt::recv_byte(p.r), 'E');
    int st = kt::wait_child(c);
    ASSERT_TRUE(WIFSIGNALED(st)) << "status " << st;
    EXPECT_EQ(WTERMSIG(st), SIGTERM);
    EXPECT_EQ(kern::slot_of_pid(c), -1) << "it detached";
}

} // namespace

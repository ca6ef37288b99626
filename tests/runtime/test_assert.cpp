/* The assertion report: its text on standard error, the exit list run on
 * the reporting thread, and the end of an abort. */
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "libc.h"
#include "os2.h"
#include "process.h"

namespace {

void exit_routine(ULONG reason)
{
    char text[32];
    int n = snprintf(text, sizeof text, "exit list %u;", unsigned(reason));
    (void)!write(STDOUT_FILENO, text, size_t(n));
    DosExitList(EXLST_EXIT, nullptr);
}

/* Runs body in a child; the report comes on its standard error, the exit
 * routine's line on its standard output. */
ts::Outcome in_child(const std::function<void()> &body)
{
    return ts::Process(
               [&] {
                   if (DosExitList(EXLST_ADD, exit_routine) != NO_ERROR)
                       return 2;
                   body();
                   return 3;
               },
               ts::Process::OUT_ERR)
        .finish();
}

TEST(Assert, ReportsRunsTheExitListAndAborts)
{
    constexpr unsigned line = __LINE__ + 3;
    ts::Outcome o = in_child([] {
        int two = 2;
        LIBC_ASSERT(two == 3);
    });
    EXPECT_EQ(o.err, "Assertion failed: two == 3, file tests/runtime/test_assert.cpp, line " +
                         std::to_string(line) + "\n");
    EXPECT_EQ(o.out, "exit list " + std::to_string(TC_KILLPROCESS) + ";");
    ASSERT_TRUE(WIFSIGNALED(o.status)) << o.status;
    EXPECT_EQ(WTERMSIG(o.status), SIGABRT);
}

TEST(Assert, FromAnotherThreadAndWithLongTexts)
{
    std::string expr(3000, 'x');
    ts::Outcome o = in_child([&] {
        std::thread t([&] { __libc_assert(expr.c_str(), "src/shared.cpp", 4294967295u); });
        t.join();
    });
    /* cut to fit one write, still one line */
    ASSERT_FALSE(o.err.empty());
    EXPECT_EQ(o.err.rfind("Assertion failed: xxx", 0), 0u);
    EXPECT_EQ(o.err.back(), '\n');
    EXPECT_EQ(o.err.find('\n'), o.err.size() - 1);
    EXPECT_EQ(o.out, "exit list " + std::to_string(TC_KILLPROCESS) + ";");
    ASSERT_TRUE(WIFSIGNALED(o.status));
    EXPECT_EQ(WTERMSIG(o.status), SIGABRT);

    ts::Outcome full = in_child([] { __libc_assert("a", "src/shared.cpp", 4294967295u); });
    EXPECT_EQ(full.err, "Assertion failed: a, file src/shared.cpp, line 4294967295\n");
}

TEST(Assert, TrueConditionDoesNothing)
{
    int one = 1;
    LIBC_ASSERT(one == 1);
    SUCCEED();
}

} // namespace

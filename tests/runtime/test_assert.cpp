/* The assertion report: its text on standard error, the exit list run on
 * the reporting thread, and the end of an abort. */
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "child_output.h"
#include "libc.h"
#include "os2.h"

namespace {

int g_exit_fd = -1;

void exit_routine(ULONG reason)
{
    char text[32];
    int n = snprintf(text, sizeof text, "exit list %u;", unsigned(reason));
    (void)!write(g_exit_fd, text, size_t(n));
    DosExitList(EXLST_EXIT, nullptr);
}

using child_output::drain;

struct Outcome {
    std::string err;
    std::string exit_list;
    int status;
};

/* Runs body in a child with its standard error and the exit routine's
 * output caught. */
template <typename F> Outcome in_child(F body)
{
    int err[2], ex[2];
    EXPECT_EQ(pipe(err), 0);
    EXPECT_EQ(pipe(ex), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(err[1], STDERR_FILENO);
        close(err[0]);
        close(ex[0]);
        g_exit_fd = ex[1];
        if (DosExitList(EXLST_ADD, exit_routine) != NO_ERROR)
            _exit(2);
        body();
        _exit(3);
    }
    close(err[1]);
    close(ex[1]);
    Outcome o{drain(err[0]), drain(ex[0]), 0};
    close(err[0]);
    close(ex[0]);
    EXPECT_EQ(waitpid(pid, &o.status, 0), pid);
    return o;
}

TEST(Assert, ReportsRunsTheExitListAndAborts)
{
    constexpr unsigned line = __LINE__ + 3;
    Outcome o = in_child([] {
        int two = 2;
        LIBC_ASSERT(two == 3);
    });
    EXPECT_EQ(o.err, "Assertion failed: two == 3, file tests/runtime/test_assert.cpp, line " +
                         std::to_string(line) + "\n");
    EXPECT_EQ(o.exit_list, "exit list " + std::to_string(TC_KILLPROCESS) + ";");
    ASSERT_TRUE(WIFSIGNALED(o.status)) << o.status;
    EXPECT_EQ(WTERMSIG(o.status), SIGABRT);
}

TEST(Assert, FromAnotherThreadAndWithLongTexts)
{
    std::string expr(3000, 'x');
    Outcome o = in_child([&] {
        std::thread t([&] { __libc_assert(expr.c_str(), "src/shared.cpp", 4294967295u); });
        t.join();
    });
    /* cut to fit one write, still one line */
    ASSERT_FALSE(o.err.empty());
    EXPECT_EQ(o.err.rfind("Assertion failed: xxx", 0), 0u);
    EXPECT_EQ(o.err.back(), '\n');
    EXPECT_EQ(o.err.find('\n'), o.err.size() - 1);
    EXPECT_EQ(o.exit_list, "exit list " + std::to_string(TC_KILLPROCESS) + ";");
    ASSERT_TRUE(WIFSIGNALED(o.status));
    EXPECT_EQ(WTERMSIG(o.status), SIGABRT);

    Outcome full = in_child([] { __libc_assert("a", "src/shared.cpp", 4294967295u); });
    EXPECT_EQ(full.err, "Assertion failed: a, file src/shared.cpp, line 4294967295\n");
}

TEST(Assert, TrueConditionDoesNothing)
{
    int one = 1;
    LIBC_ASSERT(one == 1);
    SUCCEED();
}

} // namespace

/* Program start-up through the runtime: __init_app before main, main with
 * the words found on the stack afterwards, its result through exit. */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_output.h"

namespace {

using child_output::collect;
using child_output::drain;
using child_output::fork_piped;
using child_output::Outcome;

Outcome run(const std::string &helper, std::vector<std::string> args)
{
    std::string path = std::string(MORVA0_TEST_BIN_DIR) + "/" + helper;
    int out[2];
    pid_t pid = fork_piped(out);
    if (pid == 0) {
        std::vector<char *> argv{const_cast<char *>(path.c_str())};
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        setenv("MORVA0_HELPER_ENV", "here", 1);
        execv(path.c_str(), argv.data());
        _exit(126);
    }
    return collect(pid, out);
}

TEST(Start, InitAppRunsBeforeMainWhichGetsTheMovedWords)
{
    Outcome r = run("runtime_helper_start", {"7", "two words", ""});
    EXPECT_EQ(r.out, "init_app=1 same=1 below=1 environ=1 argc=4 [7] [two words] [] env=here\n"
                     "atexit ran\n");
    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 7);
}

TEST(Start, PlainProgramThroughTheRuntimesOwnInitApp)
{
    Outcome r = run("runtime_helper_args", {"3", "x"});
    EXPECT_EQ(r.out, "argc=3 [3] [x] environ=1 env=here\n");
    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 3);

    r = run("runtime_helper_args", {});
    EXPECT_EQ(r.out, "argc=1 environ=1 env=here\n");
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0);
}

TEST(Start, FailingModuleInitialisationStopsTheProgram)
{
    setenv("MORVA0_TEST_MODULE_FAILS", "1", 1);
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(err[1], STDERR_FILENO);
        std::string path = std::string(MORVA0_TEST_BIN_DIR) + "/runtime_helper_args";
        execl(path.c_str(), path.c_str(), (char *)nullptr);
        _exit(126);
    }
    unsetenv("MORVA0_TEST_MODULE_FAILS");
    close(err[1]);
    std::string text = drain(err[0]);
    close(err[0]);
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    /* main never ran: it would have printed to standard output */
    EXPECT_EQ(text, "morva0: the module's initialisation failed\n");
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
}

} // namespace

/* The platform layer in a shared object, preloaded into a program that
 * knows nothing of it: the module starts before main, __init_app runs
 * with the program's arguments, main gets them, and the module ends at
 * exit. */
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "child_output.h"

namespace {

using child_output::drain;

TEST(Preload, StartsAnyProgramThroughInitApp)
{
    std::string dir = MORVA0_TEST_BIN_DIR;
    std::string prog = dir + "/runtime_plain_args";
    int out[2], err[2];
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(pipe(err), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        setenv("LD_PRELOAD", (dir + "/runtime_preload.so").c_str(), 1);
        unsetenv("MORVA0_HELPER_ENV");
        execl(prog.c_str(), prog.c_str(), "4", "x", (char *)nullptr);
        _exit(126);
    }
    close(out[1]);
    close(err[1]);
    std::string o = drain(out[0]);
    std::string e = drain(err[0]);
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(o, "argc=3 [4] [x] environ=1 env=-\n");
    EXPECT_EQ(e, "module init\ninit_app argc=3 argv[argc]=null envp=environ\nmodule term\n");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 4);
}

} // namespace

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

#include "process.h"

namespace {

using ts::Outcome;

// Puts the helper's path in front as argv[0], so args holds just the words after it. The vector is
// taken by value, and the caller's stays as it was.
Outcome run(const std::string &helper, std::vector<std::string> args)
{
    args.insert(args.begin(), std::string(MORVA0_TEST_BIN_DIR) + "/" + helper);
    return ts::Process(args, {"MORVA0_HELPER_ENV=here"}).finish();
}

TEST(Start, InitAppRunsBeforeMainWhichGetsTheMovedWords)
{
    // Three words and the program's path make argc 4. The empty word must survive as [], and the
    // one with a space must stay whole. The first word, 7, comes back as the exit status.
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

    // With no words only the path is left, so argc is 1 and the expected status is 0.
    r = run("runtime_helper_args", {});
    EXPECT_EQ(r.out, "argc=1 environ=1 env=here\n");
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0);
}

TEST(Start, FailingModuleInitialisationStopsTheProgram)
{
    // Built without run() because this case needs another environment entry and the error output
    // too.
    Outcome r = ts::Process({std::string(MORVA0_TEST_BIN_DIR) + "/runtime_helper_args"},
                            {"MORVA0_TEST_MODULE_FAILS=1"}, ts::Process::OUT_ERR)
                    .finish();
    /* main never ran: it would have printed to standard output */
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "morva0: the module's initialisation failed\n");
    // The program must die by abort and not by an exit code. WTERMSIG has a meaning only once
    // WIFSIGNALED holds, hence the ASSERT.
    ASSERT_TRUE(WIFSIGNALED(r.status));
    EXPECT_EQ(WTERMSIG(r.status), SIGABRT);
}

} // namespace

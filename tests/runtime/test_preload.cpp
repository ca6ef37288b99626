/* The platform layer in a shared object, preloaded into a program that
 * knows nothing of it: the module starts before main, __init_app runs
 * with the program's arguments, main gets them, and the module ends at
 * exit. */
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "process.h"

namespace {

TEST(Preload, StartsAnyProgramThroughInitApp)
{
    std::string dir = MORVA0_TEST_BIN_DIR;
    std::string prog = dir + "/runtime_plain_args";
    ts::Outcome r = ts::Process({prog, "4", "x"},
                                {"LD_PRELOAD=" + dir + "/runtime_preload.so", "MORVA0_HELPER_ENV"},
                                ts::Process::OUT_ERR)
                        .finish();
    EXPECT_EQ(r.out, "argc=3 [4] [x] environ=1 env=-\n");
    EXPECT_EQ(r.err, "module init\ninit_app argc=3 argv[argc]=null envp=environ\nmodule term\n");
    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 4);
}

} // namespace

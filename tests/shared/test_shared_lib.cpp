/*
 * The shared layer's exports, through libmorva0.so as programs use it.
 */
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "morva0.h"
#include "support.h"

namespace {

const std::string STATS = MORVA0_TEST_BIN_DIR "/shared_helper_stats";

bool ends_with(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

TEST(SharedExports, BindToTheLibrary)
{
    for (const char *name : {"close", "pread", "pread64", "pwrite", "pwrite64", "print_stats"}) {
        void *sym = dlsym(RTLD_DEFAULT, name);
        ASSERT_NE(sym, nullptr) << name;
        Dl_info info;
        ASSERT_NE(dladdr(sym, &info), 0) << name;
        EXPECT_TRUE(ends_with(info.dli_fname, "/libmorva0.so")) << name << " is from "
                                                                 << info.dli_fname;
    }
}

/* The first process of an instance: nothing has used the heap but the
 * start-up itself.  The heap's first block is the first step less the
 * arena's root record (64 bytes). */
TEST(SharedPrintStats, FirstStart)
{
    int status;
    std::string out = run_helper(STATS, {}, sub_instance("stats"), &status);
    EXPECT_EQ(status, 0);
    const char expect[] = "Reserved memory size:  2097152 bytes\n"
                          "Committed memory size: 65536 bytes\n"
                          "Heap size total:       65472 bytes\n"
                          "Heap size used now:    ";
    ASSERT_EQ(out.compare(0, sizeof expect - 1, expect), 0) << out;
    int used = -1;
    char tail[16] = "";
    ASSERT_EQ(sscanf(out.c_str() + sizeof expect - 1, "%d%15[^\n]", &used, tail), 2) << out;
    EXPECT_STREQ(tail, " bytes");
    EXPECT_GT(used, 0);
    EXPECT_LT(used, 65472);
    EXPECT_TRUE(ends_with(out, " bytes\n")) << out;
}

TEST(SharedClose, IsTheRuntimesCloseWithoutLocks)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_EQ(close(fds[0]), 0);
    errno = 0;
    EXPECT_EQ(close(fds[0]), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(close(fds[1]), 0);
    errno = 0;
    EXPECT_EQ(close(-1), -1);
    EXPECT_EQ(errno, EBADF);

    char path[] = "/tmp/morva0-close-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(close(fd), -1);
    EXPECT_EQ(errno, EBADF);
}

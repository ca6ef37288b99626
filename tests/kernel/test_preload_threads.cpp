/* The library preloaded into programs that know nothing of it: it starts
 * no thread of its own for them, so a single-threaded program stays one,
 * as the host's facilities that need one (a new user namespace, the end
 * of the process with its last thread) expect. */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "process.h"
#include "temp_file.h"

namespace {

const std::string PLAIN = MORVA0_TEST_BIN_DIR "/kernel_plain_threads";

struct Ran {
    int status; /* exit code, 128 + signal, or -1 when it did not end */
    std::string out;
};

/* args run with the library preloaded or not.  One that does not end is
 * killed after the support's guard, so that a hang fails the test. */
Ran run(const std::vector<std::string> &args, bool preload)
{
    std::vector<std::string> env;
    if (preload)
        env.push_back("LD_PRELOAD=" MORVA0_LIBRARY);
    ts::Process p(args, env);
    ts::Outcome o = p.finish();
    int st = o.status;
    return {st < 0 ? -1 : WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st), o.out};
}

TEST(PreloadedThreads, ASingleThreadedProgramStaysSingleThreaded)
{
    ts::TempFile f;
    ASSERT_EQ(write(f.fd, "data", 4), 4);
    for (bool preload : {false, true}) {
        SCOPED_TRACE(preload ? "preloaded" : "without the library");
        Ran r = run({PLAIN, "tasks", f.path}, preload);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "1\n") << "threads after pread and a lock";
    }
}

/* A thread that returns ends the process when it was the last one: the
 * child of a fork from a non-main thread, and a process whose main
 * thread has left by pthread_exit. */
TEST(PreloadedThreads, TheLastThreadThatReturnsEndsTheProcess)
{
    struct Case {
        const char *mode;
        const char *out;
    } cases[] = {
        {"fork-in-thread", "child 0\n"},
        {"main-leaves", "last\n"},
    };
    for (const Case &c : cases) {
        for (bool preload : {false, true}) {
            SCOPED_TRACE(std::string(c.mode) + (preload ? ", preloaded" : ", without the library"));
            Ran r = run({PLAIN, c.mode}, preload);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, c.out);
        }
    }
}

/* unshare(CLONE_NEWUSER) refuses a process with more than one thread. */
TEST(PreloadedThreads, UnshareOfTheUserNamespaceWorks)
{
    const std::string unshare = "/usr/bin/unshare";
    if (access(unshare.c_str(), X_OK) != 0)
        GTEST_SKIP() << "unshare is not installed";
    Ran plain = run({unshare, "-U", "true"}, false);
    if (plain.status != 0)
        GTEST_SKIP() << "unshare -U is not permitted on this machine, even without the library "
                        "(status "
                     << plain.status << ")";
    /* The program started in the new namespace has no uid mapped and
     * reads as the overflow uid: its instance must not take the place of
     * the real user of that number. */
    const char *overflow_place = "/dev/shm/morva0-65534";
    const bool there_before = access(overflow_place, F_OK) == 0;
    EXPECT_EQ(run({unshare, "-U", "true"}, true).status, 0);
    if (!there_before) {
        EXPECT_NE(access(overflow_place, F_OK), 0) << overflow_place << " was made";
    }
}

} // namespace

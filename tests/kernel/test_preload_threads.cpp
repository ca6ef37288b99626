/* The library preloaded into programs that know nothing of it: it starts
 * no thread of its own for them, so a single-threaded program stays one,
 * as the host's facilities that need one (a new user namespace, the end
 * of the process with its last thread) expect. */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

const std::string PLAIN = MORVA0_TEST_BIN_DIR "/kernel_plain_threads";

struct Outcome {
    int status; /* exit code, 128 + signal, or -1 when it did not end */
    std::string out;
};

/* Run args with the library preloaded or not.  A program that does not
 * end within the guard is killed, so that a hang fails the test. */
Outcome run(const std::vector<std::string> &args, bool preload)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return {-1, ""};
    pid_t c = fork();
    if (c == 0) {
        dup2(p[1], STDOUT_FILENO);
        if (preload)
            setenv("LD_PRELOAD", MORVA0_LIBRARY, 1);
        std::vector<char *> argv;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(126);
    }
    close(p[1]);
    Outcome r{-1, ""};
    char buf[256];
    struct pollfd pf = {p[0], POLLIN, 0};
    ssize_t n;
    while (poll(&pf, 1, 20000) == 1 && (n = read(p[0], buf, sizeof buf)) > 0)
        r.out.append(buf, size_t(n));
    close(p[0]);
    int st = 0;
    for (int i = 0; i < 2000 && waitpid(c, &st, WNOHANG) == 0; i++)
        usleep(10000);
    if (waitpid(c, &st, WNOHANG) == 0) {
        kill(c, SIGKILL);
        waitpid(c, &st, 0);
        return r;
    }
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

TEST(PreloadedThreads, ASingleThreadedProgramStaysSingleThreaded)
{
    char path[] = "/tmp/preload_threads_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "data", 4), 4);
    close(fd);
    for (bool preload : {false, true}) {
        SCOPED_TRACE(preload ? "preloaded" : "without the library");
        Outcome r = run({PLAIN, "tasks", path}, preload);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "1\n") << "threads after pread and a lock";
    }
    unlink(path);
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
            Outcome r = run({PLAIN, c.mode}, preload);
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
    Outcome plain = run({unshare, "-U", "true"}, false);
    if (plain.status != 0)
        GTEST_SKIP() << "unshare -U is not permitted on this machine, even without the library "
                        "(status "
                     << plain.status << ")";
    EXPECT_EQ(run({unshare, "-U", "true"}, true).status, 0);
}

} // namespace

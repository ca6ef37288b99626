/* fork with the modules' callbacks: order, handle, completions on both
 * sides, and a failing callback failing the whole fork. */
#include <errno.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"
#include "sanitizer.h"
#include "libc.h"
#include "stand_in_module.h"

namespace {

class Fork : public ::testing::Test {
protected:
    void SetUp() override
    {
        test_module::clear();
        test_module::fail("", 0);
        test_module::register_completions(true);
    }
    void TearDown() override
    {
        test_module::fail("", 0);
        test_module::die("");
    }
};

/* No child of this process may be left over after a failed fork. */
void expect_no_children()
{
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST_F(Fork, CallbacksInPriorityOrderCompletionsOnTheirSide)
{
    ts::Process child([] {
        std::string log = test_module::log();
        return write(STDOUT_FILENO, log.data(), log.size()) == ssize_t(log.size()) ? 0 : 1;
    });
    const pid_t pid = child.pid();
    ASSERT_GT(pid, 0);
    ts::Outcome o = child.finish();
    EXPECT_EQ(o.status, 0);

    /* parent: ascending priority, equal ones in list order; then the
     * completions for the parent and for both, in registration order */
    EXPECT_EQ(test_module::log(), "P0a;P0b;P5;Pmax;Xparent@parent;Xboth@parent;");
    EXPECT_EQ(test_module::seen_child(), pid);
    /* child: its memory was copied before the parent's callbacks ran */
    EXPECT_EQ(o.out, "C1;C7;Xchild@child;Xboth@child;");
}

/* With one log for both sides, the whole order shows: the parent's
 * callbacks, then the child's callbacks and completions, and only then
 * does fork return in the parent, after its own completions. */
TEST_F(Fork, ReturnsInTheParentWhenTheChildIsDone)
{
    test_module::share_log(true);
    test_module::clear();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
        _exit(0);
    EXPECT_EQ(test_module::log(), "P0a;P0b;P5;Pmax;C1;C7;Xchild@child;Xboth@child;"
                                  "Xparent@parent;Xboth@parent;");
    test_module::share_log(false);
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
}

TEST_F(Fork, RepeatedForksEachGetTheirOwnCompletions)
{
    for (int i = 0; i < 3; i++) {
        test_module::clear();
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
            _exit(test_module::log() == "C1;C7;Xchild@child;Xboth@child;" ? 0 : 1);
        int status;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << i;
        EXPECT_EQ(test_module::log(), "P0a;P0b;P5;Pmax;Xparent@parent;Xboth@parent;");
    }
}

TEST_F(Fork, FailingCallbackFailsTheFork)
{
    struct Case {
        const char *name;
        int err;
        const char *parent_log;
    } cases[] = {
        /* a parent callback: the later ones do not run */
        {"P0a", EPERM, "P0a;"},
        {"P5", EACCES, "P0a;P0b;P5;"},
        /* the completions registered so far learn of the failure */
        {"Pmax", ENOSPC, "P0a;P0b;P5;Pmax;Xparent@parent!;Xboth@parent!;"},
        /* a child callback: the parent's side had all run */
        {"C1", EMFILE, "P0a;P0b;P5;Pmax;Xparent@parent!;Xboth@parent!;"},
        {"C7", ENOMEM, "P0a;P0b;P5;Pmax;Xparent@parent!;Xboth@parent!;"},
    };
    for (const Case &c : cases) {
        test_module::clear();
        test_module::fail(c.name, c.err);
        errno = 0;
        EXPECT_EQ(fork(), -1) << c.name;
        EXPECT_EQ(errno, c.err) << c.name;
        EXPECT_EQ(test_module::log(), c.parent_log) << c.name;
        /* the child was made, and is gone */
        pid_t child = test_module::seen_child();
        EXPECT_GT(child, 0);
        EXPECT_EQ(kill(child, 0), -1);
        expect_no_children();
    }
    /* and the next fork works again */
    test_module::fail("", 0);
    test_module::clear();
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    ASSERT_GT(pid, 0);
    int status;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(test_module::log(), "P0a;P0b;P5;Pmax;Xparent@parent;Xboth@parent;");
}

TEST_F(Fork, WorkingForkLeavesErrnoAsItWas)
{
    /* as the host's: the callbacks and the waits inside set errno */
    errno = ENOTTY;
    pid_t pid = fork();
    if (pid == 0)
        _exit(errno == ENOTTY ? 0 : 1);
    int seen = errno;
    ASSERT_GT(pid, 0);
    EXPECT_EQ(seen, ENOTTY);
    EXPECT_EQ(ts::wait_status(pid), 0) << "the child's errno";
}

/* Parent and child wait for each other in the middle of a fork; each must
 * see the other end there rather than wait for ever. */
TEST_F(Fork, ChildKilledInItsCallbacksFailsTheFork)
{
    for (const char *name : {"C1", "C7"}) {
        test_module::clear();
        test_module::die(name);
        errno = 0;
        EXPECT_EQ(fork(), -1) << name;
        EXPECT_EQ(errno, EAGAIN) << name;
        /* the parent's completions learn of the failure */
        EXPECT_EQ(test_module::log(), "P0a;P0b;P5;Pmax;Xparent@parent!;Xboth@parent!;") << name;
        pid_t child = test_module::seen_child();
        EXPECT_GT(child, 0);
        EXPECT_EQ(kill(child, 0), -1) << "reaped";
        expect_no_children();
    }
    test_module::die("");
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(ts::wait_status(pid), 0);
}

TEST_F(Fork, ChildEndsWhenItsParentIsKilledInItsCallbacks)
{
    /* A process of its own adopts the orphan (a subreaper), so that the
     * orphan's end can be waited for. */
    ts::Process adopter([] {
        if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
            return 10;
        pid_t parent = fork();
        if (parent == 0) {
            test_module::die("P5");
            fork(); /* the host fork is made; this process dies in P5 */
            _exit(11);
        }
        int st = 0;
        if (parent < 0 || waitpid(parent, &st, 0) != parent || !WIFSIGNALED(st) ||
            WTERMSIG(st) != SIGKILL)
            return 12;
        /* the orphan, now ours: it ends on its own, with nothing run */
        pid_t orphan = 0;
        if (!ts::poll_until([&] { return (orphan = waitpid(-1, &st, WNOHANG)) != 0; }))
            return 13;
        return orphan > 0 && WIFEXITED(st) && WEXITSTATUS(st) == 127 ? 0 : 14;
    });
    EXPECT_EQ(adopter.finish().status, 0);
}

#if defined(UNDER_ADDRESS_SANITIZER) || defined(UNDER_THREAD_SANITIZER)
#define FORK_UNDER_SANITIZER 1
#endif

TEST_F(Fork, ForksFromSeveralThreadsAtOnce)
{
#if defined(FORK_UNDER_SANITIZER)
    GTEST_SKIP() << "the allocator of AddressSanitizer and of ThreadSanitizer keeps its locks "
                    "over no fork: a fork while another thread allocates leaves the child's copy "
                    "locked, and the child's first allocation (its service thread's start) "
                    "waits for ever";
#endif
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10; i++) {
                pid_t pid = fork();
                if (pid == 0)
                    syscall(SYS_exit_group, 7);
                int status;
                if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
                    WEXITSTATUS(status) == 7)
                    good++;
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(good.load(), 40);
}

TEST_F(Fork, ModuleTerminatedNoLongerTakesPart)
{
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        _CRT_term();
        test_module::clear();
        pid_t grandchild = fork();
        if (grandchild == 0)
            syscall(SYS_exit_group, 0);
        waitpid(grandchild, nullptr, 0);
        _exit(grandchild > 0 && test_module::log().empty() ? 0 : 1);
    }
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(Fork, ChildOfSharedMemoryRunsNoCallbacks)
{
    /* vfork's child may only exec or _exit; here it forks, which must be
     * the host's bare fork, and touches nothing of ours */
    test_module::register_completions(false);
    pid_t pid = vfork();
    if (pid == 0) {
        pid_t grandchild = fork();
        if (grandchild == 0)
            syscall(SYS_exit_group, 0);
        syscall(SYS_exit_group, grandchild > 0 ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(test_module::log(), "");
}

} // namespace

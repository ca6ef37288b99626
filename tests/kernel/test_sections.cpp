/* Locked sections: an asynchronous signal that arrives inside one waits for
 * the end of the outermost, then comes as it would have, with its siginfo
 * and once; a fault the thread raises itself does not wait; a stop is
 * taken outside only; asynchronous cancellation waits as well. */
#include <gtest/gtest.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

#include <atomic>

#include "kcore.h"
#include "kernel_support.h"
#include "process.h"

namespace {

/* ThreadSanitizer takes every signal first and runs the handler behind it
 * later, with a copy of the context: what the handler changes in the
 * interrupted context (the mask that holds a signal back) is lost. */
#if defined(__SANITIZE_THREAD__)
constexpr bool MASK_REACHES_CONTEXT = false;
#else
constexpr bool MASK_REACHES_CONTEXT = true;
#endif

/* What the program's handler saw, in order. */
constexpr int SEEN_MAX = 8;
volatile sig_atomic_t g_seen;
siginfo_t g_info[SEEN_MAX];
volatile sig_atomic_t g_depth_at_run = -1;

void record(int, siginfo_t *si, void *)
{
    if (g_seen < SEEN_MAX)
        g_info[g_seen] = *si;
    g_depth_at_run = kern::crit_depth();
    g_seen = g_seen + 1;
}

class Sections : public ::testing::Test {
protected:
    void catch_signal(int sig)
    {
        struct sigaction sa = {};
        sa.sa_sigaction = record;
        sa.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&sa.sa_mask);
        ASSERT_EQ(sigaction(sig, &sa, &old_[sig]), 0);
        caught_.push_back(sig);
    }
    void SetUp() override
    {
        g_seen = 0;
        g_depth_at_run = -1;
        memset(g_info, 0, sizeof g_info);
    }
    void TearDown() override
    {
        for (int sig : caught_)
            sigaction(sig, &old_[sig], nullptr);
    }

    static bool blocked_now(int sig)
    {
        sigset_t cur;
        pthread_sigmask(SIG_BLOCK, nullptr, &cur);
        return sigismember(&cur, sig) == 1;
    }

private:
    struct sigaction old_[NSIG] = {};
    std::vector<int> caught_;
};

/* A signal the thread queues to itself inside nested sections runs the
 * handler only at the outermost exit, outside, once, with the sender's
 * pid and value; the mask the section had comes back. */
TEST_F(Sections, HeldBackSignalComesOnceWithItsSiginfoAfterTheOutermost)
{
    catch_signal(SIGUSR1);
    ASSERT_FALSE(blocked_now(SIGUSR1));
    kern::crit_enter();
    kern::crit_enter();
    union sigval v;
    v.sival_int = 4711;
    ASSERT_EQ(sigqueue(getpid(), SIGUSR1, v), 0);
    EXPECT_EQ(g_seen, 0);
    if (MASK_REACHES_CONTEXT) {
        EXPECT_TRUE(blocked_now(SIGUSR1)); /* a second one would wait in the kernel */
    }
    kern::crit_leave();
    EXPECT_EQ(g_seen, 0);
    kern::crit_leave();
    ASSERT_EQ(g_seen, 1);
    EXPECT_EQ(g_depth_at_run, 0);
    EXPECT_EQ(g_info[0].si_signo, SIGUSR1);
    EXPECT_EQ(g_info[0].si_code, SI_QUEUE);
    EXPECT_EQ(g_info[0].si_pid, getpid());
    EXPECT_EQ(g_info[0].si_value.sival_int, 4711);
    EXPECT_FALSE(blocked_now(SIGUSR1));
}

/* From another process, at a moment the section does not choose: the
 * handler sees that process as the sender. */
TEST_F(Sections, SignalFromAnotherProcessKeepsItsSender)
{
    if (!MASK_REACHES_CONTEXT)
        GTEST_SKIP() << "the arrival is seen by the mask, which ThreadSanitizer's copy of the "
                        "context keeps from this thread";
    catch_signal(SIGUSR2);
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t me = getpid();
    kern::crit_enter();
    pid_t sender = ts::fork_child([&] {
        char c;
        if (read(go[0], &c, 1) != 1)
            return 1;
        union sigval v;
        v.sival_int = 99;
        return sigqueue(me, SIGUSR2, v) == 0 ? 0 : 2;
    }, kt::kfork);
    ASSERT_GT(sender, 0);
    ASSERT_EQ(write(go[1], "g", 1), 1);
    /* held back: the handler's wrapper has blocked it in this context */
    EXPECT_TRUE(ts::poll_until([] { return blocked_now(SIGUSR2); }));
    EXPECT_EQ(g_seen, 0);
    kern::crit_leave();
    EXPECT_EQ(ts::wait_status(sender), 0);
    ASSERT_EQ(g_seen, 1);
    EXPECT_EQ(g_info[0].si_pid, sender);
    EXPECT_EQ(g_info[0].si_code, SI_QUEUE);
    EXPECT_EQ(g_info[0].si_value.sival_int, 99);
    close(go[0]);
    close(go[1]);
}

/* Real-time signals queue: every one held back comes, in the order sent. */
TEST_F(Sections, RealTimeSignalsComeEveryOneInOrder)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer keeps one pending instance of each signal for the handler "
                    "it runs later: real-time signals do not queue under it";
#endif
    const int sig = SIGRTMIN + 3;
    catch_signal(sig);
    kern::crit_enter();
    for (int i = 1; i <= 4; i++) {
        union sigval v;
        v.sival_int = i;
        ASSERT_EQ(sigqueue(getpid(), sig, v), 0);
    }
    EXPECT_EQ(g_seen, 0);
    kern::crit_leave();
    ASSERT_EQ(g_seen, 4);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(g_info[i].si_value.sival_int, i + 1) << i;
}

/* A signal the program blocked itself stays blocked after the section. */
TEST_F(Sections, ASignalTheProgramBlockedStaysBlocked)
{
    catch_signal(SIGUSR1);
    sigset_t one, old;
    sigemptyset(&one);
    sigaddset(&one, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &one, &old), 0);
    kern::crit_enter();
    ASSERT_EQ(raise(SIGUSR1), 0);
    kern::crit_leave();
    EXPECT_EQ(g_seen, 0);
    EXPECT_TRUE(blocked_now(SIGUSR1));
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &old, nullptr), 0);
    EXPECT_EQ(g_seen, 1);
}

sigjmp_buf g_fault_jump;
void on_segv(int, siginfo_t *, void *)
{
    g_seen = g_seen + 1;
    siglongjmp(g_fault_jump, 1);
}

/* A fault the thread raises itself cannot wait: the instruction would
 * only fault again.  The program's handler runs inside the section. */
TEST_F(Sections, AFaultOfTheThreadsOwnIsNotHeldBack)
{
    struct sigaction sa = {}, old = {};
    sa.sa_sigaction = on_segv;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    ASSERT_EQ(sigaction(SIGSEGV, &sa, &old), 0);
    kern::crit_enter();
    if (sigsetjmp(g_fault_jump, 1) == 0)
        *static_cast<volatile int *>(page) = 1;
    int seen_inside = g_seen;
    kern::crit_leave();
    sigaction(SIGSEGV, &old, nullptr);
    munmap(page, 4096);
    EXPECT_EQ(seen_inside, 1);
}

/* An ending signal at its default inside a section: the process goes on
 * to the end of the section, then ends by that signal. */
TEST_F(Sections, EndingSignalEndsTheProcessAfterTheSection)
{
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t child = ts::fork_child(
        [&] {
            kern::crit_enter();
            raise(SIGTERM);
            if (write(out[1], "s", 1) != 1)
                return 1;
            kern::crit_leave();
            return 0;
        },
        kt::kfork);
    close(out[1]);
    char c = 0;
    EXPECT_EQ(read(out[0], &c, 1), 1);
    EXPECT_EQ(c, 's');
    int st = ts::wait_status(child);
    ASSERT_TRUE(WIFSIGNALED(st)) << st;
    EXPECT_EQ(WTERMSIG(st), SIGTERM);
    close(out[0]);
}

char proc_state(pid_t pid)
{
    char path[64], buf[512];
    snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    FILE *f = fopen(path, "r");
    if (!f)
        return '?';
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    const char *p = strrchr(buf, ')');
    return p && p[1] == ' ' ? p[2] : '?';
}

/* SIGTSTP at its default inside a section: the process does not stop
 * until the section ends, then stops as the host's default stops it (the
 * parent sees SIGTSTP), and goes on after SIGCONT; the program still
 * reads SIG_DFL. */
TEST_F(Sections, StopWaitsForTheEndOfTheSectionThenStopsAsTheDefault)
{
    int out[2], go[2];
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t child = ts::fork_child(
        [&] {
            /* a group of its own with a parent outside: not orphaned */
            setpgid(0, 0);
            struct sigaction now = {};
            sigaction(SIGTSTP, nullptr, &now);
            if (now.sa_handler != SIG_DFL)
                return 3;
            kern::crit_enter();
            raise(SIGTSTP);
            if (write(out[1], "h", 1) != 1)
                return 1;
            char c;
            if (read(go[0], &c, 1) != 1)
                return 2;
            kern::crit_leave(); /* stops here */
            return write(out[1], "r", 1) == 1 ? 0 : 4;
        },
        kt::kfork);
    ASSERT_GT(child, 0);
    char c = 0;
    ASSERT_EQ(read(out[0], &c, 1), 1);
    EXPECT_EQ(c, 'h');
    /* in its read, not stopped */
    EXPECT_TRUE(ts::poll_until([&] { return proc_state(child) == 'S'; }));
    int st = 0;
    EXPECT_EQ(waitpid(child, &st, WNOHANG | WUNTRACED), 0);
    ASSERT_EQ(write(go[1], "g", 1), 1);
    ASSERT_EQ(waitpid(child, &st, WUNTRACED), child);
    ASSERT_TRUE(WIFSTOPPED(st)) << st;
    EXPECT_EQ(WSTOPSIG(st), SIGTSTP);
    ASSERT_EQ(kill(child, SIGCONT), 0);
    EXPECT_EQ(read(out[0], &c, 1), 1);
    EXPECT_EQ(c, 'r');
    EXPECT_EQ(ts::wait_status(child), 0);
    for (int fd : {out[0], out[1], go[0], go[1]})
        close(fd);
}

volatile int g_cancel_spin;
volatile int g_left;
volatile int g_after;

/* How the section around the spin is entered: crit_enter, the cheaper
 * entry of a section that reaches no cancellation point, and that one
 * with crit_enter inside it. */
enum Entry { PLAIN, NO_POINTS, NESTED };

void enter(Entry how)
{
    if (how == PLAIN)
        kern::crit_enter();
    else
        kern::crit_enter_no_points();
    if (how == NESTED)
        kern::crit_enter();
}

void leave(Entry how)
{
    if (how == NESTED)
        kern::crit_leave();
    kern::crit_leave();
}

void *cancel_body(void *arg)
{
    const Entry how = *static_cast<Entry *>(arg);
    pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
    enter(how);
    g_cancel_spin = 1;
    while (g_cancel_spin == 1) {
    }
    g_left = 1; /* reached: the cancel waited */
    leave(how);
    for (;;)
        g_after = g_after + 1; /* cancelled in here at the latest */
    return nullptr;
}

/* Asynchronous cancellation waits for the end of the section, and acts
 * as soon as it ends, however the section was entered. */
TEST_F(Sections, AsynchronousCancellationWaitsForTheEnd)
{
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a sanitizer's run-time is not safe to unwind at an arbitrary instruction";
#endif
    for (Entry how : {PLAIN, NO_POINTS, NESTED}) {
        SCOPED_TRACE(how);
        g_cancel_spin = 0;
        g_left = 0;
        g_after = 0;
        pthread_t t;
        ASSERT_EQ(pthread_create(&t, nullptr, cancel_body, &how), 0);
        ASSERT_TRUE(ts::poll_until([] { return g_cancel_spin == 1; }));
        ASSERT_EQ(pthread_cancel(t), 0);
        g_cancel_spin = 2;
        /* (the host's C library reports no PTHREAD_CANCELED for a cancel
         * that acts as the state is enabled again: the result is not
         * compared) */
        ASSERT_TRUE(ts::join_within(t, nullptr));
        EXPECT_EQ(g_left, 1);
        EXPECT_EQ(g_after, 0);
    }
}

struct PointRun {
    Entry how;
    std::atomic<int> spin{0};
    std::atomic<int> reached{0}; /* the cancellation point inside was passed */
};

void *point_body(void *arg)
{
    auto *run = static_cast<PointRun *>(arg);
    enter(run->how);
    run->spin = 1;
    while (run->spin == 1) {
    }
    pthread_testcancel();
    run->reached = 1;
    leave(run->how);
    pthread_testcancel();
    return nullptr;
}

/* A deferred cancellation does not act at a cancellation point inside a
 * section that may reach one (crit_enter's, also inside the cheaper
 * one), and acts at the first one after it. */
TEST_F(Sections, DeferredCancellationWaitsForTheEndOfASectionWithPoints)
{
    for (Entry how : {PLAIN, NESTED}) {
        SCOPED_TRACE(how);
        PointRun run;
        run.how = how;
        pthread_t t;
        ASSERT_EQ(pthread_create(&t, nullptr, point_body, &run), 0);
        ASSERT_TRUE(ts::poll_until([&] { return run.spin == 1; }));
        ASSERT_EQ(pthread_cancel(t), 0);
        run.spin = 2;
        void *res = nullptr;
        ASSERT_TRUE(ts::join_within(t, &res));
        EXPECT_EQ(run.reached.load(), 1);
        EXPECT_EQ(res, PTHREAD_CANCELED);
    }
}

/* A section gives the thread back the cancel state and type it had,
 * whatever they were and however it was entered. */
TEST_F(Sections, CancelStateAndTypeComeBackAsTheyWere)
{
    struct Case {
        int state, type;
    };
    for (Entry how : {PLAIN, NO_POINTS, NESTED})
        for (Case c : {Case{PTHREAD_CANCEL_ENABLE, PTHREAD_CANCEL_DEFERRED},
                       Case{PTHREAD_CANCEL_DISABLE, PTHREAD_CANCEL_DEFERRED},
                       Case{PTHREAD_CANCEL_DISABLE, PTHREAD_CANCEL_ASYNCHRONOUS}}) {
            SCOPED_TRACE(testing::Message() << how << " " << c.state << " " << c.type);
            int old_state, old_type, state, type;
            ASSERT_EQ(pthread_setcancelstate(c.state, &old_state), 0);
            ASSERT_EQ(pthread_setcanceltype(c.type, &old_type), 0);
            enter(how);
            leave(how);
            pthread_setcancelstate(old_state, &state);
            pthread_setcanceltype(old_type, &type);
            EXPECT_EQ(state, c.state);
            EXPECT_EQ(type, c.type);
        }
}

} // namespace

namespace {

volatile sig_atomic_t g_vfork_handled;
void count_vfork(int)
{
    g_vfork_handled = g_vfork_handled + 1;
}

/* A vfork child shares its parent's memory, not its actions: what it sets
 * on its way to an exec must leave the parent's handler in place, as the
 * host keeps it, and the parent's signal still runs it once. */
TEST(VforkChild, SetsNoActionOfItsParent)
{
    struct sigaction sa = {}, old = {}, now = {};
    sa.sa_handler = count_vfork;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR2, &sa, &old), 0);
    g_vfork_handled = 0;
    pid_t child = vfork();
    if (child == 0) {
        struct sigaction dfl = {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        sigaction(SIGUSR2, &dfl, nullptr);
        _exit(0);
    }
    ASSERT_GT(child, 0);
    EXPECT_EQ(ts::wait_status(child), 0);
    ASSERT_EQ(sigaction(SIGUSR2, nullptr, &now), 0);
    ASSERT_EQ(now.sa_handler, count_vfork);
    ASSERT_EQ(raise(SIGUSR2), 0);
    EXPECT_EQ(g_vfork_handled, 1);
    sigaction(SIGUSR2, &old, nullptr);
}

} // namespace

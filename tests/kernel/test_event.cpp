/* Event semaphores across threads and real processes. */
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>

#include <ostream>
#include <thread>
#include <vector>

#include "bad_calls.h"
#include "gate.h"
#include "kernel_support.h"
#include "process.h"
#include "semsys.h"

namespace {

// Output targets for the calls in the table below. They sit at namespace scope so that its
// captureless lambdas can name them, and what the calls leave in them is not checked.
HEV g_e;
ULONG g_n;

// Each row pairs one call with the exact error it must return. Rows that need an output pass a
// valid pointer, so that the handle, flag or name is what gets refused; the row that tests the
// missing output passes null.
const ts::BadCall bad_calls[] = {
    {"post of a made-up handle", [] { return DosPostEventSem(0x777); }, ERROR_INVALID_HANDLE},
    {"wait on handle 0", [] { return DosWaitEventSem(0, 0); }, ERROR_INVALID_HANDLE},
    {"reset of a made-up handle", [] { return DosResetEventSem(0x999, &g_n); },
     ERROR_INVALID_HANDLE},
    {"query of a made-up handle", [] { return DosQueryEventSem(0x999, &g_n); },
     ERROR_INVALID_HANDLE},
    {"close of a made-up handle", [] { return DosCloseEventSem(0x999); }, ERROR_INVALID_HANDLE},
    {"create without output", [] { return DosCreateEventSem(nullptr, nullptr, 0, 0); },
     ERROR_INVALID_PARAMETER},
    {"create with both kinds",
     [] { return DosCreateEventSem(nullptr, &g_e, DCE_POSTONE | DCE_AUTORESET, 0); },
     ERROR_INVALID_PARAMETER},
    {"create with an unknown flag", [] { return DosCreateEventSem(nullptr, &g_e, 0x4, 0); },
     ERROR_INVALID_PARAMETER},
    {"open of a missing name", [] { return DosOpenEventSem("\\SEM32\\NO\\EVENT", &g_e); },
     ERROR_SEM_NOT_FOUND},
    {"bad name", [] { return DosCreateEventSem("EVENT", &g_e, 0, 0); }, ERROR_INVALID_NAME},
    {"mutex handle used as an event",
     [] {
         // The mutex is still open when its handle is posted, so the refusal is about the kind of
         // the handle and not about a stale one. The result is held in r so that the mutex can be
         // closed before returning.
         HMTX m;
         DosCreateMutexSem(nullptr, &m, 0, 0);
         APIRET r = DosPostEventSem(m);
         DosCloseMutexSem(m);
         return r;
     },
     ERROR_INVALID_HANDLE},
};

MORVA0_BAD_CALL_SUITE(EventBadInput, bad_calls);

TEST(Event, PostCountsResetAndTheAlreadyResults)
{
    HEV e;
    // A value no call here should produce: reading 0 after the refused reset shows that the count
    // is written even when the result is ERROR_ALREADY_RESET.
    ULONG n = 99;
    ASSERT_EQ(DosCreateEventSem(nullptr, &e, 0, FALSE), NO_ERROR);
    EXPECT_EQ(DosResetEventSem(e, &n), ERROR_ALREADY_RESET);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(DosPostEventSem(e), NO_ERROR);
    // A post on a posted event reports an error but still counts: one accepted post and two
    // refused ones make the 3 that the query and the reset both read.
    EXPECT_EQ(DosPostEventSem(e), ERROR_ALREADY_POSTED);
    EXPECT_EQ(DosPostEventSem(e), ERROR_ALREADY_POSTED);
    EXPECT_EQ(DosQueryEventSem(e, &n), NO_ERROR);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(DosWaitEventSem(e, 0), NO_ERROR);
    EXPECT_EQ(DosWaitEventSem(e, 0), NO_ERROR) << "stays posted until reset";
    EXPECT_EQ(DosResetEventSem(e, &n), NO_ERROR);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(DosWaitEventSem(e, 0), ERROR_TIMEOUT);
    EXPECT_EQ(DosCloseEventSem(e), NO_ERROR);
}

TEST(Event, CreatedPostedAndTimeouts)
{
    HEV e;
    ASSERT_EQ(DosCreateEventSem(nullptr, &e, DCE_AUTORESET, TRUE), NO_ERROR);
    EXPECT_EQ(DosWaitEventSem(e, 0), NO_ERROR);
    EXPECT_EQ(DosWaitEventSem(e, 0), ERROR_TIMEOUT) << "the wait reset it";
    timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    EXPECT_EQ(DosWaitEventSem(e, 80), ERROR_TIMEOUT);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    // Whole seconds and nanoseconds are subtracted separately, so the second part may be negative:
    // from 5.950 s to 6.030 s gives 1000 - 920 = 80. The division drops fractions, hence the bound
    // of 79 for a wait of 80.
    EXPECT_GE((t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000, 79);
    EXPECT_EQ(DosCloseEventSem(e), NO_ERROR);
}

/* Waiters in several processes; one post; how many are released. */
struct Release {
    const char *kind;
    ULONG flags;
    // How many waits end with NO_ERROR after the single post; the others must run into their
    // timeout.
    int released; /* of WAITERS */
    // Whether the post outlives the waits it released, seen as a count of 1 instead of 0 in the
    // query afterwards.
    bool stays_posted;
};

/* What the test listing shows for a case. */
void PrintTo(const Release &c, std::ostream *os)
{
    *os << c.kind;
}

constexpr int WAITERS = 4;

class EventRelease : public ::testing::TestWithParam<Release> {};

// Each child opens the event, waits, and sends one byte through the gate: 'w' for released, 't'
// for anything else. For the postone case the parent must collect one 'w' and three 't'.
TEST_P(EventRelease, OnePostAgainstWaitersInOtherProcesses)
{
    const Release &p = GetParam();
    HEV e;
    ASSERT_EQ(DosCreateEventSem(nullptr, &e, DC_SEM_SHARED | p.flags, FALSE), NO_ERROR);
    ts::Gate woke;
    pid_t kids[WAITERS];
    for (pid_t &k : kids) {
        k = kt::kfork_child([&] {
            HEV mine = e;
            if (DosOpenEventSem(nullptr, &mine))
                return 1;
            // The wait is bounded because the children that the post does not release must still
            // report and exit. It also has to outlast the time the parent needs to see all of them
            // queued and to post.
            APIRET r = DosWaitEventSem(mine, 3000);
            woke.open(r == NO_ERROR ? 'w' : 't');
            return 0;
        });
    }
    /* post only once every child is in the queue */
    ASSERT_TRUE(ts::poll_until([&] { return kt::queued(e) == WAITERS; }));
    ASSERT_EQ(DosPostEventSem(e), NO_ERROR);
    int released = 0, timed_out = 0;
    for (int i = 0; i < WAITERS; i++) {
        // The bytes arrive in whatever order the children finish, so they are only tallied and not
        // matched to a child.
        int c = woke.pass();
        released += c == 'w';
        timed_out += c == 't';
    }
    EXPECT_EQ(released, p.released) << p.kind;
    EXPECT_EQ(timed_out, WAITERS - p.released) << p.kind;
    ULONG n;
    EXPECT_EQ(DosQueryEventSem(e, &n), NO_ERROR);
    EXPECT_EQ(n, p.stays_posted ? 1u : 0u) << p.kind;
    for (pid_t k : kids)
        EXPECT_EQ(ts::wait_status(k), 0);
    EXPECT_EQ(DosCloseEventSem(e), NO_ERROR);
}

INSTANTIATE_TEST_SUITE_P(Kinds, EventRelease,
                         ::testing::Values(Release{"postone", DCE_POSTONE, 1, false},
                                           Release{"autoreset", DCE_AUTORESET, WAITERS, false},
                                           Release{"manual", 0, WAITERS, true}),
                         [](const ::testing::TestParamInfo<Release> &i) {
                             return std::string(i.param.kind);
                         });

/* Every waiting record of the process in use: one more wait is an error
 * at once, never queued, while a wait of another process still works; the
 * records come back when their waits end. */
TEST(Event, WaitBeyondTheProcessWaitersIsAnError)
{
    HEV e;
    ASSERT_EQ(DosCreateEventSem(nullptr, &e, DC_SEM_SHARED | DCE_AUTORESET, FALSE), NO_ERROR);
    std::vector<std::thread> threads;
    // Atomic because the waiting threads increment it concurrently once the post releases them.
    std::atomic<int> woken{0};
    for (int i = 0; i < kern::WAITERS_PER_PROC; i++)
        threads.emplace_back([&] {
            if (DosWaitEventSem(e, SEM_INDEFINITE_WAIT) == NO_ERROR)
                woken++;
        });
    ASSERT_TRUE(ts::poll_until([&] { return kt::queued(e) == kern::WAITERS_PER_PROC; }));
    EXPECT_EQ(DosWaitEventSem(e, SEM_INDEFINITE_WAIT), ERROR_TOO_MANY_SEM_REQUESTS);
    EXPECT_EQ(DosWaitEventSem(e, 50), ERROR_TOO_MANY_SEM_REQUESTS);
    // An unchanged queue length shows that neither refused wait left an entry behind.
    EXPECT_EQ(kt::queued(e), kern::WAITERS_PER_PROC);
    pid_t c = kt::kfork_child([&] {
        HEV mine = e;
        return DosOpenEventSem(nullptr, &mine) == NO_ERROR &&
                       DosWaitEventSem(mine, 10) == ERROR_TIMEOUT
                   ? 0
                   : 1;
    });
    EXPECT_EQ(ts::wait_status(c), 0) << "another process's wait was refused";
    // The event is auto-reset, so this one post releases the whole queue, and every thread can be
    // joined.
    ASSERT_EQ(DosPostEventSem(e), NO_ERROR);
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(woken, kern::WAITERS_PER_PROC);
    // A timeout proves two things: the wait got a record again, as it would otherwise return
    // ERROR_TOO_MANY_SEM_REQUESTS, and the post did not stay behind.
    EXPECT_EQ(DosWaitEventSem(e, 10), ERROR_TIMEOUT) << "the records did not come back";
    EXPECT_EQ(DosCloseEventSem(e), NO_ERROR);
}

TEST(Event, PostWithoutWaiterIsKeptForTheNextWait)
{
    for (ULONG flags : {ULONG(DCE_POSTONE), ULONG(DCE_AUTORESET)}) {
        HEV e;
        ASSERT_EQ(DosCreateEventSem(nullptr, &e, DC_SEM_SHARED | flags, FALSE), NO_ERROR);
        EXPECT_EQ(DosPostEventSem(e), NO_ERROR);
        EXPECT_EQ(DosPostEventSem(e), ERROR_ALREADY_POSTED);
        // The child starts after both posts. Its first wait takes the kept post and its second
        // times out, so two posts without a waiter satisfy one wait, not two.
        pid_t c = kt::kfork_child([&] {
            HEV mine = e;
            bool ok = DosOpenEventSem(nullptr, &mine) == NO_ERROR &&
                      DosWaitEventSem(mine, 0) == NO_ERROR &&
                      DosWaitEventSem(mine, 0) == ERROR_TIMEOUT;
            return ok ? 0 : 1;
        });
        EXPECT_EQ(ts::wait_status(c), 0) << flags;
        EXPECT_EQ(DosCloseEventSem(e), NO_ERROR);
    }
}

// Does nothing, but has to be installed: the default action of SIGUSR1 would end the test process
// instead of interrupting the wait.
void on_usr1(int) {}

TEST(Event, WaitInterruptedBySignalSaysSo)
{
    HEV e;
    ASSERT_EQ(DosCreateEventSem(nullptr, &e, 0, FALSE), NO_ERROR);
    struct sigaction sa = {}, old;
    sa.sa_handler = on_usr1; /* no SA_RESTART */
    sigaction(SIGUSR1, &sa, &old);
    // Both ids are taken here, on the thread that will wait; inside the lambda the same calls
    // would name the helper thread.
    pthread_t waiter = pthread_self();
    pid_t waiter_tid = gettid();
    std::thread t([&] {
        /* queued comes before asleep: a signal in between would find no
         * wait to end */
        EXPECT_TRUE(ts::poll_until([&] {
            return kt::queued(e) == 1 && ts::syscall_of(getpid(), waiter_tid) == SYS_futex;
        })) << "the wait never slept";
        // Aimed at the one thread, since a signal sent to the process could be handled by the
        // helper and leave the wait asleep.
        pthread_kill(waiter, SIGUSR1);
    });
    APIRET r = DosWaitEventSem(e, 30000);
    t.join();
    // The old action comes back only after the join, when the signal has been sent; restoring it
    // earlier could let SIGUSR1 meet the default action.
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(r, ERROR_INTERRUPT);
    EXPECT_EQ(DosCloseEventSem(e), NO_ERROR) << "the interrupted waiter left the queue";
}

TEST(Event, CloseWhileOwnThreadWaitsIsBusy)
{
    HEV e;
    ASSERT_EQ(DosCreateEventSem(nullptr, &e, 0, FALSE), NO_ERROR);
    HEV second = e;
    ASSERT_EQ(DosOpenEventSem(nullptr, &second), NO_ERROR); /* keeps it alive below */
    // Starts as something other than NO_ERROR, so that the check after the join passes only if the
    // wait itself stored success.
    APIRET r = 1;
    std::thread t([&] { r = DosWaitEventSem(e, 30000); });
    ASSERT_TRUE(ts::poll_until([&] { return kt::queued(e) == 1; }));
    EXPECT_EQ(DosCloseEventSem(e), ERROR_SEM_BUSY);
    EXPECT_EQ(DosPostEventSem(e), NO_ERROR);
    t.join();
    EXPECT_EQ(r, NO_ERROR);
    // The refused close used up no hold: creating and opening made two, these two closes drop
    // them, and the third finds the handle invalid.
    EXPECT_EQ(DosCloseEventSem(e), NO_ERROR);
    EXPECT_EQ(DosCloseEventSem(e), NO_ERROR);
    EXPECT_EQ(DosCloseEventSem(e), ERROR_INVALID_HANDLE);
}

TEST(Event, KilledWaiterDoesNotSwallowAPost)
{
    HEV e;
    ASSERT_EQ(DosCreateEventSem("\\SEM32\\SWALLOW", &e, DCE_POSTONE, FALSE), NO_ERROR);
    ts::Gate started;
    pid_t victim = kt::kfork_child([&] {
        HEV mine;
        if (DosOpenEventSem("\\SEM32\\SWALLOW", &mine))
            return 1;
        started.open('x');
        DosWaitEventSem(mine, SEM_INDEFINITE_WAIT);
        return 1;
    });
    ASSERT_EQ(started.pass(), 'x');
    ASSERT_TRUE(ts::poll_until([&] { return kt::queued(e) == 1; }));
    kill(victim, SIGKILL);
    // Returns only once the victim has ended, so the post below cannot reach it while it is still
    // alive.
    waitpid(victim, nullptr, 0);
    /* the dead waiter is still queued: nobody has reaped it yet */
    EXPECT_EQ(DosPostEventSem(e), NO_ERROR);
    EXPECT_EQ(DosWaitEventSem(e, 0), NO_ERROR) << "the post was kept for a live waiter";
    EXPECT_EQ(DosCloseEventSem(e), NO_ERROR);
}

// Strict alternation: ping is posted again only after pong has answered, which the child posts
// after consuming the previous ping. A post that finds its event still posted therefore counts as
// a failure, and a lost wakeup shows as a 30 s timeout instead of a hang.
TEST(Event, ManyPostsAndWaitsBetweenTwoProcesses)
{
    HEV ping, pong;
    ASSERT_EQ(DosCreateEventSem(nullptr, &ping, DC_SEM_SHARED | DCE_POSTONE, FALSE), NO_ERROR);
    ASSERT_EQ(DosCreateEventSem(nullptr, &pong, DC_SEM_SHARED | DCE_POSTONE, FALSE), NO_ERROR);
    constexpr int ROUNDS = 2000;
    pid_t c = kt::kfork_child([&] {
        HEV a = ping, b = pong;
        if (DosOpenEventSem(nullptr, &a) || DosOpenEventSem(nullptr, &b))
            return 1;
        // The child's exit status tells a failed round, 2, from a failed open, 1.
        for (int i = 0; i < ROUNDS; i++)
            if (DosWaitEventSem(a, 30000) || DosPostEventSem(b))
                return 2;
        return 0;
    });
    int failures = 0;
    for (int i = 0; i < ROUNDS; i++)
        failures += DosPostEventSem(ping) != NO_ERROR || DosWaitEventSem(pong, 30000) != NO_ERROR;
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(ts::wait_status(c), 0);
    EXPECT_EQ(DosCloseEventSem(ping), NO_ERROR);
    EXPECT_EQ(DosCloseEventSem(pong), NO_ERROR);
}

} // namespace

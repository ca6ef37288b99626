/* One-shot timers posting event semaphores. */
#include <gtest/gtest.h>

#include <thread>

#include "gate.h"
#include "kernel_support.h"
#include "process.h"

namespace {

// These tests start timers on event semaphores and judge them by waiting on those events, with
// elapsed time taken from the monotonic clock. They cover a single expiry, a stopped timer, bad
// handles, timers started from several threads, and timers on both sides of a fork. Waits that
// should succeed allow 30 seconds, so a slow machine does not fail them. Waits that should time
// out outlast the timer's delay, so a wrong post would show.
long ms_since(const timespec &t0)
{
    timespec t1;
    clock_gettime(CLOCK_MONOTONIC, &t1);
    return (t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000;
}

TEST(Timer, PostsTheEventOnceAfterTheTime)
{
    HEV e;
    ASSERT_EQ(DosCreateEventSem(nullptr, &e, 0, FALSE), NO_ERROR);
    timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    HTIMER t = 0;
    ASSERT_EQ(DosAsyncTimer(60, e, &t), NO_ERROR);
    EXPECT_NE(t, 0u);
    EXPECT_EQ(DosWaitEventSem(e, 30000), NO_ERROR);
    // The limit is 59 because the integer division in ms_since can drop a fraction of a
    // millisecond.
    EXPECT_GE(ms_since(t0), 59);
    ULONG n;
    // The reset gives the number of posts and also clears the event; without it the next wait
    // would return at once.
    EXPECT_EQ(DosResetEventSem(e, &n), NO_ERROR);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(DosWaitEventSem(e, 150), ERROR_TIMEOUT) << "one shot";
    EXPECT_EQ(DosStopTimer(t), ERROR_INVALID_HANDLE) << "already done";
    EXPECT_EQ(DosCloseEventSem(e), NO_ERROR);
}

TEST(Timer, StoppedTimerPostsNothing)
{
    HEV e;
    ASSERT_EQ(DosCreateEventSem(nullptr, &e, 0, FALSE), NO_ERROR);
    HTIMER t;
    ASSERT_EQ(DosAsyncTimer(80, e, &t), NO_ERROR);
    EXPECT_EQ(DosStopTimer(t), NO_ERROR);
    EXPECT_EQ(DosWaitEventSem(e, 250), ERROR_TIMEOUT);
    EXPECT_EQ(DosStopTimer(t), ERROR_INVALID_HANDLE);
    EXPECT_EQ(DosCloseEventSem(e), NO_ERROR);
}

TEST(Timer, BadInput)
{
    EXPECT_EQ(DosAsyncTimer(10, 0x999, nullptr), ERROR_INVALID_HANDLE);
    HMTX m;
    ASSERT_EQ(DosCreateMutexSem(nullptr, &m, 0, FALSE), NO_ERROR);
    // The handle is live here, so it is the semaphore's kind that is refused, not an unknown
    // handle.
    EXPECT_EQ(DosAsyncTimer(10, m, nullptr), ERROR_INVALID_HANDLE) << "not an event";
    EXPECT_EQ(DosCloseMutexSem(m), NO_ERROR);
    EXPECT_EQ(DosStopTimer(0), ERROR_INVALID_HANDLE);
}

TEST(Timer, SeveralTimersFromSeveralThreadsPostInTimeOrder)
{
    HEV e[3];
    // The delays differ from index order: the events are due as e[1], e[2], e[0].
    const ULONG delay[3] = {120, 20, 70};
    std::vector<std::thread> ts;
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(DosCreateEventSem(nullptr, &e[i], 0, FALSE), NO_ERROR);
        // The index is captured by value because the loop goes on changing it; the arrays go by
        // reference and outlive the threads, which are joined below.
        ts.emplace_back([&, i] { EXPECT_EQ(DosAsyncTimer(delay[i], e[i], nullptr), NO_ERROR); });
    }
    for (std::thread &t : ts)
        t.join();
    EXPECT_EQ(DosWaitEventSem(e[1], 30000), NO_ERROR);
    ULONG n;
    EXPECT_EQ(DosQueryEventSem(e[0], &n), NO_ERROR);
    EXPECT_EQ(n, 0u) << "the 120 ms timer is not due before the 20 ms one";
    EXPECT_EQ(DosWaitEventSem(e[2], 30000), NO_ERROR);
    EXPECT_EQ(DosWaitEventSem(e[0], 30000), NO_ERROR);
    for (HEV h : e)
        EXPECT_EQ(DosCloseEventSem(h), NO_ERROR);
}

TEST(Timer, WorksInAForkedChildAndPostsAcrossProcesses)
{
    HEV shared;
    ASSERT_EQ(DosCreateEventSem(nullptr, &shared, DC_SEM_SHARED, FALSE), NO_ERROR);
    /* a timer of the parent's that is pending at the fork; the timer
     * thread is started and idle first (a fork while a new thread is
     * still starting copies the sanitizers' allocator locked) */
    HEV mine;
    ULONG n;
    ASSERT_EQ(DosCreateEventSem(nullptr, &mine, 0, FALSE), NO_ERROR);
    ASSERT_EQ(DosAsyncTimer(1, mine, nullptr), NO_ERROR);
    ASSERT_EQ(DosWaitEventSem(mine, 30000), NO_ERROR);
    // Without this reset the 1 ms timer's post would satisfy the last wait on this event, whatever
    // became of the 200 ms timer.
    ASSERT_EQ(DosResetEventSem(mine, &n), NO_ERROR);
    ASSERT_EQ(DosAsyncTimer(200, mine, nullptr), NO_ERROR);
    pid_t c = kt::kfork_child([&] {
        HEV s = shared, own;
        // The first failing call ends the chain, and the child then exits with 1.
        bool ok = DosOpenEventSem(nullptr, &s) == NO_ERROR &&
                  DosCreateEventSem(nullptr, &own, 0, FALSE) == NO_ERROR &&
                  DosAsyncTimer(20, own, nullptr) == NO_ERROR &&
                  DosWaitEventSem(own, 30000) == NO_ERROR &&
                  DosAsyncTimer(20, s, nullptr) == NO_ERROR;
        /* stay until the timer thread has posted the parent's event */
        ok = ok && DosWaitEventSem(s, 30000) == NO_ERROR;
        return ok ? 0 : 1;
    });
    EXPECT_EQ(DosWaitEventSem(shared, 30000), NO_ERROR) << "posted by the child's timer";
    EXPECT_EQ(ts::wait_status(c), 0);
    EXPECT_EQ(DosWaitEventSem(mine, 30000), NO_ERROR) << "the parent's timer survived the fork";
    EXPECT_EQ(DosCloseEventSem(shared), NO_ERROR);
    EXPECT_EQ(DosCloseEventSem(mine), NO_ERROR);
}

} // namespace

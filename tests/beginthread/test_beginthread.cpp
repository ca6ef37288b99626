/* _beginthread as a program sees it: the start routine runs with its
 * argument on a thread whose kernel id is the result; bad requests start
 * nothing and say why. */
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ostream>

#include "bad_calls.h"
#include "morva0.h"

namespace {

// Each case runs record on a new thread, which writes what it saw into the Seen that g_seen points
// to. The result travels through that global because the routine's one argument is itself under
// test, and is null in one case. The test reads the fields only after its wait on done succeeds.
struct Seen {
    void *arg = nullptr;
    pid_t tid = -1;
    sem_t done;
};

Seen *g_seen;

void record(void *arg)
{
    g_seen->arg = arg;
    g_seen->tid = gettid();
    // Posted last, so that arg and tid are already written when the waiting test wakes.
    sem_post(&g_seen->done);
}

struct StartCase {
    const char *name;
    void *arg;
    unsigned stack_size;
};

/* What the test listing shows for a case. */
void PrintTo(const StartCase &c, std::ostream *os)
{
    *os << c.name;
}

class LibBeginThread : public ::testing::TestWithParam<StartCase> {};

TEST_P(LibBeginThread, RunsTheRoutineWithItsArgument)
{
    Seen seen;
    sem_init(&seen.done, 0, 0);
    g_seen = &seen;
    int tid = _beginthread(record, nullptr, GetParam().stack_size, GetParam().arg);
    ASSERT_GT(tid, 0) << strerror(errno);
    timespec limit;
    // sem_timedwait takes an absolute CLOCK_REALTIME time, so the limit is now plus 30 seconds.
    clock_gettime(CLOCK_REALTIME, &limit);
    limit.tv_sec += 30;
    ASSERT_EQ(sem_timedwait(&seen.done, &limit), 0);
    EXPECT_EQ(seen.arg, GetParam().arg);
    EXPECT_EQ(seen.tid, tid);
    EXPECT_NE(tid, gettid());
    sem_destroy(&seen.done);
}

int g_value;

// A stack size of 0 must be accepted, as must 1u << 20 (1048576 bytes); 16 is refused in the error
// test below.
INSTANTIATE_TEST_SUITE_P(Requests, LibBeginThread,
                         ::testing::Values(StartCase{"null_argument", nullptr, 0},
                                           StartCase{"pointer_argument", &g_value, 0},
                                           StartCase{"own_stack_size", &g_value, 1u << 20}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(LibBeginThreadErrors, NothingStartsForABadRequest)
{
    const ts::BadCall calls[] = {
        {"stack below the least", [] { return _beginthread(record, nullptr, 16, nullptr); }, -1,
         EINVAL},
        {"no start routine", [] { return _beginthread(nullptr, nullptr, 0, nullptr); }, -1,
         EINVAL},
    };
    ts::expect_all_fail(calls);
}

} // namespace

/*
 * poll over real descriptors, through the library's select: the events
 * each entry gets back, the count, the time-out, and the calls that must
 * fail without writing a single revents.
 */
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ostream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "descriptors.h"
#include "process.h"

namespace {

/* A revents value no call could produce, to tell entries poll did not
 * write. */
constexpr short stale = 0x4a00;

struct Entry {
    Fd fd;
    short events;
    short revents; /* expected on return; stale: not written */
};

struct PollCase {
    const char *name;
    std::vector<Entry> entries;
    int timeout;
    int result;
    int error; /* errno when result is -1 */
    bool waits = false; /* sits out the whole time-out */
};

/* Listings then name the case, and the test command takes that name
 * in place of the case's number. */
void PrintTo(const PollCase &c, std::ostream *os)
{
    *os << c.name;
}

const PollCase poll_cases[] = {
    {"regular_file_ready_without_time_out",
     {{Fd::File, POLLIN | POLLOUT, POLLIN | POLLOUT}}, -1, 2, 0},
    {"exception_result_replaces_read_result",
     {{Fd::File, POLLIN | POLLPRI, POLLPRI}}, -1, 2, 0},
    {"every_selecting_event_on_a_regular_file",
     {{Fd::File, POLLIN | POLLRDNORM | POLLPRI | POLLRDBAND | POLLOUT | POLLWRBAND,
       POLLPRI | POLLRDBAND | POLLOUT | POLLWRBAND}},
     -1, 3, 0},
    {"negative_descriptor_keeps_its_revents",
     {{Fd::Negative, POLLIN | POLLOUT, stale}, {Fd::File, POLLIN, POLLIN}}, -1, 1, 0},
    {"events_that_select_no_set_return_nothing",
     {{Fd::File, POLLHUP | POLLERR | POLLNVAL, 0}}, 0, 0, 0},
    {"regular_file_makes_idle_pipe_only_polled",
     {{Fd::File, POLLIN, POLLIN}, {Fd::IdlePipe, POLLIN, 0}}, 10000, 1, 0},
    {"pipes_and_socket_answered_by_the_host",
     {{Fd::ReadablePipe, POLLIN | POLLRDNORM, POLLIN | POLLRDNORM},
      {Fd::IdlePipe, POLLIN, 0},
      {Fd::Socket, POLLIN | POLLOUT, POLLOUT},
      {Fd::PipeWriter, POLLOUT, POLLOUT}},
     0, 3, 0},
    {"hung_up_pipe_reads_as_readable_only",
     {{Fd::HungPipe, POLLIN, POLLIN}}, 0, 1, 0},
    {"descriptor_named_twice_counts_once_per_set",
     {{Fd::File, POLLIN, POLLIN}, {Fd::File, POLLIN, POLLIN}, {Fd::File, POLLOUT, POLLOUT}},
     0, 2, 0},
    {"idle_pipe_waits_for_the_time_out",
     {{Fd::IdlePipe, POLLIN | POLLPRI, 0}}, 200, 0, 0, true},
    {"only_negative_descriptors_only_wait",
     {{Fd::Negative, POLLIN, stale}}, 200, 0, 0, true},
    {"closed_descriptor_fails_the_call_untouched",
     {{Fd::File, POLLIN, stale}, {Fd::Closed, POLLIN, stale}, {Fd::Negative, POLLIN, stale}},
     10000, -1, EBADF},
    {"descriptor_beyond_a_set_fails_untouched",
     {{Fd::File, POLLIN, stale}, {Fd::Beyond, POLLIN, stale}}, 0, -1, EINVAL},
    /* -5 becomes 0 s and -5000 us, which the host refuses rather than
     * waiting for ever. */
    {"negative_time_out_is_not_endless",
     {{Fd::IdlePipe, POLLIN, stale}}, -5, -1, EINVAL},
    {"negative_time_out_with_regular_file_answers_at_once",
     {{Fd::File, POLLIN, POLLIN}, {Fd::IdlePipe, POLLIN, 0}}, -1500, 1, 0},
};

class PollTable : public Descriptors, public ::testing::WithParamInterface<PollCase> {};

TEST_P(PollTable, Case)
{
    const PollCase &c = GetParam();
    std::vector<struct pollfd> array;
    for (const Entry &e : c.entries)
        array.push_back({fd(e.fd), e.events, stale});

    errno = 0;
    double start = now_seconds();
    int rc;
    {
        HangGuard guard(30);
        rc = poll(array.data(), array.size(), c.timeout);
    }
    int error = errno;
    double elapsed = now_seconds() - start;

    EXPECT_EQ(rc, c.result);
    if (c.result == -1) {
        EXPECT_EQ(error, c.error) << strerror(error);
    }
    for (size_t i = 0; i < array.size(); i++)
        EXPECT_EQ(array[i].revents, c.entries[i].revents) << "entry " << i;
    if (c.waits)
        EXPECT_GE(elapsed, c.timeout / 1000.0 / 2);
    else
        EXPECT_LT(elapsed, at_once_limit);
}

INSTANTIATE_TEST_SUITE_P(Poll, PollTable, ::testing::ValuesIn(poll_cases));

class PollWait : public Descriptors {};

TEST_F(PollWait, NoEntriesOnlyWait)
{
    struct pollfd entry = {fd(Fd::File), POLLIN, stale};
    double start = now_seconds();
    EXPECT_EQ(poll(&entry, 0, 200), 0);
    EXPECT_GE(now_seconds() - start, 0.1);
    EXPECT_EQ(entry.revents, stale);

    start = now_seconds();
    EXPECT_EQ(poll(nullptr, 0, 200), 0);
    EXPECT_GE(now_seconds() - start, 0.1);
}

TEST_F(PollWait, NullArrayWithEntriesFails)
{
    /* through a variable, since the compiler rejects a literal null here */
    struct pollfd *volatile none = nullptr;
    errno = 0;
    EXPECT_EQ(poll(none, 3, -1), -1);
    EXPECT_EQ(errno, EFAULT);
}

/* -1 is the one value that means no limit: the call sleeps until another
 * thread makes the pipe readable, once it is asleep in the host's wait. */
TEST_F(PollWait, NoLimitWaitsUntilReady)
{
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const pid_t waiter = gettid();
    std::thread writer([&] {
        /* the guard's alarm is for the waiting thread */
        sigset_t alarm_only;
        sigemptyset(&alarm_only);
        sigaddset(&alarm_only, SIGALRM);
        pthread_sigmask(SIG_BLOCK, &alarm_only, nullptr);
        EXPECT_TRUE(ts::poll_until([&] {
            long nr = ts::syscall_of(getpid(), waiter);
            return nr == SYS_select || nr == SYS_pselect6;
        })) << "poll never waited";
        EXPECT_EQ(write(ends[1], "x", 1), 1);
    });
    struct pollfd entry = {ends[0], POLLIN, stale};
    int rc;
    {
        HangGuard guard(30);
        rc = poll(&entry, 1, -1);
    }
    writer.join();
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(entry.revents, POLLIN);
    close(ends[0]);
    close(ends[1]);
}

} // namespace

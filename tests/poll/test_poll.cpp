/*
 * poll over real descriptors: the events each entry gets back, the count,
 * the time-out, and the calls that must fail without writing a single
 * revents.  Every case runs with its descriptors where select can hold
 * them, moved above FD_SETSIZE, and half of them moved: the caller sees
 * the same answers either way.
 */
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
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

/* The result counts entries, not the sets they are ready in. */
const PollCase poll_cases[] = {
    {"regular_file_ready_without_time_out",
     {{Fd::File, POLLIN | POLLOUT, POLLIN | POLLOUT}}, -1, 1, 0},
    {"exception_result_replaces_read_result",
     {{Fd::File, POLLIN | POLLPRI, POLLPRI}}, -1, 1, 0},
    {"every_selecting_event_on_a_regular_file",
     {{Fd::File, POLLIN | POLLRDNORM | POLLPRI | POLLRDBAND | POLLOUT | POLLWRBAND,
       POLLPRI | POLLRDBAND | POLLOUT | POLLWRBAND}},
     -1, 1, 0},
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
     {{Fd::HungPipe, POLLIN | POLLOUT, POLLIN}}, 0, 1, 0},
    {"descriptor_named_twice_counts_once_per_entry",
     {{Fd::File, POLLIN, POLLIN}, {Fd::File, POLLIN, POLLIN}, {Fd::File, POLLOUT, POLLOUT}},
     0, 3, 0},
    {"idle_pipe_waits_for_the_time_out",
     {{Fd::IdlePipe, POLLIN | POLLPRI, 0}}, 200, 0, 0, true},
    {"only_negative_descriptors_only_wait",
     {{Fd::Negative, POLLIN, stale}}, 200, 0, 0, true},
    {"closed_descriptor_fails_the_call_untouched",
     {{Fd::File, POLLIN, stale}, {Fd::Closed, POLLIN, stale}, {Fd::Negative, POLLIN, stale}},
     10000, -1, EBADF},
    {"closed_descriptor_beyond_a_set_fails_untouched",
     {{Fd::File, POLLIN, stale}, {Fd::Beyond, POLLIN, stale}}, 0, -1, EBADF},
    {"closed_descriptor_asked_for_nothing_is_not_looked_at",
     {{Fd::Closed, 0, 0}, {Fd::Beyond, POLLHUP, 0}, {Fd::File, POLLOUT, POLLOUT}}, 0, 1, 0},
    {"negative_time_out_with_regular_file_answers_at_once",
     {{Fd::File, POLLIN, POLLIN}, {Fd::IdlePipe, POLLIN, 0}}, -1500, 1, 0},
};

/* Where a case's descriptors are: at their own numbers, which select
 * holds, or duplicated to numbers above FD_SETSIZE. */
enum class Place { Own, High, Alternate };

const char *place_name(Place place)
{
    switch (place) {
    case Place::Own: return "own";
    case Place::High: return "high";
    case Place::Alternate: return "alternate";
    }
    return "?";
}

void PrintTo(Place place, std::ostream *os)
{
    *os << place_name(place);
}

/* A number above FD_SETSIZE for each kind of descriptor, so that an entry
 * naming a descriptor twice names one number twice. */
int high_number(Fd which)
{
    return FD_SETSIZE + 16 + static_cast<int>(which);
}

class PollFixture : public Descriptors {
protected:
    void SetUp() override
    {
        Descriptors::SetUp();
        struct rlimit limit;
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
        const rlim_t needed = high_number(Fd::Negative) + 1; /* the last kind */
        if (limit.rlim_cur < needed) {
            if (limit.rlim_max < needed)
                GTEST_SKIP() << "descriptors above " << limit.rlim_max << " not allowed";
            limit.rlim_cur = needed;
            ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
        }
    }

    void TearDown() override
    {
        for (int fd : moved_)
            close(fd);
        Descriptors::TearDown();
    }

    /* The descriptor's number at the given place; a number that names
     * nothing moves to one that names nothing either. */
    int placed(Fd which, bool high)
    {
        const int own = fd(which);
        if (!high || own < 0)
            return own;
        const int number = high_number(which);
        if (which == Fd::Closed || which == Fd::Beyond)
            return number;
        EXPECT_EQ(dup2(own, number), number) << strerror(errno);
        moved_.push_back(number);
        return number;
    }

private:
    std::vector<int> moved_;
};

class PollTable : public PollFixture,
                  public ::testing::WithParamInterface<std::tuple<PollCase, Place>> {};

TEST_P(PollTable, Case)
{
    const PollCase &c = std::get<0>(GetParam());
    const Place place = std::get<1>(GetParam());
    std::vector<struct pollfd> array;
    for (size_t i = 0; i < c.entries.size(); i++) {
        const bool high = place == Place::High || (place == Place::Alternate && i % 2 == 1);
        array.push_back({placed(c.entries[i].fd, high), c.entries[i].events, stale});
    }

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

INSTANTIATE_TEST_SUITE_P(
    Poll, PollTable,
    ::testing::Combine(::testing::ValuesIn(poll_cases),
                       ::testing::Values(Place::Own, Place::High, Place::Alternate)),
    [](const ::testing::TestParamInfo<PollTable::ParamType> &info) {
        return std::string(std::get<0>(info.param).name) + "_" +
               place_name(std::get<1>(info.param));
    });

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

/* Whether the thread sleeps in the host's wait: select for descriptors a
 * set holds, poll for those above. */
bool in_host_wait(pid_t tid)
{
    const long nr = ts::syscall_of(getpid(), tid);
    return nr == SYS_select || nr == SYS_pselect6 || nr == SYS_poll || nr == SYS_ppoll;
}

/* Every negative time-out waits without limit, as the host's poll does,
 * on either side of FD_SETSIZE. */
class PollEndless : public PollFixture,
                    public ::testing::WithParamInterface<std::tuple<int, Place>> {};

TEST_P(PollEndless, WaitsUntilReady)
{
    const int timeout = std::get<0>(GetParam());
    const bool high = std::get<1>(GetParam()) == Place::High;
    struct pollfd entry = {placed(Fd::IdlePipe, high), POLLIN, stale};
    std::atomic<pid_t> poller{0};
    std::atomic<bool> returned{false};

    std::thread writer([&] {
        /* the guard's alarm is for the polling thread */
        sigset_t alarm_only;
        sigemptyset(&alarm_only);
        sigaddset(&alarm_only, SIGALRM);
        pthread_sigmask(SIG_BLOCK, &alarm_only, nullptr);
        /* Once the poller has announced itself, nothing but the poll can
         * put it into the host's wait. */
        EXPECT_TRUE(ts::poll_until([&] { return returned || (poller != 0 && in_host_wait(poller)); }))
            << "poll never waited";
        EXPECT_FALSE(returned) << "poll came back before the pipe was readable";
        EXPECT_EQ(write(fd(Fd::PipeWriter), "x", 1), 1);
    });
    int rc;
    {
        HangGuard guard(60);
        poller = gettid();
        rc = poll(&entry, 1, timeout);
        returned = true;
    }
    writer.join();
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(entry.revents, POLLIN);
}

INSTANTIATE_TEST_SUITE_P(Poll, PollEndless,
                         ::testing::Combine(::testing::Values(-1, -5),
                                            ::testing::Values(Place::Own, Place::High)),
                         [](const ::testing::TestParamInfo<PollEndless::ParamType> &info) {
                             const int timeout = std::get<0>(info.param);
                             return "minus_" + std::to_string(-timeout) + "_" +
                                    place_name(std::get<1>(info.param));
                         });

} // namespace

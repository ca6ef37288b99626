/*
 * select over real descriptors: regular files answered at once and in
 * every set, everything else left to the host, and the caller's sets and
 * time-out treated as a program expects.
 */
#include <errno.h>
#include <string.h>
#include <sys/select.h>
#include <sys/time.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "descriptors.h"

namespace {

using Fds = std::optional<std::vector<Fd>>;

const Fds no_set = std::nullopt; /* the set is passed as NULL */

// The result holds a value even for an empty list: fds({}) passes a real set without named
// descriptors, where no_set passes NULL.
Fds fds(std::initializer_list<Fd> list)
{
    return std::vector<Fd>(list);
}

// Kept apart from 0, which is a real time-out that makes select poll once and return.
constexpr long no_limit = -1;

// One row of the table: what goes into select and what must come out. An output set must hold a
// value wherever its input set does, since the test dereferences it then; for a NULL input the
// output is not looked at.
struct SelectCase {
    const char *name;
    Fds read, write, except;
    long timeout_ms; /* no_limit: NULL */
    int result;
    int error; /* errno when result is -1 */
    Fds read_out, write_out, except_out;
    // When false, the call must instead return within at_once_limit, whatever time-out the row
    // gives.
    bool waits = false; /* sits out the whole time-out */
    // False means that the timeval is not checked, not that it must change.
    bool timeval_kept = false;
    // Wins over nfds_above when both are given.
    std::optional<int> nfds = std::nullopt;  /* default: above every named descriptor */
    std::optional<Fd> nfds_above = std::nullopt; /* nfds just above this one */
};

/* Listings then name the case, and the test command takes that name
 * in place of the case's number. */
void PrintTo(const SelectCase &c, std::ostream *os)
{
    *os << c.name;
}

// A result counts bits over all the sets, not distinct descriptors: in the first row File and
// File2 are readable and File is writable, which makes 3. A result of -1 does not imply untouched
// sets: the EBADF row expects them cut down to File, while the EINVAL row expects them as they
// went in. The row with nfds_above relies on Closed having a higher number than File; a lower one
// would fall below nfds and be examined.
const SelectCase select_cases[] = {
    {.name = "regular_files_only_do_not_wait_without_time_out",
     .read = fds({Fd::File, Fd::File2}), .write = fds({Fd::File}), .except = no_set,
     .timeout_ms = no_limit, .result = 3, .error = 0,
     .read_out = fds({Fd::File, Fd::File2}), .write_out = fds({Fd::File}), .except_out = no_set},
    {.name = "regular_file_is_ready_in_every_set",
     .read = fds({Fd::File}), .write = fds({Fd::File}), .except = fds({Fd::File}),
     .timeout_ms = 10000, .result = 3, .error = 0,
     .read_out = fds({Fd::File}), .write_out = fds({Fd::File}), .except_out = fds({Fd::File}),
     .timeval_kept = true},
    {.name = "regular_file_makes_idle_pipe_only_polled",
     .read = fds({Fd::File, Fd::IdlePipe}), .write = no_set, .except = no_set,
     .timeout_ms = 10000, .result = 1, .error = 0,
     .read_out = fds({Fd::File}), .write_out = no_set, .except_out = no_set,
     .timeval_kept = true},
    {.name = "regular_file_and_readable_pipe_both_ready",
     .read = fds({Fd::File, Fd::ReadablePipe}), .write = fds({}), .except = fds({Fd::IdlePipe}),
     .timeout_ms = 10000, .result = 2, .error = 0,
     .read_out = fds({Fd::File, Fd::ReadablePipe}), .write_out = fds({}), .except_out = fds({}),
     .timeval_kept = true},
    {.name = "pipes_and_socket_answered_by_the_host",
     .read = fds({Fd::IdlePipe, Fd::ReadablePipe, Fd::Socket}),
     .write = fds({Fd::PipeWriter, Fd::Socket}), .except = fds({Fd::Socket}),
     .timeout_ms = 0, .result = 3, .error = 0,
     .read_out = fds({Fd::ReadablePipe}), .write_out = fds({Fd::PipeWriter, Fd::Socket}),
     .except_out = fds({})},
    {.name = "idle_pipe_waits_for_the_time_out",
     .read = fds({Fd::IdlePipe}), .write = no_set, .except = fds({Fd::IdlePipe}),
     .timeout_ms = 200, .result = 0, .error = 0,
     .read_out = fds({}), .write_out = no_set, .except_out = fds({}), .waits = true},
    {.name = "failing_host_call_leaves_only_regular_files",
     .read = fds({Fd::File, Fd::Closed}), .write = fds({Fd::File, Fd::PipeWriter}),
     .except = no_set, .timeout_ms = 10000, .result = -1, .error = EBADF,
     .read_out = fds({Fd::File}), .write_out = fds({Fd::File}), .except_out = no_set,
     .timeval_kept = true},
    {.name = "descriptors_at_and_above_nfds_are_not_examined",
     .read = fds({Fd::File, Fd::Closed}), .write = no_set, .except = fds({Fd::Closed}),
     .timeout_ms = 10000, .result = 1, .error = 0,
     .read_out = fds({Fd::File, Fd::Closed}), .write_out = no_set,
     .except_out = fds({Fd::Closed}), .nfds_above = Fd::File},
    {.name = "nfds_zero_only_waits",
     .read = fds({Fd::File}), .write = fds({Fd::IdlePipe}), .except = no_set,
     .timeout_ms = 200, .result = 0, .error = 0,
     .read_out = fds({Fd::File}), .write_out = fds({Fd::IdlePipe}), .except_out = no_set,
     .waits = true, .nfds = 0},
    {.name = "negative_nfds_only_waits",
     .read = fds({Fd::File, Fd::Closed}), .write = no_set, .except = no_set,
     .timeout_ms = 200, .result = 0, .error = 0,
     .read_out = fds({Fd::File, Fd::Closed}), .write_out = no_set,
     .except_out = no_set, .waits = true, .nfds = -1},
    {.name = "no_sets_only_waits",
     .read = no_set, .write = no_set, .except = no_set,
     .timeout_ms = 200, .result = 0, .error = 0,
     .read_out = no_set, .write_out = no_set, .except_out = no_set,
     .waits = true, .nfds = 16},
    {.name = "empty_sets_only_wait",
     .read = fds({}), .write = fds({}), .except = fds({}),
     .timeout_ms = 200, .result = 0, .error = 0,
     .read_out = fds({}), .write_out = fds({}), .except_out = fds({}), .waits = true, .nfds = 16},
    {.name = "nfds_of_a_full_set_scans_it_all",
     .read = fds({Fd::File}), .write = fds({Fd::File2}), .except = no_set,
     .timeout_ms = no_limit, .result = 2, .error = 0,
     .read_out = fds({Fd::File}), .write_out = fds({Fd::File2}), .except_out = no_set,
     .nfds = FD_SETSIZE},
    {.name = "nfds_beyond_a_set_fails_untouched",
     .read = fds({Fd::File, Fd::IdlePipe}), .write = fds({Fd::PipeWriter}), .except = no_set,
     .timeout_ms = 10000, .result = -1, .error = EINVAL,
     .read_out = fds({Fd::File, Fd::IdlePipe}), .write_out = fds({Fd::PipeWriter}),
     .except_out = no_set, .timeval_kept = true, .nfds = FD_SETSIZE + 1},
};

class SelectTable : public Descriptors, public ::testing::WithParamInterface<SelectCase> {
protected:
    // Takes the row's own nfds first, then the number just above its chosen descriptor, and
    // otherwise the highest descriptor named in any set plus one. With descriptors 5 and 9 named,
    // that gives 10.
    int nfds_for(const SelectCase &c) const
    {
        if (c.nfds)
            return *c.nfds;
        if (c.nfds_above)
            return fd(*c.nfds_above) + 1;
        // Starting at -1 makes nfds 0 when no descriptor is named.
        int highest = -1;
        for (const Fds *set : {&c.read, &c.write, &c.except})
            if (*set)
                for (Fd f : **set)
                    highest = std::max(highest, fd(f));
        return highest + 1;
    }

    /* The named descriptors, plus bits that sit at and above nfds and so
     * must come back exactly as they went in. */
    fd_set make_set(const std::vector<Fd> &fds, int nfds) const
    {
        // Builds both the input and the expected output, so the extra bits are on both sides and a
        // call that clears one shows up as a difference.
        fd_set set;
        FD_ZERO(&set);
        for (Fd f : fds)
            FD_SET(fd(f), &set);
        // Bit nfds is the first one select must not examine. The range check keeps FD_SET inside
        // the set: nfds -1 has no such bit, and neither has FD_SETSIZE.
        if (nfds >= 0 && nfds < FD_SETSIZE)
            FD_SET(nfds, &set);
        // The last bit is outside the examined range only while nfds is below FD_SETSIZE. At
        // FD_SETSIZE it would be examined as a descriptor, so it is left out.
        if (nfds < FD_SETSIZE)
            FD_SET(FD_SETSIZE - 1, &set);
        return set;
    }

    // An fd_set has no comparison of its own. As a list of numbers, two sets can be compared, and
    // a failure prints the descriptors that differ.
    std::vector<int> members(const fd_set &set) const
    {
        std::vector<int> out;
        for (int n = 0; n < FD_SETSIZE; n++)
            if (FD_ISSET(n, &set))
                out.push_back(n);
        return out;
    }
};

TEST_P(SelectTable, Case)
{
    const SelectCase &c = GetParam();
    const int nfds = nfds_for(c);

    fd_set sets[3];
    fd_set *args[3] = {nullptr, nullptr, nullptr};
    const Fds *ins[3] = {&c.read, &c.write, &c.except};
    const Fds *outs[3] = {&c.read_out, &c.write_out, &c.except_out};
    // A set without a value keeps its null argument, and its entry in sets stays uninitialised, so
    // later code must test ins[i] before it reads sets[i].
    for (int i = 0; i < 3; i++)
        if (*ins[i]) {
            sets[i] = make_set(**ins[i], nfds);
            args[i] = &sets[i];
        }

    // 200 ms becomes 0 s and 200000 us. For no_limit the fields come out as 0 and -1000, which
    // does no harm because tvp is then NULL.
    struct timeval tv = {c.timeout_ms / 1000, (c.timeout_ms % 1000) * 1000};
    struct timeval *tvp = c.timeout_ms == no_limit ? nullptr : &tv;

    errno = 0;
    double start = now_seconds();
    int rc;
    {
        // The inner block ends the guard's life as soon as select returns, so it covers the call
        // and not the checks.
        HangGuard guard(30);
        rc = select(nfds, args[0], args[1], args[2], tvp);
    }
    // Saved at once, because the calls that follow may change errno.
    int error = errno;
    double elapsed = now_seconds() - start;

    EXPECT_EQ(rc, c.result);
    // errno is compared only after an expected failure; a successful call gives it no meaning.
    if (c.result == -1) {
        EXPECT_EQ(error, c.error) << strerror(error);
    }
    for (int i = 0; i < 3; i++) {
        if (*ins[i]) {
            // The expected set gets the same nfds as the input did, and with it the same extra
            // bits.
            EXPECT_EQ(members(sets[i]), members(make_set(**outs[i], nfds))) << "set " << i;
        }
    }
    // Half the time-out is the lower bound, 0.1 s for a 200 ms row, which leaves room for coarse
    // clocks. In the other rows a time-out of 10 s makes a call that wrongly waits easy to tell
    // from one that returns at once.
    if (c.waits)
        EXPECT_GE(elapsed, c.timeout_ms / 1000.0 / 2);
    else
        EXPECT_LT(elapsed, at_once_limit);
    /* Only where the library answers or polls on its own time-out can the
     * caller's timeval be expected intact; given to the host, it is the
     * host's to update. */
    if (c.timeval_kept) {
        // For a 10000 ms row this expects 10 s and 0 us, the values set before the call.
        EXPECT_EQ(tv.tv_sec, c.timeout_ms / 1000);
        EXPECT_EQ(tv.tv_usec, (c.timeout_ms % 1000) * 1000);
    }
}

// Each row becomes a test of its own, so a new row in the table needs no change here.
INSTANTIATE_TEST_SUITE_P(Select, SelectTable, ::testing::ValuesIn(select_cases));

} // namespace

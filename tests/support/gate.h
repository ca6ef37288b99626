/*
 * One-way signals between processes, and the child that takes something
 * (a lock, a mutex), says so, and keeps it until it is told to go.
 */
#ifndef MORVA0_TESTS_SUPPORT_GATE_H
#define MORVA0_TESTS_SUPPORT_GATE_H

#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>

#include "process.h"

namespace ts {

/* One byte at a time through a pipe, both ends open in both processes. */
class Gate {
public:
    Gate()
    {
        if (pipe(fds_) != 0)
            abort();
    }
    ~Gate()
    {
        close(fds_[0]);
        close(fds_[1]);
    }
    Gate(const Gate &) = delete;
    Gate &operator=(const Gate &) = delete;

    bool open(char c = 0) const { return write(fds_[1], &c, 1) == 1; }
    /* The byte sent, or -1 when nothing came within the guard. */
    int pass(int guard_ms = GUARD_MS) const
    {
        pollfd p{fds_[0], POLLIN, 0};
        char c;
        if (poll(&p, 1, guard_ms) <= 0 || read(fds_[0], &c, 1) != 1)
            return -1;
        return (unsigned char)c;
    }
    /* The descriptor a child writes to, for what a byte cannot carry. */
    int write_end() const { return fds_[1]; }
    int read_end() const { return fds_[0]; }

private:
    int fds_[2];
};

/* A forked child that runs take, reports its result (one byte, 0 for
 * success) and keeps what it took until go(); then it runs then, whose
 * result is its exit status. */
class Holder {
public:
    explicit Holder(const std::function<int()> &take,
                    const std::function<int()> &then = [] { return 0; }, Forker forker = fork)
    {
        pid_ = fork_child(
            [&] {
                reported_.open(char(take()));
                go_.pass();
                return then();
            },
            forker);
    }
    ~Holder() { go(); }
    Holder(const Holder &) = delete;
    Holder &operator=(const Holder &) = delete;

    pid_t pid() const { return pid_; }
    /* What take returned; -1 when the child did not report in time. */
    int report(int guard_ms = GUARD_MS) const { return reported_.pass(guard_ms); }
    /* Lets it go on; its wait status. */
    int go()
    {
        if (pid_ > 0) {
            go_.open();
            status_ = wait_status(pid_);
        }
        pid_ = -1;
        return status_;
    }

private:
    Gate reported_, go_;
    pid_t pid_ = -1;
    int status_ = -1;
};

} // namespace ts

#endif

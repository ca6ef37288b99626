/*
 * Real descriptors of every kind that select and poll tell apart, for the
 * tests of both: regular files, pipes idle, readable and hung up, a socket
 * pair, and numbers that name nothing.
 */
#ifndef MORVA0_TESTS_SUPPORT_DESCRIPTORS_H
#define MORVA0_TESTS_SUPPORT_DESCRIPTORS_H

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "temp_file.h"

enum class Fd {
    File,         /* regular file */
    File2,        /* another regular file */
    IdlePipe,     /* read end of a pipe nobody writes to */
    PipeWriter,   /* write end of that pipe: always writable */
    ReadablePipe, /* read end of a pipe with data waiting */
    HungPipe,     /* read end of a pipe whose writer is closed */
    Socket,       /* one end of a socket pair: writable, nothing to read */
    Closed,       /* a number that is not open */
    Beyond,       /* FD_SETSIZE, which no set can hold */
    Negative,     /* -1 */
};

class Descriptors : public ::testing::Test {
protected:
    void SetUp() override
    {
        int idle[2], readable[2], hung[2];
        ASSERT_EQ(pipe(idle), 0);
        ASSERT_EQ(pipe(readable), 0);
        ASSERT_EQ(pipe(hung), 0);
        ASSERT_EQ(write(readable[1], "x", 1), 1);
        ASSERT_EQ(close(hung[1]), 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sock_), 0);
        idle_ = idle[0];
        writer_ = idle[1];
        readable_ = readable[0];
        readable_writer_ = readable[1];
        hung_ = hung[0];
        /* Last, so that nothing opened here takes the number again. */
        closed_ = dup(0);
        ASSERT_GE(closed_, 0);
        ASSERT_EQ(close(closed_), 0);
    }

    void TearDown() override
    {
        for (int fd : {idle_, writer_, readable_, readable_writer_, hung_,
                       sock_[0], sock_[1]})
            if (fd >= 0)
                close(fd);
    }

    int fd(Fd which) const
    {
        switch (which) {
        case Fd::File: return file_.fd;
        case Fd::File2: return file2_.fd;
        case Fd::IdlePipe: return idle_;
        case Fd::PipeWriter: return writer_;
        case Fd::ReadablePipe: return readable_;
        case Fd::HungPipe: return hung_;
        case Fd::Socket: return sock_[0];
        case Fd::Closed: return closed_;
        case Fd::Beyond: return FD_SETSIZE;
        case Fd::Negative: return -1;
        }
        return -1;
    }

private:
    ts::TempFile file_, file2_;
    int idle_ = -1, writer_ = -1, readable_ = -1,
        readable_writer_ = -1, hung_ = -1, closed_ = -1;
    int sock_[2] = {-1, -1};
};

/* A call that must come back at once would otherwise hang the test until
 * the test runner kills it; the alarm interrupts the wait instead, and the
 * call fails with EINTR, which the test reports. */
class HangGuard {
public:
    explicit HangGuard(unsigned seconds)
    {
        struct sigaction sa = {};
        sa.sa_handler = [](int) {};
        sigaction(SIGALRM, &sa, &old_);
        alarm(seconds);
    }
    ~HangGuard()
    {
        alarm(0);
        sigaction(SIGALRM, &old_, nullptr);
    }
    HangGuard(const HangGuard &) = delete;
    HangGuard &operator=(const HangGuard &) = delete;

private:
    struct sigaction old_;
};

inline double now_seconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

/* How long a call may take and still count as not having waited: far
 * below the time-outs of the cases that must not wait, far above any
 * scheduling delay. */
constexpr double at_once_limit = 5.0;

#endif

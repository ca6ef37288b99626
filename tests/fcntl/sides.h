/*
 * The same sequence of calls twice, once on a file whose record locks are
 * the library's and once on a file whose locks are the host kernel's (the
 * raw system call), each in a directory of its own: the kernel's answers
 * are the reference for the library's.
 *
 * A case is a holder, a forked child that runs its steps, reports a code
 * and keeps what it holds; optionally a second process that runs while
 * the holder holds; and a probe, which asks from the test process itself
 * what lock a file now carries.  Calls that are not lock commands (close,
 * dup2, fclose, link, rename ...) are the same calls on both sides: they
 * reach the library's exports, and on the kernel's side the kernel's own
 * release is what counts.
 */
#ifndef MORVA0_TESTS_FCNTL_SIDES_H
#define MORVA0_TESTS_FCNTL_SIDES_H

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "flock.h"
#include "gate.h"
#include "process.h"

namespace sides {

/* One side: where its files are, and whose locks it takes. */
struct Side {
    bool host;
    std::string dir;

    std::string at(const std::string &name) const { return dir + "/" + name; }
    int open(const std::string &name, int flags = O_RDWR) const
    {
        return ::open(at(name).c_str(), flags);
    }
    /* fcntl through the library, or the system call; -1 with errno. */
    int fcntl(int fd, int cmd, struct flock *fl) const
    {
        return host ? int(syscall(SYS_fcntl, fd, cmd, fl)) : ::fcntl(fd, cmd, fl);
    }
    /* 0, or the errno of the failed request. */
    int lock(int fd, int cmd, short type, off_t start, off_t len) const
    {
        struct flock fl = ts::make_flock(type, start, len);
        return fcntl(fd, cmd, &fl) ? errno : 0;
    }
    /* The type of the lock F_GETLK finds for a write request on
     * start ... start + len - 1, or -errno. */
    int getlk(int fd, off_t start = 0, off_t len = 10) const
    {
        struct flock fl = ts::make_flock(F_WRLCK, start, len);
        return fcntl(fd, F_GETLK, &fl) ? -errno : fl.l_type;
    }
};

/* A new file of `size` bytes, mode 0600; false when it cannot be made. */
inline bool make_file(const std::string &path, off_t size = 100)
{
    int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    if (fd < 0)
        return false;
    bool ok = ftruncate(fd, size) == 0;
    close(fd);
    return ok;
}

/* Waits until the clock that stamps new files' birth times has moved past
 * the birth of the file at `path`: a file made after that is told from it
 * by its birth time, where the file system keeps one. */
inline bool wait_past_birth(const std::string &path)
{
    struct statx stx;
    if (statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &stx) != 0)
        return false;
    if (!(stx.stx_mask & STATX_BTIME))
        return true;
    return ts::poll_until([&] {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME_COARSE, &now);
        return now.tv_sec > stx.stx_btime.tv_sec ||
               (now.tv_sec == stx.stx_btime.tv_sec && now.tv_nsec > long(stx.stx_btime.tv_nsec));
    });
}

/* What a case gives: the holder's code, the second process's code (0
 * when there is none), and what the probe found. */
struct Outcome {
    int holder = -1;
    int other = 0;
    int probe = -1;
};

/* Any answer, as long as both sides give it. */
constexpr int AS_HOST = 1000;

struct Case {
    const char *what;
    /* Runs in the holder, in the side's directory, which holds a file "f"
     * of 100 bytes; its result (0 to 255) is the holder's code. */
    std::function<int(const Side &)> hold;
    /* The file the probe opens (read-only) and asks about bytes 0 ... 9. */
    std::string probe = "f";
    /* What the probe should find: F_WRLCK, F_RDLCK, F_UNLCK or AS_HOST. */
    int expect = AS_HOST;
    /* Runs in a second process while the holder holds, if set. */
    std::function<int(const Side &)> other = nullptr;
};

inline Outcome run(const Case &c, bool host)
{
    char tmpl[] = "/tmp/morva0-sides-XXXXXX";
    Outcome o;
    if (!mkdtemp(tmpl)) {
        ADD_FAILURE() << "no scratch directory";
        return o;
    }
    const Side side{host, tmpl};
    if (!make_file(side.at("f"))) {
        ADD_FAILURE() << "no scratch file";
        return o;
    }
    {
        ts::Holder holder([&] { return c.hold(side); });
        o.holder = holder.report();
        if (c.other) {
            pid_t p = ts::fork_child([&] { return c.other(side); });
            int st = ts::wait_status(p);
            o.other = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        }
        int fd = side.open(c.probe, O_RDONLY);
        o.probe = fd < 0 ? -errno : side.getlk(fd);
        if (fd >= 0)
            close(fd);
        EXPECT_EQ(holder.go(), 0) << c.what << ": the holder did not end well";
    }
    std::string rm = std::string("rm -rf '") + tmpl + "'";
    if (system(rm.c_str()) != 0)
        ADD_FAILURE() << "could not remove " << tmpl;
    return o;
}

inline const char *lock_name(int type)
{
    switch (type) {
    case F_WRLCK:
        return "F_WRLCK";
    case F_RDLCK:
        return "F_RDLCK";
    case F_UNLCK:
        return "F_UNLCK";
    }
    return "an error";
}

/* Every case on both sides: the library answers as the kernel does. */
template <size_t N> void expect_as_host(const Case (&cases)[N])
{
    for (const Case &c : cases) {
        const Outcome host = run(c, true), ours = run(c, false);
        EXPECT_EQ(ours.holder, host.holder) << c.what;
        EXPECT_EQ(ours.other, host.other) << c.what;
        EXPECT_EQ(ours.probe, host.probe)
            << c.what << ": the library's file carries " << lock_name(ours.probe)
            << ", the kernel's " << lock_name(host.probe);
        if (c.expect != AS_HOST) {
            EXPECT_EQ(host.probe, c.expect) << c.what << ": the case does not show what it says";
        }
    }
}

} // namespace sides

#endif

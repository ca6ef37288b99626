/*
 * fcntl record locks as programs see them: the test program links the
 * shared object, the second processes are forked children, and the host
 * kernel's own locks (reached with the raw system call on a second file)
 * are the reference where behaviour must agree.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bad_calls.h"
#include "flock.h"
#include "gate.h"
#include "process.h"
#include "sanitizer.h"
#include "temp_file.h"

namespace {

using ts::fork_child;
using ts::Gate;
using ts::lock;
using ts::kill_child;
using ts::make_flock;
using ts::TempFile;
using ts::wait_status;

int host_lock(int fd, int cmd, short type, off_t start, off_t len)
{
    struct flock fl = make_flock(type, start, len);
    return syscall(SYS_fcntl, fd, cmd, &fl) ? errno : 0;
}

/* ---- commands the library does not handle ---------------------------- */

TEST(Fcntl, OtherCommandsReachTheRuntime)
{
    TempFile f;
    ASSERT_EQ(fcntl(f.fd, F_SETFD, FD_CLOEXEC), 0);
    EXPECT_EQ(fcntl(f.fd, F_GETFD), FD_CLOEXEC);
    ASSERT_EQ(fcntl(f.fd, F_SETFD, 0), 0);
    EXPECT_EQ(fcntl(f.fd, F_GETFD), 0);
    EXPECT_EQ(fcntl(f.fd, F_GETFL) & O_ACCMODE, O_RDWR);
    EXPECT_EQ(fcntl(-1, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);

    /* open-file-description locks are the host kernel's: a lock through
     * one description is seen through another, the pointer passed on as
     * it stands */
    int other = f.open_again();
    struct flock fl = make_flock(F_WRLCK, 0, 10);
    ASSERT_EQ(fcntl(f.fd, F_OFD_SETLK, &fl), 0);
    fl = make_flock(F_WRLCK, 5, 1);
    ASSERT_EQ(fcntl(other, F_OFD_GETLK, &fl), 0);
    EXPECT_EQ(fl.l_type, F_WRLCK);
    EXPECT_EQ(fl.l_start, 0);
    EXPECT_EQ(fl.l_len, 10);
    EXPECT_EQ(fl.l_pid, -1);
    close(other);
}

/* fcntl64 is the same call: on this host struct flock is 64-bit already. */
TEST(Fcntl, Fcntl64IsTheSameCall)
{
    TempFile f;
    struct flock fl = make_flock(F_WRLCK, 1000, 10);
    ASSERT_EQ(fcntl64(f.fd, F_SETLK, &fl), 0);
    ASSERT_EQ(fcntl64(f.fd, F_SETFD, FD_CLOEXEC), 0);
    EXPECT_EQ(fcntl64(f.fd, F_GETFD), FD_CLOEXEC);
    pid_t child = fork_child([&] {
        struct flock q = make_flock(F_RDLCK, 0, 0);
        if (fcntl(f.fd, F_GETLK, &q))
            return 1;
        return q.l_type == F_WRLCK && q.l_start == 1000 && q.l_len == 10 ? 0 : 2;
    });
    EXPECT_EQ(wait_status(child), 0);
}

/* ---- bad requests ---------------------------------------------------- */

TEST(Fcntl, BadRequestsFailAndChangeNothing)
{
    TempFile f(1000);
    int rd = f.open_again(O_RDONLY);
    int wr = f.open_again(O_WRONLY);
    int sock[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sock), 0);
    int closed = f.open_again();
    close(closed);

    struct Case {
        const char *what;
        int fd, cmd;
        short type;
        off_t start, len;
        short whence;
        int err;
    } cases[] = {
        {"closed descriptor", closed, F_SETLK, F_WRLCK, 0, 1, SEEK_SET, EBADF},
        {"closed descriptor, F_GETLK", closed, F_GETLK, F_WRLCK, 0, 1, SEEK_SET, EBADF},
        {"socket", sock[0], F_SETLK, F_WRLCK, 0, 1, SEEK_SET, EINVAL},
        {"write lock, read-only", rd, F_SETLK, F_WRLCK, 0, 1, SEEK_SET, EBADF},
        {"read lock, write-only", wr, F_SETLKW, F_RDLCK, 0, 1, SEEK_SET, EBADF},
        {"whence 3", f.fd, F_SETLK, F_WRLCK, 0, 1, 3, EINVAL},
        {"lock type 4", f.fd, F_SETLK, 4, 0, 1, SEEK_SET, EINVAL},
        {"lock type 7", f.fd, F_SETLKW, 7, 0, 1, SEEK_SET, EINVAL},
        {"lock type 7, F_GETLK", f.fd, F_GETLK, 7, 0, 1, SEEK_SET, EINVAL},
        {"query type with F_SETLK", f.fd, F_SETLK, -1, 0, 1, SEEK_SET, EINVAL},
        {"negative start", f.fd, F_SETLK, F_WRLCK, -1, 1, SEEK_SET, EINVAL},
        {"negative length before 0", f.fd, F_SETLK, F_WRLCK, 5, -10, SEEK_SET, EINVAL},
        {"last byte past the largest offset", f.fd, F_SETLK, F_WRLCK, INT64_MAX - 9, 20,
         SEEK_SET, EINVAL},
        {"start wraps", f.fd, F_SETLK, F_WRLCK, INT64_MIN, -1, SEEK_SET, EINVAL},
        {"end of file plus too much", f.fd, F_SETLK, F_WRLCK, INT64_MAX, 1, SEEK_END, EINVAL},
        {"before the start of the file", f.fd, F_SETLK, F_WRLCK, -1001, 1, SEEK_END, EINVAL},
    };
    for (const Case &c : cases)
        ts::expect_fails({c.what,
                          [&] {
                              struct flock fl = make_flock(c.type, c.start, c.len, c.whence);
                              return fcntl(c.fd, c.cmd, &fl);
                          },
                          -1, c.err});
    /* nothing was locked on the way */
    pid_t child = fork_child([&] { return lock(f.fd, F_SETLK, F_WRLCK, 0, 0); });
    EXPECT_EQ(wait_status(child), 0);

    /* the access mode allows what it allows */
    EXPECT_EQ(lock(rd, F_SETLK, F_RDLCK, 0, 1), 0);
    EXPECT_EQ(lock(wr, F_SETLK, F_WRLCK, 10, 1), 0);
    close(rd);
    close(wr);
    close(sock[0]);
    close(sock[1]);
}

/* ---- what F_GETLK reports --------------------------------------------- */

TEST(Fcntl, GetlkReplies)
{
    TempFile f(1000);
    TempFile never;
    const pid_t a = getpid();
    ASSERT_EQ(lock(f.fd, F_SETLK, F_WRLCK, 0, 100), 0);
    ASSERT_EQ(lock(f.fd, F_SETLK, F_RDLCK, -100, 0, SEEK_END), 0) << "from 900 on";
    ASSERT_EQ(lock(f.fd, F_SETLK, F_RDLCK, 900, -100), 0) << "800 ... 899";

    struct Case {
        const char *what;
        int fd;
        struct flock ask, reply;
    } cases[] = {
        {"a write lock, whole segment", f.fd, make_flock(F_RDLCK, 50, 11),
         {F_WRLCK, SEEK_SET, 0, 100, a}},
        {"no conflict: only the type changes", f.fd, make_flock(F_WRLCK, 200, 100, SEEK_CUR),
         {F_UNLCK, SEEK_CUR, 200, 100, 0}},
        {"a read lock against a read request", f.fd, make_flock(F_RDLCK, 950, 10),
         {F_UNLCK, SEEK_SET, 950, 10, 0}},
        {"a read lock against a write request", f.fd, make_flock(F_WRLCK, 850, 0),
         {F_RDLCK, SEEK_SET, 800, 0, a}},
        {"an unlock never conflicts", f.fd, make_flock(F_UNLCK, 0, 0),
         {F_UNLCK, SEEK_SET, 0, 0, 0}},
        {"segment query, held", f.fd, make_flock(-1, 10, 1), {F_WRLCK, SEEK_SET, 0, 100, a}},
        {"segment query, free", f.fd, make_flock(-1, 150, 1), {F_UNLCK, SEEK_SET, 100, 700, 0}},
        {"segment query, last segment", f.fd, make_flock(-1, 5000, 1),
         {F_RDLCK, SEEK_SET, 800, 0, a}},
        {"segment query, never locked", never.fd, make_flock(-1, 7, 3),
         {F_UNLCK, SEEK_SET, 0, 0, 0}},
        {"never locked", never.fd, make_flock(F_WRLCK, 7, 3), {F_UNLCK, SEEK_SET, 7, 3, 0}},
    };
    /* the questions come from a forked child, which holds none of its
     * parent's locks */
    pid_t child = fork_child([&] {
        int bad = 0;
        for (const Case &c : cases) {
            struct flock fl = c.ask;
            fl.l_pid = 0;
            if (fcntl(c.fd, F_GETLK, &fl)) {
                fprintf(stderr, "%s: errno %d\n", c.what, errno);
                bad++;
                continue;
            }
            const struct flock &r = c.reply;
            if (fl.l_type != r.l_type || fl.l_whence != r.l_whence || fl.l_start != r.l_start ||
                fl.l_len != r.l_len || fl.l_pid != r.l_pid) {
                fprintf(stderr, "%s: type %d whence %d start %lld len %lld pid %d\n", c.what,
                        fl.l_type, fl.l_whence, (long long)fl.l_start, (long long)fl.l_len,
                        fl.l_pid);
                bad++;
            }
        }
        /* and its requests conflict with them like any other process's */
        if (lock(f.fd, F_SETLK, F_RDLCK, 99, 1) != EAGAIN)
            bad++;
        return bad;
    });
    EXPECT_EQ(wait_status(child), 0);

    /* asking about our own locks finds no conflict */
    struct flock fl = make_flock(F_WRLCK, 0, 0);
    ASSERT_EQ(fcntl(f.fd, F_GETLK, &fl), 0);
    EXPECT_EQ(fl.l_type, F_UNLCK);
}

/* F_GETLK answers through a descriptor of any access mode, as the host's
 * does: a read-only client asks whether a writer is there.  Every pairing
 * of the holder's lock, the asking descriptor's mode and the asked type,
 * against the host kernel's answer for the same pairing on a second
 * file. */
TEST(Fcntl, GetlkThroughAnyAccessMode)
{
    TempFile ours, host;
    for (short held : {F_WRLCK, F_RDLCK}) {
        ts::Holder holder([&] {
            return lock(ours.fd, F_SETLK, held, 10, 10) || host_lock(host.fd, F_SETLK, held, 10, 10);
        });
        ASSERT_EQ(holder.report(), 0);
        for (int mode : {O_RDONLY, O_WRONLY}) {
            int fo = ours.open_again(mode), fh = host.open_again(mode);
            for (short asked : {F_RDLCK, F_WRLCK}) {
                struct flock o = make_flock(asked, 0, 0), h = o;
                const char *what = held == F_WRLCK ? "write lock held" : "read lock held";
                SCOPED_TRACE(std::string(what) + (mode == O_RDONLY ? ", O_RDONLY" : ", O_WRONLY") +
                             (asked == F_RDLCK ? ", asks F_RDLCK" : ", asks F_WRLCK"));
                ASSERT_EQ(syscall(SYS_fcntl, fh, F_GETLK, &h), 0) << errno;
                ASSERT_EQ(fcntl(fo, F_GETLK, &o), 0) << errno;
                EXPECT_EQ(o.l_type, h.l_type);
                EXPECT_EQ(o.l_start, h.l_start);
                EXPECT_EQ(o.l_len, h.l_len);
                EXPECT_EQ(o.l_pid, h.l_pid);
            }
            close(fo);
            close(fh);
        }
        EXPECT_EQ(holder.go(), 0);
    }
}

/* SEEK_CUR counts from a position beyond what 32 bits hold. */
TEST(Fcntl, SeekCurUsesTheWholePosition)
{
    TempFile f;
    const off_t far = off_t(5) << 30;
    ASSERT_EQ(lseek(f.fd, far, SEEK_SET), far);
    ASSERT_EQ(lock(f.fd, F_SETLK, F_WRLCK, 3, 10, SEEK_CUR), 0);
    pid_t child = fork_child([&] {
        struct flock fl = make_flock(F_WRLCK, 0, 0);
        if (fcntl(f.fd, F_GETLK, &fl))
            return 1;
        return fl.l_type == F_WRLCK && fl.l_start == far + 3 && fl.l_len == 10 ? 0 : 2;
    });
    EXPECT_EQ(wait_status(child), 0);
}

/* ---- blocking, deadlock, release -------------------------------------- */

/* Fork a child that runs fn and reports its result through the gate. */
template <class F> pid_t report_child(const Gate &g, F fn)
{
    return fork_child([&] {
        g.open(char(fn()));
        return 0;
    });
}

/* Whether B's request waits.  B is single-threaded and nothing else holds
 * the global mutex meanwhile, so the one futex it can sleep in is that of
 * its registered wait. */
bool waits(pid_t b)
{
    return ts::poll_until([&] { return ts::all_threads_in(b, SYS_futex); });
}

TEST(Fcntl, DirectDeadlockIsRefused)
{
    TempFile f;
    Gate b_holds, b_done;
    ASSERT_EQ(lock(f.fd, F_SETLK, F_WRLCK, 0, 10), 0);
    pid_t b = report_child(b_done, [&] {
        if (lock(f.fd, F_SETLK, F_WRLCK, 20, 10))
            return 1;
        b_holds.open();
        return lock(f.fd, F_SETLKW, F_WRLCK, 0, 10); /* sleeps: we hold it */
    });
    ASSERT_EQ(b_holds.pass(), 0);
    ASSERT_TRUE(waits(b)) << "B's request never waited";
    EXPECT_EQ(lock(f.fd, F_SETLKW, F_WRLCK, 20, 10), EDEADLK);
    /* our own lock stayed as it was */
    struct flock fl = make_flock(-1, 0, 1);
    ASSERT_EQ(fcntl(f.fd, F_GETLK, &fl), 0);
    EXPECT_EQ(fl.l_type, F_WRLCK);
    EXPECT_EQ(fl.l_len, 10);
    EXPECT_EQ(fl.l_pid, getpid());
    ASSERT_EQ(lock(f.fd, F_SETLK, F_UNLCK, 0, 10), 0);
    EXPECT_EQ(b_done.pass(), 0) << "B did not get the lock after the unlock";
    EXPECT_EQ(wait_status(b), 0);
}

/* A sleeping request of B on a range we hold, and what ends its wait. */
class FcntlRelease : public ::testing::Test {
protected:
    void start_waiter(short type = F_WRLCK)
    {
        ASSERT_EQ(lock(f.fd, F_SETLK, F_WRLCK, 0, 10), 0);
        waiter = report_child(done, [this, type] { return lock(f.fd, F_SETLKW, type, 5, 1); });
        ASSERT_TRUE(waits(waiter));
    }
    void expect_woken()
    {
        EXPECT_EQ(done.pass(), 0) << "the waiter did not get its lock";
        EXPECT_EQ(wait_status(waiter), 0);
    }
    TempFile f;
    Gate done;
    pid_t waiter = -1;
};

TEST_F(FcntlRelease, UnlockWakesTheWaiter)
{
    start_waiter();
    ASSERT_EQ(lock(f.fd, F_SETLK, F_UNLCK, 0, 10), 0);
    expect_woken();
}

TEST_F(FcntlRelease, TurningAWriteLockIntoAReadLockLetsReadersIn)
{
    start_waiter(F_RDLCK);
    ASSERT_EQ(lock(f.fd, F_SETLK, F_RDLCK, 0, 10), 0);
    expect_woken();
}

TEST_F(FcntlRelease, CloseOfAnotherDescriptorOfTheFileReleases)
{
    int other = f.open_again(O_RDONLY);
    start_waiter();
    ASSERT_EQ(close(other), 0);
    expect_woken();
}

TEST_F(FcntlRelease, CloseOfAnotherFileReleasesNothing)
{
    TempFile g;
    ASSERT_EQ(lock(g.fd, F_SETLK, F_WRLCK, 0, 10), 0);
    start_waiter();
    ASSERT_EQ(close(g.open_again()), 0);
    EXPECT_EQ(done.pass(300), -1) << "the waiter got a lock we still hold";
    ASSERT_EQ(lock(f.fd, F_SETLK, F_UNLCK, 0, 0), 0);
    expect_woken();
}

/* A waiter on bytes 50 ... 59 of a file of which we hold 0 ... 99 (less
 * what the steps before its request free) gets in with the last of our
 * steps after it, whichever way that frees the last of its range: a step
 * that frees only a byte at either end of it must still reach it, as must
 * one after steps that freed only bytes beside it or another file's. */
TEST(Fcntl, TheStepThatFreesTheWaitersRangeLetsItIn)
{
    struct Step {
        int file; /* 0: the waiter's, 1: another one */
        short type;
        off_t start, len;
    };
    struct Case {
        const char *what;
        short waiter;
        std::vector<Step> before, after;
    } cases[] = {
        {"one unlock of exactly its range", F_WRLCK, {}, {{0, F_UNLCK, 50, 10}}},
        {"an unlock of its last byte", F_WRLCK, {{0, F_UNLCK, 0, 59}}, {{0, F_UNLCK, 59, 1}}},
        {"an unlock of its first byte", F_WRLCK, {{0, F_UNLCK, 51, 49}}, {{0, F_UNLCK, 50, 1}}},
        {"bytes beside it first", F_WRLCK, {},
         {{0, F_UNLCK, 40, 10}, {0, F_UNLCK, 60, 10}, {0, F_UNLCK, 50, 10}}},
        {"another file first", F_WRLCK, {}, {{1, F_UNLCK, 0, 0}, {0, F_UNLCK, 0, 0}}},
        {"a reader, its last byte turned into a read lock", F_RDLCK, {{0, F_RDLCK, 0, 59}},
         {{0, F_RDLCK, 59, 1}}},
        {"a reader, its first byte turned into a read lock", F_RDLCK, {{0, F_RDLCK, 51, 49}},
         {{0, F_RDLCK, 50, 1}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempFile f, g;
        const int fds[] = {f.fd, g.fd};
        ASSERT_EQ(lock(f.fd, F_SETLK, F_WRLCK, 0, 100), 0);
        ASSERT_EQ(lock(g.fd, F_SETLK, F_WRLCK, 0, 100), 0);
        for (const Step &st : c.before)
            ASSERT_EQ(lock(fds[st.file], F_SETLK, st.type, st.start, st.len), 0);
        Gate done;
        const short type = c.waiter;
        const pid_t waiter =
            report_child(done, [&] { return lock(f.fd, F_SETLKW, type, 50, 10); });
        for (const Step &st : c.after) {
            ASSERT_TRUE(waits(waiter)) << "the waiter got in before our last step";
            ASSERT_EQ(lock(fds[st.file], F_SETLK, st.type, st.start, st.len), 0);
        }
        EXPECT_EQ(done.pass(), 0) << "the waiter did not get its lock";
        EXPECT_EQ(wait_status(waiter), 0);
    }
}

/* A process that holds locks on two files and ends without unlocking:
 * waiters on both get their locks. */
TEST(Fcntl, ExitReleasesEveryFile)
{
    TempFile f, g;
    for (bool raw_exit : {false, true}) {
        Gate got_f, got_g;
        ts::Holder holder(
            [&] { return lock(f.fd, F_SETLK, F_WRLCK, 0, 10) || lock(g.fd, F_SETLK, F_RDLCK, 0, 0); },
            [&] {
                if (raw_exit)
                    _exit(0);
                exit(0);
                return 1;
            });
        ASSERT_EQ(holder.report(), 0);
        pid_t wf = report_child(got_f, [&] { return lock(f.fd, F_SETLKW, F_RDLCK, 9, 1); });
        pid_t wg = report_child(got_g, [&] { return lock(g.fd, F_SETLKW, F_WRLCK, 100, 1); });
        ASSERT_TRUE(waits(wf));
        ASSERT_TRUE(waits(wg));
        EXPECT_EQ(got_f.pass(0), -1);
        EXPECT_EQ(holder.go(), 0);
        EXPECT_EQ(got_f.pass(), 0) << raw_exit;
        EXPECT_EQ(got_g.pass(), 0) << raw_exit;
        EXPECT_EQ(wait_status(wf), 0);
        EXPECT_EQ(wait_status(wg), 0);
    }
}

void on_signal(int) {}

TEST(Fcntl, SignalInterruptsTheWait)
{
    TempFile f;
    ASSERT_EQ(lock(f.fd, F_SETLK, F_WRLCK, 0, 10), 0);
    Gate done;
    pid_t waiter = report_child(done, [&] {
        struct sigaction sa {};
        sa.sa_handler = on_signal; /* no SA_RESTART */
        sigaction(SIGUSR1, &sa, nullptr);
        return lock(f.fd, F_SETLKW, F_WRLCK, 0, 1);
    });
    ASSERT_TRUE(waits(waiter));
    ASSERT_EQ(kill(waiter, SIGUSR1), 0);
    EXPECT_EQ(done.pass(), EINTR);
    EXPECT_EQ(wait_status(waiter), 0);
}

/* pthread_cancel ends a thread asleep in F_SETLKW, as on the host, and
 * leaves the process able to wait again: another thread's F_SETLKW on the
 * same range sleeps and gets the lock once the holder lets go. */
TEST(Fcntl, CancelEndsTheWait)
{
    TempFile f;
    ts::Holder holder([&] { return lock(f.fd, F_SETLK, F_WRLCK, 0, 10); });
    ASSERT_EQ(holder.report(), 0);
    struct Wait {
        int fd;
        std::atomic<pid_t> tid{0};
        int err = -1;
    };
    auto wait = [](void *p) -> void * {
        auto *w = static_cast<Wait *>(p);
        w->tid = pid_t(syscall(SYS_gettid));
        w->err = lock(w->fd, F_SETLKW, F_WRLCK, 0, 1);
        return nullptr;
    };
    /* a thread of ours in F_SETLKW, asleep in its futex */
    auto start = [&](Wait *w) {
        pthread_t t;
        EXPECT_EQ(pthread_create(&t, nullptr, wait, w), 0);
        EXPECT_TRUE(ts::poll_until(
            [&] { return w->tid && ts::syscall_of(getpid(), w->tid) == SYS_futex; }));
        return t;
    };
    Wait first{f.fd}, second{f.fd};
    pthread_t t = start(&first);
    ASSERT_EQ(pthread_cancel(t), 0);
    void *result = nullptr;
    if (!ts::join_within(t, &result)) {
        ADD_FAILURE() << "the cancelled thread still waits";
        holder.go();
        pthread_join(t, nullptr);
        return;
    }
    EXPECT_EQ(result, PTHREAD_CANCELED);
    EXPECT_EQ(first.err, -1) << "the call returned instead of the thread ending";

    t = start(&second);
    EXPECT_EQ(holder.go(), 0);
    EXPECT_TRUE(ts::join_within(t, &result)) << "the second waiter was never served";
    EXPECT_EQ(second.err, 0);
}

/* ---- the same requests here and in the host kernel --------------------- */

/* Several processes run the same random requests against a file of ours
 * and, through the raw system call, against the host kernel's locks on a
 * second file; the kernel's answer is the reference. */
TEST(Fcntl, AgreesWithTheHostKernel)
{
    const char *given = getenv("MORVA0_SEED");
    const unsigned seed = given ? unsigned(atoi(given)) : unsigned(time(nullptr));
    std::mt19937 rng(seed);
    SCOPED_TRACE("MORVA0_SEED=" + std::to_string(seed));
    TempFile ours, host;
    constexpr int WORKERS = 4;
    constexpr int STEPS = 3000;

    struct Op {
        int cmd; /* F_SETLK, F_GETLK, or 0: close a second descriptor */
        short type;
        off_t start, len;
    };
    struct Answer {
        int ours, host;
    };
    int to[WORKERS][2], from[WORKERS][2];
    pid_t pids[WORKERS];
    for (int w = 0; w < WORKERS; w++) {
        ASSERT_EQ(pipe(to[w]), 0);
        ASSERT_EQ(pipe(from[w]), 0);
        pids[w] = fork_child([&] {
            for (int v = 0; v <= w; v++) {
                close(to[v][1]);
                close(from[v][0]);
            }
            int fo = ours.open_again(), fh = host.open_again();
            Op op;
            while (read(to[w][0], &op, sizeof op) == sizeof op) {
                Answer a{};
                if (op.cmd == 0) {
                    int o2 = ours.open_again(), h2 = host.open_again();
                    a.ours = close(o2);
                    a.host = close(h2);
                } else if (op.cmd == F_GETLK) {
                    struct flock fl = make_flock(op.type, op.start, op.len);
                    a.ours = fcntl(fo, F_GETLK, &fl) ? -errno : fl.l_type;
                    fl = make_flock(op.type, op.start, op.len);
                    a.host = syscall(SYS_fcntl, fh, F_GETLK, &fl) ? -errno : fl.l_type;
                } else {
                    a.ours = lock(fo, op.cmd, op.type, op.start, op.len);
                    a.host = host_lock(fh, op.cmd, op.type, op.start, op.len);
                }
                if (write(from[w][1], &a, sizeof a) != sizeof a)
                    return 1;
            }
            return 0;
        });
        close(to[w][0]);
        close(from[w][1]);
    }

    std::vector<std::string> history;
    int mismatches = 0;
    for (int step = 0; step < STEPS && mismatches < 5; step++) {
        const int w = int(rng() % WORKERS);
        Op op{};
        const unsigned pick = rng() % 100;
        op.cmd = pick < 85 ? F_SETLK : pick < 97 ? F_GETLK : 0;
        const unsigned t = rng() % 100;
        op.type = t < 40 ? F_RDLCK : t < 70 ? F_WRLCK : F_UNLCK;
        if (op.cmd == F_GETLK && op.type == F_UNLCK)
            op.type = F_WRLCK; /* the host refuses to answer, the library says F_UNLCK */
        op.start = off_t(rng() % 64);
        op.len = rng() % 20 == 0 ? 0 : off_t(rng() % 16) + 1;
        if (rng() % 10 == 0 && op.start >= 8) {
            op.len = -op.len;
            if (op.start + op.len < 0)
                op.len = -op.start;
            if (op.len == 0)
                op.len = -1;
        }
        char line[96];
        snprintf(line, sizeof line, "worker %d cmd %d type %d start %lld len %lld", w, op.cmd,
                 op.type, (long long)op.start, (long long)op.len);
        history.push_back(line);
        ASSERT_EQ(write(to[w][1], &op, sizeof op), ssize_t(sizeof op));
        Answer a;
        pollfd p{from[w][0], POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, ts::GUARD_MS), 1) << "worker hangs: " << line;
        ASSERT_EQ(read(from[w][0], &a, sizeof a), ssize_t(sizeof a));
        if (op.cmd == F_GETLK) {
            /* which conflicting lock is named may differ; whether there
             * is one may not */
            a.ours = a.ours == F_UNLCK ? 0 : a.ours < 0 ? a.ours : 1;
            a.host = a.host == F_UNLCK ? 0 : a.host < 0 ? a.host : 1;
        }
        if (a.ours != a.host) {
            mismatches++;
            std::string tail;
            for (size_t i = history.size() > 40 ? history.size() - 40 : 0; i < history.size(); i++)
                tail += history[i] + "\n";
            ADD_FAILURE() << "step " << step << ": ours " << a.ours << ", host " << a.host
                          << "\nlast requests:\n"
                          << tail;
        }
    }
    for (int w = 0; w < WORKERS; w++) {
        close(to[w][1]);
        EXPECT_EQ(wait_status(pids[w]), 0);
        close(from[w][0]);
    }
}

/* ---- signals in a wait --------------------------------------------------- */

/* Handlers run by a waiter, in memory its parent reads. */
std::atomic<int> *gHandlerRuns;
void count_signal(int)
{
    gHandlerRuns->fetch_add(1);
}

/* A caught signal in the sleep of F_SETLKW, beside the host kernel's own
 * F_SETLKW: a handler without SA_RESTART ends the wait with EINTR, one
 * with SA_RESTART has it resumed, and the resumed wait still gets the
 * lock once it is let go. */
TEST(FcntlSignals, CaughtSignalInTheSleepEndsOrResumesItAsTheHostsWait)
{
    struct Case {
        const char *name;
        int flags;
        int expected;
    };
    const Case cases[] = {
        {"handler without SA_RESTART", 0, EINTR},
        {"handler with SA_RESTART", SA_RESTART, 0},
    };
    auto *runs = static_cast<std::atomic<int> *>(mmap(nullptr, sizeof(std::atomic<int>),
                                                      PROT_READ | PROT_WRITE,
                                                      MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(runs, MAP_FAILED);
    gHandlerRuns = runs;
    TempFile f;
    for (bool host : {false, true})
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(host ? "host: " : "library: ") + c.name);
#if defined(UNDER_THREAD_SANITIZER)
            /* The sanitizer runs a handler only once the interrupted call
             * has returned: a resumed wait, the host's or the library's,
             * never lets it run. */
            if (c.flags == SA_RESTART)
                continue;
#endif
            runs->store(0);
            auto set = [&](short type, int cmd) {
                return host ? host_lock(f.fd, cmd, type, 0, 10) : lock(f.fd, cmd, type, 0, 10);
            };
            ASSERT_EQ(set(F_WRLCK, F_SETLK), 0);
            ts::Holder waiter([&] {
                struct sigaction sa {};
                sa.sa_handler = count_signal;
                sa.sa_flags = c.flags;
                sigaction(SIGUSR1, &sa, nullptr);
                return set(F_WRLCK, F_SETLKW);
            });
            /* the host's waiter sleeps in the call itself (the harness's
             * thread beside it in a futex), ours in a futex */
            auto asleep = [&] {
                return host ? ts::syscall_of(waiter.pid(), waiter.pid()) == SYS_fcntl
                            : ts::all_threads_in(waiter.pid(), SYS_futex);
            };
            ASSERT_TRUE(ts::poll_until(asleep));
            ASSERT_EQ(kill(waiter.pid(), SIGUSR1), 0);
            ASSERT_TRUE(ts::poll_until([&] { return runs->load() == 1; })) << "no handler ran";
            if (c.expected == 0) {
                /* resumed: asleep again, until the holder lets go */
                EXPECT_TRUE(ts::poll_until(asleep));
                ASSERT_EQ(set(F_UNLCK, F_SETLK), 0);
            }
            EXPECT_EQ(waiter.report(), c.expected);
            EXPECT_EQ(waiter.go(), 0);
            EXPECT_EQ(set(F_UNLCK, F_SETLK), 0);
        }
    munmap(runs, sizeof *runs);
}

/* ---- many waiters ------------------------------------------------------ */

/* Each of the processes pids opens `done` once, with 0 when all of its
 * requests were granted; one that has not within the guard time is
 * stopped.  Every one must have finished, with none refused. */
void expect_all_finish(Gate &done, const std::vector<pid_t> &pids)
{
    const size_t procs = pids.size();
    size_t finished = 0;
    int failed = 0;
    for (; finished < procs; finished++) {
        const int r = done.pass();
        if (r < 0)
            break;
        failed += r;
    }
    EXPECT_EQ(finished, procs) << "processes still blocked after the guard time";
    EXPECT_EQ(failed, 0);
    for (pid_t p : pids) {
        if (finished < procs)
            kill_child(p);
        EXPECT_EQ(wait_status(p), 0);
    }
}

/* Many processes lock, hold and unlock overlapping ranges with F_SETLKW,
 * one of them from several threads at once.  No process ever waits while
 * it holds a lock on behalf of a single-threaded worker, so no cycle can
 * form: every request must be granted, and a wake-up that a waiter slept
 * through shows as a process that never finishes. */
TEST(Fcntl, ManyWaitersAllFinish)
{
    TempFile f;
    constexpr int PROCS = 8;
    constexpr int THREADS = 3; /* in the first process */
    constexpr int ROUNDS = 2000;
    Gate done;

    struct Worker {
        int fd;
        unsigned seed;
        int failed = 0;
    };
    auto work = [](void *p) -> void * {
        auto *w = static_cast<Worker *>(p);
        std::mt19937 rng(w->seed);
        for (int i = 0; i < ROUNDS; i++) {
            const off_t start = off_t(rng() % 24), len = off_t(rng() % 8) + 1;
            const short type = rng() % 10 < 7 ? F_WRLCK : F_RDLCK;
            int err = lock(w->fd, F_SETLKW, type, start, len);
            if (err) {
                fprintf(stderr, "pid %d: F_SETLKW: errno %d\n", getpid(), err);
                w->failed++;
                continue;
            }
            if (rng() % 4 == 0)
                sched_yield();
            if (lock(w->fd, F_SETLK, F_UNLCK, start, len))
                w->failed++;
        }
        return nullptr;
    };

    std::vector<pid_t> pids;
    for (int p = 0; p < PROCS; p++)
        pids.push_back(fork_child([&] {
            const int threads = p == 0 ? THREADS : 1;
            std::vector<Worker> w(threads);
            std::vector<pthread_t> t(threads);
            for (int i = 0; i < threads; i++) {
                w[i].fd = f.fd;
                w[i].seed = unsigned(p * 100 + i);
                pthread_create(&t[i], nullptr, work, &w[i]);
            }
            int failed = 0;
            for (int i = 0; i < threads; i++) {
                pthread_join(t[i], nullptr);
                failed += w[i].failed;
            }
            done.open(char(failed ? 1 : 0));
            return failed ? 1 : 0;
        }));

    expect_all_finish(done, pids);
    /* every lock is gone */
    pid_t probe = fork_child([&] { return lock(f.fd, F_SETLK, F_WRLCK, 0, 0); });
    EXPECT_EQ(wait_status(probe), 0);
}

/* One release lets in more waiters than one section could note one by
 * one: a thousand threads of eight processes wait for a byte the test
 * holds; once every one of them sleeps, the release wakes them all, and
 * each gets the byte in turn. */
TEST(Fcntl, OneReleaseLetsInAThousandWaiters)
{
    TempFile f;
    constexpr int PROCS = 8;
    constexpr int THREADS = 128;
    ASSERT_EQ(lock(f.fd, F_SETLK, F_WRLCK, 0, 1), 0);
    Gate done;
    std::vector<pid_t> pids;
    for (int p = 0; p < PROCS; p++)
        pids.push_back(fork_child([&] {
            std::atomic<int> failed{0};
            auto take = [](void *arg) -> void * {
                auto *fd_failed = static_cast<std::pair<int, std::atomic<int> *> *>(arg);
                if (lock(fd_failed->first, F_SETLKW, F_WRLCK, 0, 1) ||
                    lock(fd_failed->first, F_SETLK, F_UNLCK, 0, 1))
                    ++*fd_failed->second;
                return nullptr;
            };
            std::pair<int, std::atomic<int> *> arg{f.fd, &failed};
            pthread_attr_t attr;
            pthread_attr_init(&attr);
            pthread_attr_setstacksize(&attr, 128 * 1024);
            std::vector<pthread_t> t(THREADS);
            for (pthread_t &th : t)
                if (pthread_create(&th, &attr, take, &arg))
                    return 2;
            for (pthread_t th : t)
                pthread_join(th, nullptr);
            done.open(char(failed ? 1 : 0));
            return failed ? 1 : 0;
        }));
    for (pid_t p : pids)
        ASSERT_TRUE(ts::poll_until([&] {
            /* its own and the main thread (a sanitizer may add one) */
            return ts::thread_count(p) > THREADS && ts::all_threads_in(p, SYS_futex);
        })) << "process " << p << " never had all of its threads waiting";
    ASSERT_EQ(lock(f.fd, F_SETLK, F_UNLCK, 0, 1), 0);
    expect_all_finish(done, pids);
    EXPECT_EQ(lock(f.fd, F_SETLK, F_WRLCK, 0, 0), 0);
}

/* Rounds of one writer and many readers: the writer lets go while the
 * readers are on their way to sleep, some asleep, some registered but not
 * yet asleep.  One unlock must let every one of them in; a reader that
 * sleeps through it is never woken again, since nobody else waits. */
TEST(Fcntl, OneUnlockWakesEveryReader)
{
    TempFile f;
    constexpr int READERS = 6;
    constexpr int ROUNDS = 300;
    Gate done;
    std::vector<std::unique_ptr<Gate>> start;
    std::vector<pid_t> pids;
    for (int r = 0; r < READERS; r++) {
        start.push_back(std::make_unique<Gate>());
        const Gate &go = *start.back();
        pids.push_back(fork_child([&] {
            for (int i = 0; i < ROUNDS; i++) {
                if (go.pass() < 0)
                    return 1;
                int err = lock(f.fd, F_SETLKW, F_RDLCK, 0, 1);
                if (err == 0)
                    err = lock(f.fd, F_SETLK, F_UNLCK, 0, 1);
                done.open(char(err));
            }
            return 0;
        }));
    }
    std::mt19937 rng(7);
    int round = 0, bad = 0;
    for (; round < ROUNDS && !bad; round++) {
        ASSERT_EQ(lock(f.fd, F_SETLK, F_WRLCK, 0, 1), 0);
        for (auto &g : start)
            g->open();
        usleep(useconds_t(rng() % 300));
        ASSERT_EQ(lock(f.fd, F_SETLK, F_UNLCK, 0, 1), 0);
        for (int r = 0; r < READERS; r++) {
            int c = done.pass();
            if (c != 0) {
                bad = c < 0 ? -1 : c;
                break;
            }
        }
    }
    EXPECT_EQ(bad, 0) << (bad < 0 ? "a reader slept through the unlock" : "a request failed")
                      << " in round " << round;
    for (pid_t p : pids) {
        if (bad)
            kill_child(p);
        wait_status(p);
    }
}

} // namespace

/*
 * lockf and fcntl locks are one set of locks, as on the host: each case
 * runs with the library's lockf and fcntl on one file and with the host
 * library's own lockf (which reaches the kernel directly) and the raw
 * fcntl on another (sides.h).
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "flock.h"
#include "gate.h"
#include "process.h"
#include "sides.h"
#include "temp_file.h"

namespace {

using sides::Case;
using sides::Side;

using lockf_fn = int (*)(int, int, off_t);

/* The host library's lockf, behind the library's export. */
lockf_fn host_lockf()
{
    // The lookup runs once, on the first call, and later calls reuse the pointer. RTLD_NOLOAD
    // yields a handle only if libc is already loaded, and dlsym on that handle searches libc
    // itself rather than the global order, where another lockf may come first. Either step failing
    // gives a null pointer.
    static lockf_fn fn = [] {
        void *libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
        return libc ? reinterpret_cast<lockf_fn>(dlsym(libc, "lockf")) : nullptr;
    }();
    return fn;
}

/* 0, or the errno of the failed call. */
int lockf_on(const Side &s, int fd, int cmd, off_t len, off_t at = 0)
{
    // lockf takes no start argument: its section counts from the file position, so the position is
    // set before the call. The -1 for a failed seek cannot be mistaken for an errno, which is
    // positive.
    if (lseek(fd, at, SEEK_SET) != at)
        return -1;
    // errno is read only after a failure, since a successful call may leave an old value in it.
    const int rc = s.host ? host_lockf()(fd, cmd, len) : lockf(fd, cmd, len);
    return rc ? errno : 0;
}

/* The holder's lockf(F_LOCK) of bytes 0 ... 9 of "f". */
int hold_lockf(const Side &s)
{
    // The descriptor stays open here, because closing any descriptor of the file would drop the
    // process's record locks on it.
    return lockf_on(s, s.open("f"), F_LOCK, 10);
}

// Steps return 0 or a failure value, so a refused lock is a result to compare, not a test error.
// The ranges sit at section edges: length 10 from position 20 covers bytes 20 to 29, so a read
// lock on byte 29 meets it, while length -5 from position 10 covers 5 to 9 and leaves byte 4 free.
TEST(Lockf, MeetsFcntlLocksAsOnTheHost)
{
    // The host side calls through this pointer unchecked, so a failed lookup has to end the test
    // before a case runs.
    ASSERT_NE(host_lockf(), nullptr);
    const Case cases[] = {
        {"F_LOCK holds against another process's F_TLOCK", hold_lockf, "f", F_WRLCK,
         [](const Side &s) { return lockf_on(s, s.open("f"), F_TLOCK, 1, 5); }},
        {"F_LOCK holds against another process's F_TEST", hold_lockf, "f", F_WRLCK,
         [](const Side &s) { return lockf_on(s, s.open("f"), F_TEST, 1, 9); }},
        {"F_TEST beside the section", hold_lockf, "f", F_WRLCK,
         [](const Side &s) { return lockf_on(s, s.open("f"), F_TEST, 10, 10); }},
        {"F_LOCK holds against another process's fcntl read lock", hold_lockf, "f", F_WRLCK,
         [](const Side &s) { return s.lock(s.open("f"), F_SETLK, F_RDLCK, 9, 1); }},
        {"F_LOCK is what another process's F_GETLK finds", hold_lockf, "f", F_WRLCK,
         [](const Side &s) { return s.getlk(s.open("f", O_RDONLY), 3, 1); }},
        {"an fcntl write lock holds against F_TLOCK",
         [](const Side &s) { return s.lock(s.open("f"), F_SETLK, F_WRLCK, 0, 10); }, "f",
         F_WRLCK, [](const Side &s) { return lockf_on(s, s.open("f"), F_TLOCK, 0, 0); }},
        {"an fcntl read lock holds against F_TLOCK",
         [](const Side &s) { return s.lock(s.open("f"), F_SETLK, F_RDLCK, 0, 10); }, "f",
         F_RDLCK, [](const Side &s) { return lockf_on(s, s.open("f"), F_TLOCK, 1, 0); }},
        {"F_TEST against an fcntl read lock",
         [](const Side &s) { return s.lock(s.open("f"), F_SETLK, F_RDLCK, 0, 10); }, "f",
         F_RDLCK, [](const Side &s) { return lockf_on(s, s.open("f"), F_TEST, 10, 0); }},
        {"F_ULOCK of another process's section releases nothing", hold_lockf, "f", F_WRLCK,
         [](const Side &s) { return lockf_on(s, s.open("f"), F_ULOCK, 10, 0); }},
        {"the section counts from the position",
         [](const Side &s) { return lockf_on(s, s.open("f"), F_LOCK, 10, 20); }, "f", F_UNLCK,
         [](const Side &s) { return s.lock(s.open("f"), F_SETLK, F_RDLCK, 29, 1); }},
        {"a negative length reaches back from the position",
         [](const Side &s) { return lockf_on(s, s.open("f"), F_LOCK, -5, 10); }, "f", F_WRLCK,
         [](const Side &s) { return s.lock(s.open("f"), F_SETLK, F_RDLCK, 4, 1); }},
        {"a length of 0 reaches to the end of any file",
         [](const Side &s) { return lockf_on(s, s.open("f"), F_LOCK, 0, 50); }, "f", F_UNLCK,
         [](const Side &s) { return s.lock(s.open("f"), F_SETLK, F_RDLCK, 1 << 30, 1); }},
        {"F_ULOCK releases what F_LOCK took",
         [](const Side &s) {
             int fd = s.open("f");
             // The || runs the second call only if the first succeeded, and reduces the result to
             // 0 when both did, 1 otherwise. lockf_on seeks back to 0 each time, so both calls
             // cover bytes 0 to 9.
             return lockf_on(s, fd, F_LOCK, 10) || lockf_on(s, fd, F_ULOCK, 10);
         },
         "f", F_UNLCK},
        {"F_ULOCK releases an fcntl lock",
         [](const Side &s) {
             int fd = s.open("f");
             // Length 0 from position 0 runs to the end of any file, so it takes in the 10 locked
             // bytes.
             return s.lock(fd, F_SETLK, F_WRLCK, 0, 10) || lockf_on(s, fd, F_ULOCK, 0);
         },
         "f", F_UNLCK},
        {"an fcntl unlock releases what F_LOCK took",
         [](const Side &s) {
             int fd = s.open("f");
             return lockf_on(s, fd, F_LOCK, 10) || s.lock(fd, F_SETLK, F_UNLCK, 0, 0);
         },
         "f", F_UNLCK},
        {"F_ULOCK of part of the section",
         [](const Side &s) {
             int fd = s.open("f");
             // Unlocking bytes 0 to 4 splits the section and leaves 5 to 9 write-locked.
             return lockf_on(s, fd, F_LOCK, 10) || lockf_on(s, fd, F_ULOCK, 5);
         },
         "f", F_WRLCK},
        {"F_TEST of the process's own lock",
         [](const Side &s) {
             int fd = s.open("f");
             // Record locks conflict only between processes, so F_TEST succeeds on the caller's
             // own section.
             return lockf_on(s, fd, F_LOCK, 10) || lockf_on(s, fd, F_TEST, 10);
         },
         "f", F_WRLCK},
        {"F_TLOCK over the process's own read lock",
         [](const Side &s) {
             int fd = s.open("f");
             // The process's own read lock is no conflict: F_TLOCK converts it to a write lock in
             // place.
             return s.lock(fd, F_SETLK, F_RDLCK, 0, 10) || lockf_on(s, fd, F_TLOCK, 10);
         },
         "f", F_WRLCK},
        {"closing a descriptor releases what lockf took",
         [](const Side &s) { return hold_lockf(s) || close(s.open("f")); }, "f", F_UNLCK},
        {"an unknown command",
         [](const Side &s) { return lockf_on(s, s.open("f"), 99, 10); }, "f", F_UNLCK},
        {"a descriptor that is not open",
         [](const Side &s) {
             int fd = s.open("f");
             close(fd);
             // lockf is called directly because lockf_on would stop at its failing lseek and
             // return -1 without reaching it.
             return s.host ? (host_lockf()(fd, F_TLOCK, 10) ? errno : 0)
                           : (lockf(fd, F_TLOCK, 10) ? errno : 0);
         },
         "f", F_UNLCK},
        {"F_LOCK through a read-only descriptor",
         [](const Side &s) { return lockf_on(s, s.open("f", O_RDONLY), F_LOCK, 10); }, "f",
         F_UNLCK},
        {"F_TLOCK through an O_PATH descriptor",
         [](const Side &s) { return lockf_on(s, s.open("f", O_PATH), F_TLOCK, 10); }, "f",
         F_UNLCK},
        {"F_TEST through a write-only descriptor", hold_lockf, "f", F_WRLCK,
         [](const Side &s) { return lockf_on(s, s.open("f", O_WRONLY), F_TEST, 10); }},
        {"a negative length that reaches before the start of the file",
         [](const Side &s) { return lockf_on(s, s.open("f"), F_LOCK, -20, 10); }, "f",
         F_UNLCK},
    };
    sides::expect_as_host(cases);
}

/* lockf64 is the same call on this host. */
TEST(Lockf, Lockf64IsTheSameCall)
{
    ts::TempFile f(100);
    ASSERT_EQ(lockf64(f.fd, F_LOCK, 10), 0);
    // The question must come from another process, as F_GETLK does not report the caller's own
    // locks.
    pid_t child = ts::fork_child([&] {
        struct flock fl = ts::make_flock(F_RDLCK, 5, 1);
        if (fcntl(f.fd, F_GETLK, &fl))
            return 1;
        // F_GETLK overwrites the probe of byte 5 with the whole conflicting lock, hence start 0
        // and length 10, owned by the parent. Exit status 1 means the call failed, 2 that it
        // described some other lock.
        return fl.l_type == F_WRLCK && fl.l_start == 0 && fl.l_len == 10 && fl.l_pid == getppid()
                   ? 0
                   : 2;
    });
    EXPECT_EQ(ts::wait_status(child), 0);
    EXPECT_EQ(lockf64(f.fd, F_ULOCK, 10), 0);
}

/* F_LOCK waits for another process's fcntl lock and gets the section
 * once it goes. */
TEST(Lockf, FLockWaitsForAnFcntlLock)
{
    ts::TempFile f(100);
    ts::Holder holder([&] { return ts::lock(f.fd, F_SETLK, F_WRLCK, 0, 10); });
    // The lock must be in place before the waiter starts, or F_LOCK could succeed at once.
    ASSERT_EQ(holder.report(), 0);
    ts::Gate got;
    pid_t waiter = ts::fork_child([&] {
        // The waiter sends its result as one byte, 0 for success or the errno, so the parent can
        // tell a granted lock from a failed call.
        got.open(char(lockf(f.fd, F_LOCK, 1) ? errno : 0));
        return 0;
    });
    // Seeing the waiter asleep in a futex comes first; otherwise the check below could pass merely
    // because the child had not yet called lockf.
    ASSERT_TRUE(ts::poll_until([&] { return ts::all_threads_in(waiter, SYS_futex); }));
    EXPECT_EQ(got.pass(0), -1) << "F_LOCK did not wait";
    EXPECT_EQ(holder.go(), 0);
    EXPECT_EQ(got.pass(), 0);
    EXPECT_EQ(ts::wait_status(waiter), 0);
}

} // namespace

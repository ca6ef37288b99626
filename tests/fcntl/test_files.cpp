/*
 * Which file a record lock belongs to, and which calls let it go: every
 * name of a file reaches its one set of locks, a new file at an old name
 * is another file, every call that closes a descriptor releases the
 * process's locks on its file, and a descriptor opened O_PATH holds none.
 * Each case runs on a file of the library's and on one of the host
 * kernel's (sides.h), whose answer is the reference.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "flock.h"
#include "gate.h"
#include "process.h"
#include "sides.h"

namespace {

using sides::Case;
using sides::Side;

/* The holder's usual first step: a write lock on bytes 0 ... 9 of "f"
 * through a descriptor it keeps; -1 when it fails. */
int lock_f(const Side &s, int flags = O_RDWR)
{
    // The descriptor is left open on success, because closing it would release the lock the case
    // is about. The lock call gives 0 when granted, so a nonzero result counts as failure here.
    int fd = s.open("f", flags);
    if (fd < 0 || s.lock(fd, F_SETLK, F_WRLCK, 0, 10))
        return -1;
    return fd;
}

/* ---- one file, whatever its names --------------------------------------- */

TEST(LockedFiles, EveryNameReachesTheFilesLocks)
{
    // An entry holds a description, the steps to run, and, where a lock is to be looked for, the
    // name to probe and the lock type expected there. Steps that return 0 went through; the result
    // is part of what is compared.
    const Case cases[] = {
        {"a hard link reaches the locked file",
         [](const Side &s) {
             // The || chains in these tables run left to right and stop at the first failure. The
             // value is false, thus 0, when the lock was granted and link returned 0; a failed
             // link returns -1, which turns into 1.
             return lock_f(s) < 0 || link(s.at("f").c_str(), s.at("link").c_str());
         },
         "link", F_WRLCK},
        {"the new name after a rename reaches it",
         [](const Side &s) {
             return lock_f(s) < 0 || rename(s.at("f").c_str(), s.at("moved").c_str());
         },
         "moved", F_WRLCK},
        {"so does a symbolic link",
         [](const Side &s) {
             return lock_f(s) < 0 || symlink(s.at("f").c_str(), s.at("sym").c_str());
         },
         "sym", F_WRLCK},
        {"a file unlinked and made anew at the path is another file",
         [](const Side &s) {
             // The holder's open descriptor keeps the unlinked inode alive, so the new file cannot
             // be given the same inode. The lock stays with the nameless old file, and a probe of
             // "f" finds the new one free.
             return lock_f(s) < 0 || unlink(s.at("f").c_str()) || !sides::make_file(s.at("f"));
         },
         "f", F_UNLCK},
        {"an unlock through a hard link releases the lock",
         [](const Side &s) {
             if (lock_f(s) < 0 || link(s.at("f").c_str(), s.at("link").c_str()))
                 return -1;
             // A length of 0 means up to the end of the file, however far it grows, so start 0 and
             // length 0 cover the locked bytes 0 ... 9. The descriptor stays open, so the unlock
             // itself has to do the release.
             return s.lock(s.open("link"), F_SETLK, F_UNLCK, 0, 0);
         },
         "f", F_UNLCK},
        {"a read lock through another name replaces the write lock",
         [](const Side &s) {
             if (lock_f(s) < 0 || link(s.at("f").c_str(), s.at("link").c_str()))
                 return -1;
             // Locks of one process do not conflict with each other, so this request is granted
             // and turns bytes 0 ... 9 from write to read. Were the two names taken for two files,
             // the write lock would still be found at "f".
             return s.lock(s.open("link"), F_SETLK, F_RDLCK, 0, 10);
         },
         "f", F_RDLCK},
        {"closing a descriptor opened by another name releases",
         [](const Side &s) {
             if (lock_f(s) < 0 || link(s.at("f").c_str(), s.at("link").c_str()))
                 return -1;
             // The descriptor that took the lock is still open. Record locks go when the process
             // closes any descriptor of the file, so this one, which never locked anything, is
             // enough.
             return close(s.open("link"));
         },
         "f", F_UNLCK},
        {"closing a descriptor of a new file at the old name releases nothing",
         [](const Side &s) {
             // After the rename the locked inode is "moved", and "f" is a fresh inode without
             // locks. The close below must therefore be matched by file and not by the path used
             // at the open.
             if (lock_f(s) < 0 || rename(s.at("f").c_str(), s.at("moved").c_str()) ||
                 !sides::make_file(s.at("f")))
                 return -1;
             return close(s.open("f"));
         },
         "moved", F_WRLCK},
        {"a descriptor closed past the library, and a new file that gets its "
         "inode number",
         [](const Side &s) {
             int fd = lock_f(s);
             if (fd < 0 || !sides::wait_past_birth(s.at("f")))
                 return -1;
             /* the library does not see this close: its lock stays with
              * the old file, which the new one must not inherit */
             syscall(SYS_close, fd);
             // The raw close left no descriptor on the old file, so the unlink frees its inode and
             // the file system may give the number to "g". Making "g" before the unlink could not
             // show this, as the number would still be in use.
             if (unlink(s.at("f").c_str()) || !sides::make_file(s.at("g")))
                 return -1;
             return 0;
         },
         "g", F_UNLCK},
    };
    sides::expect_as_host(cases);
}

/* Two processes reach one file by two names: the second is refused while
 * the first holds its lock, and gets it once the lock goes, each through
 * its own name. */
TEST(LockedFiles, ProcessesMeetThroughDifferentNames)
{
    char dir[] = "/tmp/morva0-names-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string f = std::string(dir) + "/f", link = std::string(dir) + "/link";
    ASSERT_TRUE(sides::make_file(f));
    // The local string named link hides the function, hence the qualified call.
    ASSERT_EQ(::link(f.c_str(), link.c_str()), 0);
    {
        // The child takes the lock and keeps it until go() lets it end; report() hands over what
        // the callback returned, 0 for a granted lock.
        ts::Holder holder([&] { return ts::lock(open(f.c_str(), O_RDWR), F_SETLK, F_WRLCK, 0, 10); });
        ASSERT_EQ(holder.report(), 0);
        int fd = open(link.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        // Byte 5 lies within the held 0 ... 9, so the request conflicts, and F_SETLK gives EAGAIN
        // at once where F_SETLKW would sleep.
        EXPECT_EQ(ts::lock(fd, F_SETLK, F_WRLCK, 5, 1), EAGAIN);
        ts::Gate got;
        // The waiter inherits fd, but record locks belong to a process and not to a descriptor, so
        // the request is made in the child's own name. The gate is made before the fork so that
        // both processes share it, and it carries the lock call's result back as one byte.
        pid_t waiter = ts::fork_child([&] {
            got.open(char(ts::lock(fd, F_SETLKW, F_WRLCK, 5, 1)));
            return 0;
        });
        // The holder is let go after the waiter is seen asleep in a futex. Released earlier, the
        // file might already be free when the request comes, and no wake-up would be tested.
        EXPECT_TRUE(ts::poll_until([&] { return ts::all_threads_in(waiter, SYS_futex); }));
        EXPECT_EQ(holder.go(), 0);
        EXPECT_EQ(got.pass(), 0) << "the waiter through the other name never got the lock";
        EXPECT_EQ(ts::wait_status(waiter), 0);
        close(fd);
    }
    // Both names have to go first, since rmdir removes only an empty directory.
    unlink(link.c_str());
    unlink(f.c_str());
    rmdir(dir);
}

/* ---- descriptors that only name a file ----------------------------------- */

TEST(LockedFiles, OPathDescriptorsHoldNoLock)
{
    const Case cases[] = {
        {"F_SETLK through an O_PATH descriptor",
         [](const Side &s) { return s.lock(s.open("f", O_PATH), F_SETLK, F_RDLCK, 0, 10); }, "f",
         F_UNLCK},
        {"F_SETLKW through an O_PATH descriptor",
         [](const Side &s) { return s.lock(s.open("f", O_PATH), F_SETLKW, F_WRLCK, 0, 10); },
         "f", F_UNLCK},
        {"F_GETLK through an O_PATH descriptor",
         [](const Side &s) { return -s.getlk(s.open("f", O_PATH)); }},
        {"a lock request through an O_PATH descriptor with a bad pointer",
         [](const Side &s) {
             // Address 8 is not null but is not mapped either. With both the descriptor and the
             // pointer bad, the errno shows which of the two is checked first, and the library has
             // to agree with the kernel.
             return s.fcntl(s.open("f", O_PATH), F_SETLK, reinterpret_cast<struct flock *>(8))
                        ? errno
                        : 0;
         }},
        {"closing an O_PATH descriptor releases nothing",
         [](const Side &s) { return lock_f(s) < 0 || close(s.open("f", O_PATH)); }, "f",
         F_WRLCK},
        {"dup2 over an O_PATH descriptor releases nothing",
         [](const Side &s) {
             int null = open("/dev/null", O_RDONLY);
             // dup2 closes its target without a word, so this is a close of the O_PATH descriptor
             // by another route. The descriptor that holds the lock is a different one and stays
             // open.
             return lock_f(s) < 0 || dup2(null, s.open("f", O_PATH)) < 0;
         },
         "f", F_WRLCK},
        {"close_range over an O_PATH descriptor releases nothing",
         [](const Side &s) {
             // F_DUPFD gives the copy at 900 the same O_PATH nature. The range 900 ... 900 then
             // holds just that copy, while the locking descriptor has a low number outside it.
             return lock_f(s) < 0 || fcntl(s.open("f", O_PATH), F_DUPFD, 900) != 900 ||
                    close_range(900, 900, 0);
         },
         "f", F_WRLCK},
        {"pread through an O_PATH descriptor",
         [](const Side &s) {
             char c;
             const int fd = s.open("f", O_PATH);
             // The host side makes the raw system call, so its answer is the kernel's own; the
             // other side calls pread by name. Both leave the error in errno.
             const ssize_t n = s.host ? syscall(SYS_pread64, fd, &c, 1, 0) : pread(fd, &c, 1, 0);
             return n < 0 ? errno : 0;
         }},
    };
    sides::expect_as_host(cases);
}

/* ---- every call that closes a descriptor --------------------------------- */

/* A second descriptor of "f" at number `at` (far above what the test's
 * own pipes use), or -1.  It closes a descriptor of the file on the way,
 * so it comes before the locks. */
int second_at(const Side &s, int at, int flags = O_RDWR)
{
    int fd = s.open("f", flags);
    if (fd < 0)
        return -1;
    // F_DUPFD picks the lowest free number not below `at`. For 900 that is 900 when it is free; if
    // it is taken the copy lands at 901 or later, and the check below reports failure, as the
    // ranges in the cases count on the exact number.
    int moved = fcntl(fd, F_DUPFD, at);
    close(fd);
    return moved == at ? at : -1;
}

// Where a case uses second_at, it does so before taking the lock, as the close inside that helper
// would release the lock again. The locking descriptor from lock_f is opened at the lowest free
// number, so the ranges around 900 leave it alone.
TEST(LockedFiles, EveryCloseReleases)
{
    const Case cases[] = {
        {"fclose of another stream of the file",
         [](const Side &s) {
             // The stream has a descriptor of its own, which fclose closes from inside the C
             // library and not through a call in this program. That close has to release the lock
             // taken through lock_f's descriptor.
             FILE *fp = fopen(s.at("f").c_str(), "r");
             return lock_f(s) < 0 || !fp || fclose(fp);
         },
         "f", F_UNLCK},
        {"fclose of the stream the lock went through",
         [](const Side &s) {
             // The mode must allow writing: a write lock through a descriptor opened with "r" is
             // refused with EBADF.
             FILE *fp = fopen(s.at("f").c_str(), "r+");
             return !fp || s.lock(fileno(fp), F_SETLK, F_WRLCK, 0, 10) || fclose(fp);
         },
         "f", F_UNLCK},
        {"fclose of a stream of another file releases nothing",
         [](const Side &s) {
             FILE *fp = fopen("/dev/null", "r");
             return lock_f(s) < 0 || !fp || fclose(fp);
         },
         "f", F_WRLCK},
        {"freopen of a stream of the file onto another file",
         [](const Side &s) {
             FILE *fp = fopen(s.at("f").c_str(), "r");
             // freopen closes the stream's old descriptor before it opens the new file, so the
             // lock on "f" goes even though the stream lives on.
             return lock_f(s) < 0 || !fp || !freopen("/dev/null", "r", fp);
         },
         "f", F_UNLCK},
        {"freopen of a stream of the file onto the file again",
         [](const Side &s) {
             FILE *fp = fopen(s.at("f").c_str(), "r+");
             // The stream ends up on the same file, but the old descriptor was closed on the way,
             // and opening the file again brings no lock back.
             return !fp || s.lock(fileno(fp), F_SETLK, F_WRLCK, 0, 10) ||
                    !freopen(s.at("f").c_str(), "r+", fp);
         },
         "f", F_UNLCK},
        {"freopen of a stream of the file to another mode",
         [](const Side &s) {
             FILE *fp = fopen(s.at("f").c_str(), "r+");
             // A null path asks for a change of mode on the file already open. No name is given to
             // probe, so this entry compares just the result of the steps.
             return !fp || s.lock(fileno(fp), F_SETLK, F_WRLCK, 0, 10) ||
                    !freopen(nullptr, "r", fp);
         }},
        {"freopen onto a file that cannot be opened",
         [](const Side &s) {
             FILE *fp = fopen(s.at("f").c_str(), "r");
             // There is no negation here, unlike in the cases above: the directory "none" does not
             // exist, so a null result is the right one and yields 0.
             return lock_f(s) < 0 || !fp || freopen(s.at("none/such").c_str(), "r", fp);
         }},
        {"freopen64 of a stream of the file",
         [](const Side &s) {
             FILE *fp = fopen(s.at("f").c_str(), "r");
             return lock_f(s) < 0 || !fp || !freopen64("/dev/null", "r", fp);
         },
         "f", F_UNLCK},
        {"dup2 of another file over a descriptor of the file",
         [](const Side &s) {
             return lock_f(s) < 0 || dup2(open("/dev/null", O_RDONLY), s.open("f")) < 0;
         },
         "f", F_UNLCK},
        {"dup2 of a descriptor of the file over another one of it",
         [](const Side &s) {
             int fd = lock_f(s);
             // The target's new occupant is the same file, yet its old descriptor is still closed
             // by the call, and that releases the lock.
             return fd < 0 || dup2(fd, s.open("f")) < 0;
         },
         "f", F_UNLCK},
        {"dup2 over a descriptor of another file releases nothing",
         [](const Side &s) {
             return lock_f(s) < 0 ||
                    dup2(open("/dev/null", O_RDONLY), open("/dev/zero", O_RDONLY)) < 0;
         },
         "f", F_WRLCK},
        {"dup2 of a descriptor onto itself releases nothing",
         [](const Side &s) {
             int fd = lock_f(s);
             // With equal numbers dup2 returns the number and closes nothing. Treating it as a
             // close of the target would lose the lock.
             return fd < 0 || dup2(fd, fd) != fd;
         },
         "f", F_WRLCK},
        {"dup2 from a closed descriptor fails and releases nothing",
         [](const Side &s) {
             int fd = lock_f(s), closed = open("/dev/null", O_RDONLY);
             close(closed);
             // The source number is no longer open, so dup2 fails before it touches the target.
             // The errno is returned for comparison, and the release must not be done ahead of
             // knowing that the call succeeds.
             return fd < 0 || dup2(closed, fd) >= 0 ? -1 : errno;
         },
         "f", F_WRLCK},
        {"a write lock through a descriptor that dup2 made read-only",
         [](const Side &s) {
             int rw = lock_f(s), ro = s.open("f", O_RDONLY);
             // The dup2 first releases the lock, then leaves the number rw on a read-only open
             // file. The new request must be refused by the access mode the number has now, not
             // the one it had when it was first locked.
             return rw < 0 || dup2(ro, rw) != rw ? -1 : s.lock(rw, F_SETLK, F_WRLCK, 0, 10);
         },
         "f", F_UNLCK},
        {"dup3 of another file over a descriptor of the file",
         [](const Side &s) {
             return lock_f(s) < 0 ||
                    dup3(open("/dev/null", O_RDONLY), s.open("f"), O_CLOEXEC) < 0;
         },
         "f", F_UNLCK},
        {"dup3 onto itself fails and releases nothing",
         [](const Side &s) {
             int fd = lock_f(s);
             // Unlike dup2, dup3 rejects equal numbers with EINVAL.
             return fd < 0 || dup3(fd, fd, 0) >= 0 ? -1 : errno;
         },
         "f", F_WRLCK},
        {"close of another descriptor of the file, with forty other files locked first",
         [](const Side &s) {
             // With these descriptors kept open the process holds locks on 41 files at once, and
             // the close must find the one that belongs to "f" among them.
             for (int i = 0; i < 40; i++) {
                 const std::string name = "other" + std::to_string(i);
                 int fd = ::open(s.at(name).c_str(), O_CREAT | O_RDWR, 0600);
                 if (fd < 0 || s.lock(fd, F_SETLK, F_WRLCK, 0, 10))
                     return true;
             }
             return lock_f(s) < 0 || close(s.open("f"));
         },
         "f", F_UNLCK},
        {"close of another descriptor of the file, locked again after a close released it",
         [](const Side &s) {
             int fd = lock_f(s);
             // The first close drops the lock while fd stays open, and fd then locks anew. The
             // second close must release again, so nothing remembered from the first release may
             // make the file look unlocked.
             return fd < 0 || close(s.open("f")) || s.lock(fd, F_SETLK, F_WRLCK, 0, 10) ||
                    close(s.open("f"));
         },
         "f", F_UNLCK},
        {"close of a pipe beside the locked file releases nothing",
         [](const Side &s) {
             int p[2];
             return lock_f(s) < 0 || pipe(p) || close(p[0]) || close(p[1]);
         },
         "f", F_WRLCK},
        {"close_range over a descriptor of the file",
         [](const Side &s) {
             return second_at(s, 900) < 0 || lock_f(s) < 0 || close_range(900, 910, 0);
         },
         "f", F_UNLCK},
        {"close_range over the descriptor the lock went through, to the last number",
         [](const Side &s) {
             int fd = second_at(s, 900);
             // ~0u is the largest number the call accepts, so the range has no end in practice and
             // must not be walked number by number. Starting at 900 spares the low descriptors
             // that the test itself needs.
             return fd < 0 || s.lock(fd, F_SETLK, F_WRLCK, 0, 10) || close_range(900, ~0u, 0);
         },
         "f", F_UNLCK},
        /* it releases only where no other thread shares the table, and a
         * sanitizer's run-time may keep a thread of its own */
        {"close_range with CLOSE_RANGE_UNSHARE",
         [](const Side &s) {
             return second_at(s, 900) < 0 || lock_f(s) < 0 ||
                    close_range(900, 910, CLOSE_RANGE_UNSHARE);
         },
         "f", sides::AS_HOST},
        {"close_range over an O_PATH descriptor and then another of the file",
         [](const Side &s) {
             // Descriptor 899 is O_PATH and releases nothing, 900 is an ordinary one and does. A
             // scan of the range that stops at the first descriptor of the file would miss the
             // release.
             return second_at(s, 900) < 0 || fcntl(s.open("f", O_PATH), F_DUPFD, 899) != 899 ||
                    lock_f(s) < 0 || close_range(899, 900, 0);
         },
         "f", F_UNLCK},
        {"close_range with CLOSE_RANGE_UNSHARE beside another thread",
         [](const Side &s) {
             pthread_t t;
             // The thread sleeps for good and shares the descriptor table. With
             // CLOSE_RANGE_UNSHARE the caller moves to a table of its own without 900 ... 910,
             // while the thread's table still has 900 open, so the lock stays.
             if (second_at(s, 900) < 0 || lock_f(s) < 0 ||
                 pthread_create(
                     &t, nullptr, [](void *) -> void * { for (;;) pause(); }, nullptr))
                 return -1;
             return close_range(900, 910, CLOSE_RANGE_UNSHARE);
         },
         "f", F_WRLCK},
        {"close_range beside the file's descriptors releases nothing",
         [](const Side &s) {
             return second_at(s, 900) < 0 || lock_f(s) < 0 || close_range(901, 910, 0);
         },
         "f", F_WRLCK},
        {"close_range with CLOSE_RANGE_CLOEXEC closes nothing now",
         [](const Side &s) {
             return second_at(s, 900) < 0 || lock_f(s) < 0 ||
                    close_range(900, 910, CLOSE_RANGE_CLOEXEC);
         },
         "f", F_WRLCK},
        {"close_range with its first number past the last",
         [](const Side &s) {
             // 910 ... 900 is an empty range, which the kernel rejects with EINVAL before closing
             // anything. The conditional returns -1 for a failed setup, so that it cannot be
             // mistaken for an errno.
             return second_at(s, 900) < 0 || lock_f(s) < 0 ? -1
                    : close_range(910, 900, 0)             ? errno
                                                           : 0;
         },
         "f", F_WRLCK},
        {"close_range with an unknown flag",
         [](const Side &s) {
             return second_at(s, 900) < 0 || lock_f(s) < 0 ? -1
                    : close_range(900, 910, 0x40)          ? errno
                                                           : 0;
         },
         "f", F_WRLCK},
        {"closefrom over a descriptor of the file",
         [](const Side &s) {
             if (second_at(s, 900) < 0 || lock_f(s) < 0)
                 return -1;
             closefrom(900);
             // closefrom returns nothing, so the close is confirmed by asking for the flags of
             // 900, which must fail now.
             return fcntl(900, F_GETFD) == -1 ? 0 : 1;
         },
         "f", F_UNLCK},
        {"closefrom above the file's descriptors releases nothing",
         [](const Side &s) {
             if (second_at(s, 900) < 0 || lock_f(s) < 0)
                 return -1;
             closefrom(901);
             return 0;
         },
         "f", F_WRLCK},
    };
    sides::expect_as_host(cases);
}

/* A vfork child (as python's subprocess makes, from any thread) shares
 * its parent's memory but is a process of its own: what it closes before
 * its exec releases none of its parent's locks. */
int closes_in_vfork_child(const Side &s, void (*closes)(int fd), bool from_thread)
{
    const int fd = lock_f(s);
    if (fd < 0)
        return 1;
    // The struct carries arguments and result through the single pointer a thread start takes. It
    // lives on this stack frame, which is sound because the thread is joined before the return.
    // The status starts at -1, so a vfork that fails ends as 3.
    struct Run {
        void (*closes)(int);
        int fd;
        int status;
    } run = {closes, fd, -1};
    auto spawn = [](void *arg) -> void * {
        auto *r = static_cast<Run *>(arg);
        // The calling thread is suspended until the child exits. The child has its own descriptor
        // table but writes to the parent's memory, so bookkeeping changed by its closes would be
        // the parent's too. It leaves by _exit, as exit would run the parent's handlers and flush
        // its streams.
        const pid_t child = vfork();
        if (child == 0) {
            r->closes(r->fd);
            _exit(0);
        }
        if (child > 0)
            waitpid(child, &r->status, 0);
        return nullptr;
    };
    if (from_thread) {
        pthread_t t;
        // The join has to come before run.status is read, as the thread fills it in.
        if (pthread_create(&t, nullptr, spawn, &run) || pthread_join(t, nullptr))
            return 2;
    } else {
        spawn(&run);
    }
    return run.status == 0 ? 0 : 3;
}

// Five calls, each made from the calling thread and from a new one, give ten cases, and the
// parent's write lock is expected to be found in each.
TEST(LockedFiles, AVforkChildsClosesReleaseNothing)
{
    using Closes = void (*)(int);
    const struct {
        const char *what;
        Closes closes;
    } calls[] = {
        {"close", [](int fd) { close(fd); }},
        {"dup2 over it", [](int fd) { dup2(STDERR_FILENO, fd); }},
        {"dup3 over it", [](int fd) { dup3(STDERR_FILENO, fd, 0); }},
        {"close_range", [](int fd) { close_range(unsigned(fd), ~0u, 0); }},
        {"closefrom", [](int fd) { closefrom(fd); }},
    };
    for (const auto &call : calls)
        for (bool from_thread : {false, true}) {
            // The case keeps a bare pointer to this text, so the string must be a named variable
            // that outlives it.
            const std::string what = std::string(call.what) + (from_thread ? ", from a thread" : "");
            const Closes closes = call.closes;
            const sides::Case c = {
                what.c_str(),
                [=](const Side &s) { return closes_in_vfork_child(s, closes, from_thread); },
                "f", F_WRLCK};
            const sides::Case one[] = {c};
            sides::expect_as_host(one);
        }
}

/* fclose writes the stream's buffer out before the lock goes, as the
 * kernel releases only at the close.  The stream is on a FIFO whose pipe
 * is full, so its last write waits for a reader: while it waits, the lock
 * must still be held. */
TEST(LockedFiles, FcloseWritesBeforeItReleases)
{
    for (bool host : {true, false}) {
        SCOPED_TRACE(host ? "the kernel's locks" : "the library's locks");
        char dir[] = "/tmp/morva0-fclose-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        const Side s{host, dir};
        ASSERT_EQ(mkfifo(s.at("fifo").c_str(), 0600), 0);
        ts::Gate ready, go;
        pid_t holder = ts::fork_child([&] {
            // On Linux a FIFO opened for reading and writing does not wait for a peer. The holder
            // also counts as a reader itself, so its writes raise no SIGPIPE.
            FILE *fp = fopen(s.at("fifo").c_str(), "r+");
            if (!fp || s.lock(fileno(fp), F_SETLK, F_WRLCK, 0, 10))
                return 1;
            const int fd = fileno(fp);
            // Without O_NONBLOCK the loop below would sleep on the full pipe instead of ending
            // with EAGAIN.
            fcntl(fd, F_SETFL, O_NONBLOCK);
            char block[4096] = {};
            // A write of 4096 bytes to a pipe is all or nothing on Linux, so the loop leaves no
            // partly filled rest. A pipe of the usual 65536 bytes takes 16 blocks and refuses the
            // 17th, and then has no room for even one byte more.
            while (write(fd, block, sizeof block) > 0)
                ;
            // Blocking again, so that the write inside fclose sleeps until there is room;
            // otherwise it would fail at once and the lock would go without a wait to observe.
            fcntl(fd, F_SETFL, 0);
            /* buffered: it reaches the pipe only in the fclose */
            if (fputs("x", fp) < 0)
                return 2;
            ready.open();
            go.pass();
            return fclose(fp) ? 3 : 0;
        });
        ASSERT_EQ(ready.pass(), 0);
        // The probing descriptor belongs to this process, so closing it does not touch the
        // holder's lock. Nothing is read from it until the lock has been checked, as a read would
        // make room and let the fclose finish.
        int fd = s.open("fifo", O_RDONLY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        go.open();
        // The process id is given twice because the main thread's id equals it.
        ASSERT_TRUE(ts::poll_until([&] { return ts::syscall_of(holder, holder) == SYS_write; }));
        EXPECT_EQ(s.getlk(fd), F_WRLCK) << "the lock went before the stream was written out";
        /* drained, the pipe takes the last write, and the holder ends */
        char buf[4096];
        int st = -1;
        // Each round empties the pipe until the nonblocking read finds nothing, then looks whether
        // the holder has ended. One round may not do, as the last byte and the exit can come after
        // the first drain; waitpid with WNOHANG gives 0 until then.
        EXPECT_TRUE(ts::poll_until([&] {
            while (read(fd, buf, sizeof buf) > 0)
                ;
            return waitpid(holder, &st, WNOHANG) == holder;
        }));
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
        EXPECT_EQ(s.getlk(fd), F_UNLCK);
        close(fd);
        unlink(s.at("fifo").c_str());
        rmdir(dir);
    }
}

} // namespace

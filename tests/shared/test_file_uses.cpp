/*
 * How long a file's record lives: while some process has a descriptor of
 * the file that positional I/O went through, holds or waits for a lock on
 * it, or is inside a call on it; then it goes, with its mutex.  The test
 * program has the library linked whole and reads the registry; the other
 * processes are forked children, which attach on their own.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "fcntl/fcntl.h"
#include "flock.h"
#include "gate.h"
#include "process.h"
#include "sanitizer.h"
#include "shared.h"
#include "temp_file.h"

namespace {

size_t heap_used()
{
    _HEAPSTATS st;
    EXPECT_EQ(_ustats(gpData->heap, &st), 0);
    return st._used;
}

/* The identity the registry knows the descriptor's file by. */
FileId file_id(int fd)
{
    const __libc_FileHandle *fh = __libc_FH(fd);
    return fh ? fh->id : FileId{};
}

/* What the registry holds for a file. */
struct Record {
    FileDesc *desc = nullptr; /* null: no record */
    uint32_t users = 0;
    HMTX mutex = 0;
};

Record record_of(const FileId &id)
{
    Record r;
    global_lock();
    r.desc = get_file_desc(&id, nullptr, 0);
    if (r.desc) {
        r.users = r.desc->users;
        r.mutex = r.desc->pwrite_lock;
    }
    global_unlock();
    return r;
}

/* A scratch file with one byte in it, and its identity. */
struct File : ts::TempFile {
    File() : ts::TempFile(0)
    {
        if (syscall(SYS_write, fd, "a", 1) != 1)
            abort();
        id = file_id(fd);
    }
    FileId id;
};

int read_one(int fd)
{
    char c = 0;
    return pread(fd, &c, 1, 0) == 1 && c == 'a' ? 0 : 1;
}

int lock(int fd, int cmd, short type)
{
    return ts::lock(fd, cmd, type, 0, 1);
}

/* A thread that waits for a write lock on *fd's first byte. */
pthread_t start_waiter(int *fd)
{
    pthread_t t;
    pthread_create(
        &t, nullptr,
        [](void *p) -> void * {
            lock(*static_cast<int *>(p), F_SETLKW, F_WRLCK);
            return nullptr;
        },
        fd);
    return t;
}

/* Polls until pid has a registered wait. */
bool waits(pid_t pid)
{
    return ts::poll_until([pid] {
        global_lock();
        bool found = false;
        for (ProcBlock *pb = gpData->fcntl_locking->blocked; pb; pb = pb->next)
            found = found || pb->pid == pid;
        global_unlock();
        return found;
    });
}

} // namespace

/* Each file's record and mutex go with its descriptor: far more files
 * than the kernel layer has semaphores, one after another. */
TEST(SharedFileUses, FiveThousandFilesOneAfterAnother)
{
    char dir[] = "/tmp/morva0-uses-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    global_lock();
    size_t used = heap_used();
    global_unlock();
    FileId last{};
    for (int i = 0; i < 5000; i++) {
        std::string path = std::string(dir) + "/f" + std::to_string(i);
        int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_GE(fd, 0) << i;
        ASSERT_EQ(syscall(SYS_write, fd, "a", 1), 1);
        ASSERT_EQ(read_one(fd), 0) << "file " << i << ": " << strerror(errno);
        last = file_id(fd);
        ASSERT_EQ(close(fd), 0);
        unlink(path.c_str());
    }
    EXPECT_EQ(record_of(last).desc, nullptr);
    global_lock();
    EXPECT_EQ(heap_used(), used) << "records stayed behind";
    global_unlock();
    rmdir(dir);
}

/* Two processes read the file; the one that ends takes nothing from the
 * other: the record stays where it is, and so does its mutex, which a
 * third process opens rather than making another. */
TEST(SharedFileUses, RecordLivesWhileAnotherProcessUsesIt)
{
    File f;
    ASSERT_GE(f.fd, 0);
    ts::Holder a([&] { return read_one(f.fd); });
    ASSERT_EQ(a.report(), 0);
    Record one = record_of(f.id);
    ASSERT_NE(one.desc, nullptr);
    EXPECT_EQ(one.users, 1u);
    ASSERT_NE(one.mutex, 0u);

    ts::Holder b([&] { return read_one(f.fd); });
    ASSERT_EQ(b.report(), 0);
    Record two = record_of(f.id);
    EXPECT_EQ(two.desc, one.desc);
    EXPECT_EQ(two.users, 2u);
    EXPECT_EQ(two.mutex, one.mutex);
    EXPECT_EQ(b.go(), 0);

    ts::Holder c([&] { return read_one(f.fd) || close(f.fd); });
    EXPECT_EQ(c.report(), 0);
    Record after = record_of(f.id);
    EXPECT_EQ(after.desc, one.desc);
    EXPECT_EQ(after.users, 1u) << "a close or an exit gave back another's use";
    EXPECT_EQ(after.mutex, one.mutex) << "the mutex went while a process had it open";
    EXPECT_EQ(c.go(), 0);

    EXPECT_EQ(a.go(), 0);
    EXPECT_EQ(record_of(f.id).desc, nullptr) << "the record outlived its last user";
    HMTX stale = one.mutex;
    EXPECT_EQ(DosOpenMutexSem(NULL, &stale), ERROR_INVALID_HANDLE) << "the mutex outlived it";
}

/* A process's descriptors of one file share one use, which ends with the
 * last of them. */
TEST(SharedFileUses, DescriptorsOfOneFileShareOneUse)
{
    File f;
    ASSERT_GE(f.fd, 0);
    int other = open(f.path.c_str(), O_RDONLY);
    ASSERT_GE(other, 0);
    ASSERT_EQ(read_one(f.fd), 0);
    ASSERT_EQ(read_one(other), 0);
    EXPECT_EQ(record_of(f.id).users, 1u);
    ASSERT_EQ(close(other), 0);
    EXPECT_EQ(record_of(f.id).users, 1u) << "one close ended the other descriptor's use";
    EXPECT_EQ(read_one(f.fd), 0);
    int fd = f.fd;
    f.fd = dup(fd);
    ASSERT_EQ(close(fd), 0);
    EXPECT_EQ(record_of(f.id).desc, nullptr);
}

/* The use and the mutex are the file's, not a name's: descriptors opened
 * through a hard link and through the name after a rename share the one
 * use of the process, and another process reading through the link opens
 * the same mutex. */
TEST(SharedFileUses, EveryNameOfTheFileSharesItsUse)
{
    File f;
    ASSERT_GE(f.fd, 0);
    const std::string link = f.path + ".link", moved = f.path + ".moved";
    ASSERT_EQ(::link(f.path.c_str(), link.c_str()), 0);
    ASSERT_EQ(read_one(f.fd), 0);
    Record first = record_of(f.id);
    ASSERT_NE(first.desc, nullptr);
    ASSERT_EQ(rename(f.path.c_str(), moved.c_str()), 0);
    int by_link = open(link.c_str(), O_RDONLY), by_new_name = open(moved.c_str(), O_RDONLY);
    ASSERT_GE(by_link, 0);
    ASSERT_GE(by_new_name, 0);
    ASSERT_EQ(read_one(by_link), 0);
    ASSERT_EQ(read_one(by_new_name), 0);
    Record now = record_of(f.id);
    EXPECT_EQ(now.desc, first.desc);
    EXPECT_EQ(now.users, 1u) << "another name made another use";

    ts::Holder other([&] { return read_one(open(link.c_str(), O_RDONLY)); });
    ASSERT_EQ(other.report(), 0);
    Record both = record_of(f.id);
    EXPECT_EQ(both.desc, first.desc);
    EXPECT_EQ(both.users, 2u);
    EXPECT_EQ(both.mutex, first.mutex) << "the other process's name got a mutex of its own";
    EXPECT_EQ(other.go(), 0);
    close(by_link);
    close(by_new_name);
    ASSERT_EQ(rename(moved.c_str(), f.path.c_str()), 0);
    unlink(link.c_str());
}

/* A number the library saw for one file and now finds naming another
 * ends the first file's use. */
TEST(SharedFileUses, NumberThatNamesAnotherFileNow)
{
    File x, y;
    ASSERT_GE(x.fd, 0);
    ASSERT_GE(y.fd, 0);
    ASSERT_EQ(syscall(SYS_pwrite64, y.fd, "b", 1, 1), 1);
    ASSERT_EQ(read_one(x.fd), 0);
    /* the host's dup2, past the library */
    ASSERT_EQ(syscall(SYS_dup2, y.fd, x.fd), x.fd);
    char c = 0;
    ASSERT_EQ(pread(x.fd, &c, 1, 1), 1);
    EXPECT_EQ(c, 'b');
    EXPECT_EQ(record_of(x.id).desc, nullptr) << "the old file's use stayed";
    EXPECT_EQ(record_of(y.id).users, 1u);
    ASSERT_EQ(close(x.fd), 0);
    EXPECT_EQ(record_of(y.id).desc, nullptr);
    x.fd = open("/dev/null", O_RDONLY);
}

/* A close of a descriptor while other threads are inside calls on it: the
 * calls end (with EBADF from then on) and the file's record goes with the
 * last of them, whichever of the close and the calls comes last.  Many
 * rounds, so that the close meets calls in progress. */

TEST(SharedFileUses, CloseWhileCallsAreInProgress)
{
#if defined(UNDER_THREAD_SANITIZER)
    GTEST_SKIP() << "ThreadSanitizer calls a close of a descriptor that other threads read "
                    "through a race, which is what this case makes on purpose";
#endif
    File f;
    ASSERT_GE(f.fd, 0);
    constexpr int THREADS = 4;
    for (int round = 0; round < 200; round++) {
        struct Run {
            int fd;
            std::atomic<int> started{0};
            std::atomic<int> bad{0};
        } run;
        run.fd = int(syscall(SYS_dup, f.fd));
        ASSERT_GE(run.fd, 0);
        ASSERT_EQ(read_one(run.fd), 0);
        pthread_t t[THREADS];
        for (pthread_t &th : t)
            ASSERT_EQ(pthread_create(
                          &th, nullptr,
                          [](void *p) -> void * {
                              auto *r = static_cast<Run *>(p);
                              r->started++;
                              char c;
                              ssize_t got;
                              while ((got = pread(r->fd, &c, 1, 0)) == 1) {
                              }
                              if (got != -1 || errno != EBADF)
                                  r->bad++;
                              return nullptr;
                          },
                          &run),
                      0);
        ASSERT_TRUE(ts::poll_until([&] { return run.started == THREADS; }));
        ASSERT_EQ(close(run.fd), 0);
        for (pthread_t &th : t)
            pthread_join(th, nullptr);
        EXPECT_EQ(run.bad, 0);
        ASSERT_EQ(record_of(f.id).desc, nullptr) << "round " << round << ": the record stayed";
    }
}

/* A forked child's uses are its own, and its exit ends them all. */
TEST(SharedFileUses, ForkedChildAndExitHoldTheirOwn)
{
    File f, g;
    ASSERT_GE(f.fd, 0);
    ASSERT_GE(g.fd, 0);
    ASSERT_EQ(read_one(f.fd), 0);
    pid_t child = ts::fork_child([&] {
        /* inherits our descriptors, not our uses */
        if (read_one(f.fd) || read_one(g.fd))
            return 1;
        global_lock();
        const FileId id = file_id(f.fd);
        FileDesc *desc = get_file_desc(&id, nullptr, 0);
        bool counted = desc && desc->users == 2;
        global_unlock();
        return counted ? 0 : 2; /* and ends without closing */
    });
    EXPECT_EQ(ts::wait_status(child), 0);
    EXPECT_EQ(record_of(f.id).users, 1u);
    EXPECT_EQ(record_of(g.id).desc, nullptr) << "the child's exit left its use";
}

/* A lock keeps the record after every use has gone; so does a waiting
 * request, whose hold goes back at its process's exit.  A process that
 * has locked the file holds the record once (the one use left below)
 * until a close of the file. */
TEST(SharedFileUses, LocksAndWaitsKeepTheRecord)
{
    File f;
    ASSERT_GE(f.fd, 0);
    ASSERT_EQ(lock(f.fd, F_SETLK, F_WRLCK), 0);
    ts::Holder reader([&] { return read_one(f.fd); });
    ASSERT_EQ(reader.report(), 0);
    EXPECT_EQ(reader.go(), 0);
    Record locked = record_of(f.id);
    ASSERT_NE(locked.desc, nullptr) << "freed under our lock";
    EXPECT_EQ(locked.users, 1u);

    /* a waiter that ends without coming back gives back its hold */
    pid_t quitter = ts::fork_child([&] {
        start_waiter(&f.fd);
        return waits(getpid()) ? 0 : 1;
    });
    EXPECT_EQ(ts::wait_status(quitter), 0);
    EXPECT_EQ(record_of(f.id).users, 1u) << "the ended waiter still holds the record";

    pid_t waiter = ts::fork_child([&] { return lock(f.fd, F_SETLKW, F_WRLCK); });
    ASSERT_TRUE(waits(waiter));
    Record waited = record_of(f.id);
    EXPECT_EQ(waited.desc, locked.desc);
    EXPECT_EQ(waited.users, 2u);
    ASSERT_EQ(lock(f.fd, F_SETLK, F_UNLCK), 0);
    EXPECT_EQ(ts::wait_status(waiter), 0);
    EXPECT_EQ(record_of(f.id).users, 1u) << "the waiter's exit left its hold";
    ASSERT_EQ(close(dup(f.fd)), 0);
    EXPECT_EQ(record_of(f.id).desc, nullptr) << "the record outlived the waiter's lock";
}

/* A thread cancelled in its wait never comes back to its request: the
 * hold goes with its record. */
TEST(SharedFileUses, CancelledWaitGivesItsHoldBack)
{
    File f;
    ASSERT_GE(f.fd, 0);
    ASSERT_EQ(lock(f.fd, F_SETLK, F_WRLCK), 0);
    pid_t child = ts::fork_child([&] {
        pthread_t t = start_waiter(&f.fd);
        if (!waits(getpid()))
            return 1;
        pthread_cancel(t);
        pthread_join(t, nullptr);
        /* the one use left is the parent's, as the locker of the file */
        return record_of(f.id).users == 1 ? 0 : 2;
    });
    EXPECT_EQ(ts::wait_status(child), 0);
    ASSERT_EQ(lock(f.fd, F_SETLK, F_UNLCK), 0);
    ASSERT_EQ(close(dup(f.fd)), 0);
    EXPECT_EQ(record_of(f.id).desc, nullptr);
}

/* No semaphore left for the file's mutex: the first call fails with
 * ENOMEM and leaves no record; once one is free the call works. */
TEST(SharedFileUses, NoMutexToBeHad)
{
    File f;
    ASSERT_GE(f.fd, 0);
    std::vector<HMTX> taken;
    HMTX h;
    while (DosCreateMutexSem(NULL, &h, 0, FALSE) == NO_ERROR)
        taken.push_back(h);
    ASSERT_FALSE(taken.empty());
    char c;
    errno = 0;
    EXPECT_EQ(pread(f.fd, &c, 1, 0), -1);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(record_of(f.id).desc, nullptr);
    EXPECT_EQ(DosCloseMutexSem(taken.back()), NO_ERROR);
    taken.pop_back();
    EXPECT_EQ(read_one(f.fd), 0);
    for (HMTX t : taken)
        DosCloseMutexSem(t);
}

/* A process that has locked a file holds its record until a close of the
 * file or its end: a forked child, whose table of locked files starts
 * empty, gives none of its parent's hold back by its close, and a locker
 * killed without its exit routine gives its own back when it is reaped. */
TEST(SharedFileUses, ALockersHoldGoesWithItsCloseOrItsEnd)
{
    File f;
    ASSERT_GE(f.fd, 0);
    ASSERT_EQ(lock(f.fd, F_SETLK, F_WRLCK), 0);
    ASSERT_EQ(lock(f.fd, F_SETLK, F_UNLCK), 0);
    Record kept = record_of(f.id);
    ASSERT_NE(kept.desc, nullptr) << "the locker gave its record up between requests";
    EXPECT_EQ(kept.users, 1u);

    pid_t closer = ts::fork_child([&] { return close(f.fd) == 0 ? 0 : 1; });
    EXPECT_EQ(ts::wait_status(closer), 0);
    EXPECT_EQ(record_of(f.id).users, 1u) << "a child's close gave back its parent's hold";

    ts::Holder killed([&] {
        return lock(f.fd, F_SETLK, F_WRLCK) || lock(f.fd, F_SETLK, F_UNLCK);
    });
    ASSERT_EQ(killed.report(), 0);
    EXPECT_EQ(record_of(f.id).users, 2u);
    ASSERT_EQ(kill(killed.pid(), SIGKILL), 0);
    const int status = killed.go();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    ASSERT_TRUE(ts::poll_until([&] {
        global_lock();
        reap_all_gone();
        global_unlock();
        return record_of(f.id).users == 1;
    })) << "the killed locker's hold stayed";

    /* the record still serves this process's requests */
    ASSERT_EQ(lock(f.fd, F_SETLK, F_WRLCK), 0);
    EXPECT_EQ(record_of(f.id).desc, kept.desc);
    ASSERT_EQ(close(dup(f.fd)), 0);
    EXPECT_EQ(record_of(f.id).desc, nullptr) << "the close left the locker's hold";
}

/*
 * Deaths inside the library's sections: a process ended at every numbered
 * point of every section a round of its work passes through, and at
 * random moments of lock, unlock and positional I/O work beside holders
 * of overlapping read locks, and one that fails an assertion inside a
 * section.  After each, this process takes the mutexes (the next owner,
 * which repairs), then walks the arena and the instance's tables without
 * a lock and finds them whole, and a fresh process locks and unlocks a
 * file of its own.  What the dead process held stays behind, as whole
 * records.
 *
 * The processes that die are this program again (MORVA0_KILL_HELPER
 * says what it does, below), built with the undo logs that number every
 * point of a section: MORVA0_DIE_AT=<n> ends it by SIGKILL at the n-th.
 * It must be the same program as the one that made the arena, whose heap
 * finds its grow callback by its place in the program.
 *
 * MORVA0_KILL_ROUNDS sets how many random kills (200 by default).
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>

#include <memory>
#include <string>
#include <vector>

#include "arena_check.h"
#include "flock.h"
#include "gate.h"
#include "locks.h"
#include "process.h"
#include "shared.h"
#include "system.h"
#include "temp_file.h"

namespace {

/* ---- the process that dies ------------------------------------------ */

int open_rw(const char *path)
{
    int fd = open(path, O_RDWR);
    if (fd < 0)
        _exit(3);
    return fd;
}

/* A request that must be granted, as the test's holders leave room;
 * else the process ends with a status that tells which one and why. */
#define must(fd, type, start, len) must_at(__LINE__, fd, type, start, len)
void must_at(int line, int fd, short type, off_t start, off_t len)
{
    if (int err = ts::lock(fd, F_SETLK, type, start, len)) {
        fprintf(stderr, "request of line %d refused: %s\n", line, strerror(err));
        _exit(4);
    }
}

int steps(const char *a, const char *b, const char *c)
{
    int fa = open_rw(a), fb = open_rw(b), fc = open_rw(c);
    /* a write lock, turned into a read lock in part, beside the others'
     * read locks, which split and share segments */
    must(fa, F_WRLCK, 0, 100);
    must(fa, F_RDLCK, 50, 100);
    must(fa, F_RDLCK, 900, 1200);
    must(fa, F_UNLCK, 950, 100);
    /* a write over the others' read locks is refused and changes nothing */
    if (ts::lock(fa, F_SETLK, F_WRLCK, 1000, 10) != EAGAIN)
        _exit(5);
    /* positional I/O: the file's record and its mutex */
    char buf[8] = "abcdefg";
    if (pwrite(fb, buf, sizeof buf, 0) != ssize_t(sizeof buf) ||
        pread(fb, buf, sizeof buf, 4) != 4)
        _exit(6);
    must(fb, F_WRLCK, 0, 10);
    must(fb, F_WRLCK, 20, 10);
    /* one more reader of a range that many share: the reader list grows */
    must(fc, F_RDLCK, 0, 0);
    /* a whole-file unlock that frees many segments */
    must(fa, F_UNLCK, 0, 0);
    must(fa, F_WRLCK, 5000, 10);
    /* the exit gives back what is still held: B's, C's and A's last */
    return 0;
}

[[noreturn]] void loop(const char *a, const char *b, const char *progress)
{
    int fa = open_rw(a), fb = open_rw(b), fp = open_rw(progress);
    srandom(unsigned(getpid()));
    printf("ready\n");
    fflush(stdout);
    char buf[64] = {};
    for (uint64_t n = 1;; n++) {
        /* the rounds done so far, past the library: the test kills after a
         * number of them that it picks */
        if (syscall(SYS_pwrite64, fp, &n, sizeof n, 0) != long(sizeof n))
            _exit(7);
        const off_t start = random() % 2400;
        const off_t len = 1 + random() % 300;
        switch (random() % 6) {
        case 0:
            ts::lock(fa, F_SETLK, F_WRLCK, start, len);
            break;
        case 1:
        case 2:
            ts::lock(fa, F_SETLK, F_RDLCK, start, len);
            break;
        case 3:
            ts::lock(fa, F_SETLK, F_UNLCK, start, len);
            break;
        case 4:
            if (pwrite(fb, buf, 1 + random() % sizeof buf, random() % 4096) < 0)
                _exit(6);
            break;
        default:
            if (pread(fb, buf, sizeof buf, random() % 4096) < 0)
                _exit(6);
            break;
        }
    }
}

/* MORVA0_KILL_HELPER, words separated by spaces:
 *   steps A B C   a fixed round of lock, unlock, positional I/O and heap
 *                 work on the files A, B and C, then an exit that gives
 *                 back what it holds; 0 when it got to the end
 *   loop A B P    print "ready", then lock, unlock, pread and pwrite at
 *                 random until it is killed
 *   assert        free one arena block twice inside a section
 * Run once the library is attached, before the tests' main. */
__attribute__((constructor)) void helper_main()
{
    const char *what = getenv("MORVA0_KILL_HELPER");
    if (!what)
        return;
    char buf[4096];
    snprintf(buf, sizeof buf, "%s", what);
    char *argv[5] = {};
    int argc = 0;
    for (char *save = nullptr, *w = strtok_r(buf, " ", &save); w && argc < 5;
         w = strtok_r(nullptr, " ", &save))
        argv[argc++] = w;
    if (argc == 4 && !strcmp(argv[0], "steps"))
        exit(steps(argv[1], argv[2], argv[3]));
    if (argc == 4 && !strcmp(argv[0], "loop"))
        loop(argv[1], argv[2], argv[3]);
    if (argc == 1 && !strcmp(argv[0], "assert")) {
        global_lock();
        void *volatile p = global_alloc(64);
        free(p);
        free(p); /* the heap's check stops this one */
        global_unlock();
        exit(0);
    }
    exit(2);
}

/* The helper: this program with MORVA0_KILL_HELPER set. */
std::vector<std::string> helper_env(const std::string &what, unsigned long die_at = 0)
{
    std::vector<std::string> env = {"MORVA0_KILL_HELPER=" + what};
    if (die_at)
        env.push_back("MORVA0_DIE_AT=" + std::to_string(die_at));
    return env;
}

const std::vector<std::string> SELF = {"/proc/self/exe"};

/* ---- the tests ------------------------------------------------------- */


/* The next owner of both mutexes repairs; then nothing may be amiss, and
 * a new process gets its locks. */
void expect_whole(const std::string &after)
{
    ASSERT_EQ(ts::fault_after_repair(), "") << after;
    ts::TempFile own;
    const std::string path = own.path;
    int st = ts::wait_status(ts::fork_child([&] {
        int fd = open(path.c_str(), O_RDWR);
        return fd >= 0 && ts::lock(fd, F_SETLK, F_WRLCK, 0, 10) == 0 &&
                       ts::lock(fd, F_SETLK, F_UNLCK, 0, 0) == 0
                   ? 0
                   : 1;
    }));
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "a fresh process, " << after;
}

/* Read locks of `count` ranges of 15 bytes every 20, from `first`. */
int read_locks(int fd, off_t first, int count)
{
    for (int i = 0; i < count; i++)
        if (int err = ts::lock(fd, F_SETLK, F_RDLCK, first + 20 * i, 15))
            return err;
    return 0;
}

/* A second holder: for each file it is sent it drops the last one and
 * takes `count` read locks from `first` on the new one (read_locks). */
class Reader {
public:
    Reader()
        : proc_([] {
              int fd = -1;
              char path[4096];
              long first;
              int count;
              while (scanf("%4095s %ld %d", path, &first, &count) == 3) {
                  if (fd >= 0)
                      close(fd);
                  fd = open(path, O_RDWR);
                  const bool ok = fd >= 0 && read_locks(fd, first, count) == 0;
                  printf("%s\n", ok ? "ok" : "refused");
                  fflush(stdout);
              }
              return 0;
          })
    {
    }
    std::string hold(const std::string &path, off_t first, int count)
    {
        return proc_.ask(path + " " + std::to_string(first) + " " + std::to_string(count));
    }

private:
    ts::Process proc_;
};

TEST(KillInSections, EveryPointOfEverySectionIsRepaired)
{
    /* a range that many read: one more reader grows its list */
    ts::TempFile shared_file;
    std::vector<std::unique_ptr<ts::Holder>> readers;
    for (int i = 0; i < 8; i++) {
        const std::string path = shared_file.path;
        readers.push_back(std::make_unique<ts::Holder>([path] {
            int fd = open(path.c_str(), O_RDWR);
            return fd >= 0 ? ts::lock(fd, F_SETLK, F_RDLCK, 0, 0) : 1;
        }));
        ASSERT_EQ(readers.back()->report(), 0);
    }
    Reader other;
    int points = 0;
    for (int n = 1;; n++) {
        ASSERT_LT(n, 100000) << "the round never ends";
        ts::TempFile a, b;
        ASSERT_EQ(read_locks(a.fd, 1000, 20), 0);
        ASSERT_EQ(other.hold(a.path, 1010, 20), "ok");
        ts::Process h(SELF, helper_env("steps " + a.path + " " + b.path + " " + shared_file.path, n));
        const int st = h.wait();
        if (WIFEXITED(st)) {
            ASSERT_EQ(WEXITSTATUS(st), 0) << "the round failed with no death at point " << n;
            points = n - 1;
            expect_whole("at the end of the round");
            break;
        }
        ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << "status " << st;
        expect_whole("after a death at point " + std::to_string(n));
        if (HasFatalFailure())
            return;
    }
    /* start-up, the round and the exit pass many points */
    EXPECT_GT(points, 100);
}

TEST(KillInSections, RandomKillsBesideOverlappingReadersLeaveTheArenaWhole)
{
    const char *setting = getenv("MORVA0_KILL_ROUNDS");
    const int rounds = setting ? atoi(setting) : 200;
    const unsigned seed = unsigned(time(nullptr));
    srandom(seed);
    ts::TempFile a(4096), b(4096);
    ASSERT_EQ(read_locks(a.fd, 0, 100), 0);
    Reader other;
    ASSERT_EQ(other.hold(a.path, 10, 100), "ok");
    ts::TempFile progress(sizeof(uint64_t));
    for (int r = 0; r < rounds; r++) {
        ASSERT_EQ(ftruncate(progress.fd, 0), 0);
        ts::Process h(SELF, helper_env("loop " + a.path + " " + b.path + " " + progress.path));
        ASSERT_EQ(h.out().line(), "ready");
        /* a random moment: after some number of its rounds */
        const uint64_t after = 1 + uint64_t(random() % 2000);
        uint64_t done = 0;
        ASSERT_TRUE(ts::poll_until([&] {
            for (int spin = 0; spin < 1000; spin++) {
                if (syscall(SYS_pread64, progress.fd, &done, sizeof done, 0) == long(sizeof done) &&
                    done >= after)
                    return true;
                sched_yield();
            }
            return false;
        })) << "the helper stopped after " << done << " rounds";
        kill(h.pid(), SIGKILL);
        const int st = h.wait();
        ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << "status " << st;
        expect_whole("after kill " + std::to_string(r) + " (seed " + std::to_string(seed) + ")");
        if (HasFatalFailure())
            return;
    }
}

/* The report undoes the section and lets its locks go before the exit
 * list runs, which takes the same locks to give back the process's
 * records: nothing waits for a lock its own thread holds. */
TEST(KillInSections, AssertionInsideASectionUndoesItThenEnds)
{
    ts::Process h(SELF, helper_env("assert"), ts::Process::OUT_ERR);
    ts::Outcome o = h.finish();
    ASSERT_TRUE(WIFSIGNALED(o.status) && WTERMSIG(o.status) == SIGABRT) << "status " << o.status;
    EXPECT_NE(o.err.find("Assertion failed: b->state == USED"), std::string::npos) << o.err;
    expect_whole("after the assertion");
}

} // namespace

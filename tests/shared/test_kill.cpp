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
#include <thread>
#include <vector>

#include "arena_check.h"
#include "flock.h"
#include "gate.h"
#include "locks.h"
#include "mmap/mmap.h"
#include "os2.h"
#include "process.h"
#include "semsys.h"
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

#define must_ok(call, code) ((call) == NO_ERROR ? (void)0 : _exit(code))

/* Whether a thread waits on the event, read under the event's lock (whose
 * holder never dies here: the test repaired it before). */
bool queued(HEV ev)
{
    kern::SemEntry &e = kern::sem_sys()->sems[ev & (kern::MAX_SEMS - 1)];
    pthread_mutex_lock(&e.lock);
    const bool waits = e.wait_head >= 0;
    pthread_mutex_unlock(&e.lock);
    return waits;
}

/* The event sections: posts that set the state and count, a reset, a wait
 * that queues and times out, waiters that a post releases, an open and
 * the closes.  `manual` is the test's (a manual-reset event, reset). */
void event_steps(HEV manual)
{
    HEV one;
    must_ok(DosOpenEventSem(nullptr, &manual), 8);
    must_ok(DosCreateEventSem(nullptr, &one, DC_SEM_SHARED | DCE_POSTONE, FALSE), 8);
    must_ok(DosPostEventSem(manual), 8);
    if (DosPostEventSem(manual) != ERROR_ALREADY_POSTED)
        _exit(8);
    ULONG count = 0;
    must_ok(DosResetEventSem(manual, &count), 8);
    if (count != 2 || DosWaitEventSem(manual, 1) != ERROR_TIMEOUT)
        _exit(8);
    for (HEV ev : {one, manual}) {
        APIRET woke = ~0u;
        std::thread waiter([&] { woke = DosWaitEventSem(ev, SEM_INDEFINITE_WAIT); });
        while (!queued(ev))
            sched_yield();
        must_ok(DosPostEventSem(ev), 8);
        waiter.join();
        must_ok(woke, 8);
    }
    must_ok(DosWaitEventSem(manual, 0), 8); /* still posted */
    must_ok(DosCloseEventSem(one), 8);
    must_ok(DosCloseEventSem(manual), 8);
}

const char SHARED_OBJECT[] = "\\SHAREMEM\\KILL\\SHARED";
constexpr size_t PG = 4096;

/* The memory sections: an object the test holds too, mapped and touched,
 * a page of it taken away (the test's view hears of it) and given back,
 * and freed; an object of its own made and removed with its file. */
void memory_steps()
{
    void *p = nullptr;
    must_ok(DosGetNamedSharedMem(&p, SHARED_OBJECT, PAG_READ | PAG_WRITE), 9);
    static_cast<volatile char *>(p)[PG] = 1;
    must_ok(DosSetMem(p, PG, PAG_DECOMMIT), 9);
    must_ok(DosSetMem(p, PG, PAG_COMMIT | PAG_DEFAULT), 9);
    static_cast<volatile char *>(p)[0] = 1;
    must_ok(DosFreeMem(p), 9);
    void *own = nullptr;
    must_ok(DosAllocSharedMem(&own, "\\SHAREMEM\\KILL\\OWN", 3 * PG,
                              PAG_COMMIT | PAG_READ | PAG_WRITE),
            9);
    static_cast<volatile char *>(own)[0] = 1;
    must_ok(DosFreeMem(own), 9);
}

/* The mapping sections: private mappings, touched and kept to the exit,
 * enough of them that the exit's teardown of their records commits part
 * of the way (the log holds the saves of some eighty frees). */
void mapping_steps()
{
    for (int i = 0; i < 64; i++) {
        auto *p = static_cast<volatile char *>(
            mmap_map(nullptr, PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (p == MAP_FAILED)
            _exit(10);
        p[0] = 1;
    }
}

int steps(const char *a, const char *b, const char *c, HEV event)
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
    event_steps(event);
    memory_steps();
    mapping_steps();
    /* the exit gives back what is still held: B's, C's and A's last */
    return 0;
}

void on_signal(int) {}

/* Where the round of waits stands, for the test, which drives the others
 * by it: a line before each wait and before the release. */
void say(const char *what)
{
    printf("%s\n", what);
    fflush(stdout);
}

/* A wait that must end granted, or (interrupted) with EINTR. */
void must_wait(int fd, short type, off_t start, off_t len, int want = 0)
{
    if (int err = ts::lock(fd, F_SETLKW, type, start, len); err != want) {
        fprintf(stderr, "wait for %ld refused: %s\n", long(start), strerror(err));
        _exit(11);
    }
}

/* The waiting sections, on the file A of which the test's holder holds
 * write locks of 0-9, 100-109 and 300-309 and its waiter waits for a read
 * lock of 100-109: a wait that a signal ends (its record is kept, as
 * another request waits), a wait that reuses it and that the holder's
 * release grants, a read wait beside the waiter's that one release
 * grants to both, and a release of this one's own that hands its range
 * on to the waiter; then the exit gives back the rest. */
int waits(const char *a)
{
    int fa = open_rw(a);
    struct sigaction sa = {};
    sa.sa_handler = on_signal; /* no SA_RESTART: the wait ends with EINTR */
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGUSR1, &sa, nullptr))
        _exit(11);
    must(fa, F_WRLCK, 200, 10);
    say("interrupted");
    must_wait(fa, F_WRLCK, 300, 10, EINTR);
    /* the test may send more before it sees this wait gone: they must
     * not end the next */
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigprocmask(SIG_BLOCK, &usr1, nullptr);
    say("granted");
    must_wait(fa, F_WRLCK, 0, 10);
    say("shared");
    must_wait(fa, F_RDLCK, 100, 10);
    say("release");
    char go[8];
    if (!fgets(go, sizeof go, stdin))
        _exit(11);
    must(fa, F_UNLCK, 200, 10);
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
 *   steps A B C E a fixed round of lock, unlock, positional I/O, heap,
 *                 event and memory object work on the files A, B and C
 *                 and the event E, then an exit that gives back what it
 *                 holds; 0 when it got to the end (run as the test
 *                 KillHelper.Steps)
 *   waits A       the waits of waits() on the file A, as the test's
 *                 holder and waiter leave and take their ranges; 0
 *                 when it got to the end (run as KillHelper.Waits)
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
    char *argv[6] = {};
    int argc = 0;
    for (char *save = nullptr, *w = strtok_r(buf, " ", &save); w && argc < 6;
         w = strtok_r(nullptr, " ", &save))
        argv[argc++] = w;
    if (argc == 5 && !strcmp(argv[0], "steps"))
        return; /* KillHelper.Steps, from main: its threads need the program started */
    if (argc == 2 && !strcmp(argv[0], "waits"))
        return; /* KillHelper.Waits, from main, as the steps */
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

TEST(KillHelper, Steps)
{
    const char *what = getenv("MORVA0_KILL_HELPER");
    if (!what)
        GTEST_SKIP() << "the round of the process that the kill test ends at each point";
    char a[4096], b[4096], c[4096];
    unsigned long event = 0;
    if (sscanf(what, "steps %4095s %4095s %4095s %lu", a, b, c, &event) != 4)
        exit(2);
    exit(steps(a, b, c, HEV(event)));
}

TEST(KillHelper, Waits)
{
    const char *what = getenv("MORVA0_KILL_HELPER");
    if (!what)
        GTEST_SKIP() << "the round of waits that the kill test ends at each point";
    char a[4096];
    if (sscanf(what, "waits %4095s", a) != 1)
        exit(2);
    exit(waits(a));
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
/* Whether a fresh process gets a write lock on the first len bytes of
 * the file at path (0: the whole file) and gives it back. */
bool fresh_process_locks(const std::string &path, off_t len)
{
    int st = ts::wait_status(ts::fork_child([&] {
        int fd = open(path.c_str(), O_RDWR);
        return fd >= 0 && ts::lock(fd, F_SETLK, F_WRLCK, 0, len) == 0 &&
                       ts::lock(fd, F_SETLK, F_UNLCK, 0, 0) == 0
                   ? 0
                   : 1;
    }));
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

void expect_whole(const std::string &after)
{
    ASSERT_EQ(ts::fault_after_repair(), "") << after;
    ts::TempFile own;
    ASSERT_TRUE(fresh_process_locks(own.path, 10)) << "a fresh process, " << after;
}

/* The protection this process's view gives the page at a, from its
 * mappings: "rw", "r-" or "--". */
std::string view_of(const void *a)
{
    const uintptr_t at = reinterpret_cast<uintptr_t>(a);
    FILE *f = fopen("/proc/self/maps", "r");
    if (!f)
        return "?";
    char line[512];
    std::string perms = "?";
    while (fgets(line, sizeof line, f)) {
        unsigned long lo, hi;
        char p[8];
        if (sscanf(line, "%lx-%lx %7s", &lo, &hi, p) == 3 && at >= lo && at < hi) {
            perms = std::string(p, 2);
            break;
        }
    }
    fclose(f);
    return perms;
}

/* The object the dying process shared with this one: no page of this
 * process's view allows more than the page's state (a change that takes
 * access away reaches every view before its section ends, or is undone);
 * then each page is committed again and takes a store. */
void expect_shared_object_whole(void *p, size_t pages, const std::string &after)
{
    for (size_t i = 0; i < pages; i++) {
        char *a = static_cast<char *>(p) + i * PG;
        size_t cb = PG;
        ULONG attr = 0;
        ASSERT_EQ(DosQueryMem(a, &cb, &attr), NO_ERROR) << after;
        const bool committed = attr & PAG_COMMIT;
        const std::string view = view_of(a);
        ASSERT_NE(view, "?") << after;
        EXPECT_FALSE(view[0] == 'r' && !(committed && (attr & (PAG_READ | PAG_WRITE))))
            << "page " << i << " readable in the view, state " << std::hex << attr << ", " << after;
        EXPECT_FALSE(view[1] == 'w' && !(committed && (attr & PAG_WRITE)))
            << "page " << i << " writable in the view, state " << std::hex << attr << ", " << after;
        if (!committed) {
            ASSERT_EQ(DosSetMem(a, PG, PAG_COMMIT | PAG_DEFAULT), NO_ERROR) << after;
        }
        static_cast<volatile char *>(a)[0] = char(i);
    }
}

/* The event the dying process posted, reset and waited on: in a state a
 * post, a reset or a wait left it in, with no waiter lost or left behind,
 * and it still works; it is left reset. */
void expect_event_whole(HEV ev, const std::string &after)
{
    ULONG count = ~0u;
    ASSERT_EQ(DosQueryEventSem(ev, &count), NO_ERROR) << after;
    const APIRET posted = DosPostEventSem(ev);
    ASSERT_TRUE(posted == NO_ERROR || (posted == ERROR_ALREADY_POSTED && count > 0))
        << posted << " with count " << count << ", " << after;
    ASSERT_EQ(DosWaitEventSem(ev, 0), NO_ERROR) << after;
    ASSERT_EQ(DosResetEventSem(ev, &count), NO_ERROR) << after;
    ASSERT_EQ(DosWaitEventSem(ev, 1), ERROR_TIMEOUT) << after;
    APIRET woke = ~0u;
    std::thread waiter([&] { woke = DosWaitEventSem(ev, 60000); });
    ASSERT_TRUE(ts::poll_until([&] { return queued(ev); })) << after;
    ASSERT_EQ(DosPostEventSem(ev), NO_ERROR) << after;
    waiter.join();
    ASSERT_EQ(woke, ULONG(NO_ERROR)) << after;
    ASSERT_EQ(DosResetEventSem(ev, &count), NO_ERROR) << after;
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
    /* The readers keep their locks for the whole test, which under a
     * sanitizer runs longer than a holder's guard: past it, each waits on
     * for the test's word (or its end), so that none exits part-way and
     * gives back its records beside the rounds and the checks. */
    ts::Gate readers_done;
    const pid_t test = getpid();
    std::vector<std::unique_ptr<ts::Holder>> readers;
    struct Release {
        const ts::Gate &gate;
        size_t count = 0;
        ~Release()
        {
            for (size_t i = 0; i < count; i++)
                gate.open();
        }
    } release{readers_done};
    for (int i = 0; i < 8; i++) {
        const std::string path = shared_file.path;
        readers.push_back(std::make_unique<ts::Holder>(
            [path] {
                int fd = open(path.c_str(), O_RDWR);
                return fd >= 0 ? ts::lock(fd, F_SETLK, F_RDLCK, 0, 0) : 1;
            },
            [&readers_done, test] {
                while (readers_done.pass() < 0 && getppid() == test) {
                }
                return 0;
            }));
        release.count++;
        ASSERT_EQ(readers.back()->report(), 0);
    }
    Reader other;
    /* an object the dying process shares with this one, whose view must
     * hear of what it takes away */
    void *shared_object = nullptr;
    ASSERT_EQ(DosAllocSharedMem(&shared_object, SHARED_OBJECT, 2 * PG,
                                PAG_COMMIT | PAG_READ | PAG_WRITE | OBJ_GETTABLE),
              NO_ERROR);
    HEV event = 0;
    ASSERT_EQ(DosCreateEventSem(nullptr, &event, DC_SEM_SHARED, FALSE), NO_ERROR);
    int points = 0;
    for (int n = 1;; n++) {
        ASSERT_LT(n, 100000) << "the round never ends";
        ts::TempFile a, b;
        ASSERT_EQ(read_locks(a.fd, 1000, 20), 0);
        ASSERT_EQ(other.hold(a.path, 1010, 20), "ok");
        ts::Process h({SELF[0], "--gtest_filter=KillHelper.Steps"},
                      helper_env("steps " + a.path + " " + b.path + " " + shared_file.path + " " +
                                     std::to_string(event),
                                 n));
        const int st = h.wait();
        if (WIFEXITED(st)) {
            ASSERT_EQ(WEXITSTATUS(st), 0) << "the round failed with no death at point " << n;
            points = n - 1;
            expect_whole("at the end of the round");
            break;
        }
        ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << "status " << st;
        expect_whole("after a death at point " + std::to_string(n));
        expect_shared_object_whole(shared_object, 2, "after a death at point " + std::to_string(n));
        expect_event_whole(event, "after a death at point " + std::to_string(n));
        if (HasFatalFailure())
            return;
    }
    /* start-up, the round and the exit pass many points */
    EXPECT_GT(points, 100);
}

/* A process the test drives by lines on its file: "lock T S L" (a
 * request that must not wait), "wait T S L" (F_SETLKW; the answer comes
 * when it ends) and "unlock S L", each answered "ok" or the error, and
 * "quit" (another forked child may hold its input open). */
class Locker {
public:
    explicit Locker(const std::string &path)
        : proc_([path] {
              int fd = open(path.c_str(), O_RDWR);
              char what[16], type;
              long start, len;
              while (fd >= 0 && scanf("%15s", what) == 1) {
                  int err;
                  if (!strcmp(what, "quit"))
                      return 0;
                  if (!strcmp(what, "unlock") && scanf("%ld %ld", &start, &len) == 2)
                      err = ts::lock(fd, F_SETLK, F_UNLCK, start, len);
                  else if (scanf(" %c %ld %ld", &type, &start, &len) == 3)
                      err = ts::lock(fd, strcmp(what, "wait") ? F_SETLK : F_SETLKW,
                                     type == 'W' ? F_WRLCK : F_RDLCK, start, len);
                  else
                      return 2;
                  printf("%s\n", err ? strerror(err) : "ok");
                  fflush(stdout);
              }
              return fd >= 0 ? 0 : 1;
          })
    {
    }
    pid_t pid() const { return proc_.pid(); }
    std::string ask(const std::string &line) { return proc_.ask(line); }
    bool send(const std::string &line) { return proc_.send(line + "\n"); }
    std::string answer(int guard_ms = ts::GUARD_MS) { return proc_.out().line(guard_ms); }
    /* Its exit gives back what it holds and ends what it waits for. */
    int end()
    {
        proc_.send("quit\n");
        proc_.end_input();
        return proc_.wait();
    }

private:
    ts::Process proc_;
};

/* Whether a request of pid waits (for a range from `start`, or any),
 * read under the mutex. */
bool waiting(pid_t pid, off_t start = -1)
{
    global_lock();
    bool found = false;
    for (const ProcBlock *b = gpData->fcntl_locking->blocked; b && !found; b = b->next)
        found = b->pid == pid && (start < 0 || b->start == start);
    global_unlock();
    return found;
}

/* Whether the child has ended, leaving it to be waited for. */
bool ended(pid_t pid)
{
    siginfo_t info = {};
    return waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0;
}

/* The round of waits (waits()), ended at each of its points: the dying
 * process waits for a range the holder's release grants it, is woken by
 * a signal out of a wait, reuses the record that wait left while the
 * waiter's request waits on, and as a releaser hands its own range on to
 * the waiter.  After each death the holder leaves, the waiter gets what
 * it waited for (whether the dead one's release got to it or not), both
 * end, and with no other process left to change it the arena is whole,
 * the dead one's holds and waits are gone or reaped, and its file locks
 * anew. */
TEST(KillInSections, EveryPointOfTheWaitingSectionsIsRepaired)
{
    int points = 0;
    for (int n = 1;; n++) {
        ASSERT_LT(n, 100000) << "the round never ends";
        const std::string after = "after a death at point " + std::to_string(n);
        ts::TempFile a;
        Locker holder(a.path), waiter(a.path);
        for (const char *range : {"W 0 10", "W 100 10", "W 300 10"})
            ASSERT_EQ(holder.ask(std::string("lock ") + range), "ok");
        ASSERT_TRUE(waiter.send("wait R 100 10"));
        ASSERT_TRUE(ts::poll_until([&] { return waiting(waiter.pid()); }));
        int answers = 1; /* the waiter's, still to come */
        bool on_holder = true; /* what it waits for is the holder's */
        ts::Process h({SELF[0], "--gtest_filter=KillHelper.Waits"}, helper_env("waits " + a.path, n));
        const pid_t dying = h.pid();
        /* until it waits, or has died first */
        auto until_waiting = [&] {
            return ts::poll_until([&] { return waiting(dying) || ended(dying); });
        };
        for (std::string line; !(line = h.out().line()).empty();) {
            if (line == "interrupted") {
                ASSERT_TRUE(until_waiting()) << after;
                /* again until it leaves: one that came before it slept
                 * did not end the sleep */
                ASSERT_TRUE(ts::poll_until([&] {
                    if (!waiting(dying, 300) || ended(dying))
                        return true;
                    kill(dying, SIGUSR1);
                    return false;
                })) << after;
            } else if (line == "granted") {
                ASSERT_TRUE(until_waiting()) << after;
                ASSERT_EQ(holder.ask("unlock 0 10"), "ok") << after;
            } else if (line == "shared") {
                ASSERT_TRUE(until_waiting()) << after;
                ASSERT_EQ(holder.ask("unlock 100 10"), "ok") << after;
                ASSERT_EQ(waiter.answer(), "ok") << after;
                on_holder = false;
                ASSERT_TRUE(waiter.send("wait W 200 10"));
                answers = 1;
            } else if (line == "release") {
                ASSERT_TRUE(ts::poll_until([&] { return waiting(waiter.pid()) || ended(dying); }))
                    << after;
                h.send("go\n");
            } /* else the test framework's own lines */
        }
        const int st = h.wait();
        /* a death in the dying one's leaving loses no other request from
         * the list: the waiter still waits for the holder's range */
        if (on_holder) {
            ASSERT_TRUE(waiting(waiter.pid(), 100)) << "the waiter's request is lost, " << after;
        }
        /* the holder's exit lets the waiter in where it waits for the
         * holder; where it waits for the dead one, a waiter finds the
         * holder dead */
        const int held = holder.end();
        ASSERT_TRUE(WIFEXITED(held) && WEXITSTATUS(held) == 0) << "holder " << held << ", " << after;
        for (; answers > 0; answers--)
            ASSERT_EQ(waiter.answer(60000), "ok") << "the waiter, " << after;
        const int waited = waiter.end();
        ASSERT_TRUE(WIFEXITED(waited) && WEXITSTATUS(waited) == 0) << "waiter " << waited << ", " << after;
        if (WIFEXITED(st)) {
            ASSERT_EQ(WEXITSTATUS(st), 0) << "the round failed with no death at point " << n;
            points = n - 1;
            expect_whole("at the end of the round of waits");
            break;
        }
        ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << "status " << st;
        expect_whole(after);
        /* what the dead one held or waited for is free to a new process */
        ASSERT_TRUE(fresh_process_locks(a.path, 0)) << "the whole file, " << after;
        if (HasFatalFailure())
            return;
    }
    /* the waits, the wakes and the grants pass many points */
    EXPECT_GT(points, 50);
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

/* The check after a repair is made while other processes live on, and
 * one of them may change the arena at any moment (a holder that exits
 * gives back its records): what the check reads must not be a heap half
 * changed by such a process. */
TEST(KillInSections, TheCheckIsWholeBesideAProcessChangingTheArena)
{
    ts::Gate started, stop;
    const pid_t test = getpid();
    const pid_t child = ts::fork_child([&] {
        started.open();
        for (;;) {
            global_lock();
            void *blocks[8];
            for (size_t i = 0; i < 8; i++)
                blocks[i] = global_alloc(32 + 40 * i);
            for (void *p : blocks)
                free(p);
            global_unlock();
            if (stop.pass(0) >= 0)
                return 0;
            if (getppid() != test)
                return 1;
        }
    });
    ASSERT_EQ(started.pass(), 0);
    for (int i = 0; i < 300; i++) {
        const std::string fault = ts::fault_after_repair();
        EXPECT_EQ(fault, "") << "check " << i;
        if (!fault.empty())
            break;
    }
    stop.open();
    const int st = ts::wait_status(child);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
}

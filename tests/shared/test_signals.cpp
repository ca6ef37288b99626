/* Signals against the library's locked sections, in programs that use it
 * as programs do: a program's handler that locks while its main thread
 * locks, SIGTERM and SIGTSTP at random moments of lock and positional I/O
 * loops, and waits that a stop must not end early.
 *
 * MORVA0_SIGNAL_ROUNDS sets how many processes the SIGTERM test ends and
 * how often the SIGTSTP test stops one (a short run by default). */
#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <ostream>
#include <random>
#include <string>

#include "arena_check.h"
#include "flock.h"
#include "morva0.h"
#include "process.h"
#include "temp_file.h"

namespace {

int rounds(int fallback)
{
    const char *s = getenv("MORVA0_SIGNAL_ROUNDS");
    int n = s ? atoi(s) : 0;
    return n > 0 ? n : fallback;
}

/* "Heap size used now" of the arena, as print_stats reports it in a
 * forked child (which adds its own records, the same each time). */
int heap_used_now()
{
    int out[2];
    if (pipe(out) != 0)
        return -1;
    pid_t child = fork();
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        print_stats();
        fflush(stdout);
        _exit(0);
    }
    close(out[1]);
    std::string text;
    char buf[256];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
        text.append(buf, size_t(n));
    close(out[0]);
    if (ts::wait_status(child) != 0)
        return -1;
    size_t at = text.find("Heap size used now:");
    int used = -1;
    if (at == std::string::npos ||
        sscanf(text.c_str() + at, "Heap size used now: %d", &used) != 1)
        return -1;
    return used;
}

/* ---- a program's SIGALRM handler that locks ------------------------- */

constexpr int HANDLER_FCNTL_CALLS = 25000;

struct AlarmState {
    int fd_a, fd_b;
    volatile sig_atomic_t calls;    /* fcntl calls the handler made */
    volatile sig_atomic_t failures; /* ... that did not answer 0 */
    volatile sig_atomic_t bad_reads;
};
AlarmState g_alarm;

void lock_and_unlock_in_handler(int fd, off_t start)
{
    struct flock fl = ts::make_flock(F_WRLCK, start, 100);
    if (fcntl(fd, F_SETLK, &fl) != 0)
        g_alarm.failures = g_alarm.failures + 1;
    fl.l_type = F_UNLCK;
    if (fcntl(fd, F_SETLK, &fl) != 0)
        g_alarm.failures = g_alarm.failures + 1;
    g_alarm.calls = g_alarm.calls + 2;
}

void on_alarm(int)
{
    int saved = errno;
    lock_and_unlock_in_handler(g_alarm.fd_a, 200);
    lock_and_unlock_in_handler(g_alarm.fd_b, 5000);
    char c = 0;
    if (pread(g_alarm.fd_a, &c, 1, 7) != 1 || c != 'x')
        g_alarm.bad_reads = g_alarm.bad_reads + 1;
    errno = saved;
}

/* What the looping process reports. */
struct AlarmReport {
    int handler_calls, handler_failures, handler_bad_reads;
    int main_failures, main_rounds;
};

/* The loop, in a process of its own so that a hang fails the test: until
 * the handler has made its calls, the main thread locks, unlocks, reads,
 * allocates and prints while the timer's handler locks and reads. */
int alarm_loop(int fd_a, int fd_b, int report_fd, int go_fd)
{
    g_alarm = {fd_a, fd_b, 0, 0, 0};
    FILE *sink = fopen("/dev/null", "w");
    if (!sink)
        return 1;
    struct sigaction sa = {};
    sa.sa_handler = on_alarm;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGALRM, &sa, nullptr) != 0)
        return 2;
    struct itimerval every = {{0, 100}, {0, 100}}, off = {};
    if (setitimer(ITIMER_REAL, &every, nullptr) != 0)
        return 3;
    AlarmReport r = {};
    while (g_alarm.calls < HANDLER_FCNTL_CALLS) {
        r.main_failures += ts::lock(fd_a, F_SETLK, F_WRLCK, 0, 100) != 0;
        r.main_failures += ts::lock(fd_b, F_SETLKW, F_RDLCK, 1000, 100) != 0;
        char c = 0;
        r.main_failures += pread(fd_a, &c, 1, 7) != 1 || c != 'x';
        void *p = malloc(size_t(64 + r.main_rounds % 4096));
        fprintf(sink, "%d %p\n", r.main_rounds, p);
        free(p);
        r.main_failures += ts::lock(fd_b, F_SETLK, F_UNLCK, 1000, 100) != 0;
        r.main_failures += ts::lock(fd_a, F_SETLK, F_UNLCK, 0, 100) != 0;
        r.main_rounds++;
    }
    setitimer(ITIMER_REAL, &off, nullptr);
    fclose(sink);
    r.handler_calls = g_alarm.calls;
    r.handler_failures = g_alarm.failures;
    r.handler_bad_reads = g_alarm.bad_reads;
    /* the last lock, for the other process to see */
    r.main_failures += ts::lock(fd_a, F_SETLK, F_WRLCK, 0, 100) != 0;
    if (write(report_fd, &r, sizeof r) != ssize_t(sizeof r))
        return 4;
    char go;
    if (read(go_fd, &go, 1) != 1)
        return 5;
    close(fd_a);
    close(fd_b);
    return 0;
}

/* The handler runs wherever the timer finds the main thread: in the
 * library's fcntl or pread, in malloc, in stdio.  Nothing hangs, every
 * call of either answers as it should, another process then sees exactly
 * the main thread's last lock, and the arena is as it was before. */
TEST(SignalHandlers, AlarmHandlerLocksWhileTheMainThreadLocks)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer runs a program's handler itself, later, from inside its "
                    "own interceptors (the library's lock calls among them), past the wrapper "
                    "that holds a signal back in a locked section";
#endif
    ts::TempFile a(4096), b(8192);
    ASSERT_EQ(pwrite(a.fd, "x", 1, 7), 1);
    /* with this process's use of a, which it keeps, and its hold as a
     * locker of a, whose record then keeps as many spare segments as it
     * ever does (three merges of the last unlock) */
    ASSERT_EQ(ts::lock(a.fd, F_SETLK, F_WRLCK, 0, 100), 0);
    ASSERT_EQ(ts::lock(a.fd, F_SETLK, F_WRLCK, 200, 10), 0);
    ASSERT_EQ(ts::lock(a.fd, F_SETLK, F_UNLCK, 0, 0), 0);
    const int baseline = heap_used_now();
    ASSERT_GT(baseline, 0);
    int report[2], go[2];
    ASSERT_EQ(pipe(report), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t child = ts::fork_child([&] {
        int fd_a = a.open_again(), fd_b = b.open_again();
        if (fd_a < 0 || fd_b < 0)
            return 6;
        return alarm_loop(fd_a, fd_b, report[1], go[0]);
    });
    ASSERT_GT(child, 0);
    struct pollfd pf = {report[0], POLLIN, 0};
    if (poll(&pf, 1, ts::GUARD_MS) != 1) {
        ts::kill_child(child);
        waitpid(child, nullptr, 0);
        FAIL() << "the looping process hangs";
    }
    AlarmReport r = {};
    ASSERT_EQ(read(report[0], &r, sizeof r), ssize_t(sizeof r));
    EXPECT_GE(r.handler_calls, HANDLER_FCNTL_CALLS);
    EXPECT_EQ(r.handler_failures, 0);
    EXPECT_EQ(r.handler_bad_reads, 0);
    EXPECT_EQ(r.main_failures, 0);
    EXPECT_GT(r.main_rounds, 0);

    /* the main thread's last lock, and nothing of the handler's */
    struct flock held = ts::make_flock(F_WRLCK, 0, 0);
    ASSERT_EQ(fcntl(a.fd, F_GETLK, &held), 0);
    EXPECT_EQ(held.l_type, F_WRLCK);
    EXPECT_EQ(held.l_pid, child);
    EXPECT_EQ(held.l_start, 0);
    EXPECT_EQ(held.l_len, 100);
    struct flock rest = ts::make_flock(F_WRLCK, 100, 0);
    ASSERT_EQ(fcntl(a.fd, F_GETLK, &rest), 0);
    EXPECT_EQ(rest.l_type, F_UNLCK);
    struct flock all_b = ts::make_flock(F_WRLCK, 0, 0);
    ASSERT_EQ(fcntl(b.fd, F_GETLK, &all_b), 0);
    EXPECT_EQ(all_b.l_type, F_UNLCK);

    ASSERT_EQ(write(go[1], "g", 1), 1);
    EXPECT_EQ(ts::wait_status(child), 0);
    for (int fd : {report[0], report[1], go[0], go[1]})
        close(fd);
    EXPECT_EQ(heap_used_now(), baseline);
}

/* ---- SIGTERM and SIGTSTP at random moments -------------------------- */

/* After each round every process of it has ended or stopped: the next
 * owner of the mutexes must find the arena and the instance's tables
 * whole (what a round can see from outside its callers check). */
void check_arena_after_round(int round)
{
    EXPECT_EQ(ts::fault_after_repair(), "") << "round " << round;
}

/* What a looping child does through the library. */
enum class Work { LOCKS, POSITIONAL_IO, BOTH };

/* The rounds the looping child has made, in memory it shares with the
 * test: the test picks its moment by them. */
unsigned *child_rounds()
{
    static unsigned *const rounds = static_cast<unsigned *>(
        mmap(nullptr, sizeof *rounds, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    return rounds;
}

[[noreturn]] void loop_through_library(Work work, int fd, int other_fd, int ready_fd)
{
    char buf[64] = {};
    bool told = false;
    for (unsigned n = 0;; n++) {
        if (work != Work::POSITIONAL_IO) {
            /* many segments made and freed: most of the time in the
             * lists and the heap */
            ts::lock(fd, F_SETLKW, F_WRLCK, 0, 50);
            for (off_t i = 0; i < 16; i++)
                ts::lock(other_fd, F_SETLK, F_RDLCK, 2 * i + off_t(n % 2), 1);
            ts::lock(other_fd, F_SETLK, F_UNLCK, 0, 0);
            ts::lock(fd, F_SETLK, F_UNLCK, 0, 50);
        }
        if (work != Work::LOCKS) {
            if (pwrite(fd, buf, sizeof buf, off_t(n % 16) * 64) != ssize_t(sizeof buf) ||
                pread(fd, buf, sizeof buf, off_t(n % 16) * 64) != ssize_t(sizeof buf))
                _exit(3);
        }
        __atomic_store_n(child_rounds(), n + 1, __ATOMIC_RELEASE);
        if (!told) {
            told = write(ready_fd, "r", 1) == 1;
            if (!told)
                _exit(4);
        }
    }
}

pid_t start_looping_child(Work work, const ts::TempFile &f, const ts::TempFile &other,
                          bool own_group)
{
    int ready[2];
    if (child_rounds() == MAP_FAILED || pipe(ready) != 0)
        return -1;
    __atomic_store_n(child_rounds(), 0u, __ATOMIC_RELEASE);
    pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        if (own_group)
            setpgid(0, 0); /* a parent in another group: not orphaned */
        int fd = f.open_again(), other_fd = other.open_again();
        if (fd < 0 || other_fd < 0)
            _exit(2);
        loop_through_library(work, fd, other_fd, ready[1]);
    }
    close(ready[1]);
    char c = 0;
    bool started = child > 0 && read(ready[0], &c, 1) == 1;
    close(ready[0]);
    if (!started) {
        ts::kill_child(child);
        return -1;
    }
    return child;
}

/* A random moment: somewhere in the child's next rounds, which the test
 * watches go by. */
void random_moment(std::mt19937 &rng)
{
    std::uniform_int_distribution<unsigned> after(1, 64);
    const unsigned n = __atomic_load_n(child_rounds(), __ATOMIC_ACQUIRE) + after(rng);
    EXPECT_TRUE(ts::poll_until([&] {
        for (int spin = 0; spin < 1000; spin++) {
            if (__atomic_load_n(child_rounds(), __ATOMIC_ACQUIRE) >= n)
                return true;
            sched_yield();
        }
        return false;
    })) << "the child stopped before round " << n;
}

/* Whatever the child held, its file and the other are free now: another
 * process gets every lock at once, and positional I/O, which takes the
 * file's mutex. */
void expect_nothing_held(const ts::TempFile &f, const ts::TempFile &other, int round)
{
    pid_t probe = ts::fork_child([&] {
        int fd = f.open_again(), other_fd = other.open_again();
        char c;
        if (fd < 0 || other_fd < 0)
            return 1;
        if (ts::lock(fd, F_SETLK, F_WRLCK, 0, 0) || ts::lock(other_fd, F_SETLK, F_WRLCK, 0, 0))
            return 2;
        if (pread(fd, &c, 1, 0) != 1)
            return 3;
        return 0;
    });
    EXPECT_EQ(ts::wait_status(probe, 30000), 0) << "round " << round;
}

TEST(SignalEnding, SigtermAtRandomMomentsEndsEachProcessThroughItsExitList)
{
    ts::TempFile f(4096), other(4096);
    std::mt19937 rng(std::random_device{}());
    const Work works[] = {Work::LOCKS, Work::POSITIONAL_IO, Work::BOTH};
    const int n = rounds(30);
    for (int round = 0; round < n; round++) {
        pid_t child = start_looping_child(works[round % 3], f, other, false);
        ASSERT_GT(child, 0) << "round " << round;
        random_moment(rng);
        ASSERT_EQ(kill(child, SIGTERM), 0);
        int st = ts::wait_status(child, 30000);
        ASSERT_TRUE(WIFSIGNALED(st)) << "round " << round << ": status " << st;
        EXPECT_EQ(WTERMSIG(st), SIGTERM) << "round " << round;
        EXPECT_FALSE(WCOREDUMP(st)) << "round " << round;
        check_arena_after_round(round);
        expect_nothing_held(f, other, round);
    }
}

/* Whether a process that does positional I/O on f and locks another file
 * gets through within a generous bound: nobody holds the global mutex or
 * f's mutex. */
bool library_is_free(const ts::TempFile &f)
{
    ts::TempFile elsewhere(16);
    pid_t probe = ts::fork_child([&] {
        int fd = f.open_again();
        char c;
        if (fd < 0 || pread(fd, &c, 1, 0) != 1)
            return 1;
        if (ts::lock(elsewhere.fd, F_SETLK, F_WRLCK, 0, 0) ||
            ts::lock(elsewhere.fd, F_SETLK, F_UNLCK, 0, 0))
            return 2;
        return 0;
    });
    return ts::wait_status(probe, 30000) == 0;
}

TEST(SignalStop, ProcessStoppedBySigtstpHoldsNoLockOfTheLibrary)
{
    ts::TempFile f(4096), other(4096);
    std::mt19937 rng(std::random_device{}());
    pid_t child = start_looping_child(Work::BOTH, f, other, true);
    ASSERT_GT(child, 0);
    const int n = rounds(30);
    for (int round = 0; round < n; round++) {
        random_moment(rng);
        ASSERT_EQ(kill(child, SIGTSTP), 0);
        int st = 0;
        ASSERT_EQ(waitpid(child, &st, WUNTRACED), child);
        ASSERT_TRUE(WIFSTOPPED(st)) << "round " << round << ": status " << st;
        EXPECT_EQ(WSTOPSIG(st), SIGTSTP);
        EXPECT_TRUE(library_is_free(f)) << "round " << round;
        check_arena_after_round(round);
        ASSERT_EQ(kill(child, SIGCONT), 0);
        ASSERT_EQ(waitpid(child, &st, WCONTINUED), child);
        EXPECT_TRUE(WIFCONTINUED(st)) << "round " << round;
    }
    ASSERT_EQ(kill(child, SIGTERM), 0);
    int st = ts::wait_status(child, 30000);
    ASSERT_TRUE(WIFSIGNALED(st)) << st;
    EXPECT_EQ(WTERMSIG(st), SIGTERM);
    expect_nothing_held(f, other, n);
}

/* ---- a wait that a signal reaches ------------------------------------ */

struct WaitCase {
    const char *name;
    bool use_poll;
    int sig; /* SIGTSTP: stopped and continued; else a handler of the program's */
    int result;
    int error;
};

/* The host's answers: a stop and continue at the default action restarts
 * select and poll; a handler of the program's ends them with EINTR, even
 * with SA_RESTART. */
const WaitCase wait_cases[] = {
    {"select_stopped", false, SIGTSTP, 1, 0},
    {"poll_stopped", true, SIGTSTP, 1, 0},
    {"select_handled", false, SIGUSR1, -1, EINTR},
    {"poll_handled", true, SIGUSR1, -1, EINTR},
};

void PrintTo(const WaitCase &c, std::ostream *os)
{
    *os << c.name;
}

class SignalWait : public ::testing::TestWithParam<WaitCase> {};

int g_handled_fd = -1;
void on_usr1(int)
{
    int saved = errno;
    if (write(g_handled_fd, "h", 1) != 1)
        _exit(5);
    errno = saved;
}

TEST_P(SignalWait, AnswersAsTheHost)
{
    const WaitCase &c = GetParam();
#if defined(__SANITIZE_THREAD__)
    if (c.sig == SIGTSTP)
        GTEST_SKIP() << "ThreadSanitizer runs the library's stop handler itself, after the "
                        "interrupted wait has returned, so the wait cannot know to go on";
#endif
    int p[2], out[2], handled[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(pipe(handled), 0);
    pid_t child = fork();
    if (child == 0) {
        setpgid(0, 0);
        g_handled_fd = handled[1];
        struct sigaction sa = {};
        sa.sa_handler = on_usr1;
        sa.sa_flags = SA_RESTART;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGUSR1, &sa, nullptr);
        int r;
        if (c.use_poll) {
            struct pollfd pf = {p[0], POLLIN, 0};
            r = poll(&pf, 1, 60000);
        } else {
            fd_set rd;
            FD_ZERO(&rd);
            FD_SET(p[0], &rd);
            struct timeval tv = {60, 0};
            r = select(p[0] + 1, &rd, nullptr, nullptr, &tv);
        }
        int answer[2] = {r, r < 0 ? errno : 0};
        _exit(write(out[1], answer, sizeof answer) == ssize_t(sizeof answer) ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    /* asleep in its wait, the system call whichever the host's wrapper makes */
    ASSERT_TRUE(ts::poll_until([&] {
        long nr = ts::syscall_of(child, child);
        return nr == SYS_poll || nr == SYS_ppoll || nr == SYS_select || nr == SYS_pselect6;
    }));
    ASSERT_EQ(kill(child, c.sig), 0);
    if (c.sig == SIGTSTP) {
        int st = 0;
        ASSERT_EQ(waitpid(child, &st, WUNTRACED), child);
        ASSERT_TRUE(WIFSTOPPED(st));
        /* a wait the stop ended has answered by now, whenever the
         * descriptor becomes ready */
        ASSERT_EQ(kill(child, SIGCONT), 0);
    } else {
        /* the descriptor only becomes ready once the handler has run:
         * ready first, the host's select would answer 1 as well */
        char h = 0;
        ASSERT_EQ(read(handled[0], &h, 1), 1);
    }
    ASSERT_EQ(write(p[1], "x", 1), 1);
    int answer[2] = {0, 0};
    EXPECT_EQ(read(out[0], answer, sizeof answer), ssize_t(sizeof answer));
    EXPECT_EQ(answer[0], c.result);
    EXPECT_EQ(answer[1], c.error);
    EXPECT_EQ(ts::wait_status(child), 0);
    for (int fd : {p[0], p[1], out[0], out[1], handled[0], handled[1]})
        close(fd);
}

INSTANTIATE_TEST_SUITE_P(Cases, SignalWait, ::testing::ValuesIn(wait_cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace

/*
 * A soak of record locks among processes that are killed at random:
 * workers increment counters in a file, each under a write lock on the
 * range of counters it picks (ranges overlap), while this process
 * SIGKILLs a random worker after a random number of its rounds and starts
 * a replacement.  At the end nothing hangs, every counter is exact, and
 * the arena holds what it held before the workers ran.
 *
 * Exact: a worker counts, in memory this process shares, each increment
 * it has written, and marks the range it is inside of before it writes.
 * A worker killed inside its critical section leaves that mark: its write
 * may or may not have landed, so each counter lies between what the
 * workers counted and that plus the marks over it, and is exactly what
 * they counted where no mark lies.  Lost mutual exclusion loses
 * increments, which no mark accounts for.
 *
 * MORVA0_SOAK_SECONDS sets how long it runs (20 by default).
 */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "flock.h"
#include "morva0.h"
#include "process.h"
#include "temp_file.h"

namespace {

constexpr int COUNTERS = 16;
constexpr int WORKERS = 5;
constexpr int LONGEST = 6; /* counters in one range at most */

/* One worker's place, in memory shared with the workers. */
struct Slot {
    pid_t pid;
    int in_from, in_to; /* the range it is inside of, or in_from -1 */
    uint64_t rounds;
    uint64_t counted[COUNTERS];
};

struct Board {
    int stop;
    Slot slots[WORKERS];
};

int worker(const std::string &path, Slot *slot, const Board *board)
{
    int fd = open(path.c_str(), O_RDWR);
    if (fd < 0)
        return 2;
    std::minstd_rand rng{static_cast<unsigned>(getpid())};
    while (!__atomic_load_n(&board->stop, __ATOMIC_ACQUIRE)) {
        const int from = int(rng() % COUNTERS);
        const int to = from + 1 + int(rng() % std::min(LONGEST, COUNTERS - from));
        const off_t start = off_t(from) * 8, len = off_t(to - from) * 8;
        if (ts::lock(fd, F_SETLKW, F_WRLCK, start, len) != 0)
            return 3;
        uint64_t v[COUNTERS];
        if (pread(fd, v, size_t(len), start) != len)
            return 4;
        for (int i = 0; i < to - from; i++)
            v[i]++;
        __atomic_store_n(&slot->in_to, to, __ATOMIC_RELAXED);
        __atomic_store_n(&slot->in_from, from, __ATOMIC_RELEASE);
        if (pwrite(fd, v, size_t(len), start) != len)
            return 5;
        for (int i = from; i < to; i++)
            __atomic_store_n(&slot->counted[i], slot->counted[i] + 1, __ATOMIC_RELEASE);
        __atomic_store_n(&slot->in_from, -1, __ATOMIC_RELEASE);
        if (ts::lock(fd, F_SETLK, F_UNLCK, start, len) != 0)
            return 6;
        __atomic_store_n(&slot->rounds, slot->rounds + 1, __ATOMIC_RELEASE);
    }
    close(fd);
    return 0;
}

/* print_stats's line of the heap's use. */
std::string heap_used_line()
{
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    FILE *tmp = tmpfile();
    if (saved < 0 || !tmp)
        return "no stats";
    dup2(fileno(tmp), STDOUT_FILENO);
    print_stats();
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    rewind(tmp);
    char line[128];
    std::string found = "no heap line";
    while (fgets(line, sizeof line, tmp))
        if (strncmp(line, "Heap size used now:", 19) == 0)
            found = line;
    fclose(tmp);
    return found;
}

TEST(Soak, KilledHoldersLoseNoIncrementAndLeaveNothing)
{
    const char *setting = getenv("MORVA0_SOAK_SECONDS");
    const int seconds = setting ? atoi(setting) : 20;
    ts::TempFile f(COUNTERS * 8);
    const std::string baseline = heap_used_line();

    /* The host's own shared memory: a mapping of the library's would
     * count in the arena beside the records this test weighs, and each
     * killed worker's inherited hold of it with them. */
    const long at = syscall(SYS_mmap, nullptr, sizeof(Board), PROT_READ | PROT_WRITE,
                            MAP_SHARED | MAP_ANONYMOUS, -1, off_t(0));
    auto *board = at == -1 ? static_cast<Board *>(MAP_FAILED) : reinterpret_cast<Board *>(at);
    ASSERT_NE(board, MAP_FAILED);
    memset(board, 0, sizeof *board);

    uint64_t counted[COUNTERS] = {}, marks[COUNTERS] = {};
    int kills = 0, inside = 0, bad = 0;
    auto start_worker = [&](int w) {
        Slot *slot = &board->slots[w];
        memset(slot, 0, sizeof *slot);
        slot->in_from = -1;
        slot->pid = ts::fork_child([&] { return worker(f.path, slot, board); });
    };
    /* what an ended worker counted joins the totals */
    auto fold = [&](int w, int status) {
        Slot *slot = &board->slots[w];
        if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0) &&
            !(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) {
            ADD_FAILURE() << "worker " << slot->pid << " ended with status " << status;
            bad++;
        }
        for (int i = 0; i < COUNTERS; i++)
            counted[i] += slot->counted[i];
        if (slot->in_from >= 0) {
            inside++;
            for (int i = slot->in_from; i < slot->in_to; i++)
                marks[i]++;
        }
    };

    for (int w = 0; w < WORKERS; w++)
        start_worker(w);
    std::minstd_rand rng{static_cast<unsigned>(getpid())};
    const time_t until = time(nullptr) + seconds;
    while (time(nullptr) < until && bad == 0) {
        const int w = int(rng() % WORKERS);
        Slot *slot = &board->slots[w];
        const uint64_t at = __atomic_load_n(&slot->rounds, __ATOMIC_ACQUIRE) + 1 + rng() % 40;
        /* a worker that makes no progress is stuck: the guard fails it */
        EXPECT_TRUE(ts::poll_until(
            [&] { return __atomic_load_n(&slot->rounds, __ATOMIC_ACQUIRE) >= at; }))
            << "worker " << slot->pid << " stopped at round " << slot->rounds;
        kill(slot->pid, SIGKILL);
        fold(w, ts::wait_status(slot->pid));
        kills++;
        start_worker(w);
    }
    __atomic_store_n(&board->stop, 1, __ATOMIC_RELEASE);
    for (int w = 0; w < WORKERS; w++)
        fold(w, ts::wait_status(board->slots[w].pid));

    uint64_t value[COUNTERS];
    ASSERT_EQ(pread(f.fd, value, sizeof value, 0), ssize_t(sizeof value));
    uint64_t total = 0;
    for (int i = 0; i < COUNTERS; i++) {
        total += counted[i];
        EXPECT_GE(value[i], counted[i]) << "counter " << i << ": increments were lost";
        EXPECT_LE(value[i], counted[i] + marks[i]) << "counter " << i;
    }
    EXPECT_GT(total, uint64_t(kills)) << "the workers made hardly any progress";
    printf("%d kills, %d inside a critical section, %llu increments\n", kills, inside,
           (unsigned long long)total);
    syscall(SYS_munmap, board, sizeof *board);
    /* the test's own descriptor of the file has a use of its mutex */
    close(f.fd);
    f.fd = open("/dev/null", O_RDONLY);
    EXPECT_EQ(heap_used_line(), baseline);
}

} // namespace

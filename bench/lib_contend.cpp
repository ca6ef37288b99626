/*
 * The library's locks and positional I/O under many processes, beside the
 * host kernel's own calls in the same set-up:
 *  - a lock handed round a ring by 2, 4 and 8 processes with F_SETLKW
 *    (time per step of one of them, each step waiting for the others);
 *  - 64 and 200 processes of 4 threads each locking overlapping ranges of
 *    a few files with F_SETLKW (time per lock and unlock over all of
 *    them, and the longest any request waited, in microseconds);
 *  - pread of 4 KiB by 1 to 14 processes, each on a file of its own (time
 *    per read over all of them: it falls as processes are added when the
 *    calls do not queue behind each other).
 * The contention runs last MORVA0_BENCH_SECONDS seconds each (default 2),
 * the scaling runs a tenth of that.
 */
#include <benchmark/benchmark.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "lookup_statx.h"
#include "side_by_side.h"

namespace {

std::string temp_file()
{
    char name[] = "/tmp/morva0-bench-contend-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0)
        abort();
    close(fd);
    return name;
}

int lock(bool host, int fd, short type, off_t start, off_t len, bool wait)
{
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    const int cmd = wait ? F_SETLKW : F_SETLK;
    return host ? int(syscall(SYS_fcntl, fd, cmd, &fl)) : fcntl(fd, cmd, &fl);
}

double now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double run_seconds()
{
    const char *s = getenv("MORVA0_BENCH_SECONDS");
    const double v = s ? atof(s) : 0;
    return v > 0 ? v : 2.0;
}

/* A page of memory every process of a run shares. */
template <class T> T *shared_page()
{
    void *p = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        abort();
    return new (p) T();
}

bool reap(const std::vector<pid_t> &pids)
{
    bool ok = true;
    for (pid_t pid : pids) {
        int st = 0;
        if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st)) {
            fprintf(stderr, "worker process %d ended with status %#x\n", int(pid), unsigned(st));
            ok = false;
        }
    }
    return ok;
}

struct Ring {
    std::atomic<int> ready;
    std::atomic<int> go;
    std::atomic<int> stop;
};

/* n processes, n + 1 one-byte ranges: process i starts on range i and
 * each step takes the next range round the ring and lets its own go.
 * One range is always free, so the ring never jams, and every step of
 * one process waits for a step of each other. */
void handover(benchmark::State &state)
{
    const bool host = state.range(0);
    const int n = int(state.range(1));
    const std::string path = temp_file();
    Ring *ring = shared_page<Ring>();
    std::vector<pid_t> pids;
    for (int i = 1; i < n; i++) {
        const pid_t pid = fork();
        if (pid == 0) {
            const int fd = open(path.c_str(), O_RDWR);
            int held = i;
            if (fd < 0 || lock(host, fd, F_WRLCK, held, 1, true))
                _exit(1);
            ring->ready.fetch_add(1);
            while (!ring->go.load())
                usleep(100);
            while (!ring->stop.load()) {
                const int next = (held + 1) % (n + 1);
                if (lock(host, fd, F_WRLCK, next, 1, true) || lock(host, fd, F_UNLCK, held, 1, false))
                    _exit(2);
                held = next;
            }
            _exit(0);
        }
        pids.push_back(pid);
    }
    const int fd = open(path.c_str(), O_RDWR);
    int held = 0;
    if (fd < 0 || lock(host, fd, F_WRLCK, held, 1, true))
        state.SkipWithError("set-up failed");
    while (ring->ready.load() < n - 1)
        usleep(100);
    ring->go.store(1);
    for (auto _ : state) {
        const int next = (held + 1) % (n + 1);
        if (lock(host, fd, F_WRLCK, next, 1, true) || lock(host, fd, F_UNLCK, held, 1, false)) {
            state.SkipWithError("lock failed");
            break;
        }
        held = next;
    }
    ring->stop.store(1);
    lock(host, fd, F_UNLCK, 0, 0, false); /* lets the others finish their steps */
    if (!reap(pids))
        state.SkipWithError("another process failed");
    close(fd);
    unlink(path.c_str());
    munmap(ring, sizeof *ring);
}

constexpr int CONTEND_FILES = 4;
constexpr int CONTEND_THREADS = 4;
constexpr int CONTEND_SPAN = 64;

struct Contention {
    std::atomic<int> ready;
    std::atomic<int> go;
    std::atomic<int> stop;
    std::atomic<long> ops;
    std::atomic<long> longest_ns;
    std::atomic<int> failed;
    std::atomic<int> failed_errno; /* what the first failing call said */
    std::atomic<int> failed_unlock;
};

/* A worker's call failed with errno: the first failure is the one told. */
void note_failure(Contention *c, bool unlock)
{
    int none = 0;
    if (c->failed_errno.compare_exchange_strong(none, errno))
        c->failed_unlock.store(unlock);
    c->failed.store(1);
}

struct Worker {
    Contention *c;
    bool host;
    const int *fds;
    unsigned seed;
};

void *contend_thread(void *arg)
{
    Worker *w = static_cast<Worker *>(arg);
    long ops = 0, longest = 0;
    while (!w->c->stop.load(std::memory_order_relaxed)) {
        const int fd = w->fds[rand_r(&w->seed) % CONTEND_FILES];
        const off_t start = rand_r(&w->seed) % CONTEND_SPAN;
        const off_t len = 1 + rand_r(&w->seed) % 8;
        const double t0 = now();
        const int rc = lock(w->host, fd, F_WRLCK, start, len, true);
        const long waited = long((now() - t0) * 1e9);
        if (waited > longest)
            longest = waited;
        /* Threads of one process share its locks, so the host may call a
         * wait on another process that waits on ours a deadlock. */
        if (rc && errno != EDEADLK) {
            note_failure(w->c, false);
            break;
        }
        if (rc == 0 && lock(w->host, fd, F_UNLCK, start, len, false)) {
            note_failure(w->c, true);
            break;
        }
        ops++;
    }
    w->c->ops.fetch_add(ops);
    long seen = w->c->longest_ns.load();
    while (longest > seen && !w->c->longest_ns.compare_exchange_weak(seen, longest)) {
    }
    return nullptr;
}

/* Once every worker is ready: let them go for `seconds`, stop them and
 * reap them; the time per operation of all of them together. */
void timed_run(benchmark::State &state, Contention *c, const std::vector<pid_t> &pids,
               double seconds)
{
    while (c->ready.load() < int(pids.size()))
        usleep(1000);
    for (auto _ : state) {
        const double t0 = now();
        c->go.store(1);
        usleep(useconds_t(seconds * 1e6));
        c->stop.store(1);
        const bool ok = reap(pids);
        const double elapsed = now() - t0;
        if (!ok || c->failed.load() || c->ops.load() == 0) {
            if (c->failed.load())
                fprintf(stderr, "a worker's %s failed: %s\n",
                        c->failed_unlock.load() ? "F_UNLCK" : "F_SETLKW",
                        strerror(c->failed_errno.load()));
            state.SkipWithError("a worker failed");
            break;
        }
        state.SetIterationTime(elapsed / double(c->ops.load()));
    }
}

/* argument: host, processes; time per operation over every thread */
void contention(benchmark::State &state)
{
    const bool host = state.range(0);
    const int procs = int(state.range(1));
    std::string paths[CONTEND_FILES];
    for (auto &p : paths)
        p = temp_file();
    Contention *c = shared_page<Contention>();
    std::vector<pid_t> pids;
    for (int i = 0; i < procs; i++) {
        const pid_t pid = fork();
        if (pid == 0) {
            int fds[CONTEND_FILES];
            for (int f = 0; f < CONTEND_FILES; f++)
                if ((fds[f] = open(paths[f].c_str(), O_RDWR)) < 0)
                    _exit(1);
            Worker w[CONTEND_THREADS];
            pthread_t t[CONTEND_THREADS];
            c->ready.fetch_add(1);
            while (!c->go.load())
                usleep(100);
            for (int k = 0; k < CONTEND_THREADS; k++) {
                w[k] = {c, host, fds, unsigned(i * CONTEND_THREADS + k + 1)};
                if (pthread_create(&t[k], nullptr, contend_thread, &w[k]))
                    _exit(2);
            }
            for (auto &th : t)
                pthread_join(th, nullptr);
            _exit(0);
        }
        pids.push_back(pid);
    }
    const double seconds = run_seconds();
    timed_run(state, c, pids, seconds);
    state.counters["ops_per_s"] = double(c->ops.load()) / seconds;
    state.counters["longest_wait_us"] = double(c->longest_ns.load()) / 1e3;
    for (auto &p : paths)
        unlink(p.c_str());
    munmap(c, sizeof *c);
}

constexpr off_t BLOCK = 4096;
constexpr off_t SPAN = 64 * BLOCK;

/* argument: host (0 the library, 1 the host's call, 2 the host's call
 * after the statx of the library's lookup, its floor), processes, each
 * reading a file of its own */
void pread_scaling(benchmark::State &state)
{
    const int host = int(state.range(0));
    const int procs = int(state.range(1));
    Contention *c = shared_page<Contention>();
    std::vector<pid_t> pids;
    std::vector<std::string> paths;
    for (int i = 0; i < procs; i++) {
        paths.push_back(temp_file());
        const pid_t pid = fork();
        if (pid == 0) {
            const int fd = open(paths.back().c_str(), O_RDWR);
            static char buf[BLOCK];
            if (fd < 0 || ftruncate(fd, SPAN))
                _exit(1);
            c->ready.fetch_add(1);
            while (!c->go.load())
                usleep(100);
            long ops = 0;
            off_t off = 0;
            while (!c->stop.load(std::memory_order_relaxed)) {
                if (host == 2 && lookup_statx(fd))
                    _exit(3);
                const ssize_t got = host ? syscall(SYS_pread64, fd, buf, BLOCK, off)
                                         : pread(fd, buf, BLOCK, off);
                if (got != BLOCK)
                    _exit(2);
                off = (off + BLOCK) % SPAN;
                ops++;
            }
            c->ops.fetch_add(ops);
            _exit(0);
        }
        pids.push_back(pid);
    }
    const double seconds = run_seconds() / 10;
    timed_run(state, c, pids, seconds);
    state.counters["reads_per_s"] = double(c->ops.load()) / seconds;
    for (auto &p : paths)
        unlink(p.c_str());
    munmap(c, sizeof *c);
}

/* argument host 0 is the library's run, 1 the host kernel's; a floor's
 * run (host 2) is set beside the host's too */
std::string host_of(const std::string &name)
{
    std::string host = name;
    size_t at = host.find("host:0");
    if (at == std::string::npos)
        at = host.find("host:2");
    return at == std::string::npos ? "" : host.replace(at, 6, "host:1");
}

} // namespace

BENCHMARK(handover)->ArgNames({"host", "procs"})->ArgsProduct({{0, 1}, {2, 4, 8}})->UseRealTime();
BENCHMARK(contention)
    ->ArgNames({"host", "procs"})
    ->ArgsProduct({{0, 1}, {64, 200}})
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK(pread_scaling)
    ->ArgNames({"host", "procs"})
    ->ArgsProduct({{0, 1, 2}, {1, 2, 4, 8, 14}})
    ->UseManualTime()
    ->Iterations(1);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    SideBySide reporter("locks and positional I/O under many processes", host_of);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

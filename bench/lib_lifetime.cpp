/*
 * A holder killed by SIGKILL while another process waits for its lock in
 * F_SETLKW: the time from the kill to the waiter's return with the lock,
 * the library beside the host kernel's own locks (the raw system call).
 * The kernel releases a dead process's locks as it dies; the library's
 * waiter finds the holder dead when its bounded sleep runs out.  Each
 * iteration is one kill; the figure is the mean, and the counters give
 * the median and the slowest.
 */
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "side_by_side.h"

namespace {

int set_lock(bool host, int fd, int cmd, short type)
{
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 10;
    return host ? int(syscall(SYS_fcntl, fd, cmd, &fl)) : fcntl(fd, cmd, &fl);
}

double now_s()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

/* The system call the process sleeps in, or -1 while it runs. */
long sleeping_in(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/syscall";
    long nr = -1;
    if (FILE *f = fopen(path.c_str(), "r")) {
        if (fscanf(f, "%ld", &nr) != 1)
            nr = -1;
        fclose(f);
    }
    return nr;
}

void pause_briefly()
{
    const struct timespec step = {0, 200000};
    nanosleep(&step, nullptr);
}

void killed_holder(benchmark::State &state)
{
    const bool host = state.range(0) != 0;
    char name[] = "/tmp/morva0-bench-life-XXXXXX";
    int tmp = mkstemp(name);
    if (tmp < 0)
        abort();
    close(tmp);
    auto *got = static_cast<volatile double *>(
        mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    std::vector<double> times;
    for (auto _ : state) {
        int ready[2];
        if (pipe(ready))
            abort();
        pid_t holder = fork();
        if (holder == 0) {
            int fd = open(name, O_RDWR);
            char c = set_lock(host, fd, F_SETLK, F_WRLCK) == 0 ? 1 : 0;
            if (write(ready[1], &c, 1) != 1)
                _exit(1);
            for (;;)
                pause();
        }
        char c = 0;
        if (read(ready[0], &c, 1) != 1 || c != 1) {
            state.SkipWithError("the holder could not lock");
            break;
        }
        *got = 0;
        pid_t waiter = fork();
        if (waiter == 0) {
            int fd = open(name, O_RDWR);
            if (set_lock(host, fd, F_SETLKW, F_WRLCK) != 0)
                _exit(1);
            *got = now_s();
            _exit(0);
        }
        /* asleep in its request: the kernel's in fcntl, the library's on
         * its futex word */
        const long in = host ? SYS_fcntl : SYS_futex;
        while (sleeping_in(waiter) != in)
            pause_briefly();
        const double killed = now_s();
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
        int st = 0;
        waitpid(waiter, &st, 0);
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0 || *got == 0) {
            state.SkipWithError("the waiter did not get the lock");
            break;
        }
        const double t = *got - killed;
        state.SetIterationTime(t);
        times.push_back(t);
        close(ready[0]);
        close(ready[1]);
    }
    if (!times.empty()) {
        std::sort(times.begin(), times.end());
        state.counters["median_ms"] = times[times.size() / 2] * 1e3;
        state.counters["max_ms"] = times.back() * 1e3;
    }
    munmap(const_cast<double *>(got), 4096);
    unlink(name);
}

std::string host_of(const std::string &name)
{
    std::string host = name;
    size_t at = host.find("host:0");
    return at == std::string::npos ? "" : host.replace(at, 6, "host:1");
}

} // namespace

/* argument 0: the library, 1: the host kernel */
BENCHMARK(killed_holder)->ArgName("host")->Arg(0)->Arg(1)->UseManualTime()->Iterations(40);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    SideBySide reporter("from a holder's SIGKILL to the waiter's lock", host_of);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

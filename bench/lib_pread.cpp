/*
 * pread and pwrite of 4 KiB through the library beside the host's own
 * system calls.  The library's path adds a descriptor lookup (one statx,
 * with no time fields), a lookup of the descriptor's record that takes no
 * global mutex once the record is known, and the file's mutex, which is
 * uncontended here and costs no system call.  The floor is the host's
 * call after the same statx.  The three are measured in turn within one
 * run.  The file lives in MORVA0_BENCH_DIR (default
 * /tmp), so that one file system and another can be measured.
 */
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lookup_statx.h"
#include "side_by_side.h"

namespace {

constexpr off_t BLOCK = 4096;
constexpr off_t SPAN = 64 * BLOCK;

struct File {
    File()
    {
        const char *dir = getenv("MORVA0_BENCH_DIR");
        std::string name = std::string(dir && *dir ? dir : "/tmp") + "/morva0-bench-XXXXXX";
        fd = mkstemp(name.data());
        if (fd >= 0)
            unlink(name.c_str());
        std::vector<char> zero(static_cast<size_t>(SPAN));
        if (fd < 0 || syscall(SYS_pwrite64, fd, zero.data(), SPAN, 0) != SPAN)
            abort();
    }
    ~File() { close(fd); }
    int fd;
};

/* Nanoseconds of the monotonic clock. */
double now_ns()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) * 1e9 + double(t.tv_nsec);
}

/* Calls of one kind timed together: the clock's own cost, spread over
 * them, stays out of the ratio. */
constexpr int RUN = 64;

/*
 * The library's call, the host's and the floor in turn, a run of each per
 * iteration and their order rotating, each 4 KiB at the next block of the
 * file: whatever else the machine does falls on all three alike, where
 * three benchmarks run one after the other would each meet another load.
 * The counters "library", "host" and "floor" are ns per call; io(kind,
 * fd, buf, off) makes a call of kind 0 (library), 1 (host) or 2 (floor).
 */
template <typename Io> void in_turn(benchmark::State &state, Io io)
{
    static const char *const kinds[3] = {"library", "host", "floor"};
    File f;
    char buf[BLOCK] = {1};
    off_t off = 0;
    double total[3] = {};
    uint64_t n = 0;
    for (auto _ : state) {
        for (int k = 0; k < 3; k++) {
            const int kind = int((n + uint64_t(k)) % 3);
            const double t0 = now_ns();
            for (int i = 0; i < RUN; i++) {
                benchmark::DoNotOptimize(io(kind, f.fd, buf, off));
                off = (off + BLOCK) % SPAN;
            }
            total[kind] += now_ns() - t0;
        }
        n++;
    }
    for (int k = 0; k < 3 && n; k++)
        state.counters[kinds[k]] = total[k] / double(n * RUN);
}

/* The floor for the library: the host's call after the lookup's statx. */
void pread_4k(benchmark::State &state)
{
    in_turn(state, [](int kind, int fd, char *buf, off_t off) -> long {
        if (kind == 0)
            return pread(fd, buf, BLOCK, off);
        if (kind == 2)
            benchmark::DoNotOptimize(lookup_statx(fd));
        return syscall(SYS_pread64, fd, buf, BLOCK, off);
    });
}

void pwrite_4k(benchmark::State &state)
{
    in_turn(state, [](int kind, int fd, char *buf, off_t off) -> long {
        if (kind == 0)
            return pwrite(fd, buf, BLOCK, off);
        if (kind == 2)
            benchmark::DoNotOptimize(lookup_statx(fd));
        return syscall(SYS_pwrite64, fd, buf, BLOCK, off);
    });
}

/* every pair is in one run's counters */
std::string host_of(const std::string &)
{
    return "";
}

} // namespace

BENCHMARK(pread_4k);
BENCHMARK(pwrite_4k);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    SideBySide reporter("positional I/O of 4 KiB", host_of);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

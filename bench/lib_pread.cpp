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
#include <unistd.h>

#include <string>
#include <vector>

#include "in_turn.h"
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

/* Calls of one kind timed together: the clock's own cost, spread over
 * them, stays out of the ratio. */
constexpr int RUN = 64;

/* The library's call, the host's and the floor in turn, a run of each
 * per iteration, each 4 KiB at the next block of the file; the counters
 * "library", "host" and "floor" are ns per call.  lib(fd, buf, off) is
 * the library's call, nr the host's system call; the floor is the host's
 * call after the lookup's statx. */
template <typename Lib> void calls_in_turn(benchmark::State &state, Lib lib, long nr)
{
    File f;
    char buf[BLOCK] = {1};
    off_t off = 0;
    in_turn(state, {"library", "host", "floor"}, RUN, [&](int kind) {
        for (int i = 0; i < RUN; i++) {
            if (kind == 0) {
                benchmark::DoNotOptimize(lib(f.fd, buf, off));
            } else {
                if (kind == 2)
                    benchmark::DoNotOptimize(lookup_statx(f.fd));
                benchmark::DoNotOptimize(syscall(nr, f.fd, buf, BLOCK, off));
            }
            off = (off + BLOCK) % SPAN;
        }
        return true;
    });
}

void pread_4k(benchmark::State &state)
{
    calls_in_turn(state, [](int fd, char *buf, off_t off) { return pread(fd, buf, BLOCK, off); },
                  SYS_pread64);
}

void pwrite_4k(benchmark::State &state)
{
    calls_in_turn(state, [](int fd, char *buf, off_t off) { return pwrite(fd, buf, BLOCK, off); },
                  SYS_pwrite64);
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

/*
 * pread and pwrite of 4 KiB through the library beside the host's own
 * system calls.  The library's path adds a descriptor lookup (one statx,
 * with no time fields), a lookup of the descriptor's record that takes no
 * global mutex once the record is known, and the file's mutex, which is
 * uncontended here and costs no system call.  The floor is the host's
 * call after the same statx.  The file lives in MORVA0_BENCH_DIR (default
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

/* One 4 KiB transfer per iteration, walking the file a block at a time;
 * io(fd, buf, off) is the call being measured. */
template <typename Io> void transfer(benchmark::State &state, Io io)
{
    File f;
    char buf[BLOCK] = {1};
    off_t off = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(io(f.fd, buf, off));
        off = (off + BLOCK) % SPAN;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * BLOCK);
}

void lib_pread(benchmark::State &state)
{
    transfer(state, [](int fd, char *buf, off_t off) { return pread(fd, buf, BLOCK, off); });
}

void host_pread(benchmark::State &state)
{
    transfer(state, [](int fd, char *buf, off_t off) {
        return syscall(SYS_pread64, fd, buf, BLOCK, off);
    });
}

/* The floor for the library: the host's call after the lookup's statx
 * (for pwrite too, below). */
void host_statx_pread(benchmark::State &state)
{
    transfer(state, [](int fd, char *buf, off_t off) {
        benchmark::DoNotOptimize(lookup_statx(fd));
        return syscall(SYS_pread64, fd, buf, BLOCK, off);
    });
}

void lib_pwrite(benchmark::State &state)
{
    transfer(state, [](int fd, char *buf, off_t off) { return pwrite(fd, buf, BLOCK, off); });
}

void host_pwrite(benchmark::State &state)
{
    transfer(state, [](int fd, char *buf, off_t off) {
        return syscall(SYS_pwrite64, fd, buf, BLOCK, off);
    });
}

void host_statx_pwrite(benchmark::State &state)
{
    transfer(state, [](int fd, char *buf, off_t off) {
        benchmark::DoNotOptimize(lookup_statx(fd));
        return syscall(SYS_pwrite64, fd, buf, BLOCK, off);
    });
}

} // namespace

BENCHMARK(lib_pread);
BENCHMARK(host_pread);
BENCHMARK(host_statx_pread);
BENCHMARK(lib_pwrite);
BENCHMARK(host_pwrite);
BENCHMARK(host_statx_pwrite);

namespace {

std::string host_of(const std::string &name)
{
    if (name == "lib_pread")
        return "host_pread";
    if (name == "lib_pwrite")
        return "host_pwrite";
    if (name == "host_statx_pread")
        return "host_pread";
    if (name == "host_statx_pwrite")
        return "host_pwrite";
    return "";
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    SideBySide reporter("positional I/O of 4 KiB", host_of);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

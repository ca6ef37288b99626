/*
 * pread and pwrite of 4 KiB through the library beside the host's own
 * system calls.  The library's path adds a descriptor lookup (one fstat),
 * a registry lookup under the global mutex and the file's mutex; both
 * mutexes are uncontended here and cost no system call.
 */
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <vector>

namespace {

constexpr off_t BLOCK = 4096;
constexpr off_t SPAN = 64 * BLOCK;

struct File {
    File()
    {
        char name[] = "/tmp/morva0-bench-XXXXXX";
        fd = mkstemp(name);
        unlink(name);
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

/* The floor for the library: the host's call after one fstat, which is
 * what the descriptor's lookup costs. */
void host_fstat_pread(benchmark::State &state)
{
    transfer(state, [](int fd, char *buf, off_t off) {
        struct stat st;
        benchmark::DoNotOptimize(syscall(SYS_fstat, fd, &st));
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

} // namespace

BENCHMARK(lib_pread);
BENCHMARK(host_pread);
BENCHMARK(host_fstat_pread);
BENCHMARK(lib_pwrite);
BENCHMARK(host_pwrite);

BENCHMARK_MAIN();

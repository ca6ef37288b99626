/* The file-handle lookup of a descriptor seen before, against the one
 * fstat it costs at least, and against a lookup that reads the descriptor
 * afresh. */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "libc.h"

namespace {

unsigned long init_term(unsigned long, unsigned long flag)
{
    return flag <= 1;
}

int open_file()
{
    char path[] = "/tmp/morva0-bench-fh-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        abort();
    unlink(path);
    return fd;
}

void fstat_alone(benchmark::State &state)
{
    int fd = open_file();
    struct stat st;
    for (auto _ : state)
        benchmark::DoNotOptimize(fstat(fd, &st));
    close(fd);
}
BENCHMARK(fstat_alone)->ThreadRange(1, 4);

void lookup_seen_before(benchmark::State &state)
{
    int fd = open_file();
    __libc_FH(fd);
    for (auto _ : state)
        benchmark::DoNotOptimize(__libc_FH(fd));
    close(fd);
}
BENCHMARK(lookup_seen_before)->ThreadRange(1, 4);

void lookup_afresh(benchmark::State &state)
{
    int fd = open_file();
    for (auto _ : state) {
        __libc_FH_forget(fd);
        benchmark::DoNotOptimize(__libc_FH(fd));
    }
    close(fd);
}
BENCHMARK(lookup_afresh);

} // namespace

extern "C" {
__libc_Module __libc_this_module = {"morva0bench", nullptr, nullptr, init_term};
}

BENCHMARK_MAIN();

/*
 * select and poll of the library against the host's own, on the same
 * descriptors: 1, 64 and 1000 of them, alternately a regular file and the
 * read end of an idle pipe, with a zero time-out.  Each size prints the
 * library's figure and the host's one after the other.
 */
#include <dlfcn.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

using select_fn = int (*)(int, fd_set *, fd_set *, fd_set *, struct timeval *);
using poll_fn = int (*)(struct pollfd *, nfds_t, int);

select_fn host_select;
poll_fn host_poll;

/* file, pipe, file, pipe, ...: every one a descriptor of its own, made by
 * dup, so that 1000 of them fit below FD_SETSIZE */
std::vector<int> descriptors;

void open_descriptors(size_t count)
{
    char name[] = "/tmp/morva0-bench-select-XXXXXX";
    int file = mkstemp(name);
    int ends[2];
    if (file < 0 || pipe(ends) != 0) {
        perror("set-up");
        exit(1);
    }
    unlink(name);
    descriptors.push_back(file);
    while (descriptors.size() < count) {
        int fd = dup(descriptors.size() % 2 ? ends[0] : file);
        if (fd < 0 || fd >= FD_SETSIZE) {
            fprintf(stderr, "set-up: no descriptor below FD_SETSIZE\n");
            exit(1);
        }
        descriptors.push_back(fd);
    }
}

struct Sets {
    fd_set read;
    int nfds = 0;
};

Sets read_sets(size_t count)
{
    Sets s;
    FD_ZERO(&s.read);
    for (size_t i = 0; i < count; i++) {
        FD_SET(descriptors[i], &s.read);
        s.nfds = std::max(s.nfds, descriptors[i] + 1);
    }
    return s;
}

void run_select(benchmark::State &state, select_fn fn, size_t count)
{
    const Sets in = read_sets(count);
    for (auto _ : state) {
        fd_set read = in.read;
        fd_set write = in.read;
        struct timeval zero = {0, 0};
        int rc = fn(in.nfds, &read, &write, nullptr, &zero);
        if (rc < 0) {
            state.SkipWithError("select failed");
            break;
        }
        benchmark::DoNotOptimize(read);
        benchmark::DoNotOptimize(write);
    }
    state.counters["descriptors"] = static_cast<double>(count);
}

void run_poll(benchmark::State &state, poll_fn fn, size_t count)
{
    std::vector<struct pollfd> entries;
    for (size_t i = 0; i < count; i++)
        entries.push_back({descriptors[i], POLLIN | POLLOUT, 0});
    for (auto _ : state) {
        int rc = fn(entries.data(), entries.size(), 0);
        if (rc < 0) {
            state.SkipWithError("poll failed");
            break;
        }
        benchmark::DoNotOptimize(entries.data());
    }
    state.counters["descriptors"] = static_cast<double>(count);
}

/* Built by appending: g++ 12 at -O3 reports a false -Wrestrict overlap in
 * the insert that "literal" + std::string&& performs (its bug 105329). */
std::string bench_name(const char *what, size_t n)
{
    std::string name = what;
    name += '/';
    name += std::to_string(n);
    return name;
}

} // namespace

int main(int argc, char **argv)
{
    /* Through the C library's own handle: the program's select and poll
     * are the library's. */
    void *libc = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
    host_select = libc ? reinterpret_cast<select_fn>(dlsym(libc, "select")) : nullptr;
    host_poll = libc ? reinterpret_cast<poll_fn>(dlsym(libc, "poll")) : nullptr;
    if (!host_select || !host_poll) {
        fprintf(stderr, "the host's select and poll cannot be found\n");
        return 1;
    }

    const size_t sizes[] = {1, 64, 1000};
    open_descriptors(1000);
    for (size_t n : sizes) {
        benchmark::RegisterBenchmark(bench_name("select/library", n).c_str(), run_select,
                                     &select, n);
        benchmark::RegisterBenchmark(bench_name("select/host", n).c_str(), run_select,
                                     host_select, n);
    }
    for (size_t n : sizes) {
        benchmark::RegisterBenchmark(bench_name("poll/library", n).c_str(), run_poll, &poll, n);
        benchmark::RegisterBenchmark(bench_name("poll/host", n).c_str(), run_poll, host_poll, n);
    }

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

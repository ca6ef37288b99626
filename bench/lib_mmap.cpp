/*
 * Mapped files through the library beside the host's own mmap: the first
 * read touch of each page of a 64 MiB file mapping, against the host's
 * minor fault on the same file and against this machine's floor for a
 * handled fault, a bare SIGSEGV whose handler calls mprotect; a store
 * fault plus its write-back per dirty page, against the host's store and
 * msync; and how long a store takes to reach the file without msync.
 *
 * The floor's handler is installed with the raw system call, so that
 * nothing of the platform's signal dispatch is counted in it.
 */
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "mmap/mmap.h"

namespace {

constexpr size_t PG = 4096;
constexpr size_t PAGES = 16384; /* 64 MiB */

struct File {
    explicit File(size_t size)
    {
        char name[] = "/tmp/morva0-bench-XXXXXX";
        fd = mkstemp(name);
        unlink(name);
        std::vector<char> block(1 << 20, 7);
        for (size_t at = 0; fd >= 0 && at < size; at += block.size())
            if (pwrite(fd, block.data(), block.size(), off_t(at)) != ssize_t(block.size()))
                abort();
        if (fd < 0)
            abort();
    }
    ~File() { close(fd); }
    int fd;
};

/* The host's own calls, as raw system calls: the benchmark has the
 * library linked whole, whose mmap and family take the C library's
 * names. */
void *sys_mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off)
{
    const long at = syscall(SYS_mmap, addr, len, long(prot), long(flags), long(fd), long(off));
    return at == -1 ? MAP_FAILED : reinterpret_cast<void *>(at);
}

int sys_munmap(void *addr, size_t len)
{
    return int(syscall(SYS_munmap, addr, len));
}

int sys_msync(void *addr, size_t len, int flags)
{
    return int(syscall(SYS_msync, addr, len, long(flags)));
}

int sys_mprotect(void *addr, size_t len, int prot)
{
    return int(syscall(SYS_mprotect, addr, len, long(prot)));
}

using Map = void *(*)(size_t len, int prot, int flags, int fd);
using Unmap = int (*)(void *, size_t);

void *lib_map(size_t len, int prot, int flags, int fd)
{
    return mmap_map(nullptr, len, prot, flags, fd, 0);
}

void *host_map(size_t len, int prot, int flags, int fd)
{
    return sys_mmap(nullptr, len, prot, flags, fd, 0);
}

/* One page's first read touch per iteration. */
void read_touch(benchmark::State &state, Map map, Unmap unmap)
{
    File f(PAGES * PG);
    char *p = nullptr;
    size_t next = PAGES;
    long sum = 0;
    for (auto _ : state) {
        if (next == PAGES) {
            state.PauseTiming();
            if (p)
                unmap(p, PAGES * PG);
            p = static_cast<char *>(map(PAGES * PG, PROT_READ, MAP_PRIVATE, f.fd));
            if (p == MAP_FAILED) {
                state.SkipWithError("mmap failed");
                return;
            }
            next = 0;
            state.ResumeTiming();
        }
        sum += static_cast<volatile char *>(p)[next++ * PG];
    }
    benchmark::DoNotOptimize(sum);
    if (p)
        unmap(p, PAGES * PG);
}

void lib_read_touch(benchmark::State &state)
{
    read_touch(state, lib_map, mmap_unmap);
}

void host_read_touch(benchmark::State &state)
{
    read_touch(state, host_map, sys_munmap);
}

/* A 1 GiB file mapping read end to end, a word at a time. */
void read_end_to_end(benchmark::State &state, Map map, Unmap unmap)
{
    constexpr size_t SIZE = size_t(1) << 30;
    File f(SIZE);
    for (auto _ : state) {
        auto *p = static_cast<const uint64_t *>(map(SIZE, PROT_READ, MAP_PRIVATE, f.fd));
        if (p == MAP_FAILED) {
            state.SkipWithError("mmap failed");
            return;
        }
        uint64_t sum = 0;
        for (size_t i = 0; i < SIZE / 8; i++)
            sum += p[i];
        benchmark::DoNotOptimize(sum);
        unmap(const_cast<uint64_t *>(p), SIZE);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(SIZE));
}

void lib_read_end_to_end(benchmark::State &state)
{
    read_end_to_end(state, lib_map, mmap_unmap);
}

void host_read_end_to_end(benchmark::State &state)
{
    read_end_to_end(state, host_map, sys_munmap);
}

/* ---- the floor -------------------------------------------------------- */

struct KernelSigaction {
    void (*handler)(int, siginfo_t *, void *);
    unsigned long flags;
    void (*restorer)();
    uint64_t mask;
};

extern "C" void floor_restorer();
asm(".text\n"
    ".globl floor_restorer\n"
    "floor_restorer:\n"
    "  mov $15, %rax\n" /* rt_sigreturn */
    "  syscall\n");

void floor_handler(int, siginfo_t *si, void *)
{
    uintptr_t page = reinterpret_cast<uintptr_t>(si->si_addr) & ~(PG - 1);
    syscall(SYS_mprotect, page, PG, PROT_READ | PROT_WRITE);
}

void floor_fault(benchmark::State &state)
{
    constexpr unsigned long SA_RESTORER_ = 0x04000000;
    KernelSigaction act = {floor_handler, SA_SIGINFO | SA_RESTORER_ | SA_NODEFER, floor_restorer,
                           0};
    KernelSigaction old = {};
    if (syscall(SYS_rt_sigaction, SIGSEGV, &act, &old, 8) != 0) {
        state.SkipWithError("rt_sigaction failed");
        return;
    }
    char *p = nullptr;
    size_t next = PAGES;
    for (auto _ : state) {
        if (next == PAGES) {
            state.PauseTiming();
            if (p)
                sys_munmap(p, PAGES * PG);
            p = static_cast<char *>(
                sys_mmap(nullptr, PAGES * PG, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
            /* the pages exist already: the round trip alone is measured */
            sys_mprotect(p, PAGES * PG, PROT_READ | PROT_WRITE);
            for (size_t i = 0; i < PAGES; i++)
                p[i * PG] = 1;
            sys_mprotect(p, PAGES * PG, PROT_NONE);
            next = 0;
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(static_cast<volatile char *>(p)[next++ * PG]);
    }
    syscall(SYS_rt_sigaction, SIGSEGV, &old, nullptr, 8);
    if (p)
        sys_munmap(p, PAGES * PG);
}

/* ---- store and write-back --------------------------------------------- */

constexpr size_t DIRTY_PAGES = 1024;

/* Per iteration, one page stored into and written back: the pages are
 * stored in a batch and written back with one msync. */
void store_write_back(benchmark::State &state, Map map, Unmap unmap, int (*sync)(void *, size_t, int))
{
    File f(DIRTY_PAGES * PG);
    char *p = static_cast<char *>(map(DIRTY_PAGES * PG, PROT_READ | PROT_WRITE, MAP_SHARED, f.fd));
    if (p == MAP_FAILED) {
        state.SkipWithError("mmap failed");
        return;
    }
    for (size_t i = 0; i < DIRTY_PAGES; i++)
        benchmark::DoNotOptimize(static_cast<volatile char *>(p)[i * PG]);
    size_t next = 0;
    char v = 0;
    for (auto _ : state) {
        static_cast<volatile char *>(p)[next * PG] = ++v;
        if (++next == DIRTY_PAGES) {
            sync(p, DIRTY_PAGES * PG, MS_SYNC);
            next = 0;
        }
    }
    sync(p, DIRTY_PAGES * PG, MS_SYNC);
    unmap(p, DIRTY_PAGES * PG);
}

void lib_store_write_back(benchmark::State &state)
{
    store_write_back(state, lib_map, mmap_unmap, mmap_sync);
}

void host_store_write_back(benchmark::State &state)
{
    store_write_back(state, host_map, sys_munmap, sys_msync);
}

double now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

/* A store, then the file read until it shows it: the background
 * write-back's delay (the host's page cache shows it at once). */
void store_to_file_delay(benchmark::State &state, Map map, Unmap unmap)
{
    File f(PG);
    char *p = static_cast<char *>(map(PG, PROT_READ | PROT_WRITE, MAP_SHARED, f.fd));
    if (p == MAP_FAILED) {
        state.SkipWithError("mmap failed");
        return;
    }
    char v = 0;
    double total = 0;
    for (auto _ : state) {
        ++v;
        double t0 = now_ms();
        p[0] = v;
        char got = 0;
        const struct timespec step = {0, 1000000};
        while (pread(f.fd, &got, 1, 0) == 1 && got != v)
            nanosleep(&step, nullptr);
        total += now_ms() - t0;
    }
    state.counters["delay_ms"] = total / double(state.iterations());
    unmap(p, PG);
}

void lib_store_to_file_delay(benchmark::State &state)
{
    store_to_file_delay(state, lib_map, mmap_unmap);
}

void host_store_to_file_delay(benchmark::State &state)
{
    store_to_file_delay(state, host_map, sys_munmap);
}

/* ---- the host's region limit ----------------------------------------- */

/* A shared file mapping whose pages alternate clean and dirty needs a
 * region of the host's per page.  A child grows such a mapping until the
 * host refuses; the figure is the largest that worked, and the child must
 * have ended with the message that names the limit, not silently. */
void region_limit(benchmark::State &state)
{
    for (auto _ : state) {
        int done[2], err[2];
        if (pipe(done) != 0 || pipe(err) != 0) {
            state.SkipWithError("pipe failed");
            return;
        }
        pid_t child = fork();
        if (child == 0) {
            dup2(err[1], 2);
            for (size_t pages = 4096; pages <= (size_t(1) << 18); pages *= 2) {
                File f(0);
                if (ftruncate(f.fd, off_t(pages * PG)) != 0)
                    _exit(2);
                auto *p = static_cast<volatile char *>(
                    mmap_map(nullptr, pages * PG, PROT_READ | PROT_WRITE, MAP_SHARED, f.fd, 0));
                if (p == MAP_FAILED)
                    _exit(3);
                for (size_t i = 0; i < pages; i++)
                    benchmark::DoNotOptimize(p[i * PG]);
                for (size_t i = 0; i < pages; i += 2)
                    p[i * PG] = 1;
                mmap_unmap(const_cast<char *>(p), pages * PG);
                uint32_t n = uint32_t(pages);
                if (write(done[1], &n, sizeof n) != sizeof n)
                    _exit(4);
            }
            _exit(0);
        }
        close(done[1]);
        close(err[1]);
        uint32_t n = 0, last = 0;
        while (read(done[0], &n, sizeof n) == sizeof n)
            last = n;
        char msg[512] = {};
        ssize_t got = read(err[0], msg, sizeof msg - 1);
        int st = 0;
        waitpid(child, &st, 0);
        close(done[0]);
        close(err[0]);
        state.counters["pages_that_worked"] = last;
        state.counters["ended_by_signal"] = WIFSIGNALED(st) ? 1 : 0;
        state.counters["named_the_limit"] =
            got > 0 && strstr(msg, "vm.max_map_count") ? 1 : 0;
    }
}

/* ---- a lock request while a pass runs --------------------------------- */

/* A child takes and drops a record lock on a file of its own, again and
 * again, while this process writes 64 MiB of dirty pages back: the pass
 * holds the global mutex, which every lock request takes.  The figures
 * are the longest single request in the child and the pass's length. */
void lock_during_pass(benchmark::State &state)
{
    for (auto _ : state) {
        File big(PAGES * PG), other(PG);
        char *p = static_cast<char *>(
            lib_map(PAGES * PG, PROT_READ | PROT_WRITE, MAP_SHARED, big.fd));
        if (p == MAP_FAILED) {
            state.SkipWithError("mmap failed");
            return;
        }
        for (size_t i = 0; i < PAGES; i++)
            static_cast<volatile char *>(p)[i * PG] = 1;
        int ready[2], result[2], stop[2];
        if (pipe(ready) != 0 || pipe(result) != 0 || pipe(stop) != 0)
            abort();
        pid_t child = fork();
        if (child == 0) {
            double worst = 0;
            struct flock fl = {};
            fl.l_whence = SEEK_SET;
            fl.l_len = 1;
            if (write(ready[1], "r", 1) != 1)
                _exit(2);
            struct pollfd pf = {stop[0], POLLIN, 0};
            while (poll(&pf, 1, 0) == 0) {
                double t0 = now_ms();
                fl.l_type = F_WRLCK;
                fcntl(other.fd, F_SETLK, &fl);
                fl.l_type = F_UNLCK;
                fcntl(other.fd, F_SETLK, &fl);
                double t = now_ms() - t0;
                if (t > worst)
                    worst = t;
            }
            if (write(result[1], &worst, sizeof worst) != sizeof worst)
                _exit(3);
            _exit(0);
        }
        char c;
        if (read(ready[0], &c, 1) != 1)
            abort();
        const struct timespec settle = {0, 50000000};
        nanosleep(&settle, nullptr);
        double t0 = now_ms();
        mmap_sync(p, PAGES * PG, MS_SYNC);
        double pass = now_ms() - t0;
        nanosleep(&settle, nullptr);
        if (write(stop[1], "s", 1) != 1)
            abort();
        double worst = 0;
        if (read(result[0], &worst, sizeof worst) != sizeof worst)
            abort();
        int st;
        waitpid(child, &st, 0);
        mmap_unmap(p, PAGES * PG);
        for (int fd : {ready[0], ready[1], result[0], result[1], stop[0], stop[1]})
            close(fd);
        state.counters["pass_ms"] = pass;
        state.counters["longest_lock_request_ms"] = worst;
    }
}

BENCHMARK(lib_read_touch)->Name("library: first read touch of a 64 MiB file mapping, per page");
BENCHMARK(host_read_touch)->Name("host: first read touch of a 64 MiB file mapping, per page");
BENCHMARK(floor_fault)->Name("floor: SIGSEGV + mprotect round trip");
BENCHMARK(lib_read_end_to_end)
    ->Name("library: 1 GiB file mapping read end to end")
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(host_read_end_to_end)
    ->Name("host: 1 GiB file mapping read end to end")
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(lib_store_write_back)->Name("library: store fault + write-back, per dirty page");
BENCHMARK(host_store_write_back)->Name("host: store + msync, per dirty page");
BENCHMARK(lock_during_pass)
    ->Name("library: fcntl lock in another process while a pass writes 64 MiB back")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(region_limit)
    ->Name("library: alternating clean and dirty pages until the region limit")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(lib_store_to_file_delay)
    ->Name("library: store to file without msync")
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(host_store_to_file_delay)
    ->Name("host: store to file without msync")
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();

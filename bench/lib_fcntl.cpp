/*
 * Record locks of the library beside the host kernel's own (the raw
 * fcntl system call on a file of the same kind):
 *  - one F_SETLK write lock and its F_UNLCK, nobody else about;
 *  - a lock handed back and forth between two processes with F_SETLKW;
 *  - one lock and unlock past the end of 1, 100 or 10000 ranges that the
 *    process already holds (the library walks the file's list).
 * Each pair prints the library's figure, the host's, and their ratio.
 */
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "side_by_side.h"

namespace {

struct File {
    File()
    {
        char name[] = "/tmp/morva0-bench-fcntl-XXXXXX";
        fd = mkstemp(name);
        if (fd < 0)
            abort();
        path = name;
    }
    ~File()
    {
        close(fd);
        unlink(path.c_str());
    }
    int fd;
    std::string path;
};

using lock_fn = int (*)(int, short, off_t, off_t, bool);

struct flock request(short type, off_t start, off_t len)
{
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    return fl;
}

int lib_lock(int fd, short type, off_t start, off_t len, bool wait)
{
    struct flock fl = request(type, start, len);
    return fcntl(fd, wait ? F_SETLKW : F_SETLK, &fl);
}

int host_lock(int fd, short type, off_t start, off_t len, bool wait)
{
    struct flock fl = request(type, start, len);
    return int(syscall(SYS_fcntl, fd, wait ? F_SETLKW : F_SETLK, &fl));
}

lock_fn impl(int64_t which)
{
    return which ? host_lock : lib_lock;
}

void uncontended(benchmark::State &state)
{
    File f;
    lock_fn lk = impl(state.range(0));
    for (auto _ : state) {
        if (lk(f.fd, F_WRLCK, 100, 10, false) || lk(f.fd, F_UNLCK, 100, 10, false))
            state.SkipWithError("lock failed");
    }
}

/*
 * Two processes pass the lock on around a ring of three ranges: each
 * holds one, waits for the next and then lets its own go.  With three
 * ranges and two processes one range is always free, so the ring never
 * closes, and every step of one process waits for a step of the other.
 */
void handoff(benchmark::State &state)
{
    File f;
    lock_fn lk = impl(state.range(0));
    auto *stop = static_cast<volatile int *>(
        mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    int ready[2];
    if (pipe(ready))
        abort();
    pid_t other = fork();
    if (other == 0) {
        int held = 1;
        if (lk(f.fd, F_WRLCK, held, 1, true))
            _exit(1);
        char c = 0;
        if (write(ready[1], &c, 1) != 1)
            _exit(2);
        while (!*stop) {
            int next = (held + 1) % 3;
            if (lk(f.fd, F_WRLCK, next, 1, true) || lk(f.fd, F_UNLCK, held, 1, false))
                _exit(3);
            held = next;
        }
        _exit(0);
    }
    int held = 0;
    char c;
    if (lk(f.fd, F_WRLCK, held, 1, true) || read(ready[0], &c, 1) != 1)
        state.SkipWithError("set-up failed");
    for (auto _ : state) {
        int next = (held + 1) % 3;
        if (lk(f.fd, F_WRLCK, next, 1, true) || lk(f.fd, F_UNLCK, held, 1, false)) {
            state.SkipWithError("lock failed");
            break;
        }
        held = next;
    }
    *stop = 1;
    lk(f.fd, F_UNLCK, 0, 0, false); /* lets the other one finish its step */
    int st = 0;
    waitpid(other, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st))
        state.SkipWithError("the other process failed");
    munmap(const_cast<int *>(stop), 4096);
    close(ready[0]);
    close(ready[1]);
}

void held_ranges(benchmark::State &state)
{
    File f;
    lock_fn lk = impl(state.range(0));
    const off_t n = state.range(1);
    for (off_t i = 0; i < n; i++)
        if (lk(f.fd, F_WRLCK, 2 * i, 1, false)) {
            state.SkipWithError("could not take the ranges");
            return;
        }
    const off_t at = 2 * n + 10;
    for (auto _ : state) {
        if (lk(f.fd, F_WRLCK, at, 1, false) || lk(f.fd, F_UNLCK, at, 1, false))
            state.SkipWithError("lock failed");
    }
}

/* argument host 0 is the library's run, 1 the host kernel's */
std::string host_of(const std::string &name)
{
    std::string host = name;
    size_t at = host.find("host:0");
    return at == std::string::npos ? "" : host.replace(at, 6, "host:1");
}

} // namespace

/* argument 0: the library, 1: the host kernel */
BENCHMARK(uncontended)->ArgName("host")->Arg(0)->Arg(1);
BENCHMARK(handoff)->ArgName("host")->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(held_ranges)->ArgNames({"host", "ranges"})->ArgsProduct({{0, 1}, {1, 100, 10000}});

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    SideBySide reporter("record locks", host_of);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

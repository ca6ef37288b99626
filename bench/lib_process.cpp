/*
 * What a program pays for the library around processes and descriptors,
 * beside the same work without it:
 *  - start-up of /bin/true preloaded with the library, against /bin/true
 *    alone, with no other process attached than the benchmark itself and
 *    with 50 more (the library's start must not grow with them);
 *  - fork + _exit + waitpid through the library's fork, against the raw
 *    system call;
 *  - exec of /bin/true from a forked child through the library's execve
 *    (the new image preloaded), against the raw execve of the plain one;
 *  - open + close of a file, and pipe + two closes.
 * Each pair prints the library's figure, the host's, and their ratio;
 * start-up and exec measure the two in turn within one run.
 */
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "in_turn.h"
#include "side_by_side.h"

extern char **environ;

namespace {

const char *const TRUE_PATH = "/bin/true";

/* The environment of a preloaded program (preload true) or of a plain
 * one: ours without LD_PRELOAD, plus the library when asked for. */
std::vector<char *> environment(bool preload)
{
    static std::string with = std::string("LD_PRELOAD=") + MORVA0_LIBRARY;
    std::vector<char *> env;
    for (char **e = environ; *e; e++)
        if (strncmp(*e, "LD_PRELOAD=", 11) != 0)
            env.push_back(*e);
    if (preload)
        env.push_back(const_cast<char *>(with.c_str()));
    env.push_back(nullptr);
    return env;
}

/* Whether process pid is asleep in its nanosleep: its start-up is over. */
bool asleep(pid_t pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/syscall", int(pid));
    FILE *f = fopen(path, "r");
    if (!f)
        return false;
    long nr = -1;
    const bool got = fscanf(f, "%ld", &nr) == 1;
    fclose(f);
    return got && (nr == SYS_nanosleep || nr == SYS_clock_nanosleep);
}

/* n preloaded sleepers, attached to the instance until the end. */
struct Attached {
    explicit Attached(int n)
    {
        std::vector<char *> env = environment(true);
        char *argv[] = {const_cast<char *>("/bin/sleep"), const_cast<char *>("3600"), nullptr};
        for (int i = 0; i < n; i++) {
            pid_t pid;
            if (posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, env.data()) == 0)
                pids.push_back(pid);
        }
        for (pid_t pid : pids)
            for (int tries = 0; !asleep(pid) && tries < 200000; tries++)
                usleep(100);
    }
    ~Attached()
    {
        for (pid_t pid : pids)
            kill(pid, SIGTERM);
        for (pid_t pid : pids)
            waitpid(pid, nullptr, 0);
    }
    std::vector<pid_t> pids;
};

/* argument: the processes attached */
void startup(benchmark::State &state)
{
    Attached others(int(state.range(0)));
    std::vector<char *> env[2] = {environment(false), environment(true)};
    char *argv[] = {const_cast<char *>(TRUE_PATH), nullptr};
    in_turn(state, {"library", "host"}, 1, [&](int kind) {
        pid_t pid;
        int st = 0;
        return posix_spawn(&pid, TRUE_PATH, nullptr, nullptr, argv, env[kind == 0].data()) == 0 &&
               waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
    });
}

void fork_exit(benchmark::State &state)
{
    const bool host = state.range(0);
    for (auto _ : state) {
        const pid_t pid = host ? pid_t(syscall(SYS_fork)) : fork();
        if (pid == 0)
            _exit(0);
        int st = 0;
        if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) {
            state.SkipWithError("fork failed");
            break;
        }
    }
}

/* The child is made the same way for both; only its exec differs. */
void exec_true(benchmark::State &state)
{
    std::vector<char *> env[2] = {environment(false), environment(true)};
    char *argv[] = {const_cast<char *>(TRUE_PATH), nullptr};
    in_turn(state, {"library", "host"}, 1, [&](int kind) {
        const pid_t pid = pid_t(syscall(SYS_fork));
        if (pid == 0) {
            if (kind == 0)
                execve(TRUE_PATH, argv, env[1].data());
            else
                syscall(SYS_execve, TRUE_PATH, argv, env[0].data());
            syscall(SYS_exit_group, 127);
        }
        int st = 0;
        return pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
    });
}

void open_close(benchmark::State &state)
{
    const bool host = state.range(0);
    char name[] = "/tmp/morva0-bench-open-XXXXXX";
    const int keep = mkstemp(name);
    if (keep < 0) {
        state.SkipWithError("no file");
        return;
    }
    for (auto _ : state) {
        const int fd = host ? int(syscall(SYS_openat, AT_FDCWD, name, O_RDWR)) : open(name, O_RDWR);
        if (fd < 0 || (host ? syscall(SYS_close, fd) : close(fd)) != 0) {
            state.SkipWithError("open or close failed");
            break;
        }
    }
    unlink(name);
    close(keep);
}

void pipe_close(benchmark::State &state)
{
    const bool host = state.range(0);
    for (auto _ : state) {
        int p[2];
        if (host) {
            if (syscall(SYS_pipe2, p, 0) || syscall(SYS_close, p[0]) || syscall(SYS_close, p[1]))
                state.SkipWithError("pipe failed");
        } else if (pipe(p) || close(p[0]) || close(p[1])) {
            state.SkipWithError("pipe failed");
        }
    }
}

/* argument host 0 is the library's run, 1 the host's */
std::string host_of(const std::string &name)
{
    std::string host = name;
    size_t at = host.find("host:0");
    return at == std::string::npos ? "" : host.replace(at, 6, "host:1");
}

} // namespace

BENCHMARK(startup)->ArgName("attached")->Arg(0)->Arg(50)->UseRealTime();
BENCHMARK(fork_exit)->ArgName("host")->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(exec_true)->UseRealTime();
BENCHMARK(open_close)->ArgName("host")->Arg(0)->Arg(1);
BENCHMARK(pipe_close)->ArgName("host")->Arg(0)->Arg(1);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    SideBySide reporter("processes and descriptors", host_of);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

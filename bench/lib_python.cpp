/*
 * A python3 workload with the library preloaded against the same without
 * it: threads building and dropping objects (their arenas are the
 * library's mappings then), files read and written, the mmap module over
 * anonymous memory and a file, and a forked child.  Each iteration is one
 * run of the interpreter, from exec to exit.
 */
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "side_by_side.h"

extern char **environ;

namespace {

const char *const PYTHON = "/usr/bin/python3";

const char *const WORKLOAD = R"PY(
import mmap, os, tempfile, threading

def churn(seed):
    for r in range(40):
        objs = [str(seed * 7919 + r + i) * 4 for i in range(5000)]
        d = {o: len(o) for o in objs[::3]}
        del objs, d

threads = [threading.Thread(target=churn, args=(s,)) for s in range(4)]
for t in threads: t.start()
for t in threads: t.join()

with tempfile.TemporaryFile() as f:
    for i in range(200):
        f.write(os.urandom(4096))
    f.flush()
    m = mmap.mmap(f.fileno(), 200 * 4096)
    total = sum(m[i * 4096] for i in range(200))
    m[0:4] = b"done"
    m.flush()
    f.seek(0)
    data = f.read()
    m.close()

anon = mmap.mmap(-1, 256 * 4096)
pid = os.fork()
if pid == 0:
    for i in range(256):
        anon[i * 4096] = i % 256
    os._exit(0)
os.waitpid(pid, 0)
assert all(anon[i * 4096] == i % 256 for i in range(256))
)PY";

/* Runs the workload once with the environment changed as asked. */
void run(benchmark::State &state, bool preload)
{
    std::vector<std::string> vars;
    for (char **e = environ; *e; e++)
        if (strncmp(*e, "LD_PRELOAD=", 11) != 0)
            vars.push_back(*e);
    if (preload)
        vars.push_back("LD_PRELOAD=" MORVA0_LIBRARY);
    std::vector<char *> envp;
    for (std::string &v : vars)
        envp.push_back(v.data());
    envp.push_back(nullptr);
    char *argv[] = {const_cast<char *>(PYTHON), const_cast<char *>("-c"),
                    const_cast<char *>(WORKLOAD), nullptr};
    for (auto _ : state) {
        pid_t pid;
        int st = 0;
        if (posix_spawn(&pid, PYTHON, nullptr, nullptr, argv, envp.data()) != 0 ||
            waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
            state.SkipWithError("the workload failed");
            return;
        }
    }
}

std::string host_of(const std::string &name)
{
    const std::string lib = "python3/library";
    return name.compare(0, lib.size(), lib) == 0 ? "python3/host" + name.substr(lib.size()) : "";
}

} // namespace

int main(int argc, char **argv)
{
    if (access(PYTHON, X_OK) != 0) {
        fprintf(stderr, "%s is not installed\n", PYTHON);
        return 1;
    }
    /* in nanoseconds, as the side-by-side table prints every figure */
    benchmark::RegisterBenchmark("python3/library", run, true)->Iterations(5);
    benchmark::RegisterBenchmark("python3/host", run, false)->Iterations(5);
    benchmark::Initialize(&argc, argv);
    SideBySide reporter("python3 workload", host_of);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

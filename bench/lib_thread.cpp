/*
 * Starting a thread and waiting for its end, through the library beside
 * the host: _beginthread (its threads are detached, so the wait is for a
 * semaphore the thread posts last), the library's pthread_create and
 * join, and the host's pthread_create and join alone.  The library adds a
 * start record, the thread's two registration records and the count of
 * the program's threads.  Each library figure is printed with the host's
 * and their ratio.
 */
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdio.h>

#include <string>

#include "morva0.h"
#include "side_by_side.h"

namespace {

using create_fn = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

/* The host's own, behind the library's definition that the program binds
 * to. */
create_fn host_create()
{
    void *libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    return libc ? reinterpret_cast<create_fn>(dlsym(libc, "pthread_create")) : nullptr;
}

void *nothing(void *)
{
    return nullptr;
}

void post(void *sem)
{
    sem_post(static_cast<sem_t *>(sem));
}

void lib_beginthread(benchmark::State &state)
{
    sem_t done;
    sem_init(&done, 0, 0);
    for (auto _ : state) {
        if (_beginthread(post, nullptr, 0, &done) == -1) {
            state.SkipWithError("_beginthread failed");
            break;
        }
        while (sem_wait(&done) != 0) {
        }
    }
    sem_destroy(&done);
}

void start_join(benchmark::State &state, create_fn create)
{
    if (!create) {
        state.SkipWithError("no pthread_create");
        return;
    }
    for (auto _ : state) {
        pthread_t t;
        if (create(&t, nullptr, nothing, nullptr) != 0) {
            state.SkipWithError("pthread_create failed");
            break;
        }
        pthread_join(t, nullptr);
    }
}

void lib_pthread_create(benchmark::State &state)
{
    start_join(state, pthread_create);
}

void host_pthread_create(benchmark::State &state)
{
    start_join(state, host_create());
}

/* every library run against the host's pthread_create alone */
std::string host_of(const std::string &name)
{
    if (name.rfind("lib_", 0) != 0)
        return "";
    size_t rest = name.find('/');
    return "host_pthread_create" + (rest == std::string::npos ? "" : name.substr(rest));
}

} // namespace

BENCHMARK(lib_beginthread)->UseRealTime();
BENCHMARK(lib_pthread_create)->UseRealTime();
BENCHMARK(host_pthread_create)->UseRealTime();

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    SideBySide reporter("thread start and join", host_of);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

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

#include <map>
#include <string>

#include "morva0.h"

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

/* The console output, then each library figure against the host's. */
class Reporter : public benchmark::ConsoleReporter {
public:
    Reporter() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            /* with repetitions, their mean */
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "mean")
                continue;
            std::string name = r.benchmark_name();
            times[name.substr(0, name.find('/'))] = r.GetAdjustedRealTime();
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        auto host = times.find("host_pthread_create");
        if (host == times.end() || host->second <= 0)
            return;
        printf("\nthread start and join, time per thread (library, host, library / host):\n");
        for (const char *name : {"lib_beginthread", "lib_pthread_create"}) {
            auto it = times.find(name);
            if (it != times.end())
                printf("  %-20s %10.0f ns %10.0f ns %6.2f\n", name, it->second, host->second,
                       it->second / host->second);
        }
    }

private:
    std::map<std::string, double> times;
};

} // namespace

BENCHMARK(lib_beginthread)->UseRealTime();
BENCHMARK(lib_pthread_create)->UseRealTime();
BENCHMARK(host_pthread_create)->UseRealTime();

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

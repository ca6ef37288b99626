/*
 * Figures measured in turn within one run.  Every iteration makes one of
 * each kind (the library's, the host's, a floor...), their order rotating,
 * so that whatever else the machine does falls on all of them alike: the
 * ratio of two runs made one after the other swings with the load of the
 * moment by more than the library costs.
 */
#ifndef MORVA0_BENCH_IN_TURN_H
#define MORVA0_BENCH_IN_TURN_H

#include <stdint.h>
#include <time.h>

#include <initializer_list>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

/* Nanoseconds of the monotonic clock. */
inline double now_ns()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) * 1e9 + double(t.tv_nsec);
}

/* one(k) makes one of kind k (an index into kinds), `per` operations,
 * and tells whether it went well; the run's counters, named after the
 * kinds, are ns per operation. */
template <typename One>
void in_turn(benchmark::State &state, std::initializer_list<const char *> kinds, double per, One one)
{
    const std::vector<const char *> names(kinds);
    const uint64_t count = names.size();
    std::vector<double> total(count);
    uint64_t n = 0;
    for (auto _ : state) {
        for (uint64_t k = 0; k < count; k++) {
            const uint64_t kind = (n + k) % count;
            const double t0 = now_ns();
            if (!one(int(kind))) {
                state.SkipWithError((std::string(names[kind]) + ": failed").c_str());
                return;
            }
            total[kind] += now_ns() - t0;
        }
        n++;
    }
    for (uint64_t k = 0; k < count && n; k++)
        state.counters[names[k]] = total[k] / (double(n) * per);
}

#endif

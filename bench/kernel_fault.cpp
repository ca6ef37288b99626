/* What a fault that a handler resolves costs, against the fault the
 * system resolves by itself: the first touch of fresh anonymous memory
 * (a minor fault) and the round trip of an access violation whose handler
 * commits the page with DosSetMem and continues (private and shared
 * memory). */
#include <benchmark/benchmark.h>

#include <sys/mman.h>

#include "os2.h"

namespace {

constexpr size_t PG = 4096;
constexpr size_t PAGES = 16384; /* 64 MB per round */

ULONG committer(PEXCEPTIONREPORTRECORD rep, PEXCEPTIONREGISTRATIONRECORD, PCONTEXTRECORD, PVOID)
{
    if (rep->ExceptionNum != XCPT_ACCESS_VIOLATION)
        return XCPT_CONTINUE_SEARCH;
    void *page = reinterpret_cast<void *>(rep->ExceptionInfo[1] & ~(PG - 1));
    return DosSetMem(page, PG, PAG_COMMIT | PAG_DEFAULT) == NO_ERROR ? XCPT_CONTINUE_EXECUTION
                                                                     : XCPT_CONTINUE_SEARCH;
}

void minor_fault(benchmark::State &state)
{
    char *p = nullptr;
    size_t next = PAGES;
    for (auto _ : state) {
        if (next == PAGES) {
            state.PauseTiming();
            if (p)
                munmap(p, PAGES * PG);
            p = static_cast<char *>(
                mmap(nullptr, PAGES * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
            next = 0;
            state.ResumeTiming();
        }
        static_cast<volatile char *>(p)[next++ * PG] = 1;
    }
    munmap(p, PAGES * PG);
}

void resolved_violation(benchmark::State &state, bool shared)
{
    EXCEPTIONREGISTRATIONRECORD rec = {nullptr, committer};
    DosSetExceptionHandler(&rec);
    void *p = nullptr;
    size_t next = PAGES;
    for (auto _ : state) {
        if (next == PAGES) {
            state.PauseTiming();
            if (p)
                DosFreeMem(p);
            APIRET rc = shared ? DosAllocSharedMem(&p, nullptr, PAGES * PG,
                                                   PAG_READ | PAG_WRITE | OBJ_GIVEABLE)
                               : DosAllocMem(&p, PAGES * PG, PAG_READ | PAG_WRITE);
            if (rc != NO_ERROR) {
                state.SkipWithError("allocation failed");
                break;
            }
            next = 0;
            state.ResumeTiming();
        }
        static_cast<volatile char *>(p)[next++ * PG] = 1;
    }
    if (p)
        DosFreeMem(p);
    DosUnsetExceptionHandler(&rec);
}

void private_violation(benchmark::State &state)
{
    resolved_violation(state, false);
}

void shared_violation(benchmark::State &state)
{
    resolved_violation(state, true);
}

BENCHMARK(minor_fault)->Name("first touch of anonymous memory (minor fault)");
BENCHMARK(private_violation)->Name("access violation, handler commits private page");
BENCHMARK(shared_violation)->Name("access violation, handler commits shared page");

} // namespace

BENCHMARK_MAIN();

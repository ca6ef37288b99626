/*
 * The kernel's semaphores against what they are built from: an
 * uncontended mutex semaphore request and release against a plain
 * pthread mutex (and the robust, recursive, process-shared kind alone),
 * and an event ping-pong between two processes against the same
 * ping-pong on raw futexes.
 */
#include <benchmark/benchmark.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "os2.h"
#include "system.h"

namespace {

void BM_DosMutexSem(benchmark::State &state)
{
    // DC_SEM_SHARED makes this the process-shared kind, and FALSE leaves it unowned, so the first
    // request in the loop finds it free.
    HMTX h;
    DosCreateMutexSem(nullptr, &h, DC_SEM_SHARED, FALSE);
    for (auto _ : state) {
        DosRequestMutexSem(h, SEM_INDEFINITE_WAIT);
        DosReleaseMutexSem(h);
    }
    DosCloseMutexSem(h);
}
BENCHMARK(BM_DosMutexSem);

void BM_PthreadMutex(benchmark::State &state)
{
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    for (auto _ : state) {
        pthread_mutex_lock(&m);
        // Keeps the compiler from carrying memory accesses across the critical section, at no
        // run-time cost.
        benchmark::ClobberMemory();
        pthread_mutex_unlock(&m);
    }
}
BENCHMARK(BM_PthreadMutex);

// Process-shared, robust and recursive together, yet still locked by one thread, so the gap to the
// plain mutex is the price of the attributes alone.
void BM_PthreadRobustRecursiveShared(benchmark::State &state)
{
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_t m;
    pthread_mutex_init(&m, &a);
    for (auto _ : state) {
        pthread_mutex_lock(&m);
        benchmark::ClobberMemory();
        pthread_mutex_unlock(&m);
    }
}
BENCHMARK(BM_PthreadRobustRecursiveShared);

// Returns what fork returns: 0 in the child, the pid in the parent. A failed fork takes the
// parent's branch too and passes -1 to its hook.
pid_t fork_with_hooks()
{
    kern::fork_prepare();
    pid_t p = fork();
    if (p == 0)
        kern::fork_child();
    else
        kern::fork_parent(p);
    return p;
}

/* One round trip: post ping, the other process waits for it and posts
 * pong, wait for pong. */
void BM_EventPingPong(benchmark::State &state)
{
    HEV ping, pong;
    // Neither loop resets a semaphore, so each wait has to use up the post that ended it;
    // DCE_POSTONE gives that.
    DosCreateEventSem(nullptr, &ping, DC_SEM_SHARED | DCE_POSTONE, FALSE);
    DosCreateEventSem(nullptr, &pong, DC_SEM_SHARED | DCE_POSTONE, FALSE);
    // Mapped before the fork so that both processes see one flag; anonymous memory starts zeroed,
    // so it reads 0 until the parent sets it.
    auto *stop = static_cast<volatile int *>(
        mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    pid_t c = fork_with_hooks();
    if (c == 0) {
        HEV a = ping, b = pong;
        DosOpenEventSem(nullptr, &a);
        DosOpenEventSem(nullptr, &b);
        for (;;) {
            DosWaitEventSem(a, SEM_INDEFINITE_WAIT);
            // Looked at only after a wake-up, so the parent must set the flag first and then post
            // ping once more, or the child would sleep on and waitpid never return.
            if (*stop)
                _exit(0);
            DosPostEventSem(b);
        }
    }
    for (auto _ : state) {
        DosPostEventSem(ping);
        DosWaitEventSem(pong, SEM_INDEFINITE_WAIT);
    }
    *stop = 1;
    DosPostEventSem(ping);
    waitpid(c, nullptr, 0);
    munmap(const_cast<int *>(stop), 4096);
    DosCloseEventSem(ping);
    DosCloseEventSem(pong);
}
// Much of a round trip is spent asleep while the other process runs, which this process's CPU time
// would leave out.
BENCHMARK(BM_EventPingPong)->UseRealTime();

long futex(volatile uint32_t *w, int op, uint32_t v)
{
    // No FUTEX_PRIVATE_FLAG is passed by the callers, as the words are shared between processes;
    // the null timeout waits without limit.
    return syscall(SYS_futex, w, op, v, nullptr, nullptr, 0);
}

/* The same round trip on two futex words: 0 idle, 1 posted. */
void BM_FutexPingPong(benchmark::State &state)
{
    auto *w = static_cast<volatile uint32_t *>(
        mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    // Indices 16 and 32 are byte offsets 64 and 128, which keeps the words on separate 64-byte
    // cache lines.
    volatile uint32_t *ping = &w[0], *pong = &w[16], *stop = &w[32];
    auto post = [](volatile uint32_t *x) {
        __atomic_store_n(x, 1, __ATOMIC_RELEASE);
        futex(x, FUTEX_WAKE, 1);
    };
    auto wait = [](volatile uint32_t *x) {
        // The exchange takes the post and resets the word in one step. If a post lands between it
        // and FUTEX_WAIT, the word is 1 rather than the expected 0, so the call returns at once
        // and the loop takes it.
        while (!__atomic_exchange_n(x, 0, __ATOMIC_ACQ_REL))
            futex(x, FUTEX_WAIT, 0);
    };
    pid_t c = fork_with_hooks();
    if (c == 0) {
        for (;;) {
            wait(ping);
            if (*stop)
                _exit(0);
            post(pong);
        }
    }
    for (auto _ : state) {
        post(ping);
        wait(pong);
    }
    *stop = 1;
    post(ping);
    waitpid(c, nullptr, 0);
    munmap(const_cast<uint32_t *>(w), 4096);
}
BENCHMARK(BM_FutexPingPong)->UseRealTime();

} // namespace

BENCHMARK_MAIN();

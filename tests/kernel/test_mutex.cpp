/* Mutex semaphores across threads and real processes. */
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>

#include <atomic>
#include <thread>

#include "bad_calls.h"
#include "gate.h"
#include "kernel_support.h"
#include "process.h"
#include "sem.h"
#include "semsys.h"

namespace {

// The lambdas in bad_calls have no captures, so the handle they pass must have static storage. No
// row relies on a value left here by another row.
HMTX g_h;

// Each row carries a label, a call and the code it must return. Two rows also fix the order of the
// checks: a null output is refused as ERROR_INVALID_PARAMETER even though the handle 1 or the name
// \SEM32\X names nothing made here.
const ts::BadCall bad_calls[] = {
    {"request of handle 0", [] { return DosRequestMutexSem(0, 0); }, ERROR_INVALID_HANDLE},
    {"request of a made-up handle", [] { return DosRequestMutexSem(0x12345, 0); },
     ERROR_INVALID_HANDLE},
    {"release of a made-up handle", [] { return DosReleaseMutexSem(0xFFFFFFFF); },
     ERROR_INVALID_HANDLE},
    {"close of a made-up handle", [] { return DosCloseMutexSem(77); }, ERROR_INVALID_HANDLE},
    {"create without output", [] { return DosCreateMutexSem(nullptr, nullptr, 0, 0); },
     ERROR_INVALID_PARAMETER},
    {"create with an unknown flag", [] { return DosCreateMutexSem(nullptr, &g_h, 0x8000, 0); },
     ERROR_INVALID_PARAMETER},
    {"create with an event flag", [] { return DosCreateMutexSem(nullptr, &g_h, DCE_POSTONE, 0); },
     ERROR_INVALID_PARAMETER},
    {"name without the prefix", [] { return DosCreateMutexSem("\\FOO\\BAR", &g_h, 0, 0); },
     ERROR_INVALID_NAME},
    {"prefix alone", [] { return DosCreateMutexSem("\\SEM32\\", &g_h, 0, 0); },
     ERROR_INVALID_NAME},
    {"wild card in the name", [] { return DosCreateMutexSem("\\SEM32\\A*", &g_h, 0, 0); },
     ERROR_INVALID_NAME},
    {"control character", [] { return DosCreateMutexSem("\\SEM32\\A\n", &g_h, 0, 0); },
     ERROR_INVALID_NAME},
    {"name too long",
     [] {
         // The 7 characters of the prefix plus 300 make a name of 307. The string is a local of
         // the lambda, so its buffer outlives the call.
         std::string n = "\\SEM32\\" + std::string(300, 'A');
         return DosCreateMutexSem(n.c_str(), &g_h, 0, 0);
     },
     ERROR_INVALID_NAME},
    {"open of a missing name", [] { return DosOpenMutexSem("\\SEM32\\NOBODY", &g_h); },
     ERROR_SEM_NOT_FOUND},
    {"open without output", [] { return DosOpenMutexSem("\\SEM32\\X", nullptr); },
     ERROR_INVALID_PARAMETER},
    {"open by a made-up handle",
     [] {
         // With a null name the handle is read from the output argument, so it is both input and
         // output. It is set right before the call because other rows pass the same variable as
         // output.
         g_h = 0x4242;
         return DosOpenMutexSem(nullptr, &g_h);
     },
     ERROR_INVALID_HANDLE},
    {"query without outputs", [] { return DosQueryMutexSem(1, nullptr, nullptr, nullptr); },
     ERROR_INVALID_PARAMETER},
};

MORVA0_BAD_CALL_SUITE(MutexBadInput, bad_calls);

TEST(Mutex, NestedRequestsCountAndQueryTellTheOwner)
{
    HMTX h;
    ASSERT_EQ(DosCreateMutexSem(nullptr, &h, 0, FALSE), NO_ERROR);
    PID pid;
    TID tid;
    ULONG count;
    ASSERT_EQ(DosQueryMutexSem(h, &pid, &tid, &count), NO_ERROR);
    // A free mutex reports count 0 and process 0. The thread id is left unchecked in this state.
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(pid, 0u);
    // Requests by the owning thread nest instead of blocking, so even an unlimited wait returns at
    // once and the count climbs 1, 2, 3.
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(DosRequestMutexSem(h, SEM_INDEFINITE_WAIT), NO_ERROR);
    ASSERT_EQ(DosQueryMutexSem(h, &pid, &tid, &count), NO_ERROR);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(pid, PID(getpid()));
    // The owner is reported by its kernel thread id, not by a pthread_t.
    EXPECT_EQ(tid, TID(syscall(SYS_gettid)));
    // A refused close must leave the handle open and the count untouched, since the three releases
    // below still depend on both.
    EXPECT_EQ(DosCloseMutexSem(h), ERROR_SEM_BUSY);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(DosReleaseMutexSem(h), NO_ERROR);
    // The third release brought the count to 0, so a fourth comes from a thread that owns nothing.
    EXPECT_EQ(DosReleaseMutexSem(h), ERROR_NOT_OWNER);
    EXPECT_EQ(DosCloseMutexSem(h), NO_ERROR);
    EXPECT_EQ(DosRequestMutexSem(h, 0), ERROR_INVALID_HANDLE) << "closed";
}

TEST(Mutex, CreatedOwnedAndReleaseByAnotherThreadIsRefused)
{
    HMTX h;
    ASSERT_EQ(DosCreateMutexSem(nullptr, &h, 0, TRUE), NO_ERROR);
    APIRET other = 0;
    // Both results are packed into one number, the release in the thousands and the request below
    // them, which works while the second code stays under 1000. C++ does not fix which call runs
    // first; that is harmless, as neither may change the owner.
    std::thread t([&] { other = DosReleaseMutexSem(h) * 1000 + DosRequestMutexSem(h, 0); });
    t.join();
    EXPECT_EQ(other, ERROR_NOT_OWNER * 1000 + ERROR_TIMEOUT);
    EXPECT_EQ(DosReleaseMutexSem(h), NO_ERROR);
    EXPECT_EQ(DosCloseMutexSem(h), NO_ERROR);
}

TEST(Mutex, NamesAreCaseInsensitiveAndUnique)
{
    HMTX a, b;
    ASSERT_EQ(DosCreateMutexSem("\\SEM32\\Case\\Name", &a, 0, 0), NO_ERROR);
    EXPECT_EQ(DosCreateMutexSem("\\sem32\\CASE\\name", &b, 0, 0), ERROR_DUPLICATE_NAME);
    HEV e;
    EXPECT_EQ(DosCreateEventSem("\\SEM32\\CASE\\NAME", &e, 0, 0), ERROR_DUPLICATE_NAME)
        << "one name space for all semaphores";
    // Opening by name in the creating process adds a second open to the same semaphore, so two
    // closes are needed before it goes away.
    ASSERT_EQ(DosOpenMutexSem("\\Sem32\\case\\NAME", &b), NO_ERROR);
    EXPECT_EQ(a, b) << "one handle value per semaphore";
    EXPECT_EQ(DosCloseMutexSem(a), NO_ERROR);
    // a and b hold the same value, so closing a uses up one of the two opens and the value stays
    // valid for the other.
    EXPECT_EQ(DosRequestMutexSem(b, 0), NO_ERROR) << "still open once";
    EXPECT_EQ(DosReleaseMutexSem(b), NO_ERROR);
    EXPECT_EQ(DosCloseMutexSem(b), NO_ERROR);
    EXPECT_EQ(DosOpenMutexSem("\\SEM32\\CASE\\NAME", &b), ERROR_SEM_NOT_FOUND)
        << "the last close removes it";
}

TEST(Mutex, AnotherProcessMustOpenTheHandleFirst)
{
    HMTX h;
    ASSERT_EQ(DosCreateMutexSem(nullptr, &h, DC_SEM_SHARED, FALSE), NO_ERROR);
    pid_t c = kt::kfork_child([&] {
        // Knowing the handle value is not enough: the child has no open of its own yet. Results
        // are gathered in a bool because a failed EXPECT in a child would not reach the parent's
        // test result; only the exit status does.
        bool ok = DosRequestMutexSem(h, 0) == ERROR_INVALID_HANDLE;
        // The open reads and writes this variable, so a copy is passed and h stays unchanged for
        // the comparison.
        HMTX mine = h;
        ok = ok && DosOpenMutexSem(nullptr, &mine) == NO_ERROR && mine == h;
        ok = ok && DosRequestMutexSem(h, 0) == NO_ERROR && DosReleaseMutexSem(h) == NO_ERROR;
        // This drops only the child's open. The parent's own close must still succeed afterwards.
        ok = ok && DosCloseMutexSem(h) == NO_ERROR;
        return ok ? 0 : 1;
    });
    EXPECT_EQ(ts::wait_status(c), 0);
    EXPECT_EQ(DosCloseMutexSem(h), NO_ERROR);
}

TEST(Mutex, PrivateSemaphoreCannotBeOpenedElsewhere)
{
    HMTX h;
    // Without DC_SEM_SHARED an unnamed semaphore stays private to its process, so the child's open
    // by value must fail where the test above succeeds.
    ASSERT_EQ(DosCreateMutexSem(nullptr, &h, 0, FALSE), NO_ERROR);
    pid_t c = kt::kfork_child([&] {
        HMTX mine = h;
        return DosOpenMutexSem(nullptr, &mine) == ERROR_INVALID_HANDLE ? 0 : 1;
    });
    EXPECT_EQ(ts::wait_status(c), 0);
    EXPECT_EQ(DosCloseMutexSem(h), NO_ERROR);
}

TEST(Mutex, TimeoutsAcrossProcesses)
{
    HMTX h;
    // The flags are 0 here too, yet the child can open it: a name is enough to make it reachable
    // from other processes.
    ASSERT_EQ(DosCreateMutexSem("\\SEM32\\TIMEOUTS", &h, 0, FALSE), NO_ERROR);
    // One gate tells the parent that the child owns the mutex, the other tells the child to
    // release it. Both are made before the fork so that the two processes share them.
    ts::Gate held, done;
    pid_t c = kt::kfork_child([&] {
        HMTX m;
        if (DosOpenMutexSem("\\SEM32\\TIMEOUTS", &m) || DosRequestMutexSem(m, SEM_INDEFINITE_WAIT))
            return 1;
        held.open('x');
        done.pass();
        DosReleaseMutexSem(m);
        return 0;
    });
    // Without this wait the parent could get the mutex before the child does, and the timeouts
    // below would not occur.
    ASSERT_EQ(held.pass(), 'x');
    EXPECT_EQ(DosRequestMutexSem(h, SEM_IMMEDIATE_RETURN), ERROR_TIMEOUT);
    timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    EXPECT_EQ(DosRequestMutexSem(h, 100), ERROR_TIMEOUT);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    // The nanosecond part may be negative: from 5.950 s to 6.051 s gives 1000 - 899 = 101 ms. The
    // division truncates, so the bound is 99 rather than 100.
    EXPECT_GE((t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000, 99);
    // Opened only after both timeouts are checked, since the child releases as soon as it passes.
    // The next request has a generous limit, so a slow child is tolerated but a lost wakeup still
    // ends in a failure.
    done.open('x');
    EXPECT_EQ(DosRequestMutexSem(h, 30000), NO_ERROR) << "released within the time";
    EXPECT_EQ(DosReleaseMutexSem(h), NO_ERROR);
    EXPECT_EQ(ts::wait_status(c), 0);
    EXPECT_EQ(DosCloseMutexSem(h), NO_ERROR);
}

TEST(Mutex, OwnerKilledPassesItOnWithOwnerDied)
{
    HMTX h;
    ASSERT_EQ(DosCreateMutexSem("\\SEM32\\KILLED", &h, 0, FALSE), NO_ERROR);
    ts::Gate held;
    pid_t c = kt::kfork_child([&] {
        HMTX m;
        // Taken twice, so that the count of 2 seen by the parent can be told from the count of 1
        // after the takeover.
        if (DosOpenMutexSem("\\SEM32\\KILLED", &m) || DosRequestMutexSem(m, SEM_INDEFINITE_WAIT) ||
            DosRequestMutexSem(m, SEM_INDEFINITE_WAIT))
            return 1;
        held.open('x');
        // The child must die while holding the mutex; SIGKILL ends it here, so no release is ever
        // run.
        pause();
        return 1;
    });
    ASSERT_EQ(held.pass(), 'x');
    PID pid;
    TID tid;
    ULONG count;
    ASSERT_EQ(DosQueryMutexSem(h, &pid, &tid, &count), NO_ERROR);
    EXPECT_EQ(pid, PID(c));
    EXPECT_EQ(count, 2u);
    /* a waiter that is already blocked is the one that takes it over */
    const pid_t waiter = gettid();
    std::thread killer([&] {
        // The kill waits until the main thread is seen in a futex call, so that the death meets a
        // blocked waiter and not a request that comes later.
        ts::poll_until([&] { return ts::syscall_of(getpid(), waiter) == SYS_futex; });
        kill(c, SIGKILL);
    });
    // This code is not a refusal: the caller owns the mutex when it returns and has to release it.
    EXPECT_EQ(DosRequestMutexSem(h, SEM_INDEFINITE_WAIT), ERROR_SEM_OWNER_DIED);
    killer.join();
    ts::wait_status(c);
    APIRET again = 0;
    // A second thread has to ask, because a request by the main thread would just nest and
    // succeed.
    std::thread t2([&] { again = DosRequestMutexSem(h, 0); });
    t2.join();
    EXPECT_EQ(again, ERROR_TIMEOUT) << "the thread that was told owns it now";
    ASSERT_EQ(DosQueryMutexSem(h, &pid, &tid, &count), NO_ERROR);
    EXPECT_EQ(pid, PID(getpid()));
    // The new owner starts at 1 and does not inherit the dead owner's depth of 2, so a single
    // release frees the mutex.
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(DosReleaseMutexSem(h), NO_ERROR);
    EXPECT_EQ(DosCloseMutexSem(h), NO_ERROR);
}

TEST(Mutex, OwnerThreadEndingPassesItOnWithOwnerDied)
{
    HMTX h;
    ASSERT_EQ(DosCreateMutexSem(nullptr, &h, 0, FALSE), NO_ERROR);
    // The thread ends without a release while its process lives on, so the end of the thread alone
    // must count as the owner's death.
    std::thread t([&] { DosRequestMutexSem(h, SEM_INDEFINITE_WAIT); });
    t.join();
    EXPECT_EQ(DosRequestMutexSem(h, 0), ERROR_SEM_OWNER_DIED);
    EXPECT_EQ(DosRequestMutexSem(h, 0), NO_ERROR) << "nested after taking it over";
    // Two requests succeeded, so two releases are due. The outer one also ends the owner-died
    // state, which is why the next request returns plain NO_ERROR.
    EXPECT_EQ(DosReleaseMutexSem(h), NO_ERROR);
    EXPECT_EQ(DosReleaseMutexSem(h), NO_ERROR);
    EXPECT_EQ(DosRequestMutexSem(h, 0), NO_ERROR) << "consistent again";
    EXPECT_EQ(DosReleaseMutexSem(h), NO_ERROR);
    EXPECT_EQ(DosCloseMutexSem(h), NO_ERROR);
}

// A signal handler receives only the signal number, so the handle and the two results pass through
// globals.
HMTX g_handler_mutex;
APIRET g_handler_result[2];

void request_in_handler(int)
{
    // The interrupted thread already owns the mutex. If the request did not nest, this unlimited
    // wait would never return, as the owner could not go on to release.
    g_handler_result[0] = DosRequestMutexSem(g_handler_mutex, SEM_INDEFINITE_WAIT);
    g_handler_result[1] = DosReleaseMutexSem(g_handler_mutex);
}

TEST(Mutex, RequestFromASignalHandlerNestsOnTheOwnersThread)
{
    // TRUE makes the calling thread the owner from the start, so the handler interrupts a thread
    // that holds the mutex.
    ASSERT_EQ(DosCreateMutexSem(nullptr, &g_handler_mutex, 0, TRUE), NO_ERROR);
    struct sigaction sa = {}, old;
    sa.sa_handler = request_in_handler;
    sigaction(SIGUSR2, &sa, &old);
    raise(SIGUSR2); /* delivered synchronously, as a fault would be */
    sigaction(SIGUSR2, &old, nullptr);
    EXPECT_EQ(g_handler_result[0], NO_ERROR);
    EXPECT_EQ(g_handler_result[1], NO_ERROR);
    // The handler undid only its own nested request, so the ownership from the creation is still
    // there to release.
    EXPECT_EQ(DosReleaseMutexSem(g_handler_mutex), NO_ERROR);
    EXPECT_EQ(DosCloseMutexSem(g_handler_mutex), NO_ERROR);
}

TEST(Mutex, ManyThreadsOfManyProcessesExcludeEachOther)
{
    HMTX h;
    ASSERT_EQ(DosCreateMutexSem("\\SEM32\\COUNTER", &h, 0, FALSE), NO_ERROR);
    /* the counter lives in a shared anonymous page */
    volatile long *counter = static_cast<volatile long *>(
        mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    // The page is mapped shared before the forks, so every child adds to the same counter instead
    // of a private copy.
    ASSERT_NE(counter, MAP_FAILED);
    constexpr int PROCS = 4, THREADS = 3, ROUNDS = 2000;
    pid_t kids[PROCS];
    for (pid_t &k : kids) {
        k = kt::kfork_child([&] {
            HMTX m;
            // One open per process serves all its threads.
            if (DosOpenMutexSem("\\SEM32\\COUNTER", &m))
                return 1;
            std::vector<std::thread> ts;
            for (int t = 0; t < THREADS; t++)
                ts.emplace_back([&] {
                    for (int i = 0; i < ROUNDS; i++) {
                        DosRequestMutexSem(m, SEM_INDEFINITE_WAIT);
                        // The load and the store are separate, and volatile keeps them real memory
                        // accesses, so two owners at once could lose an increment. Only the mutex
                        // orders the accesses.
                        long v = *counter;
                        *counter = v + 1;
                        DosReleaseMutexSem(m);
                    }
                });
            for (std::thread &t : ts)
                t.join();
            return 0;
        });
    }
    for (pid_t k : kids)
        EXPECT_EQ(ts::wait_status(k), 0);
    // 4 processes of 3 threads with 2000 rounds each must give exactly 24000; a lost update would
    // leave less.
    EXPECT_EQ(*counter, long(PROCS) * THREADS * ROUNDS);
    EXPECT_EQ(DosCloseMutexSem(h), NO_ERROR);
}

TEST(Mutex, StaleHandleOfAReusedEntryIsRefused)
{
    HMTX old, reused;
    ASSERT_EQ(DosCreateMutexSem(nullptr, &old, DC_SEM_SHARED, FALSE), NO_ERROR);
    ASSERT_EQ(DosCloseMutexSem(old), NO_ERROR);
    ASSERT_EQ(DosCreateMutexSem(nullptr, &reused, DC_SEM_SHARED, FALSE), NO_ERROR);
    EXPECT_NE(reused, old) << "same entry, new generation";
    // The old value must be refused both for direct use in this process and for an open by handle
    // in another, or a stale handle would act on a semaphore it was never given for.
    EXPECT_EQ(DosRequestMutexSem(old, 0), ERROR_INVALID_HANDLE);
    pid_t c = kt::kfork_child([&] {
        HMTX h = old;
        return DosOpenMutexSem(nullptr, &h) == ERROR_INVALID_HANDLE ? 0 : 1;
    });
    EXPECT_EQ(ts::wait_status(c), 0);
    EXPECT_EQ(DosCloseMutexSem(reused), NO_ERROR);
}

TEST(Mutex, TableFullIsReportedAndRecovers)
{
    std::vector<HMTX> made;
    APIRET r;
    HMTX h;
    // The loop ends at the first failure and keeps its code in r; h is stored only after a
    // success.
    while ((r = DosCreateMutexSem(nullptr, &h, 0, FALSE)) == NO_ERROR)
        made.push_back(h);
    EXPECT_EQ(r, ERROR_TOO_MANY_SEMAPHORES);
    EXPECT_GT(made.size(), 1000u);
    HEV e;
    // Event semaphores draw on the same table, so mutexes alone can use up the room for them.
    EXPECT_EQ(DosCreateEventSem(nullptr, &e, 0, FALSE), ERROR_TOO_MANY_SEMAPHORES);
    // Each handle is closed so that the create below, and later tests in this process, find free
    // entries again.
    for (HMTX m : made)
        EXPECT_EQ(DosCloseMutexSem(m), NO_ERROR);
    EXPECT_EQ(DosCreateMutexSem(nullptr, &h, 0, FALSE), NO_ERROR);
    EXPECT_EQ(DosCloseMutexSem(h), NO_ERROR);
}

} // namespace

/* ---- repairs after a dead owner --------------------------------------- */

namespace kern {
// Declared by hand, so it has to match the definition in kern. The tests expect 0 when the calling
// thread owns the mutex and -1 when it does not or the handle is unknown.
int mutex_sem_consistent(unsigned long hmtx);
} // namespace kern

namespace {

/* A child that takes h and ends holding it; ok when it ended by itself. */
bool die_holding(HMTX h, APIRET expect)
{
    // The child uses h without opening it first, unlike the children of kt::kfork_child above. It
    // exits without a release on purpose, and its status tells whether the request returned the
    // expected code.
    int st = ts::wait_status(ts::fork_child([&] {
        return DosRequestMutexSem(h, SEM_INDEFINITE_WAIT) == expect ? 0 : 1;
    }));
    // The exit status means something only after a normal exit, so a child ended by a signal
    // counts as a failure.
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

/* The owner told of a death may die in its repair: until someone says
 * the repair is done, every next owner is told again; after that, nobody
 * is. */
TEST(MutexRepair, DeathDuringTheRepairIsToldAgain)
{
    HMTX h;
    ASSERT_EQ(DosCreateMutexSem(nullptr, &h, DC_SEM_SHARED, FALSE), NO_ERROR);
    ASSERT_TRUE(die_holding(h, NO_ERROR));
    ASSERT_TRUE(die_holding(h, ERROR_SEM_OWNER_DIED)) << "the first death is told";
    ASSERT_TRUE(die_holding(h, ERROR_SEM_OWNER_DIED)) << "so is a death in the repair";
    EXPECT_EQ(DosRequestMutexSem(h, SEM_INDEFINITE_WAIT), ERROR_SEM_OWNER_DIED);
    // Only the request that takes the mutex over tells of the death; nested ones return NO_ERROR
    // although the repair is still open.
    EXPECT_EQ(DosRequestMutexSem(h, 0), NO_ERROR) << "nested while inconsistent";
    EXPECT_EQ(DosReleaseMutexSem(h), NO_ERROR) << "an inner release while inconsistent";
    // Marking must come while the mutex is still held. The inner release just before must not have
    // ended the repair by itself.
    EXPECT_EQ(kern::mutex_sem_consistent(h), 0);
    EXPECT_EQ(DosReleaseMutexSem(h), NO_ERROR);
    ASSERT_TRUE(die_holding(h, NO_ERROR)) << "consistent after the repair";
    // The child above took it cleanly and then died holding it, which starts a new owner-died
    // state.
    EXPECT_EQ(DosRequestMutexSem(h, 0), ERROR_SEM_OWNER_DIED);
    // A robust pthread mutex unlocked while inconsistent becomes unusable for good; here the
    // outermost release has to leave it usable.
    EXPECT_EQ(DosReleaseMutexSem(h), NO_ERROR);
    EXPECT_EQ(DosRequestMutexSem(h, 0), NO_ERROR)
        << "an owner that never says it repaired ends the repair by its release";
    EXPECT_EQ(DosReleaseMutexSem(h), NO_ERROR);
    EXPECT_EQ(DosCloseMutexSem(h), NO_ERROR);
}

TEST(MutexRepair, OnlyItsOwnerMarksItConsistent)
{
    HMTX h;
    ASSERT_EQ(DosCreateMutexSem(nullptr, &h, DC_SEM_SHARED, FALSE), NO_ERROR);
    EXPECT_EQ(kern::mutex_sem_consistent(h), -1) << "not held";
    EXPECT_EQ(kern::mutex_sem_consistent(0x12345), -1) << "no such handle";
    ASSERT_TRUE(die_holding(h, NO_ERROR));
    std::thread other([&] { EXPECT_EQ(DosRequestMutexSem(h, 0), ERROR_SEM_OWNER_DIED); });
    other.join(); /* a thread that ends holding it: a death again */
    // A death gives nobody ownership, so marking has to follow a request that took the mutex over,
    // as the next two lines do.
    EXPECT_EQ(kern::mutex_sem_consistent(h), -1) << "held by nobody";
    EXPECT_EQ(DosRequestMutexSem(h, 0), ERROR_SEM_OWNER_DIED);
    EXPECT_EQ(kern::mutex_sem_consistent(h), 0);
    EXPECT_EQ(DosReleaseMutexSem(h), NO_ERROR);
    EXPECT_EQ(DosCloseMutexSem(h), NO_ERROR);
}

/* A thread id that no thread has any more. */
pid_t gone_tid()
{
    pid_t tid = 0;
    // The id is used soon after the join; Linux hands out ids in rising order until it wraps, so a
    // quick reuse is unlikely.
    std::thread t([&] { tid = pid_t(syscall(SYS_gettid)); });
    t.join();
    return tid;
}

/* A lock word naming a thread that is gone, without the kernel's
 * owner-died mark, as a robust list that was never walked leaves it:
 * waiters find the owner gone and one of them is told of a death,
 * whether it waits without a limit or with one. */
TEST(MutexRepair, WordNamingAThreadThatIsGoneIsADeath)
{
    for (ULONG timeout : {ULONG(SEM_INDEFINITE_WAIT), ULONG(60000)}) {
        HMTX h;
        ASSERT_EQ(DosCreateMutexSem(nullptr, &h, DC_SEM_SHARED, FALSE), NO_ERROR);
        // The entry is needed directly because no call of the interface can produce this state.
        kern::SemEntry *e = kern::sem_lookup(h, kern::SEM_MUTEX);
        ASSERT_NE(e, nullptr);
        const pid_t tid = gone_tid();
        /* held once by tid, as glibc would leave it */
        e->lock.__data.__count = 1;
        // Count and owner are written first and the lock word last, with release order, so whoever
        // sees the word taken also sees the fields that belong to it.
        e->lock.__data.__owner = tid;
        __atomic_store_n(reinterpret_cast<uint32_t *>(&e->lock.__data.__lock), uint32_t(tid),
                         __ATOMIC_RELEASE);
        // A request with timeout 0 reports the mutex as held without checking whether the owner
        // lives; only a real wait finds that out.
        EXPECT_EQ(DosRequestMutexSem(h, 0), ERROR_TIMEOUT) << "a try does not look";
        // All bits set stands for no answer yet. It is atomic because the main thread polls it
        // while the waiter writes it.
        std::atomic<APIRET> got{~0u};
        std::thread waiter([&] { got = DosRequestMutexSem(h, timeout); });
        const bool came = ts::poll_until([&] { return got != ~0u; });
        // Joining a stuck waiter would hang, and destroying a joinable std::thread calls
        // std::terminate, so the process is ended at once instead.
        if (!came)
            _exit(97); /* wedged: the waiter can only be ended with the process */
        waiter.join();
        EXPECT_EQ(got, ERROR_SEM_OWNER_DIED);
        /* the waiter ended holding it, inconsistent: told again */
        EXPECT_EQ(DosRequestMutexSem(h, 0), ERROR_SEM_OWNER_DIED);
        EXPECT_EQ(kern::mutex_sem_consistent(h), 0);
        EXPECT_EQ(DosReleaseMutexSem(h), NO_ERROR);
        EXPECT_EQ(DosCloseMutexSem(h), NO_ERROR);
    }
}

/* A live owner in another process is never taken for dead, however
 * long the wait. */
TEST(MutexRepair, LiveOwnerIsWaitedFor)
{
    HMTX h;
    ASSERT_EQ(DosCreateMutexSem(nullptr, &h, DC_SEM_SHARED, FALSE), NO_ERROR);
    ts::Holder held([&] { return int(DosRequestMutexSem(h, SEM_INDEFINITE_WAIT)); },
                    [&] { return int(DosReleaseMutexSem(h)); });
    // The wait below means something only once the holder has reported that its request succeeded.
    ASSERT_EQ(held.report(), 0);
    /* two looks at the owner and more */
    EXPECT_EQ(DosRequestMutexSem(h, 1600), ERROR_TIMEOUT);
    EXPECT_EQ(held.go(), 0);
    // Plain NO_ERROR shows that the long wait left no owner-died mark behind.
    EXPECT_EQ(DosRequestMutexSem(h, SEM_INDEFINITE_WAIT), NO_ERROR);
    EXPECT_EQ(DosReleaseMutexSem(h), NO_ERROR);
    EXPECT_EQ(DosCloseMutexSem(h), NO_ERROR);
}

} // namespace

/* Crash recovery: a process killed at a bad moment leaves nothing that
 * blocks or misleads the processes that go on. */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>

#include "gate.h"
#include "kernel_support.h"
#include "process.h"
#include "memsys.h"
#include "semsys.h"

namespace {

TEST(Crash, KilledWhileHoldingTheSystemLock)
{
    pid_t c = kt::kfork_child([&] {
        kern::SysGuard hold;
        raise(SIGKILL);
        return 1; /* not reached */
    });
    int st = ts::wait_status(c);
    ASSERT_TRUE(WIFSIGNALED(st));
    /* the next kernel call that needs the lock gets it, and reaps */
    HMTX m;
    EXPECT_EQ(DosCreateMutexSem("\\SEM32\\AFTER\\LOCK", &m, 0, FALSE), NO_ERROR);
    EXPECT_EQ(kern::slot_of_pid(c), -1);
    EXPECT_EQ(DosCloseMutexSem(m), NO_ERROR);
}

TEST(Crash, KilledWhileHoldingAnEventsLock)
{
    HEV e;
    ASSERT_EQ(DosCreateEventSem(nullptr, &e, DC_SEM_SHARED | DCE_POSTONE, FALSE), NO_ERROR);
    pid_t c = kt::kfork_child([&] {
        HEV mine = e;
        if (DosOpenEventSem(nullptr, &mine) != NO_ERROR)
            return 1;
        pthread_mutex_lock(&kern::sem_sys()->sems[e & (kern::MAX_SEMS - 1)].lock);
        raise(SIGKILL);
        return 1; /* not reached */
    });
    int st = ts::wait_status(c);
    ASSERT_TRUE(WIFSIGNALED(st));
    EXPECT_EQ(DosPostEventSem(e), NO_ERROR);
    EXPECT_EQ(DosWaitEventSem(e, 0), NO_ERROR);
    EXPECT_EQ(DosCloseEventSem(e), NO_ERROR);
}

/* A broken invariant met while the process is already ending from one
 * (its detach finds an event's lock still held by the reporting thread,
 * as its waiter thread is queued there) ends it by SIGABRT at once: the
 * second report must not start the end again, and again. */
TEST(Crash, BrokenInvariantOnTheWayOutEndsTheProcessOnce)
{
    ts::Outcome o = ts::Process(
                        [] {
                            HEV ev;
                            if (DosCreateEventSem(nullptr, &ev, DC_SEM_SHARED, FALSE) != NO_ERROR)
                                return 1;
                            std::thread([ev] { DosWaitEventSem(ev, SEM_INDEFINITE_WAIT); })
                                .detach();
                            if (!ts::poll_until([&] { return kt::queued(ev) == 1; }))
                                return 2;
                            pthread_mutex_lock(&kern::sem_sys()->sems[ev & (kern::MAX_SEMS - 1)].lock);
                            kern::assert_failed("the first report", __FILE__, __LINE__);
                        },
                        ts::Process::OUT_ERR, kt::kfork)
                        .finish();
    ASSERT_TRUE(WIFSIGNALED(o.status)) << "status " << o.status << ", reports:\n" << o.err;
    EXPECT_EQ(WTERMSIG(o.status), SIGABRT) << o.err;
    EXPECT_EQ(o.err.rfind("Assertion failed: the first report, file ", 0), 0u) << o.err;
    /* the report of what the way out met, and no more */
    EXPECT_LE(std::count(o.err.begin(), o.err.end(), '\n'), 2) << o.err;
}

/* A holder of an event's lock killed halfway through a change to the
 * event: the next one to take the lock makes the event whole again, so
 * that no waiter is lost and the count agrees with the state. */
struct HalfDone {
    const char *name;
    ULONG flags;
    void (*cut)(kern::SemEntry *e); /* the stores made before the death */
    ULONG count_after;              /* what a query reads after */
};

void PrintTo(const HalfDone &c, std::ostream *os)
{
    *os << c.name;
}

class CrashInEvent : public ::testing::TestWithParam<HalfDone> {};

TEST_P(CrashInEvent, TheNextHolderMakesTheEventWhole)
{
    const HalfDone &c = GetParam();
    HEV ev;
    ASSERT_EQ(DosCreateEventSem(nullptr, &ev, DC_SEM_SHARED | c.flags, FALSE), NO_ERROR);
    kern::SemEntry *e = &kern::sem_sys()->sems[ev & (kern::MAX_SEMS - 1)];
    /* bounded, so that a lost waiter fails the test instead of hanging it */
    APIRET woke = ~0u;
    std::thread waiter([&] { woke = DosWaitEventSem(ev, 60000); });
    ASSERT_TRUE(ts::poll_until([&] { return kt::queued(ev) == 1; }));
    pid_t ch = kt::kfork_child([&] {
        HEV mine = ev;
        if (DosOpenEventSem(nullptr, &mine) != NO_ERROR)
            return 1;
        pthread_mutex_lock(&e->lock);
        c.cut(e);
        raise(SIGKILL);
        return 1; /* not reached */
    });
    int st = ts::wait_status(ch);
    ASSERT_TRUE(WIFSIGNALED(st));
    ULONG count = ~0u;
    EXPECT_EQ(DosQueryEventSem(ev, &count), NO_ERROR);
    EXPECT_EQ(count, c.count_after);
    if (kt::queued(ev) == 1) {
        /* a waiter the repair kept: a post reaches it */
        EXPECT_EQ(DosPostEventSem(ev), NO_ERROR);
    }
    waiter.join();
    EXPECT_EQ(woke, ULONG(NO_ERROR));
    EXPECT_EQ(kt::queued(ev), 0);
    EXPECT_EQ(DosCloseEventSem(ev), NO_ERROR);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CrashInEvent,
    ::testing::Values(
        /* the only waiter half unlinked: the head gone, the tail not */
        HalfDone{"QueueHeadCut", DCE_POSTONE, [](kern::SemEntry *e) { e->wait_head = -1; }, 0},
        /* a waiter half queued: linked forward, the tail not moved */
        HalfDone{"TailNotMoved", DCE_POSTONE, [](kern::SemEntry *e) { e->wait_tail = -1; }, 0},
        /* a manual-reset post that set the state and died before
         * releasing anyone */
        HalfDone{"PostedWithWaitersLeft", 0,
                 [](kern::SemEntry *e) {
                     e->posted = 1;
                     e->post_count = 1;
                 },
                 1},
        /* the state set, the count not yet */
        HalfDone{"CountBehindTheState", 0, [](kern::SemEntry *e) { e->posted = 1; }, 1}),
    [](const ::testing::TestParamInfo<HalfDone> &i) { return std::string(i.param.name); });


TEST(Crash, KilledHolderAndWaiterLeaveNothingBehind)
{
    HMTX shared;
    HEV ev;
    ASSERT_EQ(DosCreateMutexSem(nullptr, &shared, DC_SEM_SHARED, FALSE), NO_ERROR);
    ASSERT_EQ(DosCreateEventSem(nullptr, &ev, DC_SEM_SHARED | DCE_POSTONE, FALSE), NO_ERROR);
    ts::Gate ready;
    pid_t c = kt::kfork_child([&] {
        HMTX m = shared, own;
        HEV e = ev;
        if (DosOpenMutexSem(nullptr, &m) || DosOpenEventSem(nullptr, &e) ||
            DosRequestMutexSem(m, SEM_INDEFINITE_WAIT) ||
            DosCreateMutexSem("\\SEM32\\CRASH\\OWN", &own, 0, TRUE))
            return 1;
        std::thread waiter([&] { DosWaitEventSem(e, SEM_INDEFINITE_WAIT); });
        if (!ts::poll_until([&] { return kt::queued(e) == 1; }))
            return 1;
        ready.open('x');
        waiter.join();
        return 1;
    });
    ASSERT_EQ(ready.pass(), 'x');
    kill(c, SIGKILL);
    ts::wait_status(c);
    /* the mutex passes on, the post is kept, the child's own mutex is gone */
    EXPECT_EQ(DosRequestMutexSem(shared, 30000), ERROR_SEM_OWNER_DIED);
    EXPECT_EQ(DosReleaseMutexSem(shared), NO_ERROR);
    EXPECT_EQ(DosPostEventSem(ev), NO_ERROR);
    EXPECT_EQ(DosWaitEventSem(ev, 0), NO_ERROR);
    HMTX own;
    EXPECT_EQ(DosOpenMutexSem("\\SEM32\\CRASH\\OWN", &own), ERROR_SEM_NOT_FOUND);
    EXPECT_EQ(DosCloseMutexSem(shared), NO_ERROR);
    EXPECT_EQ(DosCloseEventSem(ev), NO_ERROR);
}

/* Object files that no memory entry names, as a death between a file's
 * making and its entry's, or between the commit of a removal and the
 * file's unlinking, leaves them: the repair after a death under sys_lock
 * removes them, whatever their id, and nothing else. */
struct StrayFile {
    const char *what;
    std::string suffix;
    bool removed;
};

bool exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

bool plant(const std::string &path)
{
    int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    return fd >= 0 && close(fd) == 0;
}

/* A name that only a killed process kept open is free again, whether the
 * next call opens it, creates it anew, or another live process keeps it. */
TEST(Crash, NameKeptOnlyByTheKilledIsGone)
{
    struct Case {
        const char *name;
        bool kept_by_us; /* this process has it open too */
        bool create;     /* create it again instead of opening it */
    };
    const Case cases[] = {
        {"\\SEM32\\CRASH\\GONE\\OPEN", false, false},
        {"\\SEM32\\CRASH\\GONE\\MAKE", false, true},
        {"\\SEM32\\CRASH\\KEPT\\OPEN", true, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ts::Gate ready;
        pid_t c = kt::kfork_child([&] {
            HMTX m;
            if (DosCreateMutexSem(k.name, &m, 0, FALSE))
                return 1;
            ready.open('x');
            pause();
            return 1;
        });
        ASSERT_EQ(ready.pass(), 'x');
        HMTX ours = 0;
        if (k.kept_by_us) {
            ASSERT_EQ(DosOpenMutexSem(k.name, &ours), NO_ERROR);
        }
        kill(c, SIGKILL);
        ts::wait_status(c);
        HMTX again;
        if (k.create) {
            EXPECT_EQ(DosCreateMutexSem(k.name, &again, 0, FALSE), NO_ERROR);
            EXPECT_EQ(DosCloseMutexSem(again), NO_ERROR);
        } else if (k.kept_by_us) {
            EXPECT_EQ(DosOpenMutexSem(k.name, &again), NO_ERROR);
            EXPECT_EQ(DosCloseMutexSem(again), NO_ERROR);
        } else {
            EXPECT_EQ(DosOpenMutexSem(k.name, &again), ERROR_SEM_NOT_FOUND);
        }
        if (ours) {
            EXPECT_EQ(DosCloseMutexSem(ours), NO_ERROR);
        }
        if (!k.kept_by_us) {
            EXPECT_EQ(kern::slot_of_pid(c), -1);
        }
    }
}

TEST(Crash, ObjectFilesThatNoEntryNamesGoAtTheRepair)
{
    void *live = nullptr;
    ASSERT_EQ(DosAllocSharedMem(&live, "\\SHAREMEM\\CRASH\\LIVE", 4096, PAG_READ | PAG_WRITE),
              NO_ERROR);
    void *gone = nullptr;
    ASSERT_EQ(DosAllocSharedMem(&gone, nullptr, 4096, PAG_READ | PAG_WRITE | OBJ_GIVEABLE),
              NO_ERROR);
    const uint32_t freed = kern::mem_sys()->next_id;
    ASSERT_EQ(DosFreeMem(gone), NO_ERROR);
    const size_t objects = kt::object_files();
    const std::string base =
        ts::instance_dir() + "/" + ts::instance_file_name(getenv("MORVA0_SYSTEM"));
    const uint32_t next = kern::mem_sys()->next_id + 1;
    const StrayFile cases[] = {
        {"an id no creation reaches for long", ".m4000000000", true},
        {"the next id a creation takes", ".m" + std::to_string(next), true},
        {"the id of an object freed before", ".m" + std::to_string(freed), true},
        {"a name with more than digits", ".m12x", false},
        {"a name without an id", ".m", false},
        {"a name whose id does not fit", ".m99999999999", false},
    };
    for (const StrayFile &c : cases)
        ASSERT_TRUE(plant(base + c.suffix)) << c.what;
    int st = ts::wait_status(kt::kfork_child([&] {
        kern::SysGuard hold;
        raise(SIGKILL);
        return 1; /* not reached */
    }));
    ASSERT_TRUE(WIFSIGNALED(st));
    {
        kern::SysGuard repaired;
    }
    for (const StrayFile &c : cases) {
        EXPECT_EQ(exists(base + c.suffix), !c.removed) << c.what;
        unlink((base + c.suffix).c_str());
    }
    EXPECT_EQ(kt::object_files(), objects) << "the live object keeps its file";
    EXPECT_EQ(kern::mem_tables_fault(), nullptr);
    EXPECT_EQ(DosFreeMem(live), NO_ERROR);
}

/* A process may hold any number of memory objects and semaphores, each
 * the last hold of its name: whether it dies or leaves, all of them go,
 * the process after it can go on, and the tables are whole. */
TEST(Crash, AProcessWithManyObjectsLeavesNothingWhenItDiesOrLeaves)
{
    constexpr int MANY = 400;
    for (const bool killed : {true, false}) {
        SCOPED_TRACE(killed ? "killed" : "left");
        auto name = [](const char *kind, int i) {
            return std::string("\\") + kind + "\\CRASH\\MANY\\" + std::to_string(i);
        };
        const size_t objects = kt::object_files();
        ts::Gate ready;
        pid_t c = kt::kfork_child([&] {
            for (int i = 0; i < MANY; i++) {
                void *p;
                HMTX m;
                if (DosAllocSharedMem(&p, name("SHAREMEM", i).c_str(), 4096,
                                      PAG_COMMIT | PAG_READ | PAG_WRITE) ||
                    DosCreateMutexSem(name("SEM32", i).c_str(), &m, 0, FALSE))
                    return 1;
                static_cast<volatile char *>(p)[0] = 1;
            }
            ready.open('x');
            if (!killed)
                return 0;
            pause();
            return 1;
        });
        ASSERT_EQ(ready.pass(), 'x');
        if (killed)
            kill(c, SIGKILL);
        const int st = ts::wait_status(c);
        EXPECT_TRUE(killed ? WIFSIGNALED(st) : WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
        for (int i = 0; i < MANY; i += 37) {
            void *p;
            HMTX m;
            EXPECT_EQ(DosGetNamedSharedMem(&p, name("SHAREMEM", i).c_str(), PAG_READ),
                      ERROR_FILE_NOT_FOUND)
                << i;
            EXPECT_EQ(DosOpenMutexSem(name("SEM32", i).c_str(), &m), ERROR_SEM_NOT_FOUND) << i;
        }
        EXPECT_EQ(kern::slot_of_pid(c), -1);
        EXPECT_EQ(kt::object_files(), objects);
        kern::SysGuard hold;
        EXPECT_EQ(kern::sys_tables_fault(), nullptr);
    }
}

/* A process that cannot read another's state (it has no descriptor left
 * to open /proc with) does not take it for dead: the living keep what
 * they hold. */
TEST(Crash, NoDescriptorLeftTakesNobodyForDead)
{
    ts::Gate ready;
    pid_t c = kt::kfork_child([&] {
        void *p;
        if (DosAllocSharedMem(&p, "\\SHAREMEM\\CRASH\\LIVING", 4096,
                              PAG_COMMIT | PAG_READ | PAG_WRITE))
            return 1;
        ready.open('x');
        pause();
        return 1;
    });
    ASSERT_EQ(ready.pass(), 'x');
    std::vector<int> fds;
    /* every descriptor below the limit in use */
    for (int fd; (fd = dup(0)) >= 0;)
        fds.push_back(fd);
    ASSERT_EQ(errno, EMFILE);
    void *p = nullptr;
    /* the name is taken by the living: the call looks at its holder */
    const APIRET made = DosAllocSharedMem(&p, "\\SHAREMEM\\CRASH\\LIVING", 4096,
                                          PAG_COMMIT | PAG_READ | PAG_WRITE);
    for (int fd : fds)
        close(fd);
    EXPECT_NE(made, NO_ERROR);
    EXPECT_NE(kern::slot_of_pid(c), -1) << "the living child's slot was taken";
    void *again = nullptr;
    EXPECT_EQ(DosGetNamedSharedMem(&again, "\\SHAREMEM\\CRASH\\LIVING", PAG_READ), NO_ERROR);
    if (again) {
        EXPECT_EQ(DosFreeMem(again), NO_ERROR);
    }
    kill(c, SIGKILL);
    ts::wait_status(c);
}

#ifdef MORVA0_TEST_BIN_DIR
/* An instance whose processes all died leaves its object files; a new
 * instance of the same name starts without them. */
TEST(Crash, NewInstanceRemovesTheObjectFilesOfADeadOne)
{
    const std::string name = std::string(getenv("MORVA0_SYSTEM")) + ".again";
    const std::string base = ts::instance_dir() + "/" + ts::instance_file_name(name);
    for (const char *suffix : {".m1", ".m7", ".m3000000000"})
        ASSERT_TRUE(plant(base + suffix)) << suffix;
    ts::Process p(kt::kcore_helper({"end:exit"}), {"MORVA0_SYSTEM=" + name});
    const int st = p.wait();
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(kt::instance_files(name), std::vector<std::string>{});
}
#endif

} // namespace

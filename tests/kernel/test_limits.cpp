/* The kernel's fixed tables (process slots, semaphores, shared memory
 * objects) filled across processes: the call that meets a full table
 * fails with its error, or a new process is refused with a message; and
 * an entry freed, by its holder or by the holder's death, is taken again. */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "gate.h"
#include "kernel_support.h"
#include "memsys.h"
#include "process.h"
#include "semsys.h"

namespace {

constexpr size_t PG = 4096;
constexpr ULONG RW = PAG_READ | PAG_WRITE;

/* A new program in this instance: its wait status and what it said on
 * standard error. */
ts::Outcome start_program()
{
    ts::Process p(kt::kcore_helper({"cm:LIMITS"}), {}, ts::Process::OUT_ERR);
    return p.finish();
}

int exit_code(int st)
{
    return st >= 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

/* A fork child of the test: whether it got a slot of its own. */
int fork_status()
{
    pid_t c = kt::kfork_child([] {
        int slot = kern::self_slot();
        return slot >= 0 && kern::slot_pid(slot) == getpid() ? 0 : 1;
    });
    return exit_code(ts::wait_status(c));
}

void expect_refused(const char *when)
{
    SCOPED_TRACE(when);
    ts::Outcome o = start_program();
    EXPECT_EQ(exit_code(o.status), 127);
    EXPECT_NE(o.err.find("has no free process slot (256 processes attached)"), std::string::npos)
        << o.err;
    EXPECT_EQ(fork_status(), 127) << "a fork child has no slot either";
}

TEST(Limits, FullProcessTableRefusesNewProcessesUntilASlotIsFree)
{
    std::vector<std::unique_ptr<ts::Process>> held;
    auto hold_one = [&] {
        held.push_back(std::make_unique<ts::Process>(kt::kcore_helper({"ready", "wait"})));
        return held.back()->out().line() == "ready 0";
    };
    for (int i = 1; i < kern::MAX_PROCS; i++)
        ASSERT_TRUE(hold_one()) << "process " << i;
    expect_refused("full");

    held.back()->end_input();
    EXPECT_EQ(held.back()->wait(), 0);
    held.pop_back();
    ts::Outcome o = start_program();
    EXPECT_EQ(o.status, 0) << "a process left: " << o.err;
    EXPECT_EQ(fork_status(), 0);

    ASSERT_TRUE(hold_one());
    expect_refused("full again");
    kill(held.front()->pid(), SIGKILL);
    held.front()->wait();
    o = start_program();
    EXPECT_EQ(o.status, 0) << "a process was killed: " << o.err;
}

TEST(Limits, FullObjectTableFailsAllocationsUntilOneIsFreed)
{
    std::vector<void *> made;
    void *p = nullptr;
    APIRET r;
    /* every other one with a view that others may change */
    auto flag = [&] { return RW | OBJ_GIVEABLE | (made.size() % 2 ? OBJ_NOREVOKE : 0); };
    while ((r = DosAllocSharedMem(&p, nullptr, PG, flag())) == NO_ERROR)
        made.push_back(p);
    EXPECT_EQ(r, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(made.size(), size_t(kern::MEM_MAX_OBJECTS));
    EXPECT_EQ(DosAllocSharedMem(&p, "\\SHAREMEM\\LIMITS\\NAMED", PG, RW), ERROR_NOT_ENOUGH_MEMORY);
    pid_t c = kt::kfork_child([] {
        void *q;
        APIRET rc = DosAllocSharedMem(&q, "\\SHAREMEM\\LIMITS\\NAMED", PG, RW);
        return rc == ERROR_NOT_ENOUGH_MEMORY ? 0 : 1;
    });
    EXPECT_EQ(ts::wait_status(c), 0) << "full for every process";

    ASSERT_EQ(DosFreeMem(made.back()), NO_ERROR);
    made.pop_back();
    ASSERT_EQ(DosAllocSharedMem(&p, "\\SHAREMEM\\LIMITS\\NAMED", PG, RW | PAG_COMMIT), NO_ERROR);
    made.push_back(p);
    *static_cast<volatile int *>(p) = 1;
    EXPECT_EQ(DosAllocSharedMem(&p, nullptr, PG, RW | OBJ_GIVEABLE), ERROR_NOT_ENOUGH_MEMORY);
    for (void *m : made)
        EXPECT_EQ(DosFreeMem(m), NO_ERROR);
    EXPECT_EQ(DosAllocSharedMem(&p, nullptr, PG, RW | OBJ_GIVEABLE), NO_ERROR);
    EXPECT_EQ(DosFreeMem(p), NO_ERROR);
}

/* Mutex and event semaphores share the table; an open needs no entry. */
TEST(Limits, FullSemaphoreTableFailsCreatesUntilOneIsClosed)
{
    std::vector<HMTX> mutexes;
    std::vector<HEV> events;
    APIRET r;
    for (;;) {
        HMTX m;
        HEV e;
        if ((r = DosCreateMutexSem(nullptr, &m, DC_SEM_SHARED, FALSE)) != NO_ERROR)
            break;
        mutexes.push_back(m);
        if ((r = DosCreateEventSem(nullptr, &e, DC_SEM_SHARED, FALSE)) != NO_ERROR)
            break;
        events.push_back(e);
    }
    EXPECT_EQ(r, ERROR_TOO_MANY_SEMAPHORES);
    EXPECT_EQ(mutexes.size() + events.size(), size_t(kern::MAX_SEMS - 1))
        << "entry 0 is never used";
    HEV e;
    EXPECT_EQ(DosCreateEventSem("\\SEM32\\LIMITS\\E", &e, 0, FALSE), ERROR_TOO_MANY_SEMAPHORES);
    ts::Gate made;
    pid_t c = kt::kfork_child([&] {
        HMTX m, open = mutexes[0];
        int bad = DosCreateMutexSem(nullptr, &m, 0, FALSE) != ERROR_TOO_MANY_SEMAPHORES;
        bad |= (DosOpenMutexSem(nullptr, &open) != NO_ERROR) << 1;
        return bad;
    });
    EXPECT_EQ(exit_code(ts::wait_status(c)), 0) << "failed checks (bits)";

    /* closed: taken again; held by a process that was killed: too */
    ASSERT_EQ(DosCloseEventSem(events.back()), NO_ERROR);
    events.pop_back();
    c = kt::kfork_child([&] {
        HEV mine;
        if (DosCreateEventSem("\\SEM32\\LIMITS\\E", &mine, 0, FALSE) != NO_ERROR)
            return 1;
        made.open('x');
        pause();
        return 0;
    });
    EXPECT_EQ(made.pass(), 'x');
    EXPECT_EQ(DosCreateEventSem(nullptr, &e, DC_SEM_SHARED, FALSE), ERROR_TOO_MANY_SEMAPHORES);
    kill(c, SIGKILL);
    ts::wait_status(c);
    EXPECT_EQ(DosCreateEventSem("\\SEM32\\LIMITS\\E", &e, 0, FALSE), NO_ERROR);
    events.push_back(e);
    for (HMTX m : mutexes)
        EXPECT_EQ(DosCloseMutexSem(m), NO_ERROR);
    for (HEV ev : events)
        EXPECT_EQ(DosCloseEventSem(ev), NO_ERROR);
}

} // namespace

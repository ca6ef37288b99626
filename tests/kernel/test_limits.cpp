/* The kernel's fixed tables (process slots, semaphores, shared memory
 * objects) filled across processes: the call that meets a full table
 * fails with its error, or a new process is refused with a message; and
 * an entry freed, by its holder or by the holder's death, is taken again. */
#include <gtest/gtest.h>

#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include "kcore_support.h"
#include "memsys.h"
#include "semsys.h"

namespace {

constexpr size_t PG = 4096;
constexpr ULONG RW = PAG_READ | PAG_WRITE;

/* A new program in this instance: its exit status (as the shell reports
 * it) and what it said on standard error. */
int start_program(std::string *err)
{
    std::string cmd = MORVA0_TEST_BIN_DIR "/kernel_helper_kcore cm:LIMITS 2>&1 >/dev/null";
    FILE *f = popen(cmd.c_str(), "r");
    if (!f)
        return -1;
    char buf[512];
    err->clear();
    while (fgets(buf, sizeof buf, f))
        *err += buf;
    int st = pclose(f);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

/* A fork child of the test: whether it got a slot of its own. */
int fork_status()
{
    pid_t c = kt::kfork();
    if (c == 0)
        _exit(kern::self_slot() >= 0 && kern::slot_pid(kern::self_slot()) == getpid() ? 0 : 1);
    int st = kt::wait_child(c);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void expect_refused(const char *when)
{
    SCOPED_TRACE(when);
    std::string err;
    EXPECT_EQ(start_program(&err), 127);
    EXPECT_NE(err.find("has no free process slot (256 processes attached)"), std::string::npos)
        << err;
    EXPECT_EQ(fork_status(), 127) << "a fork child has no slot either";
}

TEST(Limits, FullProcessTableRefusesNewProcessesUntilASlotIsFree)
{
    std::vector<std::unique_ptr<kt::Helper>> held;
    auto hold_one = [&] {
        held.push_back(std::make_unique<kt::Helper>(std::vector<std::string>{"ready", "wait"}));
        return held.back()->line() == "ready 0";
    };
    for (int i = 1; i < kern::MAX_PROCS; i++)
        ASSERT_TRUE(hold_one()) << "process " << i;
    expect_refused("full");

    std::string err;
    held.back()->go();
    EXPECT_TRUE(kt::exited_ok(held.back()->status()));
    held.pop_back();
    EXPECT_EQ(start_program(&err), 0) << "a process left: " << err;
    EXPECT_EQ(fork_status(), 0);

    ASSERT_TRUE(hold_one());
    expect_refused("full again");
    kill(held.front()->pid, SIGKILL);
    held.front()->status();
    EXPECT_EQ(start_program(&err), 0) << "a process was killed: " << err;
}

TEST(Limits, FullObjectTableFailsAllocationsUntilOneIsFreed)
{
    std::vector<void *> made;
    void *p = nullptr;
    APIRET r;
    /* every other one with a view that others may change */
    while ((r = DosAllocSharedMem(&p, nullptr, PG,
                                  RW | OBJ_GIVEABLE | (made.size() % 2 ? OBJ_NOREVOKE : 0))) == NO_ERROR)
        made.push_back(p);
    EXPECT_EQ(r, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(made.size(), size_t(kern::MEM_MAX_OBJECTS));
    EXPECT_EQ(DosAllocSharedMem(&p, "\\SHAREMEM\\LIMITS\\NAMED", PG, RW), ERROR_NOT_ENOUGH_MEMORY);
    pid_t c = kt::kfork();
    if (c == 0)
        _exit(DosAllocSharedMem(&p, "\\SHAREMEM\\LIMITS\\NAMED", PG, RW) == ERROR_NOT_ENOUGH_MEMORY ? 0 : 1);
    EXPECT_TRUE(kt::exited_ok(kt::wait_child(c))) << "full for every process";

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
    EXPECT_EQ(mutexes.size() + events.size(), size_t(kern::MAX_SEMS - 1)) << "entry 0 is never used";
    HEV e;
    EXPECT_EQ(DosCreateEventSem("\\SEM32\\LIMITS\\E", &e, 0, FALSE), ERROR_TOO_MANY_SEMAPHORES);
    kt::Pipe made;
    pid_t c = kt::kfork();
    if (c == 0) {
        HMTX m, open = mutexes[0];
        int bad = DosCreateMutexSem(nullptr, &m, 0, FALSE) != ERROR_TOO_MANY_SEMAPHORES;
        bad |= (DosOpenMutexSem(nullptr, &open) != NO_ERROR) << 1;
        _exit(bad);
    }
    EXPECT_EQ(WEXITSTATUS(kt::wait_child(c)), 0) << "failed checks (bits)";

    /* closed: taken again; held by a process that was killed: too */
    ASSERT_EQ(DosCloseEventSem(events.back()), NO_ERROR);
    events.pop_back();
    c = kt::kfork();
    if (c == 0) {
        HEV mine;
        if (DosCreateEventSem("\\SEM32\\LIMITS\\E", &mine, 0, FALSE) != NO_ERROR)
            _exit(1);
        kt::send_byte(made.w);
        pause();
        _exit(0);
    }
    ASSERT_EQ(kt::recv_byte(made.r), 'x');
    EXPECT_EQ(DosCreateEventSem(nullptr, &e, DC_SEM_SHARED, FALSE), ERROR_TOO_MANY_SEMAPHORES);
    kill(c, SIGKILL);
    kt::wait_child(c);
    EXPECT_EQ(DosCreateEventSem("\\SEM32\\LIMITS\\E", &e, 0, FALSE), NO_ERROR);
    events.push_back(e);
    for (HMTX m : mutexes)
        EXPECT_EQ(DosCloseMutexSem(m), NO_ERROR);
    for (HEV ev : events)
        EXPECT_EQ(DosCloseEventSem(ev), NO_ERROR);
}

} // namespace

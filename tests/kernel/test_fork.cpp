/* The fork and exec hooks of the kernel. */
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>

#include "gate.h"
#include "kernel_support.h"
#include "process.h"

namespace {

TEST(Fork, ChildHoldsNoOpensUntilItOpensAgain)
{
    HMTX m;
    HEV e;
    ASSERT_EQ(DosCreateMutexSem("\\SEM32\\FORK\\M", &m, 0, FALSE), NO_ERROR);
    ASSERT_EQ(DosCreateEventSem("\\SEM32\\FORK\\E", &e, 0, FALSE), NO_ERROR);
    pid_t c = kt::kfork_child([&] {
        bool ok = DosRequestMutexSem(m, 0) == ERROR_INVALID_HANDLE &&
                  DosPostEventSem(e) == ERROR_INVALID_HANDLE &&
                  DosCloseMutexSem(m) == ERROR_INVALID_HANDLE;
        HMTX m2;
        HEV e2;
        ok = ok && DosOpenMutexSem("\\SEM32\\FORK\\M", &m2) == NO_ERROR && m2 == m &&
             DosOpenEventSem("\\SEM32\\FORK\\E", &e2) == NO_ERROR && e2 == e &&
             DosRequestMutexSem(m2, 0) == NO_ERROR && DosPostEventSem(e2) == NO_ERROR;
        return ok ? 0 : 1;
    });
    EXPECT_EQ(ts::wait_status(c), 0);
    EXPECT_EQ(DosWaitEventSem(e, 0), NO_ERROR);
    EXPECT_EQ(DosRequestMutexSem(m, 0), ERROR_SEM_OWNER_DIED) << "the child ended owning it";
    EXPECT_EQ(DosReleaseMutexSem(m), NO_ERROR);
    EXPECT_EQ(DosCloseMutexSem(m), NO_ERROR);
    EXPECT_EQ(DosCloseEventSem(e), NO_ERROR);
}

TEST(Fork, ParentRegistersTheChildsSlotBeforeItRuns)
{
    ts::Gate go, back;
    kern::fork_prepare();
    pid_t c = fork();
    if (c == 0) {
        go.pass();
        kern::fork_child();
        int slot = kern::self_slot();
        bool ok = slot >= 0 && kern::slot_pid(slot) == getpid() && kern::self_pid() == getpid();
        back.open(ok ? char(slot) : char(-1));
        _exit(0);
    }
    kern::fork_parent(c);
    int slot = kern::slot_of_pid(c);
    ASSERT_GE(slot, 0);
    EXPECT_NE(slot, kern::self_slot());
    EXPECT_TRUE(kern::slot_alive(slot));
    go.open('x');
    EXPECT_EQ(back.pass(), slot) << "the child took the registered slot";
    EXPECT_EQ(ts::wait_status(c), 0);
    EXPECT_EQ(kern::slot_of_pid(c), -1) << "the child left at its end";
}

TEST(Fork, ChildsSlotHasTheIdentityTheKernelGives)
{
    /* The parent registers the child with an identity it finds itself
     * (the child's pidfs inode, or, without pidfs, a start time it works
     * out from the clock around the fork): a wrong one would make the
     * child look gone, its state reaped, to every process that looks at
     * it.  Forks enough to meet both a fork within one tick and one
     * across two. */
    for (int i = 0; i < 60; i++) {
        pid_t c = kt::kfork_child([] {
            uint64_t mine = ts::identity_of(getpid());
            return mine != 0 && kern::self_start() == mine &&
                           !kern::process_gone(getpid(), kern::self_start())
                       ? 0
                       : 1;
        });
        ASSERT_EQ(ts::wait_status(c), 0) << "fork " << i;
    }
}

TEST(Fork, ChildTellsItsParentAliveAndThenKilled)
{
    /* A child knows its parent lives without /proc while the parent is
     * its parent; once the parent is killed (its slot kept, as nobody
     * detached it) the child must see it gone, slot and all.  The child
     * is handed to its new parent a moment before the kernel marks the
     * old one ended, so it waits for both. */
    ts::Gate alive, gone;
    pid_t parent = kt::kfork_child([&] {
        const pid_t me = getpid();
        const uint64_t start = kern::self_start();
        const int slot = kern::self_slot();
        pid_t c = kt::kfork();
        if (c == 0) {
            bool ok = !kern::process_gone(me, start) && kern::slot_alive(slot);
            alive.open(ok ? 'y' : 'n');
            ok = ts::poll_until([&] {
                return getppid() != me && kern::process_gone(me, start) && !kern::slot_alive(slot);
            });
            gone.open(ok ? 'y' : 'n');
            _exit(0);
        }
        pause();
        return 1;
    });
    ASSERT_GT(parent, 0);
    EXPECT_EQ(alive.pass(), 'y');
    kill(parent, SIGKILL);
    EXPECT_EQ(ts::wait_status(parent), SIGKILL);
    EXPECT_EQ(gone.pass(), 'y');
}

TEST(Fork, AbandonedForkFreesTheSlot)
{
    kern::fork_prepare();
    pid_t c = fork();
    if (c == 0) {
        pause();
        _exit(1);
    }
    kern::fork_parent(c);
    ASSERT_GT(c, 0);
    EXPECT_GE(kern::slot_of_pid(c), 0);
    kill(c, SIGKILL);
    waitpid(c, nullptr, 0);
    kern::fork_abort(c);
    EXPECT_EQ(kern::slot_of_pid(c), -1);
}

const ts::Gate *g_exit_gate;

void parent_routine(ULONG)
{
    g_exit_gate->open('P');
}

void child_routine(ULONG)
{
    g_exit_gate->open('C');
}

TEST(Fork, ChildStartsWithAnEmptyExitList)
{
    ts::Gate p;
    g_exit_gate = &p;
    ASSERT_EQ(DosExitList(EXLST_ADD, parent_routine), NO_ERROR);
    pid_t c = kt::kfork_child([&] {
        DosExitList(EXLST_ADD, child_routine);
        return 0;
    });
    EXPECT_EQ(ts::wait_status(c), 0);
    EXPECT_EQ(p.pass(), 'C');
    EXPECT_EQ(p.pass(100), -1) << "the parent's routine ran in the child";
    EXPECT_EQ(DosExitList(EXLST_REMOVE, parent_routine), NO_ERROR);
}

TEST(Fork, PlainForkChildChangesNothing)
{
    /* a child made without the hooks is the same process to the kernel,
     * like a vfork child: it must not touch the parent's state */
    HMTX m;
    ASSERT_EQ(DosCreateMutexSem("\\SEM32\\PLAIN", &m, 0, FALSE), NO_ERROR);
    pid_t c = fork();
    if (c == 0) {
        HMTX m2;
        bool ok = kern::in_shared_memory_child() && DosCloseMutexSem(m) == ERROR_ACCESS_DENIED &&
                  DosCreateMutexSem("\\SEM32\\PLAIN2", &m2, 0, FALSE) == ERROR_ACCESS_DENIED &&
                  DosExitList(EXLST_ADD, parent_routine) == ERROR_ACCESS_DENIED;
        _exit(ok ? 0 : 1); /* and detaches nothing */
    }
    EXPECT_EQ(ts::wait_status(c), 0);
    EXPECT_EQ(kern::slot_of_pid(getpid()), kern::self_slot());
    EXPECT_EQ(DosRequestMutexSem(m, 0), NO_ERROR);
    EXPECT_EQ(DosReleaseMutexSem(m), NO_ERROR);
    EXPECT_EQ(DosCloseMutexSem(m), NO_ERROR);
}

TEST(Fork, ExecLeavesAndAFailedExecAttachesAgain)
{
    pid_t c = kt::kfork_child([&] {
        HMTX m;
        bool ok = DosCreateMutexSem("\\SEM32\\EXEC", &m, 0, FALSE) == NO_ERROR;
        kern::exec_leave();
        ok = ok && kern::slot_of_pid(getpid()) == -1 && DosRequestMutexSem(m, 0) == ERROR_INVALID_HANDLE;
        HMTX again;
        ok = ok && DosOpenMutexSem("\\SEM32\\EXEC", &again) == ERROR_INVALID_FUNCTION;
        kern::exec_failed();
        ok = ok && kern::self_slot() >= 0 && kern::slot_pid(kern::self_slot()) == getpid() &&
             DosOpenMutexSem("\\SEM32\\EXEC", &again) == ERROR_SEM_NOT_FOUND &&
             DosCreateMutexSem("\\SEM32\\EXEC", &again, 0, FALSE) == NO_ERROR;
        return ok ? 0 : 1;
    });
    EXPECT_EQ(ts::wait_status(c), 0);
}

TEST(Fork, ExecWithoutLeavingDropsThePreviousImagesState)
{
    std::vector<std::string> args = kt::kcore_helper({"om:STALE", "cm:STALE"});
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    ts::Process child(
        [&] {
            HMTX m;
            if (DosCreateMutexSem("\\SEM32\\STALE", &m, 0, FALSE) != NO_ERROR)
                return 1;
            /* straight to the host's exec, as a program without the runtime */
            syscall(SYS_execve, argv[0], argv.data(), environ);
            return 126;
        },
        ts::Process::OUT, kt::kfork);
    ts::Outcome o = child.finish();
    EXPECT_EQ(o.out, "om:STALE 187\ncm:STALE 0\n");
    EXPECT_EQ(o.status, 0);
}

} // namespace

/* Shared memory across processes: one address everywhere, page state
 * that belongs to the object, given access, reachability, holds of dead
 * processes and of fork children.  The second process is the helper
 * program (an exec'ed, attached process) or a fork child. */
#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "gate.h"
#include "kernel_support.h"
#include "process.h"
#include "temp_file.h"
#include "memory.h"
#include "memsys.h"

namespace {

constexpr size_t PG = 4096;
constexpr ULONG RW = PAG_READ | PAG_WRITE;

std::string h(uintptr_t v)
{
    char b[32];
    snprintf(b, sizeof b, "%lx", (unsigned long)v);
    return b;
}

std::string h(const void *p)
{
    return h(reinterpret_cast<uintptr_t>(p));
}

/* kt::kfork, but the child runs its fork hook only once go opens: after
 * the parent has given it what it is to hold. */
pid_t kfork_after(const ts::Gate &go)
{
    kern::fork_prepare();
    pid_t c = fork();
    if (c == 0) {
        go.pass();
        kern::fork_child();
        return 0;
    }
    kern::fork_parent(c);
    return c;
}

std::string fault(const void *p, ULONG kind)
{
    return "fault c0000005 " + h(kind) + " " + h(p);
}

TEST(SharedAcross, NamedObjectHasTheSameAddressInAnotherProcess)
{
    char *p = nullptr;
    ASSERT_EQ(DosAllocSharedMem(reinterpret_cast<void **>(&p), "\\SHAREMEM\\ACROSS\\NAMED", 2 * PG,
                                RW | PAG_COMMIT),
              NO_ERROR);
    *reinterpret_cast<uint32_t *>(p + PG) = 0x1234;
    ts::Process hp(kt::mem_helper());
    EXPECT_EQ(hp.ask("get \\sharemem\\across\\named 3"), "0 " + h(p));
    EXPECT_EQ(hp.ask("read " + h(p + PG)), "ok 1234");
    EXPECT_EQ(hp.ask("write " + h(p) + " 77"), "ok");
    EXPECT_EQ(*reinterpret_cast<volatile uint32_t *>(p), 0x77u);
    EXPECT_EQ(DosFreeMem(p), NO_ERROR);
}

TEST(SharedAcross, GivenObjectIsReachableOnlyOnceGiven)
{
    char *p = nullptr;
    ASSERT_EQ(DosAllocSharedMem(reinterpret_cast<void **>(&p), nullptr, PG, RW | OBJ_GIVEABLE | PAG_COMMIT),
              NO_ERROR);
    *reinterpret_cast<uint32_t *>(p) = 0xbeef;
    ts::Process hp(kt::mem_helper());
    pid_t pid = pid_t(strtoul(hp.ask("pid").c_str(), nullptr, 16));
    EXPECT_EQ(hp.ask("query " + h(p)), "0 4000 100000") << "free: not given yet";
    EXPECT_EQ(hp.ask("read " + h(p)), fault(p, XCPT_READ_ACCESS));
    EXPECT_EQ(hp.ask("getaddr " + h(p) + " 1"), "5") << "not gettable";
    EXPECT_EQ(DosGiveSharedMem(p, 999999999, RW), ERROR_INVALID_PROCID);
    ASSERT_EQ(DosGiveSharedMem(p, pid, RW), NO_ERROR);
    /* the first touch maps it; no exception reaches the helper's handler */
    EXPECT_EQ(hp.ask("read " + h(p)), "ok beef");
    EXPECT_EQ(hp.ask("query " + h(p)), "0 12013 1000");
    EXPECT_EQ(DosFreeMem(p), NO_ERROR);
    EXPECT_EQ(hp.ask("read " + h(p)), "ok beef") << "the helper still holds it";
    EXPECT_EQ(hp.ask("free " + h(p)), "0");
}

TEST(SharedAcross, GettableObjectIsReachableByAddress)
{
    char *p = nullptr;
    ASSERT_EQ(DosAllocSharedMem(reinterpret_cast<void **>(&p), nullptr, PG, RW | OBJ_GETTABLE | PAG_COMMIT),
              NO_ERROR);
    p[0] = 5;
    ts::Process hp(kt::mem_helper());
    EXPECT_EQ(hp.ask("getaddr " + h(p) + " 1"), "0");
    EXPECT_EQ(hp.ask("read " + h(p)), "ok 5");
    EXPECT_EQ(hp.ask("write " + h(p) + " 1"), fault(p, XCPT_WRITE_ACCESS)) << "got for reading";
    DosFreeMem(p);
}

TEST(SharedAcross, PageStateBelongsToTheObject)
{
    char *p = nullptr;
    ASSERT_EQ(DosAllocSharedMem(reinterpret_cast<void **>(&p), "\\SHAREMEM\\ACROSS\\STATE", 4 * PG, RW),
              NO_ERROR);
    char *q = p + PG;
    ts::Process hp(kt::mem_helper());
    ASSERT_EQ(hp.ask("get \\SHAREMEM\\ACROSS\\STATE 3"), "0 " + h(p));
    EXPECT_EQ(hp.ask("read " + h(q)), fault(q, XCPT_READ_ACCESS)) << "reserved";

    /* committed here: readable there, without an exception */
    ASSERT_EQ(DosSetMem(q, PG, PAG_COMMIT | PAG_DEFAULT), NO_ERROR);
    *reinterpret_cast<uint32_t *>(q) = 7;
    EXPECT_EQ(hp.ask("read " + h(q)), "ok 7");
    EXPECT_EQ(hp.ask("query " + h(q)), "0 2013 1000");

    /* made read-only here: a store there faults into its handler */
    ASSERT_EQ(DosSetMem(q, PG, PAG_READ), NO_ERROR);
    EXPECT_EQ(hp.ask("write " + h(q) + " 9"), fault(q, XCPT_WRITE_ACCESS));
    EXPECT_EQ(hp.ask("read " + h(q)), "ok 7");

    /* made writable there: writable here */
    EXPECT_EQ(hp.ask("setmem " + h(q) + " 1000 3"), "0");
    EXPECT_TRUE(kt::can_write(q, 8));
    EXPECT_EQ(hp.ask("write " + h(q) + " 9"), "ok");
    EXPECT_EQ(*reinterpret_cast<volatile uint32_t *>(q), 9u);

    /* decommitted here: gone there, and zero when committed again */
    ASSERT_EQ(DosSetMem(q, PG, PAG_DECOMMIT), NO_ERROR);
    EXPECT_EQ(hp.ask("read " + h(q)), fault(q, XCPT_READ_ACCESS));
    EXPECT_EQ(hp.ask("setmem " + h(q) + " 1000 13"), "0");
    EXPECT_EQ(*reinterpret_cast<volatile uint32_t *>(q), 0u);
    EXPECT_EQ(hp.ask("read " + h(q)), "ok 0");
    DosFreeMem(p);
}

TEST(SharedAcross, ChangeReachesEveryHolderBeforeItReturns)
{
    char *p = nullptr;
    ASSERT_EQ(DosAllocSharedMem(reinterpret_cast<void **>(&p), "\\SHAREMEM\\ACROSS\\MANY", PG, RW | PAG_COMMIT),
              NO_ERROR);
    ts::Process a(kt::mem_helper()), b(kt::mem_helper());
    for (ts::Process *x : {&a, &b}) {
        ASSERT_EQ(x->ask("get \\SHAREMEM\\ACROSS\\MANY 3"), "0 " + h(p));
        ASSERT_EQ(x->ask("write " + h(p) + " 1"), "ok");
    }
    ASSERT_EQ(DosSetMem(p, PG, PAG_READ), NO_ERROR);
    for (ts::Process *x : {&a, &b})
        EXPECT_EQ(x->ask("write " + h(p) + " 2"), fault(p, XCPT_WRITE_ACCESS));
    EXPECT_EQ(*reinterpret_cast<volatile uint32_t *>(p), 1u);
    DosFreeMem(p);
}

/* Stores of the other holder's threads wait in their handler while the
 * page is read-only, and resume by themselves when it is writable again. */
ULONG wait_for_write(PEXCEPTIONREPORTRECORD rep, PEXCEPTIONREGISTRATIONRECORD, PCONTEXTRECORD, PVOID)
{
    if (rep->ExceptionNum != XCPT_ACCESS_VIOLATION || rep->ExceptionInfo[0] != XCPT_WRITE_ACCESS)
        return XCPT_CONTINUE_SEARCH;
    DosSleep(0);
    return XCPT_CONTINUE_EXECUTION;
}

TEST(SharedAcross, NoStoreLandsOnceReadOnlyHasReturned)
{
    uint64_t *count = nullptr;
    ASSERT_EQ(DosAllocSharedMem(reinterpret_cast<void **>(&count), "\\SHAREMEM\\ACROSS\\RACE", 2 * PG,
                                RW | PAG_COMMIT),
              NO_ERROR);
    volatile uint64_t *stop = count + PG / sizeof(uint64_t);
    ts::Gate ready;
    pid_t c = kt::kfork_child([&] {
        void *p = nullptr;
        if (DosGetNamedSharedMem(&p, "\\SHAREMEM\\ACROSS\\RACE", RW) != NO_ERROR || p != count)
            return 1;
        std::vector<std::thread> ts;
        for (int i = 0; i < 3; i++)
            ts.emplace_back([&] {
                EXCEPTIONREGISTRATIONRECORD rec = {nullptr, wait_for_write};
                DosSetExceptionHandler(&rec);
                while (!*stop)
                    __atomic_fetch_add(count, 1, __ATOMIC_RELAXED);
                DosUnsetExceptionHandler(&rec);
            });
        ready.open('x');
        for (std::thread &t : ts)
            t.join();
        return 0;
    });
    /* no assertion may leave before the child is told to stop */
    bool ready_ok = ready.pass() == 'x';
    EXPECT_TRUE(ready_ok);
    uint64_t last = 0;
    for (int round = 0; ready_ok && round < 40; round++) {
        EXPECT_EQ(DosSetMem(count, PG, PAG_READ), NO_ERROR);
        uint64_t v1 = __atomic_load_n(count, __ATOMIC_SEQ_CST);
        DosSleep(1);
        uint64_t v2 = __atomic_load_n(count, __ATOMIC_SEQ_CST);
        EXPECT_EQ(v1, v2) << "a store landed after the page was made read-only, round " << round;
        EXPECT_EQ(DosSetMem(count, PG, RW), NO_ERROR);
        DosSleep(1);
        last = v2;
        if (v1 != v2)
            break;
    }
    *stop = 1;
    EXPECT_EQ(ts::wait_status(c), 0);
    EXPECT_GT(*count, last) << "the stores went on whenever the page was writable";
    DosFreeMem(count);
}

TEST(SharedAcross, GivenAccessIsWhereTheReceiversViewStarts)
{
    char *p = nullptr;
    ASSERT_EQ(DosAllocSharedMem(reinterpret_cast<void **>(&p), nullptr, PG, RW | OBJ_GIVEABLE | PAG_COMMIT),
              NO_ERROR);
    p[0] = 3;
    ts::Process hp(kt::mem_helper());
    pid_t pid = pid_t(strtoul(hp.ask("pid").c_str(), nullptr, 16));
    ASSERT_EQ(DosGiveSharedMem(p, pid, PAG_READ), NO_ERROR);
    EXPECT_EQ(hp.ask("read " + h(p)), "ok 3");
    EXPECT_EQ(hp.ask("write " + h(p) + " 4"), fault(p, XCPT_WRITE_ACCESS));
    EXPECT_EQ(hp.ask("query " + h(p)), "0 12011 1000") << "read-only there";
    size_t cb = PG;
    ULONG attr;
    ASSERT_EQ(DosQueryMem(p, &cb, &attr), NO_ERROR);
    EXPECT_EQ(attr, PAG_BASE | PAG_SHARED | PAG_COMMIT | RW) << "read-write here";
    /* the receiver may ask for more, as the library's fault handler does */
    EXPECT_EQ(hp.ask("setmem " + h(p) + " 1000 3"), "0");
    EXPECT_EQ(hp.ask("write " + h(p) + " 4"), "ok");
    EXPECT_EQ(p[0], 4);
    DosFreeMem(p);

    /* given without any access: held, but every touch faults */
    ASSERT_EQ(DosAllocSharedMem(reinterpret_cast<void **>(&p), nullptr, PG, RW | OBJ_GIVEABLE | PAG_COMMIT),
              NO_ERROR);
    ASSERT_EQ(DosGiveSharedMem(p, pid, 0), NO_ERROR);
    EXPECT_EQ(hp.ask("query " + h(p)), "0 12010 1000");
    EXPECT_EQ(hp.ask("read " + h(p)), fault(p, XCPT_READ_ACCESS));
    EXPECT_EQ(DosGiveSharedMem(p, pid, PAG_GUARD), ERROR_INVALID_PARAMETER);
    DosFreeMem(p);
}

TEST(SharedAcross, KilledHoldersHoldIsDropped)
{
    size_t before = kt::object_files();
    char *p = nullptr;
    ASSERT_EQ(DosAllocSharedMem(reinterpret_cast<void **>(&p), "\\SHAREMEM\\ACROSS\\KILLED", PG, RW | PAG_COMMIT),
              NO_ERROR);
    {
        ts::Process hp(kt::mem_helper());
        ASSERT_EQ(hp.ask("get \\SHAREMEM\\ACROSS\\KILLED 3"), "0 " + h(p));
        ASSERT_EQ(hp.ask("write " + h(p) + " 1"), "ok") << "its view is mapped";
        kill(hp.pid(), SIGKILL);
        hp.wait();
    }
    /* a change that takes access away does not wait for the dead view */
    EXPECT_EQ(DosSetMem(p, PG, PAG_READ), NO_ERROR);
    EXPECT_EQ(DosFreeMem(p), NO_ERROR);
    EXPECT_EQ(kt::object_files(), before) << "no live holder is left";
    void *again;
    EXPECT_EQ(DosGetNamedSharedMem(&again, "\\SHAREMEM\\ACROSS\\KILLED", RW), ERROR_FILE_NOT_FOUND);
}

/* An object whose only holder was killed, with nobody reaping since: the
 * dead are not looked at on every call, so each call that the dead
 * holder could be in the way of must find out for itself.  A live
 * holder keeps the object for all of them. */
TEST(SharedAcross, ObjectOnlyTheKilledHeldIsGoneForEveryCallThatMeetsIt)
{
    struct Case {
        const char *name;
        /* the call, on the object at p named `name`; what it returns */
        APIRET (*call)(const char *name, char *p);
        APIRET dead, alive;
    };
    const Case cases[] = {
        {"\\SHAREMEM\\ACROSS\\GONE\\GET",
         [](const char *name, char *) {
             void *q = nullptr;
             APIRET rc = DosGetNamedSharedMem(&q, name, RW);
             if (rc == NO_ERROR)
                 DosFreeMem(q);
             return rc;
         },
         ERROR_FILE_NOT_FOUND, NO_ERROR},
        {"\\SHAREMEM\\ACROSS\\GONE\\ALLOC",
         [](const char *name, char *) {
             void *q = nullptr;
             APIRET rc = DosAllocSharedMem(&q, name, PG, RW);
             if (rc == NO_ERROR)
                 DosFreeMem(q);
             return rc;
         },
         NO_ERROR, ERROR_ALREADY_EXISTS},
    };
    for (const Case &c : cases) {
        for (bool kill_it : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (kill_it ? " killed" : " alive"));
            const size_t before = kt::object_files();
            char *p = nullptr;
            ASSERT_EQ(DosAllocSharedMem(reinterpret_cast<void **>(&p), c.name, PG, RW | PAG_COMMIT),
                      NO_ERROR);
            ts::Process hp(kt::mem_helper());
            ASSERT_EQ(hp.ask(std::string("get ") + c.name + " 3"), "0 " + h(p));
            /* the helper is its only holder now */
            ASSERT_EQ(DosFreeMem(p), NO_ERROR);
            if (kill_it) {
                kill(hp.pid(), SIGKILL);
                hp.wait();
            }
            EXPECT_EQ(c.call(c.name, p), kill_it ? c.dead : c.alive);
            if (kill_it)
                EXPECT_EQ(kt::object_files(), before) << "the dead holder's object went";
            else
                EXPECT_EQ(hp.ask("free " + h(p)), "0");
        }
    }
}

/* A give to a pid whose attached process was killed goes nowhere, though
 * its slot was not reaped yet. */
TEST(SharedAcross, GiveToAKilledProcessIsRefused)
{
    char *p = nullptr;
    ASSERT_EQ(DosAllocSharedMem(reinterpret_cast<void **>(&p), nullptr, PG, RW | OBJ_GIVEABLE),
              NO_ERROR);
    pid_t pid;
    {
        ts::Process hp(kt::mem_helper());
        ASSERT_FALSE(hp.ask("pid").empty()) << "the helper has attached";
        pid = hp.pid();
        kill(pid, SIGKILL);
        hp.wait();
    }
    EXPECT_EQ(DosGiveSharedMem(p, PID(pid), RW), ERROR_INVALID_PROCID);
    EXPECT_EQ(DosFreeMem(p), NO_ERROR);
}

TEST(SharedAcross, HolderThatExecutedWithoutLeavingDoesNotHoldUpAChange)
{
    char *p = nullptr;
    ASSERT_EQ(DosAllocSharedMem(reinterpret_cast<void **>(&p), "\\SHAREMEM\\ACROSS\\EXEC", PG, RW | PAG_COMMIT),
              NO_ERROR);
    ts::Process hp(kt::mem_helper());
    ASSERT_EQ(hp.ask("get \\SHAREMEM\\ACROSS\\EXEC 3"), "0 " + h(p));
    ASSERT_EQ(hp.ask("write " + h(p) + " 1"), "ok") << "its view is mapped";
    /* the process goes on as a program without the kernel, its slot
     * still taken: the view of the old image went with it */
    ASSERT_EQ(hp.ask("rawexec /bin/sleep 60"), "exec");
    EXPECT_EQ(DosSetMem(p, PG, PAG_READ), NO_ERROR);
    EXPECT_EQ(DosSetMem(p, PG, PAG_DECOMMIT), NO_ERROR);
    kill(hp.pid(), SIGKILL);
    hp.wait();
    size_t before = kt::object_files();
    EXPECT_EQ(DosFreeMem(p), NO_ERROR);
    EXPECT_EQ(kt::object_files(), before - 1) << "its hold went with the process";
}

TEST(SharedAcross, LastHolderRemovesTheObject)
{
    size_t before = kt::object_files();
    char *p = nullptr;
    ASSERT_EQ(DosAllocSharedMem(reinterpret_cast<void **>(&p), "\\SHAREMEM\\ACROSS\\LAST", PG, RW), NO_ERROR);
    ts::Process hp(kt::mem_helper());
    ASSERT_EQ(hp.ask("get \\SHAREMEM\\ACROSS\\LAST 3"), "0 " + h(p));
    ASSERT_EQ(DosFreeMem(p), NO_ERROR);
    EXPECT_EQ(kt::object_files(), before + 1);
    EXPECT_EQ(hp.ask("free " + h(p)), "0");
    EXPECT_EQ(kt::object_files(), before);
    EXPECT_EQ(hp.finish().status, 0);
}

TEST(SharedAcross, ForkChildHoldsOnlyWhatItWasGiven)
{
    char *named = nullptr, *given = nullptr, *readonly = nullptr, *kept = nullptr;
    ASSERT_EQ(DosAllocSharedMem(reinterpret_cast<void **>(&named), "\\SHAREMEM\\ACROSS\\FORK", PG, RW | PAG_COMMIT),
              NO_ERROR);
    for (char **p : {&given, &readonly, &kept})
        ASSERT_EQ(DosAllocSharedMem(reinterpret_cast<void **>(p), nullptr, PG, RW | OBJ_GIVEABLE | PAG_COMMIT),
                  NO_ERROR);
    named[0] = 1;
    given[0] = 2;
    readonly[0] = 3;
    kept[0] = 4;
    ts::Gate go;
    pid_t c = kfork_after(go);
    if (c == 0) {
        auto attr = [](void *p) {
            size_t cb = PG;
            ULONG a = 0;
            return DosQueryMem(p, &cb, &a) == NO_ERROR ? a : ~0u;
        };
        int bad = 0;
        uint32_t v;
        bad |= (attr(given) != (PAG_BASE | PAG_SHARED | PAG_COMMIT | RW)) << 0;
        bad |= !(kt::can_read(given, &v) && (v & 0xff) == 2) << 1;
        bad |= !kt::can_write(given, 20) << 2;
        bad |= !(kt::can_read(readonly, &v) && (v & 0xff) == 3) << 3;
        bad |= kt::can_write(readonly, 30) << 4;
        bad |= (attr(kept) != PAG_FREE) << 5;
        bad |= kt::can_read(kept) << 6;
        bad |= (attr(named) != PAG_FREE) << 7;
        void *n = nullptr;
        bad |= (DosGetNamedSharedMem(&n, "\\SHAREMEM\\ACROSS\\FORK", RW) != NO_ERROR || n != named) << 8;
        bad |= !(kt::can_read(named, &v) && (v & 0xff) == 1) << 9;
        _exit(bad);
    }
    EXPECT_EQ(DosGiveSharedMem(given, c, RW), NO_ERROR);
    EXPECT_EQ(DosGiveSharedMem(readonly, c, PAG_READ), NO_ERROR);
    go.open('x');
    int st = ts::wait_status(c);
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 0) << "failed checks (bits)";
    EXPECT_EQ(given[0], 20) << "the child's store reached the object";
    EXPECT_EQ(readonly[0], 3);
    for (char *p : {named, given, readonly, kept})
        EXPECT_EQ(DosFreeMem(p), NO_ERROR);
}

int host_mprotect(void *addr, size_t len, int prot)
{
    return int(syscall(SYS_mprotect, addr, len, prot));
}

/* A page made PROT_NONE through the runtime's mprotect is a state of the
 * object: another holder faults on it, a fork child given the object
 * faults on it, and only a change back gives access again. */
TEST(SharedAcross, NoAccessIsTheObjectsForEveryHolder)
{
    char *p = nullptr;
    ASSERT_EQ(DosAllocSharedMem(reinterpret_cast<void **>(&p), "\\SHAREMEM\\ACROSS\\NONE", 2 * PG,
                                RW | OBJ_GIVEABLE | PAG_COMMIT),
              NO_ERROR);
    *reinterpret_cast<uint32_t *>(p) = 7;
    *reinterpret_cast<uint32_t *>(p + PG) = 8;
    ts::Process hp(kt::mem_helper());
    ASSERT_EQ(hp.ask("get \\SHAREMEM\\ACROSS\\NONE 3"), "0 " + h(p));
    ASSERT_EQ(hp.ask("read " + h(p)), "ok 7");
    ASSERT_EQ(kern::mem_protect(p, PG, PROT_NONE, host_mprotect), 0);
    EXPECT_EQ(hp.ask("read " + h(p)), fault(p, XCPT_READ_ACCESS));
    EXPECT_EQ(hp.ask("query " + h(p)), "0 12010 1000");
    EXPECT_EQ(hp.ask("read " + h(p + PG)), "ok 8");
    ts::Gate go;
    pid_t c = kfork_after(go);
    if (c == 0) {
        uint32_t v = 0;
        int bad = kt::can_read(p) << 0;
        bad |= !(kt::can_read(p + PG, &v) && v == 8) << 1;
        _exit(bad);
    }
    EXPECT_EQ(DosGiveSharedMem(p, c, RW), NO_ERROR);
    go.open('x');
    int st = ts::wait_status(c);
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 0) << "failed checks (bits)";
    /* a holder's own change back is the object's too */
    ASSERT_EQ(kern::mem_protect(p, PG, PROT_READ, host_mprotect), 0);
    EXPECT_EQ(hp.ask("read " + h(p)), "ok 7");
    EXPECT_EQ(hp.ask("write " + h(p) + " 9"), fault(p, XCPT_WRITE_ACCESS));
    uint32_t v = 0;
    EXPECT_TRUE(kt::can_read(p, &v));
    EXPECT_EQ(v, 7u);
    EXPECT_EQ(DosFreeMem(p), NO_ERROR);
}

TEST(SharedAcross, SystemCallsSeeWhatATouchWouldSee)
{
    char *p = nullptr;
    ASSERT_EQ(DosAllocSharedMem(reinterpret_cast<void **>(&p), "\\SHAREMEM\\ACROSS\\SYSCALL", PG, RW), NO_ERROR);
    ts::TempFile f;
    const int fd = f.fd;
    ASSERT_EQ(write(fd, "\x11\x22\x33\x44", 4), 4);
    ts::Process hp(kt::mem_helper()); /* inherits fd: no close-on-exec */
    ASSERT_EQ(hp.ask("get \\SHAREMEM\\ACROSS\\SYSCALL 3"), "0 " + h(p));
    ASSERT_EQ(hp.ask("query " + h(p)), "0 12000 1000") << "mapped there, reserved";
    /* committed here after the helper mapped it: its view lags */
    ASSERT_EQ(DosSetMem(p, PG, PAG_COMMIT | PAG_DEFAULT), NO_ERROR);
    EXPECT_EQ(hp.ask("dosread " + h(fd) + " " + h(p) + " 4"), "0 4") << "no EFAULT";
    EXPECT_EQ(*reinterpret_cast<volatile uint32_t *>(p), 0x44332211u);
    DosFreeMem(p);
}

/* ---- pages committed with a file's bytes as their contents ---------- */

TEST(SharedFill, ContentsAreInPlaceWhenAnyHolderFirstSeesThePages)
{
    char *p = nullptr;
    ASSERT_EQ(DosAllocSharedMem(reinterpret_cast<void **>(&p), "\\SHAREMEM\\FILL\\CONTENTS", 4 * PG,
                                RW),
              NO_ERROR);
    ts::TempFile f;
    std::vector<uint8_t> bytes(2 * PG + PG / 2);
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = uint8_t(i * 7 + 3);
    ASSERT_EQ(pwrite(f.fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
    ts::Process hp(kt::mem_helper());
    ASSERT_EQ(hp.ask("get \\SHAREMEM\\FILL\\CONTENTS 3"), "0 " + h(p));
    ASSERT_EQ(hp.ask("read " + h(p + PG)), fault(p + PG, XCPT_READ_ACCESS)) << "reserved";

    /* from the file's second page on: past its end, zeros */
    ULONG got = 0;
    ASSERT_EQ(DosFillMem(p + PG, 3 * PG, PAG_READ, HFILE(f.fd), LONGLONG(PG), &got),
              NO_ERROR);
    EXPECT_EQ(got, ULONG(bytes.size() - PG));
    EXPECT_EQ(memcmp(p + PG, bytes.data() + PG, bytes.size() - PG), 0);
    EXPECT_EQ(std::count(p + bytes.size(), p + 4 * PG, 0), long(4 * PG - bytes.size()));
    EXPECT_FALSE(kt::can_write(p + PG, 1)) << "the access asked for, not more";
    uint32_t first = 0;
    memcpy(&first, bytes.data() + PG, 4);
    EXPECT_EQ(hp.ask("read " + h(p + PG)), "ok " + h(first));
    EXPECT_EQ(hp.ask("query " + h(p + PG)), "0 2011 3000");
    EXPECT_EQ(hp.ask("read " + h(p)), fault(p, XCPT_READ_ACCESS)) << "the page before stays";
    DosFreeMem(p);
}

/* ---- the view service thread and objects whose pages never lose access */

int task_count_of(pid_t pid)
{
    int n = 0;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

int task_count()
{
    return task_count_of(getpid());
}

/* A stopped thread leaves /proc a moment after it has let go. */
bool threads_become(int want)
{
    return ts::poll_until([&] { return task_count() == want; });
}

TEST(ViewService, RunsOnlyWhileAViewThatOthersMayChangeIsMapped)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer keeps a background thread of its own in every process, so "
                    "a process's count of threads is not the platform's";
#endif
    int base = task_count();
    char *kept = nullptr, *a = nullptr, *b = nullptr;
    ASSERT_EQ(DosAllocSharedMem(reinterpret_cast<void **>(&kept), "\\SHAREMEM\\VIEWS\\KEPT", PG,
                                RW | PAG_COMMIT | OBJ_NOREVOKE),
              NO_ERROR);
    EXPECT_EQ(task_count(), base) << "no page of it is ever taken away";
    ts::Process hp(kt::mem_helper());
    ASSERT_EQ(hp.ask("get \\SHAREMEM\\VIEWS\\KEPT 3"), "0 " + h(kept));
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        ASSERT_EQ(DosAllocSharedMem(reinterpret_cast<void **>(&a), nullptr, PG,
                                    RW | PAG_COMMIT | OBJ_GIVEABLE),
                  NO_ERROR);
        ASSERT_EQ(DosAllocSharedMem(reinterpret_cast<void **>(&b), "\\SHAREMEM\\VIEWS\\B", PG,
                                    RW | PAG_COMMIT),
                  NO_ERROR);
        EXPECT_TRUE(threads_become(base + 1)) << task_count();
        /* with one such view left, changes still reach it */
        ASSERT_EQ(DosFreeMem(a), NO_ERROR);
        ASSERT_EQ(hp.ask("get \\SHAREMEM\\VIEWS\\B 3"), "0 " + h(b));
        ASSERT_EQ(hp.ask("setmem " + h(b) + " 1000 1"), "0");
        EXPECT_FALSE(kt::can_write(b, 1)) << "made read-only there, at once";
        EXPECT_EQ(hp.ask("free " + h(b)), "0");
        ASSERT_EQ(DosFreeMem(b), NO_ERROR);
        EXPECT_TRUE(threads_become(base)) << task_count();
    }
    EXPECT_EQ(DosFreeMem(kept), NO_ERROR);
}

/* A receiver maps a given object's view in the fault of its first touch:
 * the thread starts there, and serves. */
TEST(ViewService, StartsInTheFaultThatMapsAGivenObject)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer keeps a background thread of its own in every process, so "
                    "a process's count of threads is not the platform's";
#endif
    char *p = nullptr;
    ASSERT_EQ(DosAllocSharedMem(reinterpret_cast<void **>(&p), nullptr, PG, RW | PAG_COMMIT | OBJ_GIVEABLE),
              NO_ERROR);
    ts::Process hp(kt::mem_helper());
    pid_t pid = pid_t(strtoul(hp.ask("pid").c_str(), nullptr, 16));
    EXPECT_EQ(task_count_of(pid), 1);
    ASSERT_EQ(DosGiveSharedMem(p, pid, RW), NO_ERROR);
    EXPECT_EQ(task_count_of(pid), 1) << "held, not mapped yet";
    EXPECT_EQ(hp.ask("write " + h(p) + " 5"), "ok");
    EXPECT_EQ(task_count_of(pid), 2);
    ASSERT_EQ(DosSetMem(p, PG, PAG_READ), NO_ERROR);
    EXPECT_EQ(hp.ask("write " + h(p) + " 6"), fault(p, XCPT_WRITE_ACCESS));
    EXPECT_EQ(hp.ask("free " + h(p)), "0");
    EXPECT_TRUE(ts::poll_until([&] { return task_count_of(pid) == 1; })) << task_count_of(pid);
    EXPECT_EQ(p[0], 5);
    EXPECT_EQ(DosFreeMem(p), NO_ERROR);
}

TEST(ViewService, ForkChildRunsItOnlyForWhatItWasGiven)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer keeps a background thread of its own in every process, so "
                    "a process's count of threads is not the platform's";
#endif
    struct Case {
        const char *what;
        ULONG flag;
        int threads;
    } cases[] = {
        {"given an object that never loses access", RW | PAG_COMMIT | OBJ_GIVEABLE | OBJ_NOREVOKE, 1},
        {"given one whose pages may be taken away", RW | PAG_COMMIT | OBJ_GIVEABLE, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        char *p = nullptr;
        ASSERT_EQ(DosAllocSharedMem(reinterpret_cast<void **>(&p), nullptr, PG, c.flag), NO_ERROR);
        ts::Gate go;
        pid_t child = kfork_after(go);
        if (child == 0)
            _exit(task_count() == c.threads && kt::can_write(p, 1) ? 0 : 1);
        EXPECT_EQ(DosGiveSharedMem(p, child, RW), NO_ERROR);
        go.open('x');
        EXPECT_EQ(ts::wait_status(child), 0);
        EXPECT_EQ(DosFreeMem(p), NO_ERROR);
    }
}

/* A table of DosSetMem calls on an object whose pages never lose access,
 * 4 pages: 0 committed read-write, 1 committed read-only, 2 and 3 only
 * reserved.  Each call sees the state the ones before it left. */
TEST(NoRevoke, PagesOnlyGainAccess)
{
    char *p = nullptr;
    ASSERT_EQ(DosAllocSharedMem(reinterpret_cast<void **>(&p), "\\SHAREMEM\\NOREVOKE", 4 * PG,
                                RW | OBJ_NOREVOKE),
              NO_ERROR);
    ASSERT_EQ(DosSetMem(p, PG, PAG_COMMIT | PAG_DEFAULT), NO_ERROR);
    ASSERT_EQ(DosSetMem(p + PG, PG, PAG_COMMIT | PAG_READ), NO_ERROR);
    p[0] = 7;
    struct Step {
        size_t page, pages;
        ULONG flag;
        APIRET rc;
        ULONG attr; /* of the first page afterwards */
    } steps[] = {
        {0, 1, PAG_DECOMMIT, ERROR_ACCESS_DENIED, PAG_COMMIT | RW},
        {0, 1, PAG_READ, ERROR_ACCESS_DENIED, PAG_COMMIT | RW},
        {0, 2, PAG_READ, ERROR_ACCESS_DENIED, PAG_COMMIT | RW},   /* page 0 would lose */
        {1, 1, PAG_DEFAULT, NO_ERROR, PAG_COMMIT | RW},           /* gains write */
        {0, 2, RW | PAG_EXECUTE, NO_ERROR, PAG_COMMIT | RW | PAG_EXECUTE},
        {0, 1, RW, ERROR_ACCESS_DENIED, PAG_COMMIT | RW | PAG_EXECUTE},
        {3, 1, PAG_DECOMMIT, NO_ERROR, 0},                        /* nothing to lose */
        {2, 2, PAG_COMMIT | PAG_READ, NO_ERROR, PAG_COMMIT | PAG_READ},
        {2, 2, PAG_DECOMMIT, ERROR_ACCESS_DENIED, PAG_COMMIT | PAG_READ},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(testing::Message() << "page " << s.page << " flag " << std::hex << s.flag);
        EXPECT_EQ(DosSetMem(p + s.page * PG, s.pages * PG, s.flag), s.rc);
        size_t cb = PG;
        ULONG attr = 0;
        ASSERT_EQ(DosQueryMem(p + s.page * PG, &cb, &attr), NO_ERROR);
        EXPECT_EQ(attr & ~(PAG_SHARED | PAG_BASE), s.attr);
    }
    EXPECT_EQ(p[0], 7) << "nothing was lost";
    /* nor through the runtime's mprotect, whose refusal anywhere in its
     * range changes nothing anywhere, the host's memory past it included */
    int host_calls = 0;
    static int *calls;
    calls = &host_calls;
    auto host = [](void *, size_t, int) {
        ++*calls;
        return 0;
    };
    errno = 0;
    EXPECT_EQ(kern::mem_protect(p, PG, PROT_NONE, host), -1);
    EXPECT_EQ(errno, EACCES);
    errno = 0;
    EXPECT_EQ(kern::mem_protect(p + 3 * PG, 16 * PG, PROT_NONE, host), -1) << "page 3 committed";
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(host_calls, 0);
    EXPECT_TRUE(kt::can_read(p + 3 * PG));
    EXPECT_EQ(kern::mem_protect(p, PG, PROT_READ | PROT_WRITE | PROT_EXEC, host), 0) << "nothing lost";
    EXPECT_EQ(p[0], 7);
    /* the same for every holder */
    ts::Process hp(kt::mem_helper());
    ASSERT_EQ(hp.ask("get \\SHAREMEM\\NOREVOKE 3"), "0 " + h(p));
    EXPECT_EQ(hp.ask("setmem " + h(p) + " 1000 20"), "5");
    EXPECT_EQ(hp.ask("setmem " + h(p) + " 1000 1"), "5");
    EXPECT_EQ(hp.ask("read " + h(p)), "ok 7");
    EXPECT_EQ(DosFreeMem(p), NO_ERROR);
}

/* A creator that died after making an object's file and before its entry
 * leaves the file behind, with the undone section handing out the same id
 * again: the next creation must not be refused for it. */
TEST(ObjectFiles, AFileNoEntryNamesDoesNotBlockTheNextObject)
{
    char *p = nullptr;
    /* the instance is attached, its directory there */
    ASSERT_EQ(DosAllocSharedMem(reinterpret_cast<void **>(&p), nullptr, PG, RW | OBJ_GIVEABLE | PAG_COMMIT),
              NO_ERROR);
    EXPECT_EQ(DosFreeMem(p), NO_ERROR);
    uint32_t next;
    {
        kern::SysGuard hold;
        next = kern::mem_sys()->next_id + 1;
    }
    if (next == 0)
        next = 1;
    long fd = kern::object_open(next, O_CREAT | O_EXCL);
    ASSERT_GE(fd, 0);
    close(int(fd));
    ASSERT_EQ(DosAllocSharedMem(reinterpret_cast<void **>(&p), nullptr, PG, RW | OBJ_GIVEABLE | PAG_COMMIT),
              NO_ERROR);
    p[0] = 1;
    EXPECT_EQ(DosFreeMem(p), NO_ERROR);
    /* and the object's own file went with it */
    EXPECT_LT(kern::object_open(next, 0), 0);
}

} // namespace

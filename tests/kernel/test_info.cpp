/* Process and thread information blocks, module handles and names,
 * DosSleep. */
#include <gtest/gtest.h>

#include <string.h>
#include <sys/syscall.h>
#include <time.h>

#include <string>
#include <thread>

#include "gate.h"
#include "kernel_support.h"
#include "process.h"

namespace {

TEST(Info, ProcessBlockOfAnotherProgram)
{
    ts::Process hp(kt::mem_helper({"alpha", "beta gamma"}));
    std::string pid = hp.ask("pid");
    std::string me = kt::hex(reinterpret_cast<void *>(uintptr_t(getpid())));
    std::string info = hp.ask("info");
    /* pid, parent pid, thread id (the main thread's is the pid), then the
     * arguments joined by blanks */
    EXPECT_EQ(info, pid + " " + me + " " + pid + " alpha beta gamma");
}

TEST(Info, ThreadBlocksArePerThread)
{
    PTIB tib = nullptr;
    PPIB pib = nullptr;
    ASSERT_EQ(DosGetInfoBlocks(&tib, &pib), NO_ERROR);
    EXPECT_EQ(pib->pib_ulpid, ULONG(getpid()));
    EXPECT_EQ(pib->pib_ulppid, ULONG(getppid()));
    const char *args = pib->pib_pchcmd + strlen(pib->pib_pchcmd) + 1;
    EXPECT_EQ(args[strlen(args) + 1], '\0') << "two zeros end the command line";
    EXPECT_EQ(tib->tib_ptib2->tib2_ultid, ULONG(syscall(SYS_gettid)));
    int local;
    EXPECT_LE(tib->tib_pstack, static_cast<void *>(&local));
    EXPECT_GT(tib->tib_pstacklimit, static_cast<void *>(&local));

    EXCEPTIONREGISTRATIONRECORD rec = {nullptr, nullptr};
    ASSERT_EQ(DosSetExceptionHandler(&rec), NO_ERROR);
    EXPECT_EQ(tib->tib_pexchain, &rec) << "the block shows the chain as it is";
    PTIB other = nullptr;
    ULONG other_tid = 0;
    void *other_chain = nullptr;
    std::thread t([&] {
        DosGetInfoBlocks(&other, nullptr);
        other_tid = other->tib_ptib2->tib2_ultid;
        other_chain = other->tib_pexchain;
    });
    t.join();
    EXPECT_NE(other, tib);
    EXPECT_NE(other_tid, tib->tib_ptib2->tib2_ultid);
    EXPECT_EQ(other_chain, END_OF_CHAIN);
    DosUnsetExceptionHandler(&rec);
    EXPECT_EQ(tib->tib_pexchain, END_OF_CHAIN);
    EXPECT_EQ(DosGetInfoBlocks(nullptr, nullptr), NO_ERROR);
}

TEST(Info, ModulesByNameAndHandle)
{
    HMODULE libc = 0, again = 0, by_short = 0;
    ASSERT_EQ(DosQueryModuleHandle("libc.so.6", &libc), NO_ERROR);
    ASSERT_EQ(DosQueryModuleHandle("LIBC.SO.6", &again), NO_ERROR);
    ASSERT_EQ(DosQueryModuleHandle("c", &by_short), NO_ERROR);
    EXPECT_NE(libc, 0u);
    EXPECT_EQ(again, libc);
    EXPECT_EQ(by_short, libc);
    char name[4096];
    ASSERT_EQ(DosQueryModuleName(libc, sizeof name, name), NO_ERROR);
    std::string n = name;
    EXPECT_EQ(n.substr(n.rfind('/') + 1), "libc.so.6");
    EXPECT_EQ(DosQueryModuleName(libc, ULONG(n.size()), name), ERROR_BUFFER_OVERFLOW);

    PPIB pib;
    DosGetInfoBlocks(nullptr, &pib);
    ASSERT_EQ(DosQueryModuleName(pib->pib_hmte, sizeof name, name), NO_ERROR);
    char exe[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    EXPECT_STREQ(name, exe) << "the program's own module";
    HMODULE self = 0;
    std::string base = std::string(exe).substr(std::string(exe).rfind('/') + 1);
    ASSERT_EQ(DosQueryModuleHandle(base.c_str(), &self), NO_ERROR);
    EXPECT_EQ(self, pib->pib_hmte);

    EXPECT_EQ(DosQueryModuleHandle("no-such-module", &again), ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(DosQueryModuleHandle(nullptr, &again), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosQueryModuleHandle("c", nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosQueryModuleName(0, sizeof name, name), ERROR_INVALID_HANDLE);
    EXPECT_EQ(DosQueryModuleName(999, sizeof name, name), ERROR_INVALID_HANDLE);
    EXPECT_EQ(DosQueryModuleName(libc, sizeof name, nullptr), ERROR_INVALID_PARAMETER);
}

TEST(Info, Sleep)
{
    EXPECT_EQ(DosSleep(0), NO_ERROR);
    timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    EXPECT_EQ(DosSleep(30), NO_ERROR);
    clock_gettime(CLOCK_MONOTONIC, &b);
    long ms = (b.tv_sec - a.tv_sec) * 1000 + (b.tv_nsec - a.tv_nsec) / 1000000;
    EXPECT_GE(ms, 30) << "sleeps at least as long as asked";
}

} // namespace

/* Process and thread information blocks, module handles and names,
 * DosSleep. */
#include <gtest/gtest.h>

#include <gnu/libc-version.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>

#include <string>
#include <thread>

#include "gate.h"
#include "kernel_support.h"
#include "process.h"

namespace {

// Compares what the information calls report with what the host says about the same process: its
// ids, the address of a local variable, the link to its executable and a clock. A helper program
// describes itself in one test, while the others ask about the test program. The program's module
// handle in the process block ties the module tests together, as lookups by name, by handle and by
// address must all agree on it. Expected values are mostly taken at run time, so the tests do not
// depend on where the program lies or is loaded.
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
    // The command line is the program's name, a zero, the arguments, and then two zeros, so the
    // arguments start one past the first zero.
    const char *args = pib->pib_pchcmd + strlen(pib->pib_pchcmd) + 1;
    EXPECT_EQ(args[strlen(args) + 1], '\0') << "two zeros end the command line";
    EXPECT_EQ(tib->tib_ptib2->tib2_ultid, ULONG(syscall(SYS_gettid)));
    int local;
    // tib_pstack is the low end of the stack and tib_pstacklimit the high end, so the address of a
    // local variable lies between them, below the upper one.
    EXPECT_LE(tib->tib_pstack, static_cast<void *>(&local));
    EXPECT_GT(tib->tib_pstacklimit, static_cast<void *>(&local));

    // The record lives in this function's frame and has no handler, so it must be taken off the
    // chain before the test returns.
    EXCEPTIONREGISTRATIONRECORD rec = {nullptr, nullptr};
    ASSERT_EQ(DosSetExceptionHandler(&rec), NO_ERROR);
    EXPECT_EQ(tib->tib_pexchain, &rec) << "the block shows the chain as it is";
    PTIB other = nullptr;
    ULONG other_tid = 0;
    void *other_chain = nullptr;
    std::thread t([&] {
        DosGetInfoBlocks(&other, nullptr);
        // Read inside the thread, while its block is certain to exist; after the join the pointer
        // is compared but no longer followed.
        other_tid = other->tib_ptib2->tib2_ultid;
        other_chain = other->tib_pexchain;
    });
    t.join();
    EXPECT_NE(other, tib);
    EXPECT_NE(other_tid, tib->tib_ptib2->tib2_ultid);
    // This thread's chain holds rec at that moment, so an empty chain in the other thread shows
    // that the two are separate.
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
    // The three spellings must give one handle: the full name, the same in capitals, and the short
    // form without "lib" and ".so.6".
    ASSERT_EQ(DosQueryModuleHandle("c", &by_short), NO_ERROR);
    EXPECT_NE(libc, 0u);
    EXPECT_EQ(again, libc);
    EXPECT_EQ(by_short, libc);
    char name[4096];
    ASSERT_EQ(DosQueryModuleName(libc, sizeof name, name), NO_ERROR);
    std::string n = name;
    EXPECT_EQ(n.substr(n.rfind('/') + 1), "libc.so.6");
    // The size must include the ending zero: a name of 9 characters needs 10 bytes, so a buffer of
    // just the name's length is one short.
    EXPECT_EQ(DosQueryModuleName(libc, ULONG(n.size()), name), ERROR_BUFFER_OVERFLOW);

    PPIB pib;
    DosGetInfoBlocks(nullptr, &pib);
    ASSERT_EQ(DosQueryModuleName(pib->pib_hmte, sizeof name, name), NO_ERROR);
    char exe[4096] = {};
    // readlink adds no ending zero; the zero-filled array and the byte held back provide it.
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

// Called by nobody here: its address is what the tests need, as a place sure to be in the
// program's own code.
int module_probe()
{
    return 1;
}

/* A module is found by any address of its loaded image, whatever its name
 * (a program may be named after a library), with the object and offset of
 * the address; the name comes only when asked for. */
TEST(Info, ModuleOfAnAddress)
{
    PPIB pib;
    DosGetInfoBlocks(nullptr, &pib);
    HMODULE libc = 0;
    ASSERT_EQ(DosQueryModuleHandle("c", &libc), NO_ERROR);
    // static puts the array into the program's image; without it the text would be on the stack,
    // like on_stack, and give the opposite result.
    static const char rodata[] = "in the program's image";
    int on_stack = 0;
    struct Case {
        const char *what;
        const void *address;
        APIRET rc;
        HMODULE module;
    } cases[] = {
        {"the program's code", reinterpret_cast<const void *>(&module_probe), NO_ERROR,
         pib->pib_hmte},
        {"the program's data", rodata, NO_ERROR, pib->pib_hmte},
        /* a function that no sanitizer's run-time takes the place of */
        {"the C library's code", reinterpret_cast<const void *>(&gnu_get_libc_version), NO_ERROR,
         libc},
        {"the stack", &on_stack, ERROR_INVALID_ADDRESS, 0},
        {"no address", nullptr, ERROR_INVALID_ADDRESS, 0},
    };
    for (const Case &c : cases) {
        HMODULE h = 0;
        // 99 stands for "not stored": the check below that object is less than 99 shows that the
        // call filled it in.
        ULONG object = 99, offset = 0;
        void *at = const_cast<void *>(c.address);
        EXPECT_EQ(DosQueryModFromEIP(&h, &object, 0, nullptr, &offset, at), c.rc) << c.what;
        // For an address outside of the modules just the error counts, and the results are not
        // looked at.
        if (c.rc != NO_ERROR)
            continue;
        EXPECT_EQ(h, c.module) << c.what;
        EXPECT_LT(object, 99u) << c.what;
        /* the same object holds the address a byte on, one byte further in */
        HMODULE h2 = 0;
        ULONG object2 = 99, offset2 = 0;
        // Both the functions and the text are longer than one byte, so the next address is still
        // in the same object and its offset must be greater by exactly 1.
        void *next = static_cast<char *>(at) + 1;
        ASSERT_EQ(DosQueryModFromEIP(&h2, &object2, 0, nullptr, &offset2, next), NO_ERROR)
            << c.what;
        EXPECT_EQ(h2, h);
        EXPECT_EQ(object2, object);
        EXPECT_EQ(offset2, offset + 1) << c.what;
    }

    /* the name is the one DosQueryModuleName gives the handle */
    char name[4096], by_handle[4096];
    HMODULE h = 0;
    ULONG object = 0, offset = 0;
    void *code = reinterpret_cast<void *>(&gnu_get_libc_version);
    ASSERT_EQ(DosQueryModFromEIP(&h, &object, sizeof name, name, &offset, code), NO_ERROR);
    ASSERT_EQ(DosQueryModuleName(h, sizeof by_handle, by_handle), NO_ERROR);
    EXPECT_STREQ(name, by_handle);
    void *own = reinterpret_cast<void *>(&module_probe);
    ASSERT_EQ(DosQueryModFromEIP(&h, &object, sizeof name, name, &offset, own), NO_ERROR);
    ASSERT_EQ(DosQueryModuleName(pib->pib_hmte, sizeof by_handle, by_handle), NO_ERROR);
    EXPECT_STREQ(name, by_handle) << "the program's own name";
    // One byte too few again, as the length leaves out the ending zero.
    EXPECT_EQ(DosQueryModFromEIP(&h, &object, ULONG(strlen(by_handle)), name, &offset, own),
              ERROR_BUFFER_OVERFLOW);

    EXPECT_EQ(DosQueryModFromEIP(nullptr, &object, 0, nullptr, &offset, code),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosQueryModFromEIP(&h, nullptr, 0, nullptr, &offset, code), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosQueryModFromEIP(&h, &object, 0, nullptr, nullptr, code), ERROR_INVALID_PARAMETER);
    // A length of 0 with no buffer was accepted above as "no name wanted"; a length of 16 promises
    // a buffer, so the null pointer is an error.
    EXPECT_EQ(DosQueryModFromEIP(&h, &object, 16, nullptr, &offset, code), ERROR_INVALID_PARAMETER);
}

TEST(Info, Sleep)
{
    EXPECT_EQ(DosSleep(0), NO_ERROR);
    timespec a, b;
    // The monotonic clock is not moved when someone sets the time of day, so the difference is
    // time really passed.
    clock_gettime(CLOCK_MONOTONIC, &a);
    EXPECT_EQ(DosSleep(30), NO_ERROR);
    clock_gettime(CLOCK_MONOTONIC, &b);
    // The nanosecond part may be negative and is made up for by the seconds: from 1.990 to 2.020
    // gives 1000 - 970 = 30.
    long ms = (b.tv_sec - a.tv_sec) * 1000 + (b.tv_nsec - a.tv_nsec) / 1000000;
    // There is no upper bound, since a busy machine may wake the thread much later.
    EXPECT_GE(ms, 30) << "sleeps at least as long as asked";
}

} // namespace

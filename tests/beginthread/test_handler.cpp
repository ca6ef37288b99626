/* A thread started through the library carries the library's handler at
 * the head of its chain while its start routine runs, and the handler
 * passes exceptions it does not resolve on to the older handlers. */
#include <semaphore.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "libc.h"
#include "main.h"
#include "os2.h"
#include "process.h"

namespace {

// look_at_chain runs on the new thread, since DosGetInfoBlocks describes its caller, and leaves
// the head of the chain in the Chain it was passed, then posts done. A second test calls the
// handler directly with a hand-made report. The last one lets a real fault happen in a forked
// child, whose wait status shows how it died.
struct Chain {
    void *head = nullptr;
    _ERR handler = nullptr;
    sem_t done;
};

void look_at_chain(void *arg)
{
    Chain *c = static_cast<Chain *>(arg);
    PTIB tib;
    PPIB pib;
    if (DosGetInfoBlocks(&tib, &pib) == NO_ERROR) {
        c->head = tib->tib_pexchain;
        // Only a real record may be read; with a null or END_OF_CHAIN head, handler stays null and
        // the test's comparison fails.
        if (c->head && c->head != END_OF_CHAIN)
            c->handler = static_cast<EXCEPTIONREGISTRATIONRECORD *>(c->head)->ExceptionHandler;
    }
    sem_post(&c->done);
}

extern "C" int _beginthread(void (*start)(void *), void *stack, unsigned stack_size,
                            void *arg_list);

TEST(LibBeginThreadHandler, LibraryHandlerHeadsTheNewThreadsChain)
{
    Chain c;
    sem_init(&c.done, 0, 0);
    ASSERT_GT(_beginthread(look_at_chain, nullptr, 0, &c), 0);
    timespec limit;
    clock_gettime(CLOCK_REALTIME, &limit);
    limit.tv_sec += 30;
    ASSERT_EQ(sem_timedwait(&c.done, &limit), 0);
    EXPECT_EQ(c.handler, &morvaExceptionHandler);
    sem_destroy(&c.done);
}

TEST(LibBeginThreadHandler, UnresolvedExceptionsGoOn)
{
    EXCEPTIONREPORTRECORD report = {};
    report.ExceptionNum = XCPT_ACCESS_VIOLATION;
    report.ExceptionInfo[0] = XCPT_WRITE_ACCESS;
    report.ExceptionInfo[1] = 0x1000;
    EXPECT_EQ(morvaExceptionHandler(&report, nullptr, nullptr, nullptr), XCPT_CONTINUE_SEARCH);
}

// Writes to the address that the hand-made report names; volatile keeps the compiler from dropping
// the store.
void fault(void *)
{
    *static_cast<volatile int *>(reinterpret_cast<void *>(uintptr_t(0x1000))) = 1;
}

TEST(LibBeginThreadHandler, UnresolvedFaultEndsTheProcessAsWithoutTheLibrary)
{
    pid_t child = ts::fork_child([] {
        _beginthread(fault, nullptr, 0, nullptr);
        // Keeps the child alive until the fault in the other thread kills it; a plain return would
        // give an exit status, not a signal.
        pause();
        return 0;
    });
    ASSERT_GE(child, 0);
    int status = ts::wait_status(child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
}

} // namespace

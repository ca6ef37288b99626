/*
 * Every thread of a program with the library linked in carries the
 * library's record at the head of its chain: the main thread from before
 * main (on its stack, above main's frames), threads of _beginthread and
 * of pthread_create (std::thread too).  A thread that ends by
 * pthread_exit or cancellation takes its records with it and leaves the
 * other threads' chains as they were.
 */
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "gate.h"
#include "main.h"
#include "morva0.h"
#include "os2.h"
#include "process.h"

namespace {

/* The kernel fills in the process's block at every call: one thread at a
 * time asks. */
pthread_mutex_t g_info_lock = PTHREAD_MUTEX_INITIALIZER;

PEXCEPTIONREGISTRATIONRECORD chain_head()
{
    PTIB tib;
    PPIB pib;
    pthread_mutex_lock(&g_info_lock);
    bool known = DosGetInfoBlocks(&tib, &pib) == NO_ERROR;
    pthread_mutex_unlock(&g_info_lock);
    if (!known || !tib->tib_pexchain)
        return END_OF_CHAIN;
    return static_cast<PEXCEPTIONREGISTRATIONRECORD>(tib->tib_pexchain);
}

bool library_heads_chain()
{
    PEXCEPTIONREGISTRATIONRECORD h = chain_head();
    return h != END_OF_CHAIN && h->ExceptionHandler == morvaExceptionHandler;
}

/* The main thread's stack, as the host knows it. */
bool on_main_stack(const void *p)
{
    pthread_attr_t attr;
    void *low;
    size_t size;
    if (pthread_getattr_np(pthread_self(), &attr) != 0)
        return false;
    bool known = pthread_attr_getstack(&attr, &low, &size) == 0;
    pthread_attr_destroy(&attr);
    auto a = static_cast<const char *>(p), l = static_cast<const char *>(low);
    return known && a >= l && a < l + size;
}

TEST(MainThread, RecordLiesOnItsStackAboveEveryFrameOfMain)
{
    ASSERT_EQ(getpid(), gettid()) << "tests run on the main thread";
    ASSERT_TRUE(library_heads_chain());
    PEXCEPTIONREGISTRATIONRECORD h = chain_head();
    EXPECT_TRUE(on_main_stack(h));
    EXPECT_GT(reinterpret_cast<uintptr_t>(h), reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));
    EXPECT_EQ(h->prev_structure, END_OF_CHAIN) << "no report module beside this program";
}

/* ---- an unresolved fault on each kind of thread --------------------------- */

void say(char c)
{
    if (write(STDOUT_FILENO, &c, 1) != 1)
        _exit(5);
}

void exit_routine(ULONG)
{
    say('X');
    DosExitList(EXLST_EXIT, nullptr);
}

/* A field of a record at null: the address the store goes to is in the
 * page at null, yet not null itself, which a sanitizer's check of null
 * pointers would stop before the fault. */
volatile uintptr_t g_null_field = 8;

void check_and_fault()
{
    say(library_heads_chain() ? 'H' : '-');
    *reinterpret_cast<volatile int *>(g_null_field) = 1;
}

struct ThreadKind {
    const char *name;
    void (*run)(); /* runs check_and_fault on a thread of its kind */
};

void check_and_fault_arg(void *)
{
    check_and_fault();
}

const ThreadKind KINDS[] = {
    {"main", [] { check_and_fault(); }},
    {"beginthread",
     [] {
         if (_beginthread(check_and_fault_arg, nullptr, 0, nullptr) == -1)
             _exit(3);
         for (;;)
             pause();
     }},
    {"std_thread", [] { std::thread(check_and_fault).join(); }},
    {"pthread_create",
     [] {
         pthread_t t;
         if (pthread_create(&t, nullptr, [](void *) -> void * { check_and_fault(); return nullptr; },
                            nullptr) != 0)
             _exit(3);
         pthread_join(t, nullptr);
     }},
};

void PrintTo(const ThreadKind &c, std::ostream *os)
{
    *os << c.name;
}

class EveryThread : public testing::TestWithParam<ThreadKind> {};

TEST_P(EveryThread, LibraryHeadsTheChainAndAnUnresolvedStoreEndsTheProcessAfterTheExitList)
{
    ts::Outcome o = ts::Process([] {
                        if (DosExitList(EXLST_ADD, exit_routine) != NO_ERROR)
                            return 4;
                        GetParam().run();
                        return 2;
                    }).finish();
    EXPECT_EQ(o.out, "HX");
    ASSERT_TRUE(WIFSIGNALED(o.status)) << "status " << o.status;
    EXPECT_EQ(WTERMSIG(o.status), SIGSEGV);
}

INSTANTIATE_TEST_SUITE_P(Kinds, EveryThread, testing::ValuesIn(KINDS),
                         [](const auto &info) { return std::string(info.param.name); });

/* ---- threads that end inside their start routine ---------------------------- */

/* What a thread's destructor saw of its chain, once the frames of its
 * start routine were gone (and their memory written over). */
struct Seen {
    bool library = false;
    bool done = false;
};
Seen g_seen;

__attribute__((noinline)) void scribble_stack()
{
    volatile char junk[64 * 1024];
    for (size_t i = 0; i < sizeof junk; i += 64)
        junk[i] = char(0xA5);
}

struct Witness {
    bool armed = false;
    ~Witness()
    {
        if (!armed)
            return;
        scribble_stack();
        g_seen.library = library_heads_chain();
        g_seen.done = true;
    }
};
thread_local Witness t_witness;

int g_cancel_pipe[2];

void *ends_inside(void *how)
{
    t_witness.armed = true;
    if (!strcmp(static_cast<const char *>(how), "exit"))
        pthread_exit(nullptr);
    /* cancelled while it waits in read, a cancellation point */
    char c;
    for (;;)
        if (read(g_cancel_pipe[0], &c, 1) == 0)
            break;
    return nullptr;
}

class EndsInside : public testing::TestWithParam<const char *> {};

TEST_P(EndsInside, DestructorsRunUnderTheRecordAndOtherChainsStayIntact)
{
    ASSERT_EQ(pipe(g_cancel_pipe), 0);
    PEXCEPTIONREGISTRATIONRECORD main_head = chain_head();

    /* a thread that runs throughout, and looks at its chain afterwards */
    ts::Gate look;
    PEXCEPTIONREGISTRATIONRECORD other_before = nullptr, other_after = nullptr;
    std::thread other([&] {
        other_before = chain_head();
        look.pass();
        other_after = chain_head();
    });

    g_seen = Seen{};
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, ends_inside, const_cast<char *>(GetParam())), 0);
    if (!strcmp(GetParam(), "cancel")) {
        EXPECT_EQ(pthread_cancel(t), 0);
    }
    void *result = nullptr;
    ASSERT_TRUE(ts::join_within(t, &result));
    EXPECT_EQ(result, strcmp(GetParam(), "cancel") ? nullptr : PTHREAD_CANCELED);
    EXPECT_TRUE(g_seen.done);
    EXPECT_TRUE(g_seen.library) << "the destructor ran with the record in place";

    look.open();
    other.join();
    EXPECT_NE(other_before, END_OF_CHAIN);
    EXPECT_EQ(other_after, other_before);
    EXPECT_EQ(chain_head(), main_head);

    /* a new thread, perhaps on the ended one's stack, starts clean */
    PEXCEPTIONREGISTRATIONRECORD fresh = nullptr, fresh_prev = nullptr;
    bool fresh_library = false;
    std::thread([&] {
        fresh_library = library_heads_chain();
        fresh = chain_head();
        fresh_prev = fresh != END_OF_CHAIN ? fresh->prev_structure : nullptr;
    }).join();
    EXPECT_TRUE(fresh_library);
    EXPECT_EQ(fresh_prev, END_OF_CHAIN);
    close(g_cancel_pipe[0]);
    close(g_cancel_pipe[1]);
}

INSTANTIATE_TEST_SUITE_P(Ways, EndsInside, testing::Values("exit", "cancel"));

TEST(PthreadCreate, BadRequestsAreRefused)
{
    pthread_t t;
    auto start = [](void *) -> void * { return nullptr; };
    /* through a pointer: the host's declaration says these are never null */
    int (*volatile create)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *) =
        pthread_create;
    EXPECT_EQ(create(nullptr, nullptr, start, nullptr), EINVAL);
    EXPECT_EQ(create(&t, nullptr, nullptr, nullptr), EINVAL);
}

} // namespace

/* Heaps over given memory: allocation, growth through the callback,
 * statistics, and the runtime's free and realloc on their blocks, in one
 * process and across two that map the heap at the same address. */
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gate.h"
#include "libc.h"
#include "process.h"

namespace {

constexpr size_t STEP = 0x10000;
constexpr size_t RESERVE = 16 * STEP;

/* An arena as the library lays it out: a reservation, the first step
 * committed for the heap, later steps given out by the grow callback. */
struct Arena {
    char *base;
    size_t committed;
    size_t limit;
    std::vector<size_t> asked; /* what each grow call asked for */
    size_t released;
};
Arena *g_arena;

void *grow_contiguous(Heap_t, size_t *psize, int *pclean)
{
    Arena *a = g_arena;
    a->asked.push_back(*psize);
    size_t n = (*psize + STEP - 1) & ~(STEP - 1);
    if (a->committed + n > a->limit)
        return nullptr;
    void *mem = a->base + a->committed;
    a->committed += n;
    *psize = n;
    *pclean = 1;
    return mem;
}

void release_step(Heap_t, void *, size_t size)
{
    g_arena->released += size;
}

class Heap : public ::testing::Test {
protected:
    void SetUp() override
    {
        void *mem = mmap(nullptr, RESERVE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                         -1, 0);
        ASSERT_NE(mem, MAP_FAILED);
        arena = Arena{static_cast<char *>(mem), STEP, RESERVE, {}, 0};
        g_arena = &arena;
        h = _ucreate(arena.base, STEP, _BLOCK_CLEAN, _HEAP_REGULAR | _HEAP_SHARED,
                     grow_contiguous, nullptr);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(_uopen(h), 0);
    }
    void TearDown() override
    {
        if (h)
            _uclose(h);
        munmap(arena.base, RESERVE);
    }
    _HEAPSTATS stats()
    {
        _HEAPSTATS s{};
        EXPECT_EQ(_ustats(h, &s), 0);
        return s;
    }
    bool inside(const void *p)
    {
        return p >= arena.base && p < arena.base + arena.committed;
    }
    Arena arena;
    Heap_t h = nullptr;
};

TEST_F(Heap, ZeroFilledBlocksInsideTheHeap)
{
    std::vector<char *> blocks;
    for (size_t size : {1, 15, 16, 17, 100, 1000, 4096}) {
        char *p = static_cast<char *>(_ucalloc(h, 1, size));
        ASSERT_NE(p, nullptr) << size;
        EXPECT_TRUE(inside(p));
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
        for (size_t i = 0; i < size; i++)
            ASSERT_EQ(p[i], 0) << size;
        memset(p, 0xAB, size); /* freed dirty: the next must be zero again */
        blocks.push_back(p);
    }
    for (char *p : blocks)
        free(p);
    char *again = static_cast<char *>(_ucalloc(h, 1, 4096));
    ASSERT_NE(again, nullptr);
    for (size_t i = 0; i < 4096; i++)
        ASSERT_EQ(again[i], 0);
    free(again);
}

TEST_F(Heap, StatisticsAndMergingOfFreedBlocks)
{
    _HEAPSTATS empty = stats();
    EXPECT_EQ(empty._provided, STEP);
    EXPECT_EQ(empty._used, 0u);
    EXPECT_GT(empty._max_free, STEP - 512);

    std::vector<void *> blocks;
    for (int i = 0; i < 50; i++)
        blocks.push_back(_ucalloc(h, 1, 100 + i));
    _HEAPSTATS full = stats();
    EXPECT_GE(full._used, 50u * 100);
    EXPECT_LT(full._used, 50u * (150 + 32));
    EXPECT_EQ(full._provided, STEP);

    /* every other block, then the rest: the holes must merge again */
    for (size_t i = 0; i < blocks.size(); i += 2)
        free(blocks[i]);
    EXPECT_LT(stats()._max_free, empty._max_free);
    for (size_t i = 1; i < blocks.size(); i += 2)
        free(blocks[i]);
    _HEAPSTATS after = stats();
    EXPECT_EQ(after._used, 0u);
    EXPECT_EQ(after._max_free, empty._max_free);
}

TEST_F(Heap, GrowsThroughTheCallbackUntilItRefuses)
{
    /* more than the first step holds: one 64 KB step is added, which
     * continues the first, so only what the free end lacks is asked for */
    void *big = _ucalloc(h, 1, STEP - 16);
    ASSERT_NE(big, nullptr);
    ASSERT_EQ(arena.asked.size(), 1u);
    EXPECT_LT(arena.asked[0], 1024u);
    EXPECT_EQ(stats()._provided, 2 * STEP);
    EXPECT_TRUE(inside(big));

    /* a request the callback cannot meet fails, and changes nothing */
    _HEAPSTATS before = stats();
    errno = 0;
    EXPECT_EQ(_ucalloc(h, 1, RESERVE), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(stats()._provided, before._provided);
    EXPECT_EQ(stats()._used, before._used);
    EXPECT_EQ(_ucalloc(h, SIZE_MAX / 2, 4), nullptr); /* overflowing count */

    /* grow to the end of the reservation, exactly */
    std::vector<void *> blocks;
    while (void *p = _ucalloc(h, 1, 8000))
        blocks.push_back(p);
    EXPECT_EQ(arena.committed, RESERVE);
    EXPECT_EQ(stats()._provided, RESERVE);
    for (void *p : blocks)
        free(p);
    free(big);
    EXPECT_EQ(stats()._used, 0u);
    /* the steps continued each other, so all is one free block again */
    EXPECT_GT(stats()._max_free, RESERVE - 1024);
}

/* called through a pointer the compiler cannot see through: the test
 * looks at blocks that realloc kept, which it would warn about */
void *(*volatile re)(void *, size_t) = realloc;

TEST_F(Heap, ReallocKeepsBlocksInTheirHeap)
{
    char *p = static_cast<char *>(_ucalloc(h, 1, 40));
    ASSERT_NE(p, nullptr);
    strcpy(p, "shared heap block");
    char *blocker = static_cast<char *>(_ucalloc(h, 1, 40)); /* no room behind p */

    char *q = static_cast<char *>(re(p, 3000));
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(inside(q));
    EXPECT_STREQ(q, "shared heap block");
    char *r = static_cast<char *>(re(q, 20)); /* shrinks in place */
    EXPECT_EQ(r, q);
    EXPECT_STREQ(r, "shared heap block");

    /* grows into the free block behind it, in place */
    free(blocker);
    char *s = static_cast<char *>(re(r, 200));
    EXPECT_TRUE(inside(s));
    EXPECT_STREQ(s, "shared heap block");

    /* too large for the heap: null, the block kept */
    errno = 0;
    EXPECT_EQ(re(s, RESERVE), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_STREQ(s, "shared heap block");

    EXPECT_EQ(re(s, 0), nullptr); /* frees it */
    EXPECT_EQ(stats()._used, 0u);
}

TEST_F(Heap, OrdinaryBlocksGoToTheHost)
{
    free(nullptr);
    char *m = static_cast<char *>(malloc(64));
    ASSERT_NE(m, nullptr);
    EXPECT_FALSE(inside(m));
    strcpy(m, "private");
    m = static_cast<char *>(realloc(m, 100000));
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m, "private");
    free(m);
    char *n = static_cast<char *>(realloc(nullptr, 10));
    ASSERT_NE(n, nullptr);
    free(n);
    EXPECT_EQ(stats()._used, 0u);
}

TEST_F(Heap, OpenCloseAndDestroy)
{
    EXPECT_EQ(_uopen(h), 0); /* opens are counted */
    EXPECT_EQ(_uclose(h), 0);

    void *p = _ucalloc(h, 1, 10);
    errno = 0;
    EXPECT_EQ(_udestroy(h, 0), -1); /* blocks in use */
    EXPECT_EQ(errno, EBUSY);
    free(p);

    EXPECT_EQ(_uclose(h), 0);
    /* closed here: its blocks are no longer told apart by this process */
    EXPECT_EQ(_uclose(h), -1);
    EXPECT_EQ(_udestroy(h, 0), 0);
    EXPECT_EQ(_uopen(h), -1); /* destroyed */
    EXPECT_EQ(_ucalloc(h, 1, 1), nullptr);
    h = nullptr;

    char other[64];
    EXPECT_EQ(_uopen(reinterpret_cast<Heap_t>(other)), -1);
    EXPECT_EQ(_uopen(nullptr), -1);
    EXPECT_EQ(_ucreate(nullptr, STEP, 1, 5, nullptr, nullptr), nullptr);
    EXPECT_EQ(_ucreate(arena.base, 64, 1, 5, nullptr, nullptr), nullptr);
    EXPECT_EQ(_ucreate(arena.base, STEP, 1, 8, nullptr, nullptr), nullptr);
}

TEST_F(Heap, DestroyGivesBackGrownMemoryThroughTheReleaseCallback)
{
    _uclose(h);
    h = _ucreate(arena.base, STEP, _BLOCK_CLEAN, _HEAP_REGULAR | _HEAP_SHARED, grow_contiguous,
                 release_step);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(_uopen(h), 0);
    /* a step away from the last one makes a region of its own */
    arena.committed += STEP;
    void *p = _ucalloc(h, 1, STEP - 16);
    ASSERT_NE(p, nullptr);
    EXPECT_GE(static_cast<char *>(p), arena.base + 2 * STEP);
    /* that region was too small for the block; the next step continued it */
    EXPECT_EQ(arena.asked.size(), 2u);
    free(p);
    ASSERT_EQ(_uclose(h), 0);
    EXPECT_EQ(_udestroy(h, 0), 0);
    h = nullptr;
    EXPECT_EQ(arena.released, 2 * STEP);
}

TEST_F(Heap, FreeingABlockTwiceIsABrokenInvariant)
{
    char *a = static_cast<char *>(_ucalloc(h, 1, 32));
    char *b = static_cast<char *>(_ucalloc(h, 1, 32));
    ASSERT_TRUE(a && b);
    free(a);
    ts::Outcome o = ts::Process(
                        [&] {
                            if (_uopen(h) != 0)
                                return 1;
                            /* hides the fault from the compiler */
                            void (*volatile release)(void *) = free;
                            release(b); /* merges into a's free space */
                            release(b);
                            return 0;
                        },
                        ts::Process::OUT_ERR)
                        .finish();
    EXPECT_EQ(o.err.rfind(
                  "Assertion failed: b->state == USED, file platform/runtime/heap.cpp, line ", 0),
              0u)
        << o.err;
    ASSERT_TRUE(WIFSIGNALED(o.status));
    EXPECT_EQ(WTERMSIG(o.status), SIGABRT);
    /* the child's first free went to the shared heap; and the child died
     * holding the heap's lock, which passes on to the next process */
    EXPECT_EQ(stats()._used, 0u);
}

/* Two processes, one heap at one address: blocks allocated in either are
 * freed in the other, and growth by one is seen by both. */
TEST_F(Heap, SharedBetweenTwoProcesses)
{
    char *mine = static_cast<char *>(_ucalloc(h, 1, 100));
    ASSERT_NE(mine, nullptr);
    strcpy(mine, "from the parent");

    ts::Gate word; /* the child's block, which a byte cannot carry */
    ts::Holder child(
        [&] {
            /* a forked child opens the heap as any further process does */
            int ok = _uopen(h) == 0 && strcmp(mine, "from the parent") == 0;
            free(mine);
            char *theirs = static_cast<char *>(_ucalloc(h, 1, STEP)); /* grows */
            ok = ok && theirs != nullptr;
            if (theirs)
                strcpy(theirs, "from the child");
            ok = ok && write(word.write_end(), &theirs, sizeof theirs) == sizeof theirs;
            return ok ? 0 : 1;
        },
        [&] {
            _uclose(h);
            return 0;
        });
    ASSERT_EQ(child.report(), 0);
    char *theirs = nullptr;
    ASSERT_EQ(read(word.read_end(), &theirs, sizeof theirs), ssize_t(sizeof theirs));
    EXPECT_STREQ(theirs, "from the child");
    /* the child's growth (its copy of the arena count is its own, but the
     * heap's statistics are shared) */
    EXPECT_EQ(stats()._provided, 2 * STEP);
    free(theirs);
    EXPECT_EQ(stats()._used, 0u);
    EXPECT_EQ(child.go(), 0);
}

} // namespace

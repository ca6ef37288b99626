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

#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gate.h"
#include "heap_record.h"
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

/* A fresh reserve of shared memory with STEP of it in use, made the
 * grow callbacks' arena; false when it cannot be mapped. */
bool map_arena(Arena &arena)
{
    void *mem = mmap(nullptr, RESERVE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED)
        return false;
    arena = Arena{static_cast<char *>(mem), STEP, RESERVE, {}, 0};
    g_arena = &arena;
    return true;
}

/* A shared heap over the arena's first step, growing contiguously. */
Heap_t create_heap(const Arena &arena)
{
    return _ucreate(arena.base, STEP, _BLOCK_CLEAN, _HEAP_REGULAR | _HEAP_SHARED, grow_contiguous,
                    nullptr);
}

class Heap : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(map_arena(arena));
        h = create_heap(arena);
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

namespace {

/* A heap inside the section of a lock whose undo log covers it, as the
 * library's arena heap is: a replay of the log, as the lock's next owner
 * makes it after a death in the section, must put back every block the
 * section freed, contents and all, whatever the section did with the
 * memory afterwards. */
class GuardedHeap : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(map_arena(arena));
        __libc_undo_init(&log);
        enter();
        h = create_heap(arena);
        const bool opened = h && _uopen(h) == 0;
        leave();
        ASSERT_TRUE(opened);
    }
    void TearDown() override
    {
        if (h) {
            enter();
            _uclose(h);
            leave();
        }
        munmap(arena.base, RESERVE);
    }
    void enter()
    {
        const __libc_UndoSection section = {&log, arena.base, RESERVE, nullptr, nullptr};
        __libc_undo_enter(&section);
    }
    void leave()
    {
        __libc_undo_leave();
    }
    /* what the next owner does after a death in the section */
    void replay()
    {
        __libc_undo_repair(&log, arena.base, RESERVE);
        __libc_undo_leave();
    }
    size_t used()
    {
        _HEAPSTATS s{};
        enter();
        const int r = _ustats(h, &s);
        leave();
        EXPECT_EQ(r, 0);
        return s._used;
    }
    static void fill(char *p, size_t n)
    {
        for (size_t i = 0; i < n; i++)
            p[i] = char(i * 7 + 3);
    }
    static bool filled(const char *p, size_t n)
    {
        for (size_t i = 0; i < n; i++)
            if (p[i] != char(i * 7 + 3))
                return false;
        return true;
    }
    Arena arena;
    __libc_UndoLog log;
    Heap_t h = nullptr;
};

/* What a replay must bring back: every block's place, size and state in
 * every region, the contents of each block in use, the free list and the
 * heap's figures.  A free block's bytes past its link mean nothing. */
struct HeapImage {
    std::vector<std::pair<const char *, size_t>> blocks; /* size, with the state in bit 0 */
    std::map<const char *, std::vector<char>> contents;
    std::vector<const void *> free_list;
    size_t used, provided;
    bool operator==(const HeapImage &) const = default;
};

/* The first way in which `got` is not `want`, for a failure's message. */
std::string difference(const HeapImage &want, const HeapImage &got)
{
    auto where = [](const void *p) {
        char buf[32];
        snprintf(buf, sizeof buf, "%p", p);
        return std::string(buf);
    };
    for (size_t i = 0; i < std::min(want.blocks.size(), got.blocks.size()); i++)
        if (want.blocks[i] != got.blocks[i])
            return "block " + where(want.blocks[i].first) + " of size and state " +
                   std::to_string(want.blocks[i].second) + " is " + where(got.blocks[i].first) +
                   " of " + std::to_string(got.blocks[i].second);
    if (want.blocks.size() != got.blocks.size())
        return std::to_string(got.blocks.size()) + " blocks, not " + std::to_string(want.blocks.size());
    for (const auto &[p, c] : want.contents)
        if (got.contents.at(p) != c)
            return "the contents of the block at " + where(p);
    if (want.free_list != got.free_list)
        return "the free list";
    return "used " + std::to_string(got.used) + " of " + std::to_string(want.used) + ", provided " +
           std::to_string(got.provided) + " of " + std::to_string(want.provided);
}

HeapImage image_of(Heap_t h)
{
    HeapImage im;
    for (const heap_record::Region *r = &h->first; r; r = r->next)
        for (const char *p = r->start; p < r->end;) {
            const auto *b = reinterpret_cast<const heap_record::Block *>(p);
            const bool used = b->state == heap_record::USED;
            im.blocks.emplace_back(p, b->size | (used ? 1 : 0));
            if (used)
                im.contents[p] = std::vector<char>(p + sizeof *b, p + b->size);
            if (b->size == 0)
                break;
            p += b->size;
        }
    for (const heap_record::FreeBlock *f = h->free_list; f; f = f->next)
        im.free_list.push_back(f);
    im.used = h->used;
    im.provided = h->provided;
    return im;
}

/* Sections of random allocations, frees and reallocs, each ended by a
 * death after a random number of steps (or at a commit point the library
 * also makes, a checkpoint): whatever the section did with the memory, the
 * replay puts the heap back as it was at the section's start or its last
 * commit.  The owners of the blocks handed out write all of them, unsaved,
 * as the library's code does. */
TEST_F(GuardedHeap, ReplayAfterAnyMixOfWorkPutsTheHeapBack)
{
    std::mt19937 rnd(12345);
    std::vector<std::pair<char *, size_t>> live;
    auto size_of = [&] {
        switch (rnd() % 8) {
        case 0:
            return size_t(4300 + rnd() % 6000); /* past what a free saves whole */
        case 1:
            return size_t(1000 + rnd() % 3000);
        default:
            return size_t(1 + rnd() % 300);
        }
    };
    auto step = [&] {
        const unsigned what = live.empty() ? 0 : rnd() % 3;
        if (what == 0 || live.size() < 8) {
            const size_t n = size_of();
            char *p = static_cast<char *>(_ucalloc(h, 1, n));
            if (p) {
                memset(p, int(rnd()), n);
                live.emplace_back(p, n);
            }
        } else {
            const size_t i = rnd() % live.size();
            if (what == 1) {
                free(live[i].first);
                live[i] = live.back();
                live.pop_back();
            } else {
                /* the owner writes what is new to it: all of a moved
                 * block, or what lies past its own block's end */
                const auto *was = reinterpret_cast<heap_record::Block *>(live[i].first) - 1;
                const size_t own = was->size - sizeof *was;
                const size_t n = size_of();
                char *p = static_cast<char *>(realloc(live[i].first, n));
                if (p) {
                    const size_t from = p == live[i].first ? own : 0;
                    if (n > from)
                        memset(p + from, int(rnd()), n - from);
                    live[i] = {p, n};
                }
            }
        }
    };
    for (int round = 0; round < 3000; round++) {
        /* a committed section first, so that the heap is in pieces */
        enter();
        for (int i = int(rnd() % 6); i > 0; i--)
            step();
        while (live.size() > 60) { /* keep the heap within the arena */
            free(live.back().first);
            live.pop_back();
        }
        leave();
        enter();
        HeapImage before = image_of(h);
        const int steps = 1 + int(rnd() % 12);
        for (int i = 0; i < steps && log.capacity - log.used > 12000; i++) {
            step();
            if (rnd() % 4 == 0) {
                __libc_undo_checkpoint();
                if (log.used == 0)
                    before = image_of(h);
            }
        }
        replay();
        const HeapImage after = image_of(h);
        ASSERT_TRUE(after == before) << "round " << round << ": " << difference(before, after);
        /* the section's work is gone with it: go on from the blocks the
         * image holds (a checkpoint kept some of it) */
        live.clear();
        for (const auto &[p, c] : after.contents)
            live.emplace_back(const_cast<char *>(p) + sizeof(heap_record::Block), c.size());
    }
}

struct ReuseCase {
    const char *name;
    size_t freed;   /* the block the section frees */
    size_t taken;   /* what it asks for afterwards */
    bool by_growth; /* by growing a block just before the freed one */
    bool in_place;  /* and the growth takes the freed block's place */
};

void PrintTo(const ReuseCase &c, std::ostream *os)
{
    *os << c.name;
}

class GuardedHeapReuse : public GuardedHeap, public ::testing::WithParamInterface<ReuseCase> {};

TEST_P(GuardedHeapReuse, ReplayBringsBackAFreedBlockTheSectionHandedOutAgain)
{
    const ReuseCase &c = GetParam();
    enter();
    char *before = static_cast<char *>(_ucalloc(h, 1, 64));
    char *a = static_cast<char *>(_ucalloc(h, 1, c.freed));
    ASSERT_TRUE(before && a);
    fill(a, c.freed);
    memset(before, 0x11, 64);
    leave();
    const size_t used_before = used();

    /* hide from the compiler that the section's blocks are used after
     * their free: the replay makes them live again */
    void (*volatile release)(void *) = free;
    void *(*volatile resize)(void *, size_t) = realloc;
    enter();
    release(a);
    char *b;
    if (c.by_growth) {
        b = static_cast<char *>(resize(before, c.taken));
        ASSERT_EQ(b == before, c.in_place);
    } else {
        b = static_cast<char *>(_ucalloc(h, 1, c.taken));
    }
    ASSERT_NE(b, nullptr);
    /* the new owner's stores are not saved (nor, when it grew its own
     * block, its stores to what was its block before) */
    const size_t own = c.by_growth ? 64 : 0;
    memset(b + own, 0xEE, c.taken - own);
    replay();

    EXPECT_TRUE(filled(a, c.freed));
    for (int i = 0; i < 64; i++)
        ASSERT_EQ(before[i], 0x11);
    EXPECT_EQ(used(), used_before);
    /* the heap's records are back too: both blocks are in use again */
    enter();
    release(a);
    release(before);
    leave();
    EXPECT_EQ(used(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GuardedHeapReuse,
    ::testing::Values(ReuseCase{"SameSize", 8000, 8000, false, false},
                      ReuseCase{"FrontOfIt", 8000, 3000, false, false},
                      ReuseCase{"GrownInto", 8000, 6000, true, true},
                      /* too big to save in the log: passed over */
                      ReuseCase{"TooBigToSave", 20000, 20000, false, false},
                      ReuseCase{"TooBigToGrowInto", 20000, 15000, true, false}),
    [](const ::testing::TestParamInfo<ReuseCase> &i) { return std::string(i.param.name); });

} // namespace

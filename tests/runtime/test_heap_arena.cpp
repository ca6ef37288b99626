/*
 * A shared heap the way the library keeps one: inside named shared memory
 * of the kernel, committed 64 KB at a time by a grow callback that keeps
 * its count inside the arena.  The second process is this program started
 * again (not forked), so it maps the arena by name and finds the grow
 * callback in its own copy of the program, loaded at another address.
 */
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "libc.h"
#include "os2.h"
#include "process.h"

namespace {

constexpr size_t STEP = 0x10000;
constexpr size_t RESERVE = 0x200000;
const char *const NAME = "\\SHAREMEM\\MORVA0_RUNTIME_HEAP_TEST";
const char *const SIDE = "MORVA0_RUNTIME_HEAP_SIDE";

/* The arena's first record, as the library's SharedData starts. */
struct Head {
    uint32_t size; /* bytes committed from the arena's start */
    Heap_t heap;
    char *first;  /* a block of the first process */
    char *second; /* a block of the second process */
    void *second_grow; /* where the second process had the callback */
};

Head *g_head;

void *arena_grow(Heap_t, size_t *psize, int *pclean)
{
    size_t n = (*psize + STEP - 1) & ~(STEP - 1);
    if (g_head->size + n > RESERVE)
        return nullptr;
    char *end = reinterpret_cast<char *>(g_head) + g_head->size;
    if (DosSetMem(end, n, PAG_COMMIT | PAG_DEFAULT) != NO_ERROR)
        return nullptr;
    *pclean = 1;
    *psize = n;
    g_head->size += uint32_t(n);
    return end;
}

TEST(HeapArena, AllocatedInOneProcessFreedInAnother)
{
    void *mem = nullptr;
    ASSERT_EQ(DosAllocSharedMem(&mem, NAME, RESERVE, PAG_READ | PAG_WRITE), NO_ERROR);
    ASSERT_EQ(DosSetMem(mem, STEP, PAG_COMMIT | PAG_DEFAULT), NO_ERROR);
    g_head = static_cast<Head *>(mem);
    g_head->size = STEP;
    g_head->heap = _ucreate(g_head + 1, STEP - sizeof(Head), _BLOCK_CLEAN,
                            _HEAP_REGULAR | _HEAP_SHARED, arena_grow, nullptr);
    ASSERT_NE(g_head->heap, nullptr);
    ASSERT_EQ(_uopen(g_head->heap), 0);
    g_head->first = static_cast<char *>(_ucalloc(g_head->heap, 1, 64));
    ASSERT_NE(g_head->first, nullptr);
    strcpy(g_head->first, "from the first");

    ASSERT_EQ(ts::Process({"/proc/self/exe"}, {std::string(SIDE) + "=1"}).finish().status, 0);

    ASSERT_NE(g_head->second, nullptr);
    EXPECT_STREQ(g_head->second, "from the second");
    /* the second process grew the heap, through the arena's count, by
     * what the free end lacked: three steps */
    EXPECT_EQ(g_head->size, 4 * STEP);
    _HEAPSTATS st{};
    ASSERT_EQ(_ustats(g_head->heap, &st), 0);
    EXPECT_EQ(st._provided, 4 * STEP - sizeof(Head));
    free(g_head->second);
    ASSERT_EQ(_ustats(g_head->heap, &st), 0);
    EXPECT_EQ(st._used, 0u);
    /* and the heap grows here again, with the count the other left */
    void *big = _ucalloc(g_head->heap, 1, 6 * STEP);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(g_head->size, 7 * STEP);
    free(big);
    /* A forked child is not given the arena: its memory is gone there,
     * and the child's free must not look for blocks in it. */
    pid_t pid = ts::fork_child([] {
        void *p = malloc(64);
        p = realloc(p, 100000);
        free(p);
        return p ? 0 : 1;
    });
    EXPECT_EQ(ts::wait_status(pid), 0);

    if (g_head->second_grow == reinterpret_cast<void *>(arena_grow))
        printf("note: both processes were loaded at one address\n");
    EXPECT_EQ(_uclose(g_head->heap), 0);
    EXPECT_EQ(_udestroy(g_head->heap, 0), 0);
    EXPECT_EQ(DosFreeMem(mem), NO_ERROR);
}

/* The second process: this program again, which does its part before
 * the tests would start and ends with 0 when all went as expected. */
__attribute__((constructor)) void second_process()
{
    if (!getenv(SIDE))
        return;
    void *mem = nullptr;
    if (DosGetNamedSharedMem(&mem, NAME, PAG_READ | PAG_WRITE) != NO_ERROR)
        _exit(1);
    g_head = static_cast<Head *>(mem);
    if (_uopen(g_head->heap) != 0 || strcmp(g_head->first, "from the first") != 0)
        _exit(2);
    free(g_head->first);
    g_head->second = static_cast<char *>(_ucalloc(g_head->heap, 1, 4 * STEP - 1000));
    if (!g_head->second)
        _exit(3);
    strcpy(g_head->second, "from the second");
    g_head->second_grow = reinterpret_cast<void *>(arena_grow);
    _exit(_uclose(g_head->heap) == 0 ? 0 : 4);
}

} // namespace

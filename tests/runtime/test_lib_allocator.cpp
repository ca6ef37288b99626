/* A program that brings its own malloc: a block the library allocates and
 * frees must go back to that allocator, not to the one after the shared
 * object (a sanitizer's allocator is the everyday case of this).  The
 * program's allocator here tags its blocks; the C library's free would
 * abort on a tagged pointer. */
#include <errno.h>
#include <semaphore.h>
#include <stdint.h>
#include <string.h>
#include <time.h>

#include <atomic>

#include <gtest/gtest.h>

#include "morva0.h"

extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void __libc_free(void *);

namespace {

constexpr uint64_t TAG = 0x6d6f727661304d41ull;
constexpr size_t HEAD = 16;
std::atomic<long> g_tagged_frees{0};

bool tagged(void *p)
{
    return p && *reinterpret_cast<uint64_t *>(static_cast<char *>(p) - HEAD) == TAG;
}

void *tag(void *raw)
{
    if (!raw)
        return nullptr;
    *static_cast<uint64_t *>(raw) = TAG;
    return static_cast<char *>(raw) + HEAD;
}

} // namespace

extern "C" void *malloc(size_t n)
{
    return tag(__libc_malloc(n + HEAD));
}

extern "C" void *calloc(size_t k, size_t n)
{
    if (n && k > (SIZE_MAX - HEAD) / n)
        return nullptr;
    return tag(__libc_calloc(1, k * n + HEAD));
}

extern "C" void free(void *p)
{
    if (!tagged(p)) {
        __libc_free(p); /* not ours: blocks of the C library's own paths */
        return;
    }
    g_tagged_frees++;
    char *raw = static_cast<char *>(p) - HEAD;
    *reinterpret_cast<uint64_t *>(raw) = 0;
    __libc_free(raw);
}

extern "C" void *realloc(void *p, size_t n)
{
    if (!tagged(p))
        return p ? __libc_realloc(p, n) : malloc(n);
    return tag(__libc_realloc(static_cast<char *>(p) - HEAD, n + HEAD));
}

namespace {

sem_t g_ran;

void ran(void *)
{
    sem_post(&g_ran);
}

TEST(ProgramAllocator, LibraryGivesBlocksBackToIt)
{
    sem_init(&g_ran, 0, 0);
    long before = g_tagged_frees.load();
    ASSERT_GT(_beginthread(ran, nullptr, 0, nullptr), 0) << strerror(errno);
    timespec limit;
    clock_gettime(CLOCK_REALTIME, &limit);
    limit.tv_sec += 30;
    ASSERT_EQ(sem_timedwait(&g_ran, &limit), 0);
    /* the thread's start record was freed before the routine ran */
    EXPECT_GT(g_tagged_frees.load(), before);
    sem_destroy(&g_ran);
}

} // namespace

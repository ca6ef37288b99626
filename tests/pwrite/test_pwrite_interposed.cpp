/*
 * pread and pwrite through libmorva0.so in a program that has another
 * library's pread64 and pwrite64 behind it (interposer.cpp): the
 * library's calls reach that one, as the program's would without the
 * library, and not the system call straight away.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "temp_file.h"

extern "C" unsigned long interposer_calls;

TEST(PwriteInterposed, CallsReachTheLibraryBehind)
{
    ts::TempFile f;
    ASSERT_GE(f.fd, 0);
    char buf[64] = "through whatever comes next";
    struct {
        const char *name;
        ssize_t (*call)(int, void *, size_t, off_t);
    } cases[] = {
        {"pwrite", [](int fd, void *b, size_t n, off_t o) { return pwrite(fd, b, n, o); }},
        {"pwrite64", [](int fd, void *b, size_t n, off_t o) { return pwrite64(fd, b, n, o); }},
        {"pread", [](int fd, void *b, size_t n, off_t o) { return pread(fd, b, n, o); }},
        {"pread64", [](int fd, void *b, size_t n, off_t o) { return pread64(fd, b, n, o); }},
    };
    for (auto &c : cases)
        for (int round = 0; round < 3; round++) {
            const unsigned long before = __atomic_load_n(&interposer_calls, __ATOMIC_RELAXED);
            EXPECT_EQ(c.call(f.fd, buf, sizeof buf, 0), ssize_t(sizeof buf)) << c.name;
            EXPECT_EQ(__atomic_load_n(&interposer_calls, __ATOMIC_RELAXED), before + 1)
                << c.name << " round " << round;
        }
}

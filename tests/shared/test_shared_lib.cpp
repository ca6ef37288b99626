/*
 * The shared layer's exports, through libmorva0.so as programs use it.
 */
#include <dlfcn.h>
#include <link.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "morva0.h"
#include "process.h"
#include "temp_file.h"

namespace {

const std::string STATS = MORVA0_TEST_BIN_DIR "/shared_helper_stats";

bool ends_with(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

/* The object that a call by name reaches first, in the program's search
 * order.  A sanitizer's run-time comes before everything and forwards to
 * the next definition, so it is passed over. */
std::string first_definition(const char *name)
{
    void *self = dlopen(nullptr, RTLD_LAZY | RTLD_NOLOAD);
    link_map *map = nullptr;
    if (!self || dlinfo(self, RTLD_DI_LINKMAP, &map) != 0)
        return "";
    for (; map; map = map->l_next) {
        std::string obj = map->l_name;
        if (obj.find("/libasan.") != std::string::npos ||
            obj.find("/libubsan.") != std::string::npos ||
            obj.find("/libtsan.") != std::string::npos)
            continue;
        void *h = dlopen(obj.empty() ? nullptr : obj.c_str(), RTLD_LAZY | RTLD_NOLOAD);
        void *sym = h ? dlsym(h, name) : nullptr;
        Dl_info info;
        /* dlsym also searches the object's dependencies: count only a
         * definition of the object itself */
        if (sym && dladdr(sym, &info) && dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD) == h)
            return info.dli_fname;
    }
    return "";
}

} // namespace

TEST(SharedExports, BindToTheLibrary)
{
    for (const char *name : {"close", "pread", "pread64", "pwrite", "pwrite64", "print_stats"})
        EXPECT_TRUE(ends_with(first_definition(name), "/" MORVA0_LIBRARY_FILE))
            << name << " is from " << first_definition(name);
}

/* The first process of an instance: nothing has used the heap but the
 * start-up itself.  The heap's first block is the first step less the
 * arena's root record (88 bytes), the global mutex's undo log (16392
 * bytes) in it, rounded up to 16512, and the room kept for process
 * records (512 blocks of 64 bytes). */
TEST(SharedPrintStats, FirstStart)
{
    ts::Outcome o = ts::Process({STATS}, ts::instance_env(ts::sub_instance("stats"))).finish();
    EXPECT_EQ(o.status, 0);
    const std::string &out = o.out;
    const char expect[] = "Reserved memory size:  2097152 bytes\n"
                          "Committed memory size: 65536 bytes\n"
                          "Heap size total:       16256 bytes\n"
                          "Heap size used now:    ";
    ASSERT_EQ(out.compare(0, sizeof expect - 1, expect), 0) << out;
    int used = -1;
    char tail[16] = "";
    ASSERT_EQ(sscanf(out.c_str() + sizeof expect - 1, "%d%15[^\n]", &used, tail), 2) << out;
    EXPECT_STREQ(tail, " bytes");
    EXPECT_GT(used, 0);
    EXPECT_LT(used, 65456);
    EXPECT_TRUE(ends_with(out, " bytes\n")) << out;
}

TEST(SharedClose, IsTheRuntimesCloseWithoutLocks)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_EQ(close(fds[0]), 0);
    errno = 0;
    EXPECT_EQ(close(fds[0]), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(close(fds[1]), 0);
    errno = 0;
    EXPECT_EQ(close(-1), -1);
    EXPECT_EQ(errno, EBADF);

    ts::TempFile f;
    EXPECT_EQ(close(f.fd), 0);
    EXPECT_EQ(close(f.fd), -1);
    EXPECT_EQ(errno, EBADF);
    f.fd = -1;
}

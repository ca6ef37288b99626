/* The instance's range for shared memory: its first process chooses the
 * size (the setting, else its address space limit), every later process
 * reserves exactly that, one that cannot is refused without joining, and
 * the allocator keeps inside it. */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "kcore_support.h"
#include "kmem_support.h"
#include "memsys.h"

namespace {

constexpr size_t MB = size_t(1) << 20;

/* A sanitizer reserves its shadow memory at start, far more address space
 * than the limits here leave. */
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool LIMITS_WORK = false;
#else
constexpr bool LIMITS_WORK = true;
#endif

bool limits_address_space(const std::string &shell)
{
    return shell.find("ulimit -v ") != std::string::npos &&
           shell.find("ulimit -v unlimited") == std::string::npos;
}

/* The bytes of address space reserved in process pid from the range's
 * base on: the run of mappings that follow each other from there (the
 * reservation, and the views of objects placed inside it).  The mapping
 * that holds the base may start below it: the system merges the
 * reservation with a like one of a sanitizer's just below. */
size_t reserved_range(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/maps";
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return 0;
    const uintptr_t base = kern::MEM_RANGE_BASE;
    uintptr_t end = 0;
    char line[512];
    while (fgets(line, sizeof line, f)) {
        unsigned long a, b;
        if (sscanf(line, "%lx-%lx", &a, &b) != 2)
            continue;
        if ((a <= base && base < b) || (end && a == end))
            end = b;
    }
    fclose(f);
    return end ? end - base : 0;
}

/* How the instance's first process is started, and the range it must
 * choose (0: it must refuse to start, saying why). */
struct Choice {
    const char *shell;
    size_t size;
};

const Choice choices[] = {
    {"export MORVA0_RANGE_SIZE=32M", 32 * MB},
    {"export MORVA0_RANGE_SIZE=30m", 32 * MB}, /* rounded up to whole 4 MB steps */
    {"export MORVA0_RANGE_SIZE=16777216", 16 * MB},
    {"export MORVA0_RANGE_SIZE=65536K", 64 * MB},
    {"export MORVA0_RANGE_SIZE=64G", 64 * 1024 * MB},
    {"ulimit -v 1000000", 244 * MB}, /* a quarter of the limit, in whole steps */
    {"ulimit -v 100000", 24 * MB},
    {"ulimit -v 60000", 16 * MB}, /* never less than the least range */
    {"ulimit -v 1000000; export MORVA0_RANGE_SIZE=64M", 64 * MB},
    {"export MORVA0_RANGE_SIZE=", 0},
    {"export MORVA0_RANGE_SIZE=abc", 0},
    {"export MORVA0_RANGE_SIZE=15M", 0},
    {"export MORVA0_RANGE_SIZE=65G", 0},
    {"export MORVA0_RANGE_SIZE=16MB", 0},
    {"export MORVA0_RANGE_SIZE=-16M", 0},
    {"export MORVA0_RANGE_SIZE=' 32M'", 0},
    {"export MORVA0_RANGE_SIZE=1e9", 0},
    {"export MORVA0_RANGE_SIZE=99999999999999999999999999", 0},
};

class RangeChoice : public testing::TestWithParam<Choice> {};

TEST_P(RangeChoice, FirstProcessChoosesLaterOnesReserveTheSame)
{
    if (!LIMITS_WORK && limits_address_space(GetParam().shell))
        GTEST_SKIP() << "the sanitizer needs more address space itself";
    std::string inst = kt::fresh_instance("range");
    std::string shell = std::string(GetParam().shell) + "; exec 2>&1";
    kt::Helper first({"cm:R", "ready", "wait"}, inst.c_str(), shell.c_str());
    if (GetParam().size == 0) {
        std::string out = first.rest();
        EXPECT_NE(out.find("is not a size for the shared memory range"), std::string::npos) << out;
        int st = first.status();
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 127) << "status " << st;
        EXPECT_TRUE(kt::instance_files(inst).empty());
        return;
    }
    ASSERT_EQ(first.line(), "cm:R 0");
    ASSERT_EQ(first.line(), "ready 0");
    EXPECT_EQ(reserved_range(first.pid), GetParam().size);
    /* one that would choose otherwise, by the setting and by no limit */
    for (const char *later : {"export MORVA0_RANGE_SIZE=1G", "ulimit -v unlimited"}) {
        kt::Helper next({"om:R", "ready", "wait"}, inst.c_str(), later);
        EXPECT_EQ(next.line(), "om:R 0") << later;
        EXPECT_EQ(next.line(), "ready 0") << later;
        EXPECT_EQ(reserved_range(next.pid), GetParam().size) << later;
        next.go();
        EXPECT_TRUE(kt::exited_ok(next.status())) << later;
    }
    first.go();
    EXPECT_TRUE(kt::exited_ok(first.status()));
}

INSTANTIATE_TEST_SUITE_P(Table, RangeChoice, testing::ValuesIn(choices),
                         [](const testing::TestParamInfo<Choice> &i) {
                             return "case" + std::to_string(i.index);
                         });

TEST(Range, CreatorThatCannotReserveItsChoiceLeavesNoInstance)
{
    if (!LIMITS_WORK)
        GTEST_SKIP() << "the sanitizer needs more address space itself";
    std::string inst = kt::fresh_instance("range");
    kt::Helper first({"cm:R"}, inst.c_str(),
                     "ulimit -v 500000; export MORVA0_RANGE_SIZE=1G; exec 2>&1");
    std::string out = first.rest();
    std::string block = std::string("/dev/shm/morva0.") + std::to_string(geteuid()) + "." + inst +
                        ".sys";
    EXPECT_NE(out.find("cannot reserve the address range 0x7e8000000000-0x7e8040000000 (1024 MB) "
                       "that the system instance " +
                       block + " keeps for shared memory: Cannot allocate memory"),
              std::string::npos)
        << out;
    int st = first.status();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 127) << "status " << st;
    EXPECT_TRUE(kt::instance_files(inst).empty());
    /* the next process makes the instance anew, with its own choice */
    kt::Helper next({"cm:R", "ready", "wait"}, inst.c_str(), "export MORVA0_RANGE_SIZE=32M");
    EXPECT_EQ(next.line(), "cm:R 0");
    EXPECT_EQ(next.line(), "ready 0");
    EXPECT_EQ(reserved_range(next.pid), 32 * MB);
    next.go();
    EXPECT_TRUE(kt::exited_ok(next.status()));
}

/* Sets an environment variable for the helpers started while it lives. */
struct ScopedEnv {
    std::string name, old;
    bool had;
    ScopedEnv(const char *n, const std::string &value) : name(n)
    {
        const char *v = getenv(n);
        had = v != nullptr;
        old = v ? v : "";
        setenv(n, value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        if (had)
            setenv(name.c_str(), old.c_str(), 1);
        else
            unsetenv(name.c_str());
    }
};

TEST(Range, AllocatorPlacesObjectsOnlyInsideTheInstancesRange)
{
    ScopedEnv inst("MORVA0_SYSTEM", kt::fresh_instance("range"));
    ScopedEnv size("MORVA0_RANGE_SIZE", "16M");
    km::MemHelper h;
    const uintptr_t base = kern::MEM_RANGE_BASE, end = base + 16 * MB;
    EXPECT_EQ(h.cmd("alloc 1000001"), "8 0") << "more than the whole range";
    std::vector<unsigned long> got;
    for (int i = 0; i < 16; i++) {
        unsigned long rc = 1, a = 0;
        ASSERT_EQ(sscanf(h.cmd("alloc 100000").c_str(), "%lx %lx", &rc, &a), 2);
        ASSERT_EQ(rc, 0u) << "object " << i;
        EXPECT_TRUE(a >= base && a + MB <= end) << std::hex << a;
        got.push_back(a);
    }
    EXPECT_EQ(h.cmd("alloc 1000"), "8 0") << "the range is full";
    EXPECT_EQ(h.cmd("free " + km::hex(reinterpret_cast<void *>(got[7]))), "0");
    EXPECT_EQ(h.cmd("alloc 100000"), "0 " + km::hex(reinterpret_cast<void *>(got[7])));
    EXPECT_TRUE(kt::exited_ok(h.finish()));
}

} // namespace

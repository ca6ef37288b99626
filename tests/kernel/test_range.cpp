/* The instance's range for shared memory: its first process chooses the
 * size (the setting, else its address space limit), every later process
 * reserves exactly that, one that cannot is refused without joining, and
 * the allocator keeps inside it. */
#include <gtest/gtest.h>

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>

#include <ostream>
#include <string>
#include <vector>

#include "kernel_support.h"
#include "memsys.h"
#include "process.h"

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

/* What the test listing shows for a case. */
void PrintTo(const Choice &c, std::ostream *os)
{
    *os << c.shell;
}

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
    std::string inst = ts::sub_instance("range");
    ts::Process first(ts::after_shell(GetParam().shell, kt::kcore_helper({"cm:R", "ready", "wait"})),
                      ts::instance_env(inst), ts::Process::OUT_ERR);
    if (GetParam().size == 0) {
        ts::Outcome o = first.finish();
        EXPECT_EQ(o.out, "");
        EXPECT_NE(o.err.find("is not a size for the shared memory range"), std::string::npos)
            << o.err;
        EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == 127) << "status " << o.status;
        EXPECT_TRUE(kt::instance_files(inst).empty());
        return;
    }
    ASSERT_EQ(first.out().line(), "cm:R 0");
    ASSERT_EQ(first.out().line(), "ready 0");
    EXPECT_EQ(reserved_range(first.pid()), GetParam().size);
    /* one that would choose otherwise, by the setting and by no limit */
    for (const char *later : {"export MORVA0_RANGE_SIZE=1G", "ulimit -v unlimited"}) {
        ts::Process next(ts::after_shell(later, kt::kcore_helper({"om:R", "ready", "wait"})),
                         ts::instance_env(inst));
        EXPECT_EQ(next.out().line(), "om:R 0") << later;
        EXPECT_EQ(next.out().line(), "ready 0") << later;
        EXPECT_EQ(reserved_range(next.pid()), GetParam().size) << later;
        next.end_input();
        EXPECT_EQ(next.wait(), 0) << later;
    }
    first.end_input();
    EXPECT_EQ(first.wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, RangeChoice, testing::ValuesIn(choices),
                         [](const testing::TestParamInfo<Choice> &i) {
                             std::string name = "case" + std::to_string(i.index) + "_";
                             for (const char *c = i.param.shell; *c; c++)
                                 name += isalnum((unsigned char)*c) ? *c : '_';
                             return name;
                         });

TEST(Range, CreatorThatCannotReserveItsChoiceLeavesNoInstance)
{
    if (!LIMITS_WORK)
        GTEST_SKIP() << "the sanitizer needs more address space itself";
    std::string inst = ts::sub_instance("range");
    ts::Outcome o = ts::Process(ts::after_shell("ulimit -v 500000; export MORVA0_RANGE_SIZE=1G",
                                                kt::kcore_helper({"cm:R"})),
                                ts::instance_env(inst), ts::Process::OUT_ERR)
                        .finish();
    std::string block = ts::instance_block(inst);
    EXPECT_NE(o.err.find("cannot reserve the address range 0x7e8000000000-0x7e8040000000 "
                         "(1024 MB) that the system instance " +
                         block + " keeps for shared memory: Cannot allocate memory"),
              std::string::npos)
        << o.err;
    EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == 127) << "status " << o.status;
    EXPECT_TRUE(kt::instance_files(inst).empty());
    /* the next process makes the instance anew, with its own choice */
    ts::Process next(kt::kcore_helper({"cm:R", "ready", "wait"}),
                     {"MORVA0_SYSTEM=" + inst, "MORVA0_RANGE_SIZE=32M"});
    EXPECT_EQ(next.out().line(), "cm:R 0");
    EXPECT_EQ(next.out().line(), "ready 0");
    EXPECT_EQ(reserved_range(next.pid()), 32 * MB);
    next.end_input();
    EXPECT_EQ(next.wait(), 0);
}

TEST(Range, AllocatorPlacesObjectsOnlyInsideTheInstancesRange)
{
    ts::Process h(kt::mem_helper(),
                  {"MORVA0_SYSTEM=" + ts::sub_instance("range"), "MORVA0_RANGE_SIZE=16M"});
    const uintptr_t base = kern::MEM_RANGE_BASE, end = base + 16 * MB;
    EXPECT_EQ(h.ask("alloc 1000001"), "8 0") << "more than the whole range";
    std::vector<unsigned long> got;
    for (int i = 0; i < 16; i++) {
        unsigned long rc = 1, a = 0;
        ASSERT_EQ(sscanf(h.ask("alloc 100000").c_str(), "%lx %lx", &rc, &a), 2);
        ASSERT_EQ(rc, 0u) << "object " << i;
        EXPECT_TRUE(a >= base && a + MB <= end) << std::hex << a;
        got.push_back(a);
    }
    EXPECT_EQ(h.ask("alloc 1000"), "8 0") << "the range is full";
    std::string seventh = kt::hex(reinterpret_cast<void *>(got[7]));
    EXPECT_EQ(h.ask("free " + seventh), "0");
    EXPECT_EQ(h.ask("alloc 100000"), "0 " + seventh);
    h.end_input();
    EXPECT_EQ(h.wait(), 0);
}

} // namespace

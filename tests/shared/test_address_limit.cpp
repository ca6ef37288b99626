/*
 * Programs that know nothing of the library, started with it preloaded
 * under an address space limit (ulimit -v): the first process of an
 * instance fits the instance's range for shared memory to its limit and
 * works; a later one joins with that range, and one with less room than
 * the range is refused and leaves the instance as it was.
 */
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "process.h"
#include "temp_file.h"

namespace {

const std::string PLAIN = MORVA0_TEST_BIN_DIR "/shared_helper_plain_locks";
const std::string PYTHON = "/usr/bin/python3";

/* The same as the plain helper's "hold", in Python. */
const char PYTHON_HOLD[] = R"(import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDWR)
os.pwrite(fd, b"abc", 0)
fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 3, 0)
print("held", os.pread(fd, 3, 0).decode(), flush=True)
sys.stdin.read()
)";

/* prog, with the library preloaded after the shell command `shell` (which
 * the shell runs without it). */
std::vector<std::string> preloaded(const std::string &shell, const std::vector<std::string> &prog)
{
    return ts::after_shell(shell + "; export LD_PRELOAD=" MORVA0_LIBRARY_PATH, prog);
}

struct FirstProcess {
    const char *name;
    bool python;
};

/* What the test listing shows for a case. */
void PrintTo(const FirstProcess &c, std::ostream *os)
{
    *os << c.name;
}

class AddressLimit : public testing::TestWithParam<FirstProcess> {};

TEST_P(AddressLimit, FirstProcessFitsTheRangeToItsLimitLaterOnesJoinOrAreRefused)
{
    if (GetParam().python && access(PYTHON.c_str(), X_OK) != 0)
        GTEST_SKIP() << PYTHON << " is not installed";
    ts::TempFile file;
    std::string inst = ts::sub_instance(GetParam().name);
    std::vector<std::string> hold = {PLAIN, "hold", file.path};
    if (GetParam().python)
        hold = {PYTHON, "-c", PYTHON_HOLD, file.path};
    ts::Process first(preloaded("ulimit -v 1000000", hold), ts::instance_env(inst));
    ASSERT_EQ(first.out().line(), "held abc");
    const std::string held = "holder " + std::to_string(first.pid()) + " abc\n";
    const std::vector<std::string> probe = {PLAIN, "probe", file.path};
    auto run = [&](const char *shell) {
        return ts::Process(preloaded(shell, probe), ts::instance_env(inst), ts::Process::OUT_ERR)
            .finish();
    };
    ts::Outcome o = run("ulimit -v unlimited");
    EXPECT_EQ(o.out, held) << o.err;
    EXPECT_EQ(o.status, 0);

    /* too little room for the range the first process chose */
    o = run("ulimit -v 200000");
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == 127) << "status " << o.status;
    std::string block = ts::instance_block(inst);
    size_t at = o.err.find(" MB) that the system instance " + block +
                           " keeps for shared memory: Cannot allocate memory");
    ASSERT_NE(at, std::string::npos) << o.err;
    unsigned long mb = strtoul(o.err.c_str() + o.err.rfind('(', at) + 1, nullptr, 10);
    EXPECT_GT(mb * 1024, 200000u) << o.err;
    EXPECT_LT(mb * 1024, 1000000u / 2) << "leaves the first process most of its room: " << o.err;

    /* the instance is as it was for the others */
    o = run("ulimit -v 1000000");
    EXPECT_EQ(o.out, held) << o.err;
    EXPECT_EQ(o.status, 0);
    first.end_input();
    EXPECT_EQ(first.out().rest(), "");
    EXPECT_EQ(first.wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Programs, AddressLimit,
                         testing::Values(FirstProcess{"plain", false},
                                         FirstProcess{"python3", true}),
                         [](const testing::TestParamInfo<FirstProcess> &i) {
                             return std::string(i.param.python ? "Python3" : "Plain");
                         });

} // namespace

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

#include <string>
#include <vector>

#include "proc.h"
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

/* Arguments of /bin/sh that run the shell command `shell`, then prog with
 * the library preloaded and its errors in its output. */
std::vector<std::string> preloaded(const std::string &shell, std::vector<std::string> prog)
{
    std::vector<std::string> args = {
        "-c", shell + "; exec 2>&1; export LD_PRELOAD=\"$0\"; exec \"$@\"", MORVA0_LIBRARY_PATH};
    args.insert(args.end(), prog.begin(), prog.end());
    return args;
}

struct FirstProcess {
    const char *name;
    bool python;
};

class AddressLimit : public testing::TestWithParam<FirstProcess> {};

TEST_P(AddressLimit, FirstProcessFitsTheRangeToItsLimitLaterOnesJoinOrAreRefused)
{
    if (GetParam().python && access(PYTHON.c_str(), X_OK) != 0)
        GTEST_SKIP() << PYTHON << " is not installed";
    TempFile file;
    std::string inst = sub_instance(GetParam().name);
    std::vector<std::string> hold = {PLAIN, "hold", file.path};
    if (GetParam().python)
        hold = {PYTHON, "-c", PYTHON_HOLD, file.path};
    Helper first = start_helper("/bin/sh", preloaded("ulimit -v 1000000", hold), inst);
    ASSERT_EQ(read_line(first.out), "held abc");
    const std::string held = "holder " + std::to_string(first.pid) + " abc\n";
    const std::vector<std::string> probe = {PLAIN, "probe", file.path};
    int status;
    EXPECT_EQ(run_helper("/bin/sh", preloaded("ulimit -v unlimited", probe), inst, &status), held);
    EXPECT_EQ(status, 0);

    /* too little room for the range the first process chose */
    std::string out = run_helper("/bin/sh", preloaded("ulimit -v 200000", probe), inst, &status);
    EXPECT_EQ(status, 127) << out;
    std::string block =
        "/dev/shm/morva0." + std::to_string(geteuid()) + "." + inst + ".sys";
    size_t at = out.find(" MB) that the system instance " + block +
                         " keeps for shared memory: Cannot allocate memory");
    ASSERT_NE(at, std::string::npos) << out;
    size_t open = out.rfind('(', at);
    unsigned long mb = strtoul(out.c_str() + open + 1, nullptr, 10);
    EXPECT_GT(mb * 1024, 200000u) << out;
    EXPECT_LT(mb * 1024, 1000000u / 2) << "leaves the first process most of its room: " << out;

    /* the instance is as it was for the others */
    EXPECT_EQ(run_helper("/bin/sh", preloaded("ulimit -v 1000000", probe), inst, &status), held);
    EXPECT_EQ(status, 0);
    close(first.in);
    EXPECT_EQ(read_all(first.out), "");
    close(first.out);
    EXPECT_EQ(wait_status(first.pid), 0);
}

INSTANTIATE_TEST_SUITE_P(Programs, AddressLimit,
                         testing::Values(FirstProcess{"plain", false},
                                         FirstProcess{"python3", true}),
                         [](const testing::TestParamInfo<FirstProcess> &i) {
                             return std::string(i.param.python ? "Python3" : "Plain");
                         });

} // namespace

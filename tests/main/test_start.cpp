/*
 * Programs as they start and end with the library: main gets what the
 * start-up code was given; a thread's unresolved fault brings a report
 * when the report module is there, and nothing else; a main thread that
 * leaves by pthread_exit ends the process as the host would, whatever
 * threads of the library's own still run.
 */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"

namespace {

std::string helper(const char *name)
{
    return std::string(MORVA0_TEST_BIN_DIR) + "/" + name;
}

/* ---- pthread_exit of the main thread ----------------------------------- */

struct LonelyCase {
    const char *name;
    const char *out; /* what the program prints, in order */
};

void PrintTo(const LonelyCase &c, std::ostream *os)
{
    *os << c.name;
}

class LonelyMain : public testing::TestWithParam<LonelyCase> {};

TEST_P(LonelyMain, EndsWithStatusZeroOnceTheProgramsThreadsHaveEnded)
{
    ts::Outcome o = ts::Process({helper("main_helper_lonely"), GetParam().name}).finish();
    EXPECT_EQ(o.out, GetParam().out);
    ASSERT_TRUE(WIFEXITED(o.status)) << "status " << o.status;
    EXPECT_EQ(WEXITSTATUS(o.status), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Threads, LonelyMain,
    testing::Values(LonelyCase{"alone", "main out\natexit\n"},
                    LonelyCase{"refused", "main out\natexit\n"},
                    LonelyCase{"early", "early thread\nmain out\natexit\n"},
                    LonelyCase{"program", "main out\nthread done\natexit\n"}),
    [](const auto &info) { return std::string(info.param.name); });

#if defined(MORVA0_PRELOAD_TESTS)

std::string library_dir()
{
    std::string lib = MORVA0_LIBRARY;
    return lib.substr(0, lib.rfind('/'));
}

/* ---- main's arguments ---------------------------------------------------- */

/* Runs helper_args with argv and envp exactly so (no path prepended),
 * with library preloaded or none, and gives what it printed, less the
 * line of the preload setting. */
ts::Outcome run_args(const std::vector<std::string> &argv, std::vector<std::string> env,
                     const char *library, std::string path = helper("main_helper_args"))
{
    /* the test's own system instance, as every process of the test */
    if (const char *instance = getenv("MORVA0_SYSTEM"))
        env.push_back("MORVA0_SYSTEM=" + std::string(instance));
    if (library)
        env.push_back("LD_PRELOAD=" + std::string(library));
    std::vector<char *> args, vars;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string &v : env)
        vars.push_back(const_cast<char *>(v.c_str()));
    vars.push_back(nullptr);
    ts::Outcome o = ts::Process(
                        [&] {
                            execve(path.c_str(), args.data(), vars.data());
                            return 127;
                        },
                        ts::Process::OUT)
                        .finish();
    if (library) {
        std::string line = "envp LD_PRELOAD=" + std::string(library) + "\n";
        size_t at = o.out.find(line);
        if (at != std::string::npos)
            o.out.erase(at, line.size());
    }
    return o;
}

struct ArgsCase {
    const char *name;
    std::vector<std::string> argv;
    std::vector<std::string> env;
};

void PrintTo(const ArgsCase &c, std::ostream *os)
{
    *os << c.name;
}

class MainArgs : public testing::TestWithParam<ArgsCase> {};

/* The host's start-up is the reference: it is what a program sees
 * without the library (an empty argv, say, as the system passes it). */
TEST_P(MainArgs, MainSeesWhatTheProgramWasStartedWith)
{
    const ArgsCase &c = GetParam();
    ts::Outcome host = run_args(c.argv, c.env, nullptr);
    ts::Outcome lib = run_args(c.argv, c.env, MORVA0_LIBRARY);
    ASSERT_TRUE(WIFEXITED(host.status) && WEXITSTATUS(host.status) == 0) << host.status;
    EXPECT_NE(host.out.find("auxv ok\naligned 1\n"), std::string::npos) << host.out;
    for (const std::string &a : c.argv)
        EXPECT_NE(host.out.find("argv " + a + "\n"), std::string::npos);
    EXPECT_EQ(lib.out, host.out);
    ASSERT_TRUE(WIFEXITED(lib.status)) << lib.status;
    EXPECT_EQ(WEXITSTATUS(lib.status), 0);
}

/* each within the system's limit for one string (32 pages) */
const std::string LONG_A(120000, 'a');
const std::string LONG_B(70000, 'b');

INSTANTIATE_TEST_SUITE_P(
    Vectors, MainArgs,
    testing::Values(ArgsCase{"none", {}, {}},
                    ArgsCase{"name_only", {"helper"}, {"A=1"}},
                    ArgsCase{"several", {"helper", "one", "", "three words", "-x"}, {"A=1", "B="}},
                    ArgsCase{"long_strings", {"helper", LONG_A, LONG_B}, {"LONG=" + LONG_B}},
                    ArgsCase{"many", std::vector<std::string>(3000, "arg"), {}}),
    [](const auto &info) { return std::string(info.param.name); });

/* A program may bear the library's own name: the library still finds
 * itself, and the program runs as it does without it. */
TEST(Start, AProgramNamedAfterTheLibraryRunsAsWithout)
{
    char dir[] = "/tmp/morva0-named-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string copy = std::string(dir) + "/morva0";
    std::error_code err;
    ASSERT_TRUE(std::filesystem::copy_file(helper("main_helper_args"), copy, err)) << err.message();
    const std::vector<std::string> argv = {"morva0", "one"};
    ts::Outcome host = run_args(argv, {"A=1"}, nullptr, copy);
    ts::Outcome lib = run_args(argv, {"A=1"}, MORVA0_LIBRARY, copy);
    unlink(copy.c_str());
    rmdir(dir);
    ASSERT_TRUE(WIFEXITED(host.status) && WEXITSTATUS(host.status) == 0) << host.status;
    EXPECT_EQ(lib.out, host.out);
    ASSERT_TRUE(WIFEXITED(lib.status)) << lib.status;
    EXPECT_EQ(WEXITSTATUS(lib.status), 0);
}

/* ---- what a start maps --------------------------------------------------- */

/* The shared objects a program maps while it runs: /bin/cat lists its
 * own mappings. */
std::set<std::string> objects_mapped(const std::vector<std::string> &env)
{
    ts::Outcome o = ts::Process({"/bin/cat", "/proc/self/maps"}, env).finish();
    EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == 0) << o.status;
    std::set<std::string> objects;
    std::istringstream lines(o.out);
    for (std::string line; std::getline(lines, line);) {
        size_t at = line.find('/');
        if (at != std::string::npos && line.find(".so", at) != std::string::npos)
            objects.insert(line.substr(at));
    }
    return objects;
}

/* Every object the loader maps costs every start of every program that
 * loads the library: it brings none beyond the host's own but itself and
 * the report module beside it (no C++ run-time, no unwinder, no libm),
 * neither as a dependency nor loaded at start-up. */
TEST(Start, MapsNoObjectBesideTheHostsButTheLibrarysOwn)
{
    const std::set<std::string> host = objects_mapped({"LD_PRELOAD", "MORVA0_EXCEPTQ"});
    const std::set<std::string> lib =
        objects_mapped({"LD_PRELOAD=" + std::string(MORVA0_LIBRARY), "MORVA0_EXCEPTQ"});
    ASSERT_FALSE(host.empty());
    for (const std::string &o : host)
        EXPECT_EQ(lib.count(o), 1u) << o;
    const std::string dir = library_dir() + "/";
    bool library = false, report = false;
    for (const std::string &o : lib) {
        if (host.count(o))
            continue;
        EXPECT_EQ(o.compare(0, dir.size(), dir), 0) << "mapped at start-up: " << o;
        library = library || o.find("/libmorva0.so") != std::string::npos;
        report = report || o.find("/libexceptq.so") != std::string::npos;
    }
    EXPECT_TRUE(library);
    EXPECT_TRUE(report) << "the report module beside the library is loaded";
}

/* ---- the crash report ---------------------------------------------------- */

ts::Outcome run_crash(const std::string &library, const char *where,
                      std::vector<std::string> env = {})
{
    env.push_back("LD_PRELOAD=" + library);
    return ts::Process({helper("main_helper_crash"), where}, env, ts::Process::OUT_ERR).finish();
}

bool ended_by(int status, int sig)
{
    return WIFSIGNALED(status) && WTERMSIG(status) == sig;
}

class Report : public testing::TestWithParam<const char *> {};

TEST_P(Report, UnresolvedStoreThroughNullIsReportedThenEndsTheProcess)
{
    ts::Outcome o = run_crash(MORVA0_LIBRARY, GetParam(), {"MORVA0_EXCEPTQ"});
    EXPECT_TRUE(ended_by(o.status, SIGSEGV)) << "status " << o.status;
    for (const char *part : {"XCPT_ACCESS_VIOLATION", "write access to 0x0000000000000000",
                             "thread ", "rip = ", "rsp = ", "backtrace:",
                             "#0 0x", "store_through_null+0x"})
        EXPECT_NE(o.err.find(part), std::string::npos) << part << " in:\n" << o.err;
    /* the faulting function is the backtrace's first frame */
    size_t first = o.err.find("#0 ");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(o.err.substr(first, o.err.find('\n', first) - first).find("store_through_null"),
              std::string::npos)
        << o.err;
    EXPECT_EQ(o.err.find("XCPT_", o.err.find("XCPT_") + 1), std::string::npos)
        << "one report:\n" << o.err;
}

INSTANTIATE_TEST_SUITE_P(Threads, Report, testing::Values("main", "thread", "begin"));

/* A program that loads the library when it runs: the loading thread has
 * its records from then on, and so does a thread the library starts.
 * The library's thread-local data is initial-exec, more than glibc keeps
 * spare for objects loaded later by default: the tunable makes room. */
TEST(Report, AfterDlopenForTheLoadingThreadAndTheLibrarysThreads)
{
    for (const char *where : {"dlopen-main", "dlopen-begin"}) {
        ts::Outcome o = ts::Process({helper("main_helper_crash"), where, MORVA0_LIBRARY},
                                    {"MORVA0_EXCEPTQ", "LD_PRELOAD",
                                     "GLIBC_TUNABLES=glibc.rtld.optional_static_tls=65536"},
                                    ts::Process::OUT_ERR)
                            .finish();
        EXPECT_TRUE(ended_by(o.status, SIGSEGV)) << where << ": status " << o.status;
        EXPECT_NE(o.err.find("store_through_null"), std::string::npos) << where << ":\n" << o.err;
    }
}

TEST(Report, NothingForAFaultTheProgramsOwnActionResolves)
{
    ts::Outcome o = run_crash(MORVA0_LIBRARY, "resolved", {"MORVA0_EXCEPTQ"});
    EXPECT_EQ(o.out, "resolved 42\n");
    EXPECT_EQ(o.err, "");
    ASSERT_TRUE(WIFEXITED(o.status)) << o.status;
    EXPECT_EQ(WEXITSTATUS(o.status), 0);
}

/* A copy of the library alone in a directory of its own: no module beside
 * it. */
class Copy {
public:
    Copy()
    {
        char name[] = "/tmp/morva0-exceptq-XXXXXX";
        if (mkdtemp(name))
            dir_ = name;
        path_ = dir_ + "/libmorva0.so";
        int in = open(MORVA0_LIBRARY, O_RDONLY);
        int out = open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0755);
        char buf[65536];
        ssize_t n;
        while (in >= 0 && out >= 0 && (n = read(in, buf, sizeof buf)) > 0)
            if (write(out, buf, size_t(n)) != n)
                break;
        if (in >= 0)
            close(in);
        if (out >= 0)
            close(out);
    }
    ~Copy()
    {
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    const std::string &path() const { return path_; }

private:
    std::string dir_, path_;
};

TEST(Report, NothingWithoutTheModule)
{
    Copy alone;
    struct Case {
        const char *what;
        std::string library;
        std::vector<std::string> env;
    } cases[] = {
        {"no module beside the library", alone.path(), {"MORVA0_EXCEPTQ"}},
        {"the setting names none", MORVA0_LIBRARY, {"MORVA0_EXCEPTQ="}},
        {"the setting names a missing file", MORVA0_LIBRARY,
         {"MORVA0_EXCEPTQ=" + library_dir() + "/no-such-libexceptq.so"}},
    };
    for (const Case &c : cases) {
        ts::Outcome o = run_crash(c.library, "main", c.env);
        EXPECT_TRUE(ended_by(o.status, SIGSEGV)) << c.what << ": status " << o.status;
        EXPECT_EQ(o.err, "") << c.what;
    }
}

TEST(Report, TheSettingFindsTheModuleElsewhere)
{
    Copy alone;
    ts::Outcome o = run_crash(alone.path(), "main",
                              {"MORVA0_EXCEPTQ=" + library_dir() + "/libexceptq.so"});
    EXPECT_TRUE(ended_by(o.status, SIGSEGV)) << "status " << o.status;
    EXPECT_NE(o.err.find("store_through_null"), std::string::npos) << o.err;
}

#endif

} // namespace

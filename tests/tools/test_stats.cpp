/* morva0-stats: reads a running instance's figures from outside, without
 * joining it, and says so when no instance runs. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process.h"
#include "temp_file.h"

namespace {

/* The four lines of print_stats a holder prints, and its "ready". */
std::string read_stats(ts::Process &p)
{
    std::string lines;
    for (int i = 0; i < 4; i++)
        lines += p.out().line() + "\n";
    return lines;
}

struct Holder {
    explicit Holder(const std::string &instance, const std::string &file)
        : proc({MORVA0_HELPER_HOLD, file}, ts::instance_env(instance))
    {
        before = read_stats(proc);
        ready = proc.out().line();
    }
    /* What it prints when it is let go. */
    std::string release()
    {
        proc.send("go\n");
        std::string after = read_stats(proc);
        status = proc.wait();
        return after;
    }
    ts::Process proc;
    std::string before, ready;
    int status = -1;
};

ts::Outcome observe(const std::vector<std::string> &args, const std::vector<std::string> &env = {})
{
    std::vector<std::string> argv = {MORVA0_STATS};
    argv.insert(argv.end(), args.begin(), args.end());
    ts::Process p(argv, env, ts::Process::OUT_ERR);
    return p.finish();
}

bool exited(int status, int code)
{
    return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

TEST(Stats, SaysSoWhenNoInstanceRuns)
{
    const std::string inst = ts::sub_instance("none");
    for (const auto &run : {observe({"--system", inst}), observe({}, ts::instance_env(inst))}) {
        EXPECT_TRUE(exited(run.status, 1)) << run.status;
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find("instance " + inst), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("no process runs in this instance"), std::string::npos) << run.err;
    }
    /* looking made nothing */
    EXPECT_NE(access(ts::instance_block(inst).c_str(), F_OK), 0);
}

TEST(Stats, PrintsWhatTheInstancesOwnPrintStatsPrintsWithoutJoiningIt)
{
    const std::string inst = ts::sub_instance("held");
    ts::TempFile file(16);
    Holder holder(inst, file.path);
    ASSERT_EQ(holder.ready, "ready");
    ASSERT_NE(holder.before.find("Heap size used now:"), std::string::npos) << holder.before;

    /* A process that joined would have its own records in the arena
     * while it looked, and print more heap in use than the holder did. */
    for (int i = 0; i < 3; i++) {
        ts::Outcome run = observe({"--system", inst});
        EXPECT_TRUE(exited(run.status, 0)) << run.status << run.err;
        EXPECT_EQ(run.out, holder.before);
        EXPECT_EQ(run.err, "");
    }
    EXPECT_EQ(holder.release(), holder.before);
    EXPECT_TRUE(exited(holder.status, 0)) << holder.status;
    /* the instance went with its last process: nobody else held it */
    EXPECT_NE(access(ts::instance_block(inst).c_str(), F_OK), 0);
    EXPECT_TRUE(exited(observe({"--system", inst}).status, 1));
}

TEST(Stats, FollowsTheArenaAsItChanges)
{
    const std::string inst = ts::sub_instance("grows");
    ts::TempFile first(16), second(16);
    Holder a(inst, first.path);
    ASSERT_EQ(a.ready, "ready");
    ts::Outcome one = observe({"--system", inst});
    ASSERT_EQ(one.out, a.before);

    /* a second process with a lock on another file: more records */
    Holder b(inst, second.path);
    ASSERT_EQ(b.ready, "ready");
    ts::Outcome two = observe({"--system", inst});
    EXPECT_EQ(two.out, b.before);
    EXPECT_NE(two.out, one.out);

    b.release();
    EXPECT_EQ(observe({"--system", inst}).out, one.out);
    a.release();
}

TEST(Stats, RefusesBadArguments)
{
    struct Case {
        std::vector<std::string> args;
        const char *says;
    } cases[] = {
        {{"--system", "../etc"}, "not a valid instance name"},
        {{"--system"}, "an instance name must follow"},
        {{"--bogus"}, "unknown argument --bogus"},
    };
    for (const Case &c : cases) {
        ts::Outcome run = observe(c.args);
        EXPECT_TRUE(exited(run.status, 2)) << c.says << ": " << run.status;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    }
}

TEST(Stats, HelpAndVersion)
{
    ts::Outcome help = observe({"--help"});
    EXPECT_TRUE(exited(help.status, 0));
    EXPECT_NE(help.out.find("Usage: morva0-stats [--system NAME]"), std::string::npos) << help.out;
    ts::Outcome version = observe({"--version"});
    EXPECT_EQ(version.out, std::string("morva0-stats ") + MORVA0_VERSION + "\n");
}

} // namespace

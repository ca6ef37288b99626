/*
 * A full arena, across real programs: one program fills it with locks;
 * others still start and work, and get ENOLCK and ENOMEM for what needs
 * room; once the first lets go, every program has room again.
 */
#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "proc.h"

namespace {

const std::string HELPER = MORVA0_TEST_BIN_DIR "/shared_helper_arena";

std::string ask(const Helper &h, const std::string &command)
{
    std::string line = command + "\n";
    if (write(h.in, line.data(), line.size()) != ssize_t(line.size()))
        return "<not sent>";
    return read_line(h.out);
}

std::string tried(int lock_err, int read_err)
{
    return "lock " + std::to_string(lock_err) + " read " + std::to_string(read_err);
}

int end(Helper &h)
{
    close(h.in);
    close(h.out);
    return wait_status(h.pid);
}

} // namespace

TEST(SharedFullArena, ProgramsStartWorkAndRecover)
{
    char dir[] = "/tmp/morva0-full-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string d = dir;
    for (const char *name : {"/r1", "/r2"}) {
        FILE *f = fopen((d + name).c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("x", f);
        fclose(f);
    }
    const std::string inst = sub_instance("full");

    Helper filler = start_helper(HELPER, {"fill", d + "/filled"}, inst);
    int filled = 0;
    ASSERT_EQ(sscanf(read_line(filler.out).c_str(), "filled %d", &filled), 1);
    /* two segments of 48 bytes a lock: about 21,800 fill 2 MiB */
    EXPECT_GT(filled, 20000);

    Helper probes[] = {start_helper(HELPER, {}, inst), start_helper(HELPER, {}, inst)};
    for (Helper &p : probes) {
        ASSERT_EQ(read_line(p.out), "started");
        EXPECT_EQ(ask(p, "getlk " + d + "/filled"), "getlk W");
        EXPECT_EQ(ask(p, "try " + d + "/l1 " + d + "/r1"), tried(ENOLCK, ENOMEM));
        EXPECT_EQ(ask(p, "fork"), "fork 0");
    }
    EXPECT_EQ(ask(filler, "try " + d + "/l2 " + d + "/r2"), tried(ENOLCK, ENOMEM));

    EXPECT_EQ(ask(filler, "free"), "freed 0");
    for (Helper &p : probes) {
        EXPECT_EQ(ask(p, "try " + d + "/l1 " + d + "/r1"), tried(0, 0));
        EXPECT_EQ(ask(p, "getlk " + d + "/filled"), "getlk U");
    }
    EXPECT_EQ(ask(filler, "try " + d + "/l2 " + d + "/r2"), tried(0, 0));

    for (Helper &p : probes)
        EXPECT_EQ(end(p), 0);
    EXPECT_EQ(end(filler), 0);
    for (const char *name : {"/r1", "/r2", "/l1", "/l2", "/filled"})
        unlink((d + name).c_str());
    rmdir(dir);
}

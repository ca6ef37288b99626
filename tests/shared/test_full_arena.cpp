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
#include <vector>

#include "process.h"

namespace {

const std::string HELPER = MORVA0_TEST_BIN_DIR "/shared_helper_arena";

std::string tried(int lock_err, int read_err)
{
    return "lock " + std::to_string(lock_err) + " read " + std::to_string(read_err);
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
    const std::vector<std::string> env = ts::instance_env(ts::sub_instance("full"));

    ts::Process filler({HELPER, "fill", d + "/filled"}, env);
    int filled = 0;
    ASSERT_EQ(sscanf(filler.out().line().c_str(), "filled %d", &filled), 1);
    /* two segments of 48 bytes a lock: about 21,800 fill 2 MiB */
    EXPECT_GT(filled, 20000);

    ts::Process first({HELPER}, env), second({HELPER}, env);
    for (ts::Process *p : {&first, &second}) {
        ASSERT_EQ(p->out().line(), "started");
        EXPECT_EQ(p->ask("getlk " + d + "/filled"), "getlk W");
        EXPECT_EQ(p->ask("try " + d + "/l1 " + d + "/r1"), tried(ENOLCK, ENOMEM));
        EXPECT_EQ(p->ask("fork"), "fork 0");
    }
    EXPECT_EQ(filler.ask("try " + d + "/l2 " + d + "/r2"), tried(ENOLCK, ENOMEM));

    EXPECT_EQ(filler.ask("free"), "freed 0");
    for (ts::Process *p : {&first, &second}) {
        EXPECT_EQ(p->ask("try " + d + "/l1 " + d + "/r1"), tried(0, 0));
        EXPECT_EQ(p->ask("getlk " + d + "/filled"), "getlk U");
    }
    EXPECT_EQ(filler.ask("try " + d + "/l2 " + d + "/r2"), tried(0, 0));

    for (ts::Process *p : {&first, &second, &filler})
        EXPECT_EQ(p->finish().status, 0);
    for (const char *name : {"/r1", "/r2", "/l1", "/l2", "/filled"})
        unlink((d + name).c_str());
    rmdir(dir);
}

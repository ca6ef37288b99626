/* The system instance: creation races, isolation, clean-up, refusal of
 * blocks that are not ours, crash recovery of process slots. */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/user.h>

#include <memory>

#include "kcore_support.h"

namespace {

std::string block_path(const std::string &instance)
{
    return "/dev/shm/morva0." + std::to_string(geteuid()) + "." + instance + ".sys";
}

TEST(System, TheTestProcessIsAttached)
{
    int slot = kern::self_slot();
    ASSERT_GE(slot, 0);
    EXPECT_EQ(kern::slot_pid(slot), getpid());
    EXPECT_TRUE(kern::slot_alive(slot));
    EXPECT_EQ(kern::slot_of_pid(getpid()), slot);
    EXPECT_EQ(kern::slot_of_pid(1), -1);
    EXPECT_FALSE(kern::in_shared_memory_child());
    EXPECT_FALSE(kern::sys_lock_held_by_me());
    {
        kern::SysGuard hold;
        EXPECT_TRUE(kern::sys_lock_held_by_me());
    }
    std::string prefix = kern::instance_prefix();
    EXPECT_EQ(prefix, "/dev/shm/morva0." + std::to_string(geteuid()) + "." + getenv("MORVA0_SYSTEM"));
}

TEST(System, LastProcessRemovesEveryFileOfTheInstance)
{
    std::string inst = kt::fresh_instance("cleanup");
    kt::Helper h({"cm:A", "ce:B", "ready", "wait"}, inst.c_str());
    EXPECT_EQ(h.line(), "cm:A 0");
    EXPECT_EQ(h.line(), "ce:B 0");
    EXPECT_EQ(h.line(), "ready 0");
    EXPECT_FALSE(kt::instance_files(inst).empty());
    h.go();
    EXPECT_TRUE(kt::exited_ok(h.status()));
    EXPECT_TRUE(kt::instance_files(inst).empty());
}

TEST(System, InstancesDoNotSeeEachOthersNames)
{
    std::string a = kt::fresh_instance("iso"), b = kt::fresh_instance("iso");
    kt::Helper holder({"cm:ISO", "ready", "wait"}, a.c_str());
    EXPECT_EQ(holder.line(), "cm:ISO 0");
    EXPECT_EQ(holder.line(), "ready 0");
    kt::Helper other({"om:ISO", "cm:ISO"}, b.c_str());
    EXPECT_EQ(other.rest(), "om:ISO 187\ncm:ISO 0\n");
    kt::Helper same({"om:ISO"}, a.c_str());
    EXPECT_EQ(same.rest(), "om:ISO 0\n");
    holder.go();
    EXPECT_TRUE(kt::exited_ok(holder.status()));
    EXPECT_TRUE(kt::exited_ok(other.status()));
    EXPECT_TRUE(kt::exited_ok(same.status()));
}

TEST(System, ProcessesStartingTogetherShareOneInstance)
{
    constexpr int N = 8;
    for (int round = 0; round < 5; round++) {
        std::string inst = kt::fresh_instance("race");
        std::vector<std::unique_ptr<kt::Helper>> hs;
        for (int i = 0; i < N; i++)
            hs.push_back(std::make_unique<kt::Helper>(
                std::vector<std::string>{"cm:RACE", "wait"}, inst.c_str()));
        int won = 0, lost = 0;
        for (auto &h : hs) {
            std::string l = h->line();
            won += l == "cm:RACE 0";
            lost += l == "cm:RACE 285";
        }
        EXPECT_EQ(won, 1) << "round " << round;
        EXPECT_EQ(lost, N - 1) << "round " << round;
        for (auto &h : hs)
            h->go();
        for (auto &h : hs)
            EXPECT_TRUE(kt::exited_ok(h->status()));
        EXPECT_TRUE(kt::instance_files(inst).empty()) << "round " << round;
    }
}

/* A block file that is not ours to trust, made before the process starts. */
struct Foreign {
    const char *what;
    void (*make)(const std::string &path);
};

const Foreign foreign_blocks[] = {
    {"readable by others",
     [](const std::string &p) {
         int fd = open(p.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
         fchmod(fd, 0644);
         close(fd);
     }},
    {"writable by the group",
     [](const std::string &p) {
         int fd = open(p.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
         fchmod(fd, 0620);
         close(fd);
     }},
    {"owned by another user",
     [](const std::string &p) {
         int fd = open(p.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
         if (fchown(fd, geteuid() + 1, getegid()) != 0)
             perror("fchown");
         close(fd);
     }},
    {"a symbolic link", [](const std::string &p) { symlink("/dev/null", p.c_str()); }},
    {"of another size",
     [](const std::string &p) {
         int fd = open(p.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
         ftruncate(fd, 4096);
         close(fd);
     }},
};

class ForeignBlock : public ::testing::TestWithParam<Foreign> {};

TEST_P(ForeignBlock, IsRefused)
{
    if (GetParam().make == foreign_blocks[2].make && geteuid() != 0)
        GTEST_SKIP() << "making a file of another user needs root";
    std::string inst = kt::fresh_instance("foreign");
    std::string path = block_path(inst);
    GetParam().make(path);
    kt::Helper h({"cm:X"}, inst.c_str());
    EXPECT_EQ(h.rest(), "") << GetParam().what;
    int st = h.status();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 127) << GetParam().what << " status " << st;
    unlink(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Table, ForeignBlock, ::testing::ValuesIn(foreign_blocks),
                         [](const ::testing::TestParamInfo<Foreign> &i) {
                             return "case" + std::to_string(i.index);
                         });

class BadInstanceName : public ::testing::TestWithParam<const char *> {};

TEST_P(BadInstanceName, StopsTheProcess)
{
    kt::Helper h({"cm:X"}, GetParam());
    EXPECT_EQ(h.rest(), "");
    int st = h.status();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 127) << "status " << st;
}

INSTANTIATE_TEST_SUITE_P(Table, BadInstanceName,
                         ::testing::Values("", ".", "..", "../x", "a/b", "a b", "x\n",
                                           "12345678901234567890123456789012345678901234567890"
                                           "123456789012345"),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                             return "case" + std::to_string(i.index);
                         });

TEST(System, KilledProcessIsReapedByTheNextOne)
{
    std::string inst = kt::fresh_instance("reap");
    kt::Helper victim({"cm:DEAD", "ce:DEADEV", "rm:DEAD", "end:kill"}, inst.c_str());
    EXPECT_EQ(victim.rest(), "cm:DEAD 0\nce:DEADEV 0\nrm:DEAD 0\n");
    int st = victim.status();
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
    EXPECT_FALSE(kt::instance_files(inst).empty()) << "nobody has left it properly";
    /* its opens were dropped, so the semaphores are gone with it */
    kt::Helper next({"om:DEAD", "oe:DEADEV", "cm:DEAD", "rm:DEAD"}, inst.c_str());
    EXPECT_EQ(next.rest(), "om:DEAD 187\noe:DEADEV 187\ncm:DEAD 0\nrm:DEAD 0\n");
    EXPECT_TRUE(kt::exited_ok(next.status()));
    EXPECT_TRUE(kt::instance_files(inst).empty()) << "the last live process cleaned up";
}

TEST(System, LastLiveProcessCleansUpAfterAKilledOne)
{
    std::string inst = kt::fresh_instance("lastlive");
    kt::Helper stays({"cm:STAYS", "ready", "wait"}, inst.c_str());
    EXPECT_EQ(stays.line(), "cm:STAYS 0");
    EXPECT_EQ(stays.line(), "ready 0");
    kt::Helper victim({"om:STAYS", "end:kill"}, inst.c_str());
    EXPECT_EQ(victim.rest(), "om:STAYS 0\n");
    victim.status();
    stays.go();
    EXPECT_TRUE(kt::exited_ok(stays.status()));
    EXPECT_TRUE(kt::instance_files(inst).empty());
}

/* Start the helper in the instance and kill it the moment its link(2)
 * has put a new block under the instance's name: a creator dead before
 * the block is ready.  ptrace stops it at each system call. */
bool kill_creator_after_link(const std::string &instance)
{
    std::string path = std::string(MORVA0_TEST_BIN_DIR) + "/kernel_helper_kcore";
    std::string env = "MORVA0_SYSTEM=" + instance;
    pid_t c = fork();
    if (c == 0) {
        char *argv[] = {const_cast<char *>(path.c_str()), const_cast<char *>("cm:X"), nullptr};
        char *envp[] = {const_cast<char *>(env.c_str()), nullptr};
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        execve(argv[0], argv, envp);
        _exit(126);
    }
    int st;
    waitpid(c, &st, 0); /* stopped at the exec */
    ptrace(PTRACE_SETOPTIONS, c, nullptr, reinterpret_cast<void *>(PTRACE_O_TRACESYSGOOD));
    bool at_exit = false, killed = false;
    for (;;) {
        ptrace(PTRACE_SYSCALL, c, nullptr, nullptr);
        if (waitpid(c, &st, 0) != c || WIFEXITED(st) || WIFSIGNALED(st))
            break;
        if (!WIFSTOPPED(st) || WSTOPSIG(st) != (SIGTRAP | 0x80))
            continue;
        struct user_regs_struct regs;
        ptrace(PTRACE_GETREGS, c, nullptr, &regs);
        if (regs.orig_rax == SYS_linkat) {
            if (at_exit && long(regs.rax) == 0) {
                kill(c, SIGKILL);
                killed = true;
                waitpid(c, &st, 0);
                break;
            }
            at_exit = !at_exit;
        }
    }
    return killed;
}

TEST(System, CreatorThatDiesBeforeTheBlockIsReadyIsReplaced)
{
    std::string inst = kt::fresh_instance("deadcreator");
    ASSERT_TRUE(kill_creator_after_link(inst));
    ASSERT_EQ(kt::instance_files(inst).size(), 1u) << "the dead creator's block is there";
    kt::Helper next({"cm:X"}, inst.c_str());
    EXPECT_EQ(next.rest(), "cm:X 0\n");
    EXPECT_TRUE(kt::exited_ok(next.status()));
    EXPECT_TRUE(kt::instance_files(inst).empty());
}

} // namespace

/* The system instance: creation races, isolation, clean-up, refusal of
 * blocks that are not ours, crash recovery of process slots. */
#include <gtest/gtest.h>
#include <ctype.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/user.h>

#include <memory>
#include <ostream>
#include <thread>
#include <tuple>

#include "gate.h"
#include "kernel_support.h"
#include "process.h"

namespace {

std::string block_path(const std::string &instance)
{
    return ts::instance_block(instance);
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
    EXPECT_EQ(prefix, ts::instance_dir() + "/" + ts::instance_file_name(getenv("MORVA0_SYSTEM")));
}

TEST(System, LastProcessRemovesEveryFileOfTheInstance)
{
    std::string inst = ts::sub_instance("cleanup");
    ts::Process h(kt::kcore_helper({"cm:A", "ce:B", "ready", "wait"}), ts::instance_env(inst));
    EXPECT_EQ(h.out().line(), "cm:A 0");
    EXPECT_EQ(h.out().line(), "ce:B 0");
    EXPECT_EQ(h.out().line(), "ready 0");
    EXPECT_FALSE(kt::instance_files(inst).empty());
    h.end_input();
    EXPECT_EQ(h.wait(), 0);
    EXPECT_TRUE(kt::instance_files(inst).empty());
}

TEST(System, InstancesDoNotSeeEachOthersNames)
{
    std::string a = ts::sub_instance("iso"), b = ts::sub_instance("iso");
    ts::Process holder(kt::kcore_helper({"cm:ISO", "ready", "wait"}), ts::instance_env(a));
    EXPECT_EQ(holder.out().line(), "cm:ISO 0");
    EXPECT_EQ(holder.out().line(), "ready 0");
    ts::Process other(kt::kcore_helper({"om:ISO", "cm:ISO"}), ts::instance_env(b));
    EXPECT_EQ(other.out().rest(), "om:ISO 187\ncm:ISO 0\n");
    ts::Process same(kt::kcore_helper({"om:ISO"}), ts::instance_env(a));
    EXPECT_EQ(same.out().rest(), "om:ISO 0\n");
    holder.end_input();
    EXPECT_EQ(holder.wait(), 0);
    EXPECT_EQ(other.wait(), 0);
    EXPECT_EQ(same.wait(), 0);
}

TEST(System, ProcessesStartingTogetherShareOneInstance)
{
    constexpr int N = 8;
    for (int round = 0; round < 5; round++) {
        std::string inst = ts::sub_instance("race");
        std::vector<std::unique_ptr<ts::Process>> hs;
        for (int i = 0; i < N; i++)
            hs.push_back(std::make_unique<ts::Process>(kt::kcore_helper({"cm:RACE", "wait"}),
                                                       ts::instance_env(inst)));
        int won = 0, lost = 0;
        for (auto &h : hs) {
            std::string l = h->out().line();
            won += l == "cm:RACE 0";
            lost += l == "cm:RACE 285";
        }
        EXPECT_EQ(won, 1) << "round " << round;
        EXPECT_EQ(lost, N - 1) << "round " << round;
        for (auto &h : hs)
            h->end_input();
        for (auto &h : hs)
            EXPECT_EQ(h->wait(), 0);
        EXPECT_TRUE(kt::instance_files(inst).empty()) << "round " << round;
    }
}

/* A block file that is not ours to trust, made before the process starts. */
struct Foreign {
    const char *what;
    void (*make)(const std::string &path);
};

/* What the test listing shows for a case. */
void PrintTo(const Foreign &c, std::ostream *os)
{
    *os << c.what;
}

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
    std::string inst = ts::sub_instance("foreign");
    std::string path = block_path(inst);
    GetParam().make(path);
    ts::Process h(kt::kcore_helper({"cm:X"}), ts::instance_env(inst));
    EXPECT_EQ(h.out().rest(), "") << GetParam().what;
    int st = h.wait();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 127) << GetParam().what << " status " << st;
    unlink(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Table, ForeignBlock, ::testing::ValuesIn(foreign_blocks),
                         [](const ::testing::TestParamInfo<Foreign> &i) {
                             std::string name = "case" + std::to_string(i.index) + "_";
                             for (const char *c = i.param.what; *c; c++)
                                 name += isalnum((unsigned char)*c) ? *c : '_';
                             return name;
                         });

class BadInstanceName : public ::testing::TestWithParam<const char *> {};

TEST_P(BadInstanceName, StopsTheProcess)
{
    ts::Process h(kt::kcore_helper({"cm:X"}), {std::string("MORVA0_SYSTEM=") + GetParam()});
    EXPECT_EQ(h.out().rest(), "");
    int st = h.wait();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 127) << "status " << st;
}

INSTANTIATE_TEST_SUITE_P(Table, BadInstanceName,
                         ::testing::Values("", ".", "..", "../x", "a/b", "a b", "x\n",
                                           "12345678901234567890123456789012345678901234567890"
                                           "123456789012345"),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                             std::string name = "case" + std::to_string(i.index) + "_";
                             for (const char *c = i.param; *c; c++)
                                 name += isalnum((unsigned char)*c) ? *c : '_';
                             return name;
                         });

TEST(System, KilledProcessIsReapedByTheNextOne)
{
    std::string inst = ts::sub_instance("reap");
    ts::Process victim(kt::kcore_helper({"cm:DEAD", "ce:DEADEV", "rm:DEAD", "end:kill"}), ts::instance_env(inst));
    EXPECT_EQ(victim.out().rest(), "cm:DEAD 0\nce:DEADEV 0\nrm:DEAD 0\n");
    int st = victim.wait();
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
    EXPECT_FALSE(kt::instance_files(inst).empty()) << "nobody has left it properly";
    /* its opens were dropped, so the semaphores are gone with it */
    ts::Process next(kt::kcore_helper({"om:DEAD", "oe:DEADEV", "cm:DEAD", "rm:DEAD"}), ts::instance_env(inst));
    EXPECT_EQ(next.out().rest(), "om:DEAD 187\noe:DEADEV 187\ncm:DEAD 0\nrm:DEAD 0\n");
    EXPECT_EQ(next.wait(), 0);
    EXPECT_TRUE(kt::instance_files(inst).empty()) << "the last live process cleaned up";
}

TEST(System, LastLiveProcessCleansUpAfterAKilledOne)
{
    std::string inst = ts::sub_instance("lastlive");
    ts::Process stays(kt::kcore_helper({"cm:STAYS", "ready", "wait"}), ts::instance_env(inst));
    EXPECT_EQ(stays.out().line(), "cm:STAYS 0");
    EXPECT_EQ(stays.out().line(), "ready 0");
    ts::Process victim(kt::kcore_helper({"om:STAYS", "end:kill"}), ts::instance_env(inst));
    EXPECT_EQ(victim.out().rest(), "om:STAYS 0\n");
    victim.wait();
    stays.end_input();
    EXPECT_EQ(stays.wait(), 0);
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

/* A pass of the library's own that recalls liveness, ended however the
 * test ends. */
struct RecallPass {
    RecallPass() { kern::recall_liveness(true); }
    ~RecallPass() { kern::recall_liveness(false); }
};

/* A process found alive, then killed and waited for: what a second look
 * answers.  Only the same thread, inside the same pass, asking of the
 * same process (pid and start time) may take it for alive still. */
struct RecallCase {
    const char *name;
    bool first_in_pass;  /* the first look is inside a pass */
    bool pass_ends;      /* that pass ends before the kill, another begins */
    bool other_thread;   /* the second look is another thread's, in a pass of its own */
    uint64_t start_off;  /* the second look asks of the pid with another start time */
    bool still_alive;    /* what the second look says */
};

const RecallCase recall_cases[] = {
    {"TheSameProcessInsideOnePass", true, false, false, 0, true},
    {"APidThatCameRoundAgain", true, false, false, 1, false},
    {"TheNextPass", true, true, false, 0, false},
    {"OutsideAnyPass", false, false, false, 0, false},
    {"AnotherThreadsPass", true, false, true, 0, false},
};

class RecalledLiveness : public ::testing::TestWithParam<RecallCase> {};

TEST_P(RecalledLiveness, HoldsOnlyForTheSameProcessInTheSamePass)
{
    const RecallCase &c = GetParam();
    pid_t child = kt::kfork_child([] {
        pause();
        return 0;
    });
    ASSERT_GT(child, 0);
    uint64_t start = 0;
    ASSERT_TRUE(ts::poll_until([&] { return (start = ts::start_time_of(child)) != 0; }));
    std::unique_ptr<RecallPass> pass;
    if (c.first_in_pass)
        pass.reset(new RecallPass);
    EXPECT_FALSE(kern::process_gone(child, start));
    if (c.pass_ends) {
        pass.reset();
        pass.reset(new RecallPass);
    }
    kill(child, SIGKILL);
    EXPECT_EQ(ts::wait_status(child), SIGKILL);
    bool gone = false;
    if (c.other_thread) {
        std::thread([&] {
            RecallPass own;
            gone = kern::process_gone(child, start + c.start_off);
        }).join();
    } else {
        gone = kern::process_gone(child, start + c.start_off);
    }
    EXPECT_EQ(gone, !c.still_alive);
    pass.reset();
    EXPECT_TRUE(kern::process_gone(child, start)) << "a pass that has ended is forgotten";
}

INSTANTIATE_TEST_SUITE_P(Table, RecalledLiveness, ::testing::ValuesIn(recall_cases),
                         [](const ::testing::TestParamInfo<RecallCase> &i) {
                             return std::string(i.param.name);
                         });

/* Whether a process is gone, by either kind of identity it may be
 * registered with: a zombie is, a stopped process is not, and neither is
 * a process whose first thread alone has ended while another runs (a
 * robust lock of that thread, or its zombie state in /proc, would say it
 * has); a process that merely has the pid is another one. */
enum class Kind { PIDFS, START_TIME };

struct GoneCase {
    const char *name;
    bool first_thread_ends; /* the child's main thread leaves, a second runs on */
    int signal;             /* sent to the child, then waited for as a stop or a death */
    bool reaped;            /* a dead child is waited for before the look */
    uint64_t identity_off;  /* the look asks with another identity */
    bool gone;
};

const GoneCase gone_cases[] = {
    {"Running", false, 0, false, 0, false},
    {"FirstThreadEnded", true, 0, false, 0, false},
    {"Stopped", false, SIGSTOP, false, 0, false},
    {"Zombie", false, SIGKILL, false, 0, true},
    {"Reaped", false, SIGKILL, true, 0, true},
    {"AnotherProcessOfThePid", false, 0, false, 1, true},
};

class ProcessGone : public ::testing::TestWithParam<std::tuple<GoneCase, Kind>> {};

/* The state of the thread `tid` of process pid, from /proc. */
char thread_state(pid_t pid, pid_t tid)
{
    char path[64], buf[512];
    snprintf(path, sizeof path, "/proc/%d/task/%d/stat", int(pid), int(tid));
    const int fd = open(path, O_RDONLY);
    if (fd < 0)
        return 0;
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
        return 0;
    buf[n] = 0;
    const char *p = strrchr(buf, ')');
    return p && p[1] == ' ' ? p[2] : 0;
}

TEST_P(ProcessGone, AsTheProcessStands)
{
    const GoneCase &c = std::get<0>(GetParam());
    const Kind kind = std::get<1>(GetParam());
    pid_t child = kt::kfork_child([&c] {
        if (c.first_thread_ends) {
            pthread_t t;
            pthread_create(
                &t, nullptr,
                [](void *) -> void * {
                    for (;;)
                        pause();
                },
                nullptr);
            /* this thread alone, with no unwinding through the test */
            syscall(SYS_exit, 0);
        }
        for (;;)
            pause();
        return 0;
    });
    ASSERT_GT(child, 0);
    uint64_t identity = 0;
    if (kind == Kind::PIDFS) {
        identity = ts::pidfs_identity_of(child);
        if (identity == 0) {
            kill(child, SIGKILL);
            ts::wait_status(child);
            GTEST_SKIP() << "no pidfs on this kernel";
        }
    } else {
        ASSERT_TRUE(ts::poll_until([&] { return (identity = ts::start_time_of(child)) != 0; }));
    }
    if (c.first_thread_ends) {
        ASSERT_TRUE(ts::poll_until([&] { return thread_state(child, child) == 'Z'; }))
            << "the first thread ended";
    }
    if (c.signal) {
        kill(child, c.signal);
        siginfo_t info{};
        const int how = c.signal == SIGSTOP ? WSTOPPED : WEXITED;
        /* waited for without reaping: a dead child stays a zombie */
        ASSERT_EQ(waitid(P_PID, id_t(child), &info, how | WNOWAIT), 0);
        if (c.reaped)
            ts::wait_status(child);
    }
    EXPECT_EQ(kern::process_gone(child, identity + c.identity_off), c.gone);
    if (!c.reaped) {
        kill(child, SIGKILL);
        ts::wait_status(child);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProcessGone,
    ::testing::Combine(::testing::ValuesIn(gone_cases),
                       ::testing::Values(Kind::PIDFS, Kind::START_TIME)),
    [](const ::testing::TestParamInfo<std::tuple<GoneCase, Kind>> &i) {
        return std::string(std::get<0>(i.param).name) +
               (std::get<1>(i.param) == Kind::PIDFS ? "_Pidfs" : "_StartTime");
    });

TEST(System, AWaitForADeadProcessAsksProcEvenInsideAPass)
{
    /* A caller that waits until a process is gone (the wait for a view
     * change) must see it go: an answer recalled from earlier in the pass
     * would keep it waiting for ever. */
    pid_t child = kt::kfork_child([] {
        pause();
        return 0;
    });
    ASSERT_GT(child, 0);
    int slot = -1;
    ASSERT_TRUE(ts::poll_until([&] {
        kern::SysGuard hold;
        return (slot = kern::slot_of_pid(child)) >= 0;
    }));
    {
        RecallPass pass;
        kern::SysGuard hold;
        EXPECT_TRUE(kern::slot_alive(slot));
        kill(child, SIGKILL);
        EXPECT_EQ(ts::wait_status(child), SIGKILL);
        EXPECT_TRUE(kern::slot_alive(slot)) << "recalled inside the pass";
        EXPECT_FALSE(kern::slot_alive(slot, false));
    }
    kern::SysGuard hold;
    kern::reap_dead_slots();
    EXPECT_EQ(kern::slot_of_pid(child), -1) << "once the pass is over the dead child is reaped";
}

TEST(System, CreatorThatDiesBeforeTheBlockIsReadyIsReplaced)
{
    std::string inst = ts::sub_instance("deadcreator");
    ASSERT_TRUE(kill_creator_after_link(inst));
    ASSERT_EQ(kt::instance_files(inst).size(), 1u) << "the dead creator's block is there";
    ts::Process next(kt::kcore_helper({"cm:X"}), ts::instance_env(inst));
    EXPECT_EQ(next.out().rest(), "cm:X 0\n");
    EXPECT_EQ(next.wait(), 0);
    EXPECT_TRUE(kt::instance_files(inst).empty());
}

} // namespace

/* Instances and other users: what another local user leaves where a
 * victim's instance lives, pid namespaces, and secure-execution programs.
 * The other user is a forked child that takes a spare id; every scenario
 * that squats runs in a mount namespace with a /dev/shm of its own, so
 * that root can be the victim without touching the suite's instances. */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <fstream>
#include <functional>
#include <ostream>

#include "kernel_support.h"
#include "process.h"

namespace {

constexpr uid_t OTHER = 54321;  /* the user who squats */
constexpr uid_t VICTIM = 54322; /* a victim that is not root */

#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

const char *const HELPER = MORVA0_TEST_BIN_DIR "/kernel_helper_kcore";

/* Become uid (with the same gid and no other groups); false when refused. */
bool become(uid_t uid)
{
    return uid == 0 || (setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0);
}

/* fn's result in a forked child running as uid; 98 when it did not end
 * by itself, 99 when it could not become uid. */
int as_user(uid_t uid, const std::function<int()> &fn)
{
    int st = ts::wait_status(ts::fork_child([&] { return become(uid) ? fn() : 99; }));
    return WIFEXITED(st) ? WEXITSTATUS(st) : 98;
}

/* This process in a mount namespace with an empty /dev/shm of its own. */
bool private_shm()
{
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") == 0;
}

/* As the other user: 1 when anything in dir can be written, replaced or
 * added to, else 0. */
int can_tamper(const std::string &dir)
{
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (dfd < 0)
        return 0;
    int found = openat(dfd, "planted", O_CREAT | O_EXCL | O_WRONLY, 0666) >= 0;
    if (DIR *d = fdopendir(dfd)) {
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                found |= openat(dfd, e->d_name, O_WRONLY) >= 0 || unlinkat(dfd, e->d_name, 0) == 0;
        closedir(d);
    }
    return found;
}

struct Squat {
    const char *what;
    bool by_victim; /* made by the victim itself, not by the other user */
    int (*make)(const std::string &dir);
    bool starts;
};

/* What the test listing shows for a case. */
void PrintTo(const Squat &c, std::ostream *os)
{
    *os << c.what;
}

const Squat squats[] = {
    {"nothing", true, [](const std::string &) { return 0; }, true},
    {"the victim's own directory, mode 0755", true,
     [](const std::string &d) { return mkdir(d.c_str(), 0700) | chmod(d.c_str(), 0755); }, true},
    {"a directory of the other user", false,
     [](const std::string &d) { return mkdir(d.c_str(), 0777) | chmod(d.c_str(), 0777); }, false},
    {"a directory of the other user with a block in it", false,
     [](const std::string &d) {
         if (mkdir(d.c_str(), 0777) | chmod(d.c_str(), 0777))
             return 1;
         std::string block = d + "/" + ts::instance_file_name(getenv("MORVA0_SYSTEM")) + ".sys";
         return open(block.c_str(), O_CREAT | O_EXCL | O_RDWR, 0666) < 0 ? 1 : 0;
     },
     false},
    {"a symbolic link to a directory of the other user", false,
     [](const std::string &d) {
         std::string real = d + ".real";
         return mkdir(real.c_str(), 0700) | symlink(real.c_str(), d.c_str());
     },
     false},
    {"a dangling symbolic link", false,
     [](const std::string &d) { return symlink("/dev/shm/nowhere", d.c_str()); }, false},
    {"a file", false,
     [](const std::string &d) { return open(d.c_str(), O_CREAT | O_EXCL | O_RDWR, 0666) < 0 ? 1 : 0; },
     false},
};

/* In a forked child with a /dev/shm of its own: the squat, then the
 * victim's helper ("cm:X", "ready", "wait"), and while it runs, the other
 * user's attempt at its files.  Prints "skip <why>", or the victim's
 * first line, "tamper <0|1>" when it started, "status <wait status>" and
 * its standard error. */
int run_scenario(const Squat &s, uid_t victim)
{
    if (!private_shm())
        return printf("skip cannot mount a tmpfs of its own on /dev/shm\n"), fflush(stdout);
    std::string dir = "/dev/shm/morva0-" + std::to_string(victim);
    if (as_user(s.by_victim ? victim : OTHER, [&] { return s.make(dir); }) != 0)
        return printf("skip cannot make %s\n", s.what), fflush(stdout);
    ts::Process v(
        [&] {
            char *argv[] = {const_cast<char *>(HELPER), const_cast<char *>("cm:X"),
                            const_cast<char *>("ready"), const_cast<char *>("wait"), nullptr};
            if (become(victim))
                execve(HELPER, argv, environ);
            return 126;
        },
        ts::Process::OUT_ERR);
    std::string first = v.out().line();
    printf("%s\n", first.c_str());
    if (first == "cm:X 0" && v.out().line() == "ready 0")
        printf("tamper %d\n", as_user(OTHER, [&] { return can_tamper(dir); }));
    ts::Outcome o = v.finish();
    printf("status %d\n%s", o.status, o.err.c_str());
    return fflush(stdout);
}

class Squatted : public ::testing::TestWithParam<std::tuple<Squat, uid_t>> {};

TEST_P(Squatted, VictimStartsOrRefusesCleanlyAndKeepsItsStateItsOwn)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a second user and a /dev/shm of its own need root";
    const Squat &s = std::get<0>(GetParam());
    uid_t victim = std::get<1>(GetParam());
    std::string dir = "/dev/shm/morva0-" + std::to_string(victim);
    ts::Outcome o = ts::Process([&] { return run_scenario(s, victim); }).finish();
    if (o.out.compare(0, 5, "skip ") == 0)
        GTEST_SKIP() << o.out;
    ASSERT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == 0) << o.status << "\n" << o.out;
    if (s.starts) {
        EXPECT_EQ(o.out.rfind("cm:X 0\ntamper 0\nstatus 0\n", 0), 0u) << s.what << "\n" << o.out;
        return;
    }
    /* exit 127 and a message, before any step ran */
    EXPECT_EQ(o.out.rfind("\nstatus 32512\nmorva0[", 0), 0u) << s.what << "\n" << o.out;
    for (const std::string &part : {"refusing " + dir, "of user " + std::to_string(OTHER),
                                    "remove it (as its owner or root: rm -r " + dir + ")"})
        EXPECT_NE(o.out.find(part), std::string::npos) << s.what << ": " << part << "\n" << o.out;
}

INSTANTIATE_TEST_SUITE_P(Table, Squatted,
                         ::testing::Combine(::testing::ValuesIn(squats),
                                            ::testing::Values(uid_t(0), VICTIM)),
                         [](const auto &i) {
                             return "case" + std::to_string(i.index / 2) +
                                    (std::get<1>(i.param) ? "_user" : "_root");
                         });

/* The helper in a new pid namespace (pid 1 there, with its own /proc). */
int in_new_pid_namespace(const std::vector<std::string> &steps)
{
    if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0)
        return printf("skip unshare: %s\n", strerror(errno)), fflush(stdout);
    int st = ts::wait_status(ts::fork_child([&] {
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
            return 125;
        std::vector<char *> argv = {const_cast<char *>(HELPER)};
        for (const std::string &s : steps)
            argv.push_back(const_cast<char *>(s.c_str()));
        argv.push_back(nullptr);
        execve(HELPER, argv.data(), environ);
        return 126;
    }));
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

TEST(PidNamespace, ProcessesInAnotherOneDoNotShareTheInstance)
{
    std::string inst = ts::sub_instance("pidns");
    ts::Process holder(kt::kcore_helper({"cm:NS", "rm:NS", "ready", "wait"}), ts::instance_env(inst));
    ASSERT_EQ(holder.out().line(), "cm:NS 0");
    ASSERT_EQ(holder.out().line(), "rm:NS 0");
    ASSERT_EQ(holder.out().line(), "ready 0");
    ts::Outcome o = ts::Process([&] {
                        setenv("MORVA0_SYSTEM", inst.c_str(), 1);
                        return in_new_pid_namespace({"om:NS", "cm:NS", "rm:NS"});
                    }).finish();
    if (o.out.compare(0, 5, "skip ") == 0)
        GTEST_SKIP() << o.out;
    EXPECT_EQ(o.out, "om:NS 187\ncm:NS 0\nrm:NS 0\n") << "the held mutex is not theirs";
    EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == 0) << o.status;
    holder.end_input();
    EXPECT_EQ(holder.wait(), 0);
}

/* A copy of the helper owned by the other user with that mode, beside the
 * helper; removed at the end. */
struct HelperCopy {
    explicit HelperCopy(mode_t mode)
    {
        std::ifstream from(HELPER, std::ios::binary);
        std::ofstream(path, std::ios::binary) << from.rdbuf();
        /* chown takes the set-id bits off: the mode comes after it */
        ok = chown(path.c_str(), OTHER, OTHER) == 0 && chmod(path.c_str(), mode) == 0;
    }
    ~HelperCopy() { unlink(path.c_str()); }
    /* each test program its own: the cases run side by side */
    std::string path = std::string(HELPER) + "." + std::to_string(getpid());
    bool ok;
};

struct SetId {
    const char *what;
    mode_t mode;
    std::vector<std::string> env; /* beside MORVA0_SYSTEM */
    const char *out;
};

/* What the test listing shows for a case. */
void PrintTo(const SetId &c, std::ostream *os)
{
    *os << c.what;
}

const SetId set_ids[] = {
    /* the control: the same copy without a set-id bit joins the instance */
    {"plain", 0755, {}, "om:SEC 0\n"},
    /* a range size no process accepts shows the setting unread */
    {"setgid", 02755, {"MORVA0_RANGE_SIZE=junk"}, "om:SEC 187\ncm:SEC 0\n"},
    {"setuid", 04755, {"MORVA0_RANGE_SIZE=junk"}, "om:SEC 187\ncm:SEC 0\n"},
};

class SecureExecution : public ::testing::TestWithParam<SetId> {};

TEST_P(SecureExecution, IgnoresTheSettingsOfItsCaller)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a program of another user with a set-id bit needs root";
    struct statvfs fs;
    if (statvfs(MORVA0_TEST_BIN_DIR, &fs) != 0 || (fs.f_flag & ST_NOSUID))
        GTEST_SKIP() << MORVA0_TEST_BIN_DIR " is on a file system mounted nosuid";
    const SetId &c = GetParam();
    HelperCopy copy(c.mode);
    ASSERT_TRUE(copy.ok) << strerror(errno);
    std::string inst = ts::sub_instance("secure");
    ts::Process holder(kt::kcore_helper({"cm:SEC", "ready", "wait"}), ts::instance_env(inst));
    ASSERT_EQ(holder.out().line(), "cm:SEC 0");
    ASSERT_EQ(holder.out().line(), "ready 0");
    std::vector<std::string> env = ts::instance_env(inst);
    env.insert(env.end(), c.env.begin(), c.env.end());
    std::vector<std::string> argv = {copy.path, "om:SEC"};
    if (c.mode != 0755)
        argv.push_back("cm:SEC");
    ts::Outcome o = ts::Process(argv, env, ts::Process::OUT_ERR).finish();
    EXPECT_EQ(o.out, c.out) << c.what << "\n" << o.err;
    /* LeakSanitizer cannot trace a process whose uid changed, nor can
     * that process read the options that would turn the check off */
    bool leak_check_fails = SANITIZED && c.mode == 04755 &&
                            o.err.find("LeakSanitizer has encountered a fatal error") != std::string::npos;
    EXPECT_TRUE(WIFEXITED(o.status) && (WEXITSTATUS(o.status) == 0 || leak_check_fails))
        << c.what << " " << o.status << "\n" << o.err;
    /* the setuid one made the other user's directory; only it removes
     * it, since the cases run side by side and another case's rmdir
     * would take the directory from under its start */
    if (c.mode == 04755)
        rmdir(("/dev/shm/morva0-" + std::to_string(OTHER)).c_str());
    holder.end_input();
    EXPECT_EQ(holder.wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, SecureExecution, ::testing::ValuesIn(set_ids),
                         [](const testing::TestParamInfo<SetId> &i) {
                             return std::string(i.param.what);
                         });

} // namespace

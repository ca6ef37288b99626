/* The exec family: the process does not leave at exec (no exit list runs,
 * the module is told through its exec hook), and a failed exec changes
 * nothing but telling the module so; a vfork child does neither. */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "libc.h"
#include "os2.h"
#include "process.h"
#include "stand_in_module.h"

namespace {

using ts::Outcome;

const std::string bin_dir = MORVA0_TEST_BIN_DIR;
const std::string helper = bin_dir + "/runtime_helper_args";

void exit_routine(ULONG)
{
    test_module::record("exit");
    (void)!write(STDOUT_FILENO, "exit list;", 10);
    DosExitList(EXLST_EXIT, nullptr);
}

/* body runs in a child whose standard output, and the exit routine's
 * output, come back as the text of the run. */
Outcome in_child(const std::function<void()> &body)
{
    return ts::Process([&] {
               if (DosExitList(EXLST_ADD, exit_routine) != NO_ERROR)
                   syscall(SYS_exit_group, 120);
               body();
               return int(syscall(SYS_exit_group, 121));
           })
        .finish();
}

void report(const std::string &text)
{
    (void)!write(STDOUT_FILENO, text.data(), text.size());
}

TEST(Exec, EveryFormRunsTheProgramWithoutTheExitList)
{
    char *const argv[] = {const_cast<char *>("helper"), const_cast<char *>("5"),
                          const_cast<char *>("b"), nullptr};
    /* the program keeps the test's system instance */
    std::string instance = std::string("MORVA0_SYSTEM=") +
                           (getenv("MORVA0_SYSTEM") ? getenv("MORVA0_SYSTEM") : "");
    char *const envp[] = {const_cast<char *>("MORVA0_HELPER_ENV=given"), instance.data(),
                          nullptr};
    struct Case {
        const char *name;
        std::function<void()> exec;
        const char *expect;
    } cases[] = {
        {"execve", [&] { execve(helper.c_str(), argv, envp); }, "[5] [b] environ=1 env=given"},
        {"execv", [&] { execv(helper.c_str(), argv); }, "[5] [b] environ=1 env=-"},
        {"execvp", [&] { execvp("runtime_helper_args", argv); }, "[5] [b] environ=1 env=-"},
        {"execvpe", [&] { execvpe("runtime_helper_args", argv, envp); },
         "[5] [b] environ=1 env=given"},
        {"execl", [&] { execl(helper.c_str(), "helper", "5", "b", (char *)nullptr); },
         "[5] [b] environ=1 env=-"},
        {"execlp", [&] { execlp("runtime_helper_args", "helper", "5", "b", (char *)nullptr); },
         "[5] [b] environ=1 env=-"},
        {"execle",
         [&] { execle(helper.c_str(), "helper", "5", "b", (char *)nullptr, envp); },
         "[5] [b] environ=1 env=given"},
        {"fexecve",
         [&] {
             int fd = open(helper.c_str(), O_RDONLY);
             fexecve(fd, argv, envp);
         },
         "[5] [b] environ=1 env=given"},
    };
    for (const Case &c : cases) {
        Outcome r = in_child([&] {
            setenv("PATH", bin_dir.c_str(), 1);
            unsetenv("MORVA0_HELPER_ENV");
            c.exec();
        });
        EXPECT_EQ(r.out, std::string("argc=3 ") + c.expect + "\n") << c.name;
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 5) << c.name;
    }
}

TEST(Exec, FailedExecKeepsEverythingWithTheHostsErrno)
{
    Outcome r = in_child([] {
        test_module::clear();
        char *const argv[] = {const_cast<char *>("none"), nullptr};
        errno = 0;
        int rc = execv("/nonexistent/program", argv);
        int err = errno;
        /* the exit routine is still there: registering it again is refused
         * or replaces it, and it runs once */
        bool again = DosExitList(EXLST_ADD, exit_routine) == NO_ERROR;
        report("rc=" + std::to_string(rc) + " enoent=" + std::to_string(err == ENOENT) +
               " again=" + std::to_string(again) + " log=" + test_module::log() + "\n");
        /* the exit list runs once more at the real end */
        exit(0);
    });
    EXPECT_EQ(r.out, "rc=-1 enoent=1 again=1 log=exec;exec failed;\nexit list;");
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status;

    /* the list forms fail the same way */
    r = in_child([] {
        test_module::clear();
        errno = 0;
        int rc = execlp("no-such-program-anywhere", "x", (char *)nullptr);
        report("rc=" + std::to_string(rc) + " enoent=" + std::to_string(errno == ENOENT) +
               " log=" + test_module::log() + "\n");
        syscall(SYS_exit_group, 0);
    });
    EXPECT_EQ(r.out, "rc=-1 enoent=1 log=exec;exec failed;\n");
}

TEST(Exec, VforkChildChangesNothing)
{
    Outcome r = in_child([] {
        test_module::clear();
        char *const argv[] = {const_cast<char *>("helper"), const_cast<char *>("4"), nullptr};
        pid_t pid = vfork();
        if (pid == 0) {
            execv(helper.c_str(), argv);
            syscall(SYS_exit_group, 99);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        report("status=" + std::to_string(WEXITSTATUS(status)) + " log=" + test_module::log() +
               "\n");
        syscall(SYS_exit_group, 0);
    });
    /* no exit list ran in the vfork child, and the parent's module is as
     * it was */
    EXPECT_EQ(r.out, "argc=2 [4] environ=1 env=-\nstatus=4 log=\n");
}

/* The signals the program started ignores, from the kernel's own
 * account of it. */
unsigned long long ignored_in(const std::string &status)
{
    size_t at = status.find("SigIgn:");
    return at == std::string::npos ? 0 : strtoull(status.c_str() + at + 7, nullptr, 16);
}

bool has(unsigned long long set, int sig)
{
    return set & (1ull << (sig - 1));
}

void cat_own_status()
{
    execl("/bin/cat", "cat", "/proc/self/status", (char *)nullptr);
}

/* A fault signal that the program ignores is ignored in the program it
 * runs, as without the library (the kernel's handler beneath it would be
 * reset by the exec), also from a vfork child; one it handles is reset. */
TEST(Exec, AFaultSignalTheProgramIgnoresStaysIgnored)
{
    for (bool from_vfork : {false, true}) {
        Outcome r = in_child([from_vfork] {
            signal(SIGSEGV, SIG_IGN);
            signal(SIGBUS, [](int) {});
            if (!from_vfork)
                cat_own_status();
            pid_t pid = vfork();
            if (pid == 0) {
                cat_own_status();
                syscall(SYS_exit_group, 99);
            }
            waitpid(pid, nullptr, 0);
            syscall(SYS_exit_group, 0);
        });
        unsigned long long ignored = ignored_in(r.out);
        EXPECT_TRUE(has(ignored, SIGSEGV)) << from_vfork << " " << r.out;
        EXPECT_FALSE(has(ignored, SIGBUS)) << from_vfork;
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << from_vfork;
    }
}

/* After a failed exec the fault goes through the kernel again: the
 * process ends by it after its exit list (which the exec left alone), not
 * past it. */
TEST(Exec, FailedExecGivesTheFaultSignalBackToTheKernel)
{
    Outcome r = in_child([] {
        signal(SIGSEGV, SIG_IGN);
        char *const argv[] = {const_cast<char *>("none"), nullptr};
        execv("/nonexistent/program", argv);
        struct sigaction now;
        sigaction(SIGSEGV, nullptr, &now);
        report(now.sa_handler == SIG_IGN ? "ignored;" : "not ignored;");
        DosExitList(EXLST_ADD, exit_routine);
        *static_cast<volatile int *>(mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS,
                                          -1, 0)) = 1;
        syscall(SYS_exit_group, 0);
    });
    EXPECT_EQ(r.out, "ignored;exit list;");
    ASSERT_TRUE(WIFSIGNALED(r.status)) << r.status;
    EXPECT_EQ(WTERMSIG(r.status), SIGSEGV);
}

} // namespace

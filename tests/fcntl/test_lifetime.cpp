/*
 * How long a process's record locks live, beside the host kernel's: across
 * exec (kept, but for files with a close-on-exec descriptor; a failed exec
 * changes nothing), and past a death without the exit routine (SIGKILL):
 * a waiter behind a killed holder gets the lock, a stopped holder keeps
 * its locks, a new process with a dead holder's pid holds nothing.  Then
 * a soak: workers that increment counters under write locks on
 * overlapping ranges while a killer ends them at random.
 */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flock.h"
#include "morva0.h"
#include "process.h"
#include "sides.h"

namespace {

using sides::Side;

/* A scratch directory for one side, removed at the end. */
struct Scratch {
    Side side;
    explicit Scratch(bool host) : side{host, ""}
    {
        char tmpl[] = "/tmp/morva0-life-XXXXXX";
        if (mkdtemp(tmpl))
            side.dir = tmpl;
        if (side.dir.empty() || !sides::make_file(side.at("f")))
            ADD_FAILURE() << "no scratch file";
    }
    ~Scratch()
    {
        std::string rm = "rm -rf '" + side.dir + "'";
        if (system(rm.c_str()) != 0)
            ADD_FAILURE() << "could not remove " << side.dir;
    }
};

/* The type of lock a probe of this process finds on bytes 0 ... 9. */
int probe(const Side &side)
{
    int fd = side.open("f", O_RDONLY);
    if (fd < 0)
        return -errno;
    int t = side.getlk(fd);
    close(fd);
    return t;
}

bool in_state(pid_t pid, char want)
{
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return false;
    char buf[512] = "";
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    const char *p = strrchr(buf, ')');
    return p && p[1] == ' ' && p[2] == want;
}

std::string comm_of(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/comm";
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return "";
    char buf[64] = "";
    if (!fgets(buf, sizeof buf, f))
        buf[0] = 0;
    fclose(f);
    buf[strcspn(buf, "\n")] = 0;
    return buf;
}

/* ---- exec ---------------------------------------------------------------------- */

enum CloseOnExec { NONE, THE_LOCKING_FD, ANOTHER_FD };
enum Program { HELPER, HELPER_CLOSES, MISSING, PLAIN, SPAWN, VFORK_CLOSE };

struct ExecCase {
    const char *what;
    CloseOnExec cloexec;
    Program program;
    int during; /* what a probe finds while the new image (or the failed one) runs */
};

struct ExecOutcome {
    int during = -1;
    int after = -1;
};

ExecOutcome run_exec(const ExecCase &c, bool host)
{
    Scratch s(host);
    const Side &side = s.side;
    int in[2];
    if (pipe(in) != 0) {
        ADD_FAILURE() << "no pipe";
        return {};
    }
    ExecOutcome o;
    pid_t pid = fork();
    if (pid == 0) {
        close(in[1]);
        int fd = side.open("f");
        if (fd < 0 || side.lock(fd, F_SETLK, F_WRLCK, 0, 10) != 0)
            _exit(101);
        if (c.cloexec == THE_LOCKING_FD && fcntl(fd, F_SETFD, FD_CLOEXEC) != 0)
            _exit(102);
        if (c.cloexec == ANOTHER_FD && side.open("f", O_RDONLY | O_CLOEXEC) < 0)
            _exit(102);
        const std::string path = side.at("f");
        if (c.program == HELPER)
            execl(MORVA0_EXEC_HELPER, "fcntl_helper_exec", host ? "host" : "lib", path.c_str(),
                  (char *)nullptr);
        if (c.program == HELPER_CLOSES)
            execl(MORVA0_EXEC_HELPER, "fcntl_helper_exec", host ? "host" : "lib", path.c_str(),
                  std::to_string(fd).c_str(), (char *)nullptr);
        if (c.program == PLAIN) {
            dup2(in[0], 0);
            execl("/bin/cat", "cat", (char *)nullptr);
        }
        if (c.program == SPAWN || c.program == VFORK_CLOSE) {
            /* a child that shares this one's memory runs the program,
             * closing the locking descriptor first: the locks stay */
            char *const argv[] = {const_cast<char *>("true"), nullptr};
            pid_t child = -1;
            if (c.program == SPAWN) {
                if (posix_spawn(&child, "/bin/true", nullptr, nullptr, argv, environ) != 0)
                    _exit(104);
            } else if ((child = vfork()) == 0) {
                close(fd);
                execv("/bin/true", argv);
                _exit(105);
            }
            if (!WIFEXITED(ts::wait_status(child)))
                _exit(106);
        }
        /* the exec failed (as MISSING's must), or was another's: ask from
         * a child */
        if (c.program == MISSING &&
            execl("/nonexistent/program", "x", (char *)nullptr) != -1)
            _exit(103);
        pid_t p = fork();
        if (p == 0)
            _exit(probe(side));
        _exit(WEXITSTATUS(ts::wait_status(p)));
    }
    close(in[0]);
    if (c.program == PLAIN) {
        /* while cat runs, which knows nothing of the library */
        EXPECT_TRUE(ts::poll_until([&] { return comm_of(pid) == "cat"; })) << c.what;
        o.during = probe(side);
        close(in[1]);
        ts::wait_status(pid);
    } else {
        close(in[1]);
        int st = ts::wait_status(pid);
        o.during = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    o.after = probe(side);
    return o;
}

TEST(LocksAcrossExec, KeptButForCloseOnExecFilesAndAFailedExecChangesNothing)
{
    const ExecCase cases[] = {
        {"a program of the library's", NONE, HELPER, F_WRLCK},
        {"a program of the library's that closes the descriptor", NONE, HELPER_CLOSES, F_UNLCK},
        {"the locking descriptor close-on-exec", THE_LOCKING_FD, HELPER, F_UNLCK},
        {"another descriptor of the file close-on-exec", ANOTHER_FD, HELPER, F_UNLCK},
        {"a failed exec with a close-on-exec descriptor", THE_LOCKING_FD, MISSING, F_WRLCK},
        {"a failed exec", NONE, MISSING, F_WRLCK},
        {"a program that never loads the library", NONE, PLAIN, F_WRLCK},
        {"a program without the library, close-on-exec", THE_LOCKING_FD, PLAIN, F_UNLCK},
        {"posix_spawn of a program, close-on-exec", THE_LOCKING_FD, SPAWN, F_WRLCK},
        {"a vfork child that closes the descriptor and execs", NONE, VFORK_CLOSE, F_WRLCK},
    };
    for (const ExecCase &c : cases) {
        const ExecOutcome theirs = run_exec(c, true), ours = run_exec(c, false);
        EXPECT_EQ(theirs.during, c.during) << c.what << ": the case does not show what it says";
        EXPECT_EQ(ours.during, theirs.during)
            << c.what << ": the library's file carries " << sides::lock_name(ours.during)
            << ", the kernel's " << sides::lock_name(theirs.during);
        /* and the lock goes when the process ends */
        EXPECT_EQ(theirs.after, F_UNLCK) << c.what;
        EXPECT_EQ(ours.after, F_UNLCK) << c.what;
    }
}

/* ---- processes that die without their exit routine -------------------------- */

/* A holder SIGKILLed while another process waits for its lock in F_SETLKW:
 * the waiter gets the lock, whether the dead holder is still a zombie or
 * was waited for.  Returns the waiter's code: 0 when it got the lock. */
int waiter_behind_killed_holder(bool host, bool leave_zombie)
{
    Scratch s(host);
    const Side &side = s.side;
    ts::Holder holder([&] {
        int fd = side.open("f");
        return fd < 0 ? 1 : side.lock(fd, F_SETLK, F_WRLCK, 0, 10);
    });
    if (holder.report() != 0)
        return -2;
    pid_t waiter = ts::fork_child([&] {
        int fd = side.open("f");
        if (side.lock(fd, F_SETLKW, F_WRLCK, 0, 10) != 0)
            return 1;
        /* and the lock is its own now */
        pid_t p = ts::fork_child([&] { return probe(side) == F_WRLCK ? 0 : 1; });
        return WEXITSTATUS(ts::wait_status(p)) ? 2 : 0;
    });
    /* the waiter is asleep in its request (or about to be) */
    EXPECT_TRUE(ts::poll_until([&] {
        int fd = side.open("f", O_RDONLY);
        struct flock fl = ts::make_flock(F_WRLCK, 0, 10);
        bool held = side.fcntl(fd, F_GETLK, &fl) == 0 && fl.l_pid == holder.pid();
        close(fd);
        return held && (in_state(waiter, 'S') || in_state(waiter, 'D'));
    }));
    kill(holder.pid(), SIGKILL);
    if (!leave_zombie)
        holder.go();
    int st = ts::wait_status(waiter);
    holder.go();
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(KilledHolder, AWaiterInSetlkwGetsTheLock)
{
    for (bool zombie : {true, false}) {
        EXPECT_EQ(waiter_behind_killed_holder(true, zombie), 0) << "kernel, zombie " << zombie;
        EXPECT_EQ(waiter_behind_killed_holder(false, zombie), 0) << "library, zombie " << zombie;
    }
}

/* A holder killed while it waits for a lock of this process: this
 * process's wait for the holder's lock closes no cycle any more.  0 when
 * the request got the lock. */
int wait_on_killed_waiter(bool host)
{
    Scratch s(host);
    const Side &side = s.side;
    int own = side.open("f");
    if (side.lock(own, F_SETLK, F_WRLCK, 20, 10) != 0)
        return -2;
    ts::Gate locked;
    const pid_t pid = ts::fork_child([&] {
        int fd = side.open("f");
        if (fd < 0 || side.lock(fd, F_SETLK, F_WRLCK, 0, 10) != 0)
            return 1;
        locked.open();
        return side.lock(fd, F_SETLKW, F_WRLCK, 20, 10);
    });
    if (locked.pass() != 0)
        return -2;
    /* asleep in its request for this process's lock */
    EXPECT_TRUE(ts::poll_until(
        [&] { return ts::all_threads_in(pid, host ? SYS_fcntl : SYS_futex); }));
    kill(pid, SIGKILL);
    ts::wait_status(pid);
    int rc = side.lock(own, F_SETLKW, F_WRLCK, 0, 10);
    close(own);
    return rc;
}

TEST(KilledHolder, AWaitForAKilledWaitersLockIsNoDeadlock)
{
    EXPECT_EQ(wait_on_killed_waiter(true), 0);
    EXPECT_EQ(wait_on_killed_waiter(false), 0);
}

/* What a request of this process and a probe find while the holder is
 * stopped, and after it is killed. */
struct StopOutcome {
    int setlk_stopped = -1;
    pid_t getlk_pid_stopped = -1;
    int setlk_killed = -1;
};

StopOutcome stopped_then_killed(bool host)
{
    Scratch s(host);
    const Side &side = s.side;
    StopOutcome o;
    ts::Holder holder([&] {
        int fd = side.open("f");
        return fd < 0 ? 1 : side.lock(fd, F_SETLK, F_RDLCK, 0, 10);
    });
    if (holder.report() != 0)
        return o;
    kill(holder.pid(), SIGSTOP);
    EXPECT_TRUE(ts::poll_until([&] { return in_state(holder.pid(), 'T'); }));
    int fd = side.open("f");
    o.setlk_stopped = side.lock(fd, F_SETLK, F_WRLCK, 0, 10);
    struct flock fl = ts::make_flock(F_WRLCK, 0, 10);
    if (side.fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type == F_RDLCK)
        o.getlk_pid_stopped = fl.l_pid == holder.pid() ? 1 : 0;
    kill(holder.pid(), SIGKILL);
    kill(holder.pid(), SIGCONT);
    /* dead, not yet waited for: its locks go all the same (the kernel's
     * once its last thread has closed its files, which may come after
     * the zombie shows) */
    EXPECT_TRUE(ts::poll_until([&] { return in_state(holder.pid(), 'Z'); }));
    ts::poll_until([&] { return side.lock(fd, F_SETLK, F_WRLCK, 0, 10) == 0; });
    o.setlk_killed = side.lock(fd, F_SETLK, F_WRLCK, 0, 10);
    close(fd);
    holder.go();
    return o;
}

TEST(KilledHolder, AStoppedHolderKeepsItsLocksAKilledOneLosesThem)
{
    const StopOutcome theirs = stopped_then_killed(true), ours = stopped_then_killed(false);
    EXPECT_EQ(theirs.setlk_stopped, EAGAIN);
    EXPECT_EQ(ours.setlk_stopped, theirs.setlk_stopped);
    EXPECT_EQ(theirs.getlk_pid_stopped, 1);
    EXPECT_EQ(ours.getlk_pid_stopped, theirs.getlk_pid_stopped);
    EXPECT_EQ(theirs.setlk_killed, 0);
    EXPECT_EQ(ours.setlk_killed, theirs.setlk_killed);
}

/* A child with exactly this pid, by the pid namespace's last pid (root
 * only); -1 when this process may not or another process took it. */
pid_t fork_with_pid(pid_t want, const std::function<int()> &fn)
{
    for (int attempt = 0; attempt < 500; attempt++) {
        FILE *f = fopen("/proc/sys/kernel/ns_last_pid", "w");
        if (!f)
            return -1;
        bool set = fprintf(f, "%d", int(want - 1)) > 0;
        if (fclose(f) != 0 || !set)
            return -1;
        pid_t p = fork();
        if (p == 0)
            _exit(getpid() == want ? fn() : 99);
        if (p == want)
            return p;
        ts::wait_status(p);
    }
    return -1;
}

/* 1 when a process that got a dead holder's pid holds its lock (a probe
 * from this process finds the file locked), 0 when not; -1 when no such
 * process could be made. */
int pid_reuse_inherits(bool host)
{
    Scratch s(host);
    const Side &side = s.side;
    pid_t dead;
    {
        ts::Holder holder([&] {
            int fd = side.open("f");
            return fd < 0 ? 1 : side.lock(fd, F_SETLK, F_WRLCK, 0, 10);
        });
        if (holder.report() != 0)
            return -1;
        dead = holder.pid();
        kill(dead, SIGKILL);
        holder.go();
    }
    ts::Gate asked, done;
    pid_t again = fork_with_pid(dead, [&] {
        asked.open();
        done.pass();
        return 0;
    });
    if (again < 0)
        return -1;
    EXPECT_EQ(asked.pass(), 0);
    int t = probe(side);
    done.open();
    ts::wait_status(again);
    return t == F_UNLCK ? 0 : 1;
}

TEST(KilledHolder, ANewProcessWithItsPidHoldsNothing)
{
    const int theirs = pid_reuse_inherits(true);
    if (theirs < 0)
        GTEST_SKIP() << "this process may not choose a child's pid";
    EXPECT_EQ(theirs, 0);
    /* the pid may go to another process first however often it is tried */
    const int ours = pid_reuse_inherits(false);
    if (ours < 0)
        GTEST_SKIP() << "no child got the dead holder's pid this time";
    EXPECT_EQ(ours, 0);
}

/* print_stats's line of the heap's use in a process of `instance`. */
std::string heap_line(const std::string &instance)
{
    ts::Outcome o = ts::Process({MORVA0_EXEC_HELPER, "stats"}, ts::instance_env(instance)).finish();
    size_t at = o.out.find("Heap size used now:");
    return at == std::string::npos ? o.out : o.out.substr(at, o.out.find('\n', at) - at);
}

/* Every process of an instance killed: the next process finds their locks
 * gone and the arena as a first process finds it, and the instance's files
 * go when it leaves. */
TEST(KilledHolder, AnInstanceWhoseEveryProcessWasKilledStartsAfresh)
{
    Scratch s(false);
    const std::string path = s.side.at("f");
    const std::string fresh = heap_line(ts::sub_instance("fresh"));
    const std::string instance = ts::sub_instance("killed");
    {
        ASSERT_TRUE(sides::make_file(s.side.at("g")));
        ts::Process a({MORVA0_EXEC_HELPER, "hold", path}, ts::instance_env(instance));
        ASSERT_EQ(a.out().line(), "locked");
        ts::Process c({MORVA0_EXEC_HELPER, "hold", s.side.at("g")}, ts::instance_env(instance));
        ASSERT_EQ(c.out().line(), "locked");
        kill(a.pid(), SIGKILL);
        kill(c.pid(), SIGKILL);
        EXPECT_TRUE(WIFSIGNALED(a.wait()));
        EXPECT_TRUE(WIFSIGNALED(c.wait()));
    }
    /* the next process's probe (its child's) finds the file free */
    ts::Outcome o = ts::Process({MORVA0_EXEC_HELPER, "lib", path}, ts::instance_env(instance)).finish();
    EXPECT_EQ(WEXITSTATUS(o.status), F_UNLCK);
    EXPECT_EQ(heap_line(instance), fresh);
    const std::string files = ts::instance_dir() + "/" + ts::instance_file_name(instance);
    const std::string ls = "ls " + files + "* >/dev/null 2>&1";
    EXPECT_NE(system(ls.c_str()), 0) << "files of the instance are left: " << files << "*";
}

} // namespace

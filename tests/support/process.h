/*
 * Second processes for the tests: forked children whose wait status is the
 * verdict, helper programs driven through pipes, and polling for a state
 * another process must reach.  A wait that never ends fails the test after
 * a generous guard instead of hanging the suite.
 */
#ifndef MORVA0_TESTS_SUPPORT_PROCESS_H
#define MORVA0_TESTS_SUPPORT_PROCESS_H

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

extern char **environ;

namespace ts {

constexpr int GUARD_MS = 120000; /* failure guard for anything that waits */

using Forker = pid_t (*)();

/* Polls until ready() holds; false when it still does not after guard_ms. */
template <class F> bool poll_until(F ready, int guard_ms = GUARD_MS)
{
    const struct timespec step = {0, 2000000};
    for (int waited = 0; !ready(); waited += 2) {
        if (waited >= guard_ms)
            return false;
        nanosleep(&step, nullptr);
    }
    return true;
}

/* Runs fn in a forked child, which ends with fn's result.  forker is the
 * fork to use: a program without the runtime passes one that runs the
 * kernel's fork hooks. */
template <class F> pid_t fork_child(F fn, Forker forker = fork)
{
    pid_t pid = forker();
    if (pid == 0)
        _exit(fn());
    return pid;
}

/* The child's wait status; -1 when there is no such child.  A child still
 * running after guard_ms is killed, so its status tells SIGKILL. */
inline int wait_status(pid_t pid, int guard_ms = GUARD_MS)
{
    if (pid <= 0)
        return -1; /* never wait for some other child */
    int st = -1;
    pid_t r = 0;
    bool ended = poll_until([&] { return (r = waitpid(pid, &st, WNOHANG)) != 0; }, guard_ms);
    if (!ended) {
        kill(pid, SIGKILL);
        r = waitpid(pid, &st, 0);
    }
    return r == pid ? st : -1;
}

/* Ends a child that is still running.  A fork that failed gave -1, and
 * kill(-1) would reach every process of the user: that one is left. */
inline void kill_child(pid_t pid)
{
    if (pid > 0)
        kill(pid, SIGKILL);
}

/* Joins thread t; false when it still runs after guard_ms. */
inline bool join_within(pthread_t t, void **result, int guard_ms = GUARD_MS)
{
    timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += guard_ms / 1000;
    return pthread_timedjoin_np(t, result, &until) == 0;
}

/* The system call thread tid of process pid sleeps in, by
 * /proc/PID/task/TID/syscall; -1 while it runs. */
inline long syscall_of(pid_t pid, pid_t tid)
{
    std::string name =
        "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall";
    long nr = -1;
    if (FILE *f = fopen(name.c_str(), "r")) {
        if (fscanf(f, "%ld", &nr) != 1)
            nr = -1;
        fclose(f);
    }
    return nr;
}

/* Whether every thread of pid sleeps in system call nr.  Under
 * ThreadSanitizer one thread is its own, which wakes from nanosleep every
 * 100 ms: a thread in nanosleep is taken for that one. */
/* How many threads pid has now; 0 when it is gone. */
inline int thread_count(pid_t pid)
{
    std::string task = "/proc/" + std::to_string(pid) + "/task";
    int n = 0;
    if (DIR *d = opendir(task.c_str())) {
        while (dirent *e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

inline bool all_threads_in(pid_t pid, long nr)
{
#if defined(__SANITIZE_THREAD__)
    const long sanitizer_sleep = SYS_nanosleep;
#else
    const long sanitizer_sleep = nr;
#endif
    std::string task = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(task.c_str());
    if (!d)
        return false;
    bool any = false, all = true;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') {
            any = true;
            long in = syscall_of(pid, pid_t(atoi(e->d_name)));
            all = all && (in == nr || in == sanitizer_sleep);
        }
    closedir(d);
    return any && all;
}

/* A system instance name below this test's (so tests/isolate cleans it up
 * too), new at each call. */
inline std::string sub_instance(const char *tag)
{
    static int n;
    const char *base = getenv("MORVA0_SYSTEM");
    return std::string(base ? base : "default") + "." + tag + "." + std::to_string(n++);
}

/* The environment change that puts a child into instance, or none for "". */
inline std::vector<std::string> instance_env(const std::string &instance)
{
    if (instance.empty())
        return {};
    return {"MORVA0_SYSTEM=" + instance};
}

/* The directory of this user's instances. */
inline std::string instance_dir()
{
    return "/dev/shm/morva0-" + std::to_string(geteuid());
}

/* The name of instance's files in this pid namespace, less the suffix of
 * each file (".sys" for the block). */
inline std::string instance_file_name(const std::string &instance)
{
    struct stat st;
    if (stat("/proc/self/ns/pid", &st) != 0)
        return instance + "@?";
    return instance + "@" + std::to_string(st.st_ino);
}

/* Field 22 of /proc/<pid>/stat, the start time in clock ticks after
 * boot, which the library keeps beside a process's pid; 0 when it cannot
 * be read. */
inline uint64_t start_time_of(pid_t pid)
{
    char path[64], buf[512];
    snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    FILE *f = fopen(path, "r");
    if (!f)
        return 0;
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    const char *p = strrchr(buf, ')');
    for (int field = 2; p && field < 22; field++)
        p = strchr(p + 1, ' ');
    return p ? strtoull(p + 1, nullptr, 10) : 0;
}

/* The identity the library keeps beside a process's pid where the
 * kernel's process descriptors are files of pidfs (Linux 6.9 on): the
 * descriptor's inode number, which no other process ever gets, with the
 * top bit set; 0 on an older kernel or when no descriptor can be had. */
inline uint64_t pidfs_identity_of(pid_t pid)
{
    const long fd = syscall(SYS_pidfd_open, pid, 0);
    if (fd < 0)
        return 0;
    struct statfs fs;
    struct stat st;
    uint64_t identity = 0;
    if (fstatfs(int(fd), &fs) == 0 && fs.f_type == 0x50494446 && fstat(int(fd), &st) == 0)
        identity = uint64_t(st.st_ino) | (uint64_t(1) << 63);
    close(int(fd));
    return identity;
}

/* The identity the library registers a process by: pidfs's where there
 * is pidfs, else its start time. */
inline uint64_t identity_of(pid_t pid)
{
    const uint64_t identity = pidfs_identity_of(pid);
    return identity ? identity : start_time_of(pid);
}

/* The path of the instance's block. */
inline std::string instance_block(const std::string &instance)
{
    return instance_dir() + "/" + instance_file_name(instance) + ".sys";
}

/* argv run after the shell command `shell` ("ulimit -v N", "trap '' TERM",
 * exports): /bin/sh runs the command, then becomes argv[0]. */
inline std::vector<std::string> after_shell(const std::string &shell,
                                            const std::vector<std::string> &argv)
{
    std::vector<std::string> all = {"/bin/sh", "-c", shell + "; exec \"$0\" \"$@\""};
    all.insert(all.end(), argv.begin(), argv.end());
    return all;
}

/* The reading end of a child's output, line by line or to its end. */
class LineReader {
public:
    LineReader() = default;
    ~LineReader() { close_fd(); }
    LineReader(const LineReader &) = delete;
    LineReader &operator=(const LineReader &) = delete;

    /* The next line without its newline; what is left at the end, or with
     * "<timeout>" after it when nothing came within guard_ms. */
    std::string line(int guard_ms = GUARD_MS)
    {
        size_t nl;
        while ((nl = buffered_.find('\n')) == std::string::npos)
            if (!fill(guard_ms)) {
                std::string tail = buffered_ + (timed_out_ ? "<timeout>" : "");
                buffered_.clear();
                return tail;
            }
        std::string l = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return l;
    }
    /* Everything up to the end of the output (its last writer gone). */
    std::string rest(int guard_ms = GUARD_MS)
    {
        while (fill(guard_ms))
            ;
        std::string all = buffered_ + (timed_out_ ? "<timeout>" : "");
        buffered_.clear();
        return all;
    }
    void attach(int fd)
    {
        close_fd();
        fd_ = fd;
    }
    void close_fd()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

private:
    bool fill(int guard_ms)
    {
        if (fd_ < 0)
            return false;
        pollfd p{fd_, POLLIN, 0};
        int ready;
        while ((ready = poll(&p, 1, guard_ms)) < 0 && errno == EINTR)
            ;
        if (ready <= 0) {
            timed_out_ = true;
            return false;
        }
        char buf[512];
        ssize_t n = read(fd_, buf, sizeof buf);
        if (n <= 0)
            return false;
        buffered_.append(buf, size_t(n));
        return true;
    }
    int fd_ = -1;
    std::string buffered_;
    bool timed_out_ = false;
};

/* What a finished child printed and its wait status. */
struct Outcome {
    std::string out, err;
    int status;
};

/* A child process with its standard input, its standard output and, when
 * asked, its standard error on pipes of ours.  Our ends are close-on-exec:
 * a second child holding them would keep this one's input open after we
 * close it, and it would never see its end. */
class Process {
public:
    enum Streams { OUT, OUT_ERR };

    /* A forked child that runs body and ends with its result. */
    explicit Process(const std::function<int()> &body, Streams streams = OUT,
                     Forker forker = fork)
    {
        start(body, streams, forker);
    }
    /* The program argv[0] with argv; each "NAME=value" of env replaces or
     * adds that variable, each plain "NAME" removes it. */
    explicit Process(const std::vector<std::string> &argv,
                     const std::vector<std::string> &env = {}, Streams streams = OUT)
    {
        std::vector<std::string> vars = environment(env);
        std::vector<char *> args = pointers(argv), envp = pointers(vars);
        start(
            [&] {
                execve(args[0], args.data(), envp.data());
                return 127;
            },
            streams, fork);
    }
    /* One still running ten seconds after the end of its input is killed. */
    ~Process()
    {
        end_input();
        wait(10000);
    }
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    pid_t pid() const { return pid_; }
    LineReader &out() { return out_; }
    LineReader &err() { return err_; }

    bool send(const std::string &text)
    {
        return in_ >= 0 && write(in_, text.data(), text.size()) == ssize_t(text.size());
    }
    /* Sends one line and gives the line that answers it. */
    std::string ask(const std::string &line, int guard_ms = GUARD_MS)
    {
        return send(line + "\n") ? out_.line(guard_ms) : "<not sent>";
    }
    void end_input()
    {
        if (in_ >= 0)
            close(in_);
        in_ = -1;
    }
    /* Its wait status, once it has ended (see wait_status). */
    int wait(int guard_ms = GUARD_MS)
    {
        if (pid_ > 0)
            status_ = wait_status(pid_, guard_ms);
        pid_ = -1;
        return status_;
    }
    /* Ends its input, reads its output to the end, waits for it. */
    Outcome finish()
    {
        end_input();
        Outcome o;
        o.out = out_.rest();
        o.err = err_.rest();
        o.status = wait();
        return o;
    }

private:
    void start(const std::function<int()> &body, Streams streams, Forker forker)
    {
        int to[2], from[2], err[2] = {-1, -1};
        if (pipe2(to, O_CLOEXEC) || pipe2(from, O_CLOEXEC) ||
            (streams == OUT_ERR && pipe2(err, O_CLOEXEC)))
            abort();
        pid_ = forker();
        if (pid_ == 0) {
            dup2(to[0], STDIN_FILENO);
            dup2(from[1], STDOUT_FILENO);
            if (streams == OUT_ERR)
                dup2(err[1], STDERR_FILENO);
            _exit(body());
        }
        close(to[0]);
        close(from[1]);
        in_ = to[1];
        out_.attach(from[0]);
        if (streams == OUT_ERR) {
            close(err[1]);
            err_.attach(err[0]);
        }
    }
    static std::vector<std::string> environment(const std::vector<std::string> &changes)
    {
        std::vector<std::string> vars;
        auto changed = [&](const char *var) {
            for (const std::string &c : changes) {
                size_t n = c.find('=');
                n = n == std::string::npos ? c.size() : n;
                if (strncmp(var, c.c_str(), n) == 0 && var[n] == '=')
                    return true;
            }
            return false;
        };
        for (char **e = environ; *e; e++)
            if (!changed(*e))
                vars.push_back(*e);
        for (const std::string &c : changes)
            if (c.find('=') != std::string::npos)
                vars.push_back(c);
        return vars;
    }
    static std::vector<char *> pointers(const std::vector<std::string> &strings)
    {
        std::vector<char *> p;
        for (const std::string &s : strings)
            p.push_back(const_cast<char *>(s.c_str()));
        p.push_back(nullptr);
        return p;
    }
    pid_t pid_ = -1;
    int in_ = -1;
    int status_ = -1;
    LineReader out_, err_;
};

} // namespace ts

#endif

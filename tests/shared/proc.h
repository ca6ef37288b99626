/*
 * Processes for the library's tests: forked children whose exit status is
 * the verdict, and helper programs started in a system instance of their
 * own (a name below the test's, so tests/isolate still cleans it up).
 */
#ifndef MORVA0_TESTS_SHARED_PROC_H
#define MORVA0_TESTS_SHARED_PROC_H

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

/* Run fn in a forked child; the child ends with fn's result. */
template <class F> pid_t fork_child(F fn)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(fn());
    return pid;
}

/* The child's exit code, or 128 + the signal that ended it. */
inline int wait_status(pid_t pid)
{
    if (pid <= 0)
        return -1; /* never wait for some other child */
    int st;
    while (waitpid(pid, &st, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

/* Ends a child that is still running.  A fork that failed gave -1, and
 * kill(-1) would reach every process of the user: that one is left. */
inline void kill_child(pid_t pid)
{
    if (pid > 0)
        kill(pid, SIGKILL);
}

/* A system instance name of this test's own, distinct per suffix. */
inline std::string sub_instance(const char *suffix)
{
    const char *base = getenv("MORVA0_SYSTEM");
    return std::string(base ? base : "default") + "." + suffix;
}

struct Helper {
    pid_t pid = -1;
    int in = -1;  /* the helper's standard input */
    int out = -1; /* its standard output */
};

/* Start prog with args; instance, when given, replaces MORVA0_SYSTEM. */
inline Helper start_helper(const std::string &prog, const std::vector<std::string> &args,
                           const std::string &instance = "")
{
    int to[2], from[2];
    if (pipe2(to, O_CLOEXEC) || pipe2(from, O_CLOEXEC))
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(to[0], 0);
        dup2(from[1], 1);
        if (!instance.empty())
            setenv("MORVA0_SYSTEM", instance.c_str(), 1);
        std::vector<char *> argv{const_cast<char *>(prog.c_str())};
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(prog.c_str(), argv.data());
        _exit(127);
    }
    close(to[0]);
    close(from[1]);
    return {pid, to[1], from[0]};
}

/* Read up to the first newline (not included) or end of file; gives up
 * after a generous time so that a hung helper fails the test instead of
 * hanging it. */
inline std::string read_line(int fd, int timeout_ms = 60000)
{
    std::string line;
    char c;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            return line + "<timeout>";
        if (read(fd, &c, 1) != 1 || c == '\n')
            return line;
        line += c;
    }
}

inline std::string read_all(int fd, int timeout_ms = 60000)
{
    std::string text;
    char buf[512];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            return text + "<timeout>";
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            return text;
        text.append(buf, size_t(n));
    }
}

/* Run a helper to its end: its whole output, and its status in *status. */
inline std::string run_helper(const std::string &prog, const std::vector<std::string> &args,
                              const std::string &instance, int *status)
{
    Helper h = start_helper(prog, args, instance);
    close(h.in);
    std::string out = read_all(h.out);
    close(h.out);
    *status = wait_status(h.pid);
    return out;
}

#endif

/* What the kernel core's tests share: forking with the kernel's hooks,
 * running the helper program, waiting with a guard against hangs. */
#ifndef MORVA0_TESTS_KERNEL_KCORE_SUPPORT_H
#define MORVA0_TESTS_KERNEL_KCORE_SUPPORT_H

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "os2.h"
#include "spawn_piped.h"
#include "locks.h"
#include "system.h"

extern char **environ;

namespace kt {

/* The test program runs without the runtime, so it calls the kernel's
 * fork hooks itself, as the runtime's fork does. */
inline pid_t kfork()
{
    kern::fork_prepare();
    pid_t p = fork();
    if (p == 0) {
        kern::fork_child();
        return 0;
    }
    kern::fork_parent(p);
    return p;
}

/* The child's wait status; a child still running after the guard time
 * is killed, so a hang fails the test instead of stopping the suite. */
inline int wait_child(pid_t pid, int guard_s = 60)
{
    int st = 0;
    for (int i = 0; i < guard_s * 100; i++) {
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid)
            return st;
        if (r < 0)
            return -1;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    return -2;
}

inline bool exited_ok(int st)
{
    return st >= 0 && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

/* One byte through a pipe, with a guard against a peer that never sends. */
inline void send_byte(int fd, char c = 'x')
{
    if (write(fd, &c, 1) != 1)
        abort();
}

inline int recv_byte(int fd, int guard_ms = 30000)
{
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, guard_ms) != 1)
        return -1;
    char c;
    return read(fd, &c, 1) == 1 ? (unsigned char)c : -1;
}

struct Pipe {
    int r = -1, w = -1;
    Pipe()
    {
        int fds[2];
        if (pipe(fds) != 0)
            abort();
        r = fds[0];
        w = fds[1];
    }
    ~Pipe()
    {
        ::close(r);
        ::close(w);
    }
};

/* The helper program, started by spawn_piped; its stdin and stdout are
 * pipes of ours.  With ignore_term it starts with SIGTERM ignored, as a
 * program started in the background may be. */
struct Helper {
    pid_t pid = -1;
    int in = -1;  /* its standard input */
    int out = -1; /* its standard output */
    std::string buffered;

    Helper(const std::vector<std::string> &steps, const char *instance = nullptr,
           bool ignore_term = false)
    {
        std::string path = std::string(MORVA0_TEST_BIN_DIR) + "/kernel_helper_kcore";
        std::vector<std::string> args;
        if (ignore_term)
            args = {"/bin/sh", "-c", "trap '' TERM; exec \"$0\" \"$@\""};
        args.push_back(path);
        args.insert(args.end(), steps.begin(), steps.end());
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<std::string> envs;
        for (char **e = environ; *e; e++)
            if (!instance || strncmp(*e, "MORVA0_SYSTEM=", 14) != 0)
                envs.push_back(*e);
        if (instance)
            envs.push_back(std::string("MORVA0_SYSTEM=") + instance);
        std::vector<char *> envp;
        for (std::string &s : envs)
            envp.push_back(const_cast<char *>(s.c_str()));
        envp.push_back(nullptr);
        spawn_piped(argv.data(), envp.data(), &pid, &in, &out);
    }
    ~Helper()
    {
        if (in >= 0)
            ::close(in);
        ::close(out);
        if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    /* The next line of its output without the newline; "" at its end. */
    std::string line(int guard_ms = 30000)
    {
        size_t nl;
        while ((nl = buffered.find('\n')) == std::string::npos) {
            struct pollfd p = {out, POLLIN, 0};
            char buf[256];
            ssize_t n = poll(&p, 1, guard_ms) == 1 ? read(out, buf, sizeof buf) : -1;
            if (n <= 0)
                return "";
            buffered.append(buf, size_t(n));
        }
        std::string l = buffered.substr(0, nl);
        buffered.erase(0, nl + 1);
        return l;
    }
    /* Everything it prints until it ends. */
    std::string rest()
    {
        std::string all, l;
        while (!(l = line()).empty())
            all += l + "\n";
        return all;
    }
    void go()
    {
        ::close(in);
        in = -1;
    }
    int status()
    {
        int st = wait_child(pid);
        pid = -1;
        return st;
    }
};

/* Files of an instance that are still in /dev/shm. */
inline std::vector<std::string> instance_files(const std::string &instance)
{
    std::string prefix = "morva0." + std::to_string(geteuid()) + "." + instance + ".";
    std::vector<std::string> names;
    if (DIR *d = opendir("/dev/shm")) {
        while (struct dirent *e = readdir(d))
            if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

/* A fresh instance name, unique to this test process. */
inline std::string fresh_instance(const char *tag)
{
    static int n;
    return std::string("kt.") + tag + "." + std::to_string(getpid()) + "." + std::to_string(n++);
}

} // namespace kt

#endif

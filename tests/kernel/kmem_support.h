/* What the memory, exception and file tests share: a guarded access that
 * reports the exception it raised, and a helper program driven line by
 * line (an attached process that is not a fork of the test). */
#ifndef MORVA0_TESTS_KERNEL_KMEM_SUPPORT_H
#define MORVA0_TESTS_KERNEL_KMEM_SUPPORT_H

#include <poll.h>
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "os2.h"
#include "spawn_piped.h"

extern char **environ;

namespace km {

/* A registration record whose handler leaves the faulting code by
 * siglongjmp, after noting what it was told. */
struct Guard {
    EXCEPTIONREGISTRATIONRECORD rec; /* first: the handler finds us by it */
    sigjmp_buf env;
    EXCEPTIONREPORTRECORD last;
    int faults;
};

inline ULONG guard_handler(PEXCEPTIONREPORTRECORD rep, PEXCEPTIONREGISTRATIONRECORD rec,
                           PCONTEXTRECORD, PVOID)
{
    Guard *g = reinterpret_cast<Guard *>(rec);
    g->last = *rep;
    g->faults++;
    siglongjmp(g->env, 1);
}

/* Runs f under a Guard; true when f completed without an exception
 * reaching the thread's handlers.  *rep gets the exception otherwise. */
template <class F> bool guarded(F f, EXCEPTIONREPORTRECORD *rep = nullptr)
{
    static thread_local Guard g;
    g = {};
    g.rec.ExceptionHandler = guard_handler;
    DosSetExceptionHandler(&g.rec);
    bool ok = true;
    if (sigsetjmp(g.env, 1) == 0)
        f();
    else
        ok = false;
    DosUnsetExceptionHandler(&g.rec);
    if (rep)
        *rep = g.last;
    return ok;
}

inline bool can_read(const void *p, uint32_t *value = nullptr)
{
    uint32_t v = 0;
    bool ok = guarded([&] { v = *static_cast<const volatile uint32_t *>(p); });
    if (value)
        *value = v;
    return ok;
}

inline bool can_write(void *p, uint32_t value)
{
    return guarded([&] { *static_cast<volatile uint32_t *>(p) = value; });
}

inline std::string hex(const void *p)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%lx", (unsigned long)p);
    return buf;
}

#ifdef MORVA0_TEST_BIN_DIR
/* kernel_helper_mem, reading one command per line and answering with one
 * line (see helper_mem.cpp). */
struct MemHelper {
    pid_t pid = -1;
    int in = -1, out = -1;
    std::string buf;

    explicit MemHelper(const std::vector<std::string> &args = {})
    {
        std::string path = std::string(MORVA0_TEST_BIN_DIR) + "/kernel_helper_mem";
        std::vector<char *> argv = {const_cast<char *>(path.c_str())};
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        kt::spawn_piped(argv.data(), environ, &pid, &in, &out);
    }
    ~MemHelper()
    {
        /* end of its input: it leaves the instance as any process does */
        ::close(in);
        ::close(out);
        if (pid > 0) {
            for (int i = 0; i < 1000 && waitpid(pid, nullptr, WNOHANG) == 0; i++)
                usleep(10000);
            if (waitpid(pid, nullptr, WNOHANG) == 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    }
    /* Send one command, return its answer ("" when the helper is gone or
     * silent for the guard time). */
    std::string cmd(const std::string &line, int guard_ms = 30000)
    {
        std::string l = line + "\n";
        if (write(in, l.data(), l.size()) != ssize_t(l.size()))
            return "";
        for (;;) {
            size_t nl = buf.find('\n');
            if (nl != std::string::npos) {
                std::string r = buf.substr(0, nl);
                buf.erase(0, nl + 1);
                return r;
            }
            struct pollfd p = {out, POLLIN, 0};
            if (poll(&p, 1, guard_ms) != 1)
                return "";
            char chunk[256];
            ssize_t n = read(out, chunk, sizeof chunk);
            if (n <= 0)
                return "";
            buf.append(chunk, size_t(n));
        }
    }
    /* Wait for its end; the wait status. */
    int finish()
    {
        cmd("exit", 1000);
        int st = -1;
        waitpid(pid, &st, 0);
        pid = -1;
        return st;
    }
};
#endif

} // namespace km

#endif

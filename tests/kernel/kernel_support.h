/*
 * What the kernel's tests share beyond the common support: forking with
 * the kernel's hooks, the helper programs' command lines, the instance's
 * files and the queue of an event (guarded.h has the guarded access).
 */
#ifndef MORVA0_TESTS_KERNEL_KERNEL_SUPPORT_H
#define MORVA0_TESTS_KERNEL_KERNEL_SUPPORT_H

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "guarded.h"
#include "locks.h"
#include "os2.h"
#include "process.h"
#include "semsys.h"
#include "system.h"

namespace kt {

/* The test program runs without the runtime, so it calls the kernel's
 * fork hooks itself, in the runtime's order: the child goes on only once
 * the parent has registered it (a child that ran ahead could end and
 * give back its slot before the parent registered it again). */
inline pid_t kfork()
{
    int go[2];
    if (pipe2(go, O_CLOEXEC) != 0)
        return -1;
    kern::fork_prepare();
    pid_t p = fork();
    if (p == 0) {
        close(go[1]);
        char c;
        while (read(go[0], &c, 1) < 0 && errno == EINTR) {
        }
        close(go[0]);
        kern::fork_child();
        return 0;
    }
    int e = errno;
    kern::fork_parent(p);
    close(go[0]);
    close(go[1]); /* the child's read ends here */
    errno = e;
    return p;
}

/* A forked child, with the hooks, that runs fn and ends with its result. */
template <class F> pid_t kfork_child(F fn)
{
    return ts::fork_child(fn, kfork);
}

#ifdef MORVA0_TEST_BIN_DIR
/* kernel_helper_kcore running steps (see helper_kcore.cpp).  With
 * ignore_term it starts with SIGTERM ignored, as a program started in the
 * background may be. */
inline std::vector<std::string> kcore_helper(const std::vector<std::string> &steps,
                                             bool ignore_term = false)
{
    std::vector<std::string> argv = {MORVA0_TEST_BIN_DIR "/kernel_helper_kcore"};
    argv.insert(argv.end(), steps.begin(), steps.end());
    return ignore_term ? ts::after_shell("trap '' TERM", argv) : argv;
}

/* kernel_helper_mem, which reads one command per line and answers each
 * with one line (see helper_mem.cpp). */
inline std::vector<std::string> mem_helper(const std::vector<std::string> &args = {})
{
    std::vector<std::string> argv = {MORVA0_TEST_BIN_DIR "/kernel_helper_mem"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}
#endif

/* Files of an instance that are still there (names in ts::instance_dir()). */
inline std::vector<std::string> instance_files(const std::string &instance)
{
    std::string prefix = ts::instance_file_name(instance) + ".";
    std::vector<std::string> names;
    if (DIR *d = opendir(ts::instance_dir().c_str())) {
        while (struct dirent *e = readdir(d))
            if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

/* How many shared memory objects of this test's instance have a file. */
inline size_t object_files()
{
    size_t n = 0;
    for (const std::string &f : instance_files(getenv("MORVA0_SYSTEM")))
        n += f.find(".m") != std::string::npos;
    return n;
}

/* Threads queued on the event, read from its entry under its lock. */
inline int queued(HEV e)
{
    kern::SemEntry &s = kern::sem_sys()->sems[e & (kern::MAX_SEMS - 1)];
    pthread_mutex_lock(&s.lock);
    int n = 0;
    for (int32_t i = s.wait_head; i >= 0; i = kern::sem_sys()->waiters[i].next)
        n++;
    pthread_mutex_unlock(&s.lock);
    return n;
}

} // namespace kt

#endif

/* A test child that writes what it saw to a pipe, and the parent's side:
 * reading it all, and the child's end. */
#ifndef MORVA0_TESTS_RUNTIME_CHILD_OUTPUT_H
#define MORVA0_TESTS_RUNTIME_CHILD_OUTPUT_H

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace child_output {

/* Everything written to fd until its last writer closes it: the parent
 * must have closed its own copy of the write end first, or this never
 * ends. */
inline std::string drain(int fd)
{
    std::string all;
    char buf[512];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        all.append(buf, size_t(n));
    return all;
}

struct Outcome {
    std::string out;
    int status;
};

/* fork with the child's standard output on a new pipe out: 0 in the
 * child, which holds no other end of out; the child's pid in the parent,
 * which hands it with out to collect. */
inline pid_t fork_piped(int out[2])
{
    EXPECT_EQ(pipe(out), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
    }
    return pid;
}

/* What child pid wrote to the pipe out, then its wait status; both ends
 * of out are closed. */
inline Outcome collect(pid_t pid, const int out[2])
{
    close(out[1]);
    Outcome r{drain(out[0]), 0};
    close(out[0]);
    EXPECT_EQ(waitpid(pid, &r.status, 0), pid);
    return r;
}

} // namespace child_output

#endif

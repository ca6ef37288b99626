/* Starting a helper program with its standard input and output on pipes
 * of ours, for the tests that drive one line by line. */
#ifndef MORVA0_TESTS_KERNEL_SPAWN_PIPED_H
#define MORVA0_TESTS_KERNEL_SPAWN_PIPED_H

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <unistd.h>

namespace kt {

/* Runs argv[0] with argv and envp.  *in is the write end of its standard
 * input, *out the read end of its standard output; *pid is -1 when it
 * could not be started, and *out then reads its end at once.  Our ends
 * are close-on-exec: a second helper holding them would keep this one's
 * input open after we close it, and it would never see its end. */
inline void spawn_piped(char *const argv[], char *const envp[], pid_t *pid, int *in, int *out)
{
    int to[2], from[2];
    if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0)
        abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from[1], 1);
    if (posix_spawn(pid, argv[0], &fa, nullptr, argv, envp) != 0)
        *pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(to[0]);
    ::close(from[1]);
    *in = to[1];
    *out = from[0];
}

} // namespace kt

#endif

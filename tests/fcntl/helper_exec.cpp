/*
 * The program the exec cases run: it asks, from a child of its own (a
 * process never sees its own locks), what lock bytes 0 ... 9 of the file
 * carry, through the library ("lib") or the system call ("host"), and
 * ends with that lock's type (F_WRLCK, F_RDLCK, F_UNLCK), or 100 on a
 * failure.
 *
 *     fcntl_helper_exec lib|host PATH
 */
#include <fcntl.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "flock.h"

int main(int argc, char **argv)
{
    if (argc != 3)
        return 100;
    const bool host = strcmp(argv[1], "host") == 0;
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(argv[2], O_RDONLY);
        struct flock fl = ts::make_flock(F_WRLCK, 0, 10);
        int rc = host ? int(syscall(SYS_fcntl, fd, F_GETLK, &fl)) : fcntl(fd, F_GETLK, &fl);
        _exit(fd < 0 || rc != 0 ? 100 : fl.l_type);
    }
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st))
        return 100;
    return WEXITSTATUS(st);
}

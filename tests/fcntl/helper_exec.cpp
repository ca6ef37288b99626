/*
 * The program the exec cases run: it asks, from a child of its own (a
 * process never sees its own locks), what lock bytes 0 ... 9 of the file
 * carry, through the library ("lib") or the system call ("host"), and
 * ends with that lock's type (F_WRLCK, F_RDLCK, F_UNLCK), or 100 on a
 * failure.
 *
 *     fcntl_helper_exec lib|host PATH [FD]
 *
 * With FD it first closes that descriptor, which it inherited: the close
 * of a file whose lock the image before the exec took releases it.
 *
 * With "hold" it takes a write lock on bytes 0 ... 9 through the library
 * instead, says "locked" and waits for the end of its input; "stats"
 * prints print_stats's line of the heap's use.
 */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "flock.h"
#include "morva0.h"

int main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "stats") == 0) {
        print_stats();
        return 0;
    }
    if (argc != 3 && argc != 4)
        return 100;
    if (argc == 4 && close(atoi(argv[3])) != 0)
        return 100;
    if (strcmp(argv[1], "hold") == 0) {
        int fd = open(argv[2], O_RDWR);
        if (fd < 0 || ts::lock(fd, F_SETLK, F_WRLCK, 0, 10) != 0)
            return 100;
        printf("locked\n");
        fflush(stdout);
        char c;
        while (read(0, &c, 1) > 0)
            ;
        return 0;
    }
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

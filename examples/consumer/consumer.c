/*
 * A program built against the installed library: it locks the first
 * bytes of a file, and a child process, which the library's locks reach
 * as they reach any process that loads it, finds them held and by whom.
 * Then it prints the library's figures.  Exits 0 when all is as it should.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <morva0.h>

static struct flock range(short type)
{
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 16;
    return fl;
}

int main(void)
{
    char path[] = "/tmp/morva0-consumer-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        perror("mkstemp");
        return 1;
    }
    unlink(path);

    struct flock mine = range(F_WRLCK);
    if (fcntl(fd, F_SETLK, &mine) != 0) {
        perror("fcntl(F_SETLK)");
        return 1;
    }
    pid_t parent = getpid();
    pid_t child = fork();
    if (child < 0) {
        perror("fork");
        return 1;
    }
    if (child == 0) {
        struct flock want = range(F_RDLCK);
        if (fcntl(fd, F_SETLK, &want) == 0 || (errno != EAGAIN && errno != EACCES)) {
            fprintf(stderr, "consumer: the child got a lock the parent holds\n");
            _exit(1);
        }
        struct flock who = range(F_RDLCK);
        if (fcntl(fd, F_GETLK, &who) != 0 || who.l_type != F_WRLCK || who.l_pid != parent) {
            fprintf(stderr, "consumer: F_GETLK does not name the parent\n");
            _exit(1);
        }
        _exit(0);
    }
    int status;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return 1;
    print_stats();
    printf("consumer: the child saw the parent's lock\n");
    return 0;
}

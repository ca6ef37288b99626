/* A program that knows nothing of the library, for the tests that preload
 * it.  One argument says what to do; what it prints is the answer.
 *
 *   tasks FILE      read and lock FILE through the library's calls, then
 *                   print the number of threads of the process
 *   fork-in-thread  a second thread forks; the child's copy of that thread
 *                   returns at once, which must end the child: print
 *                   "child <exit status>" or "child hung"
 *   main-leaves     the main thread calls pthread_exit while the other
 *                   thread still runs; that one prints "last" and returns,
 *                   which must end the process with status 0
 */
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "flock.h"
#include "process.h"

namespace {

int tasks()
{
    int n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

int use_file(const char *path)
{
    int fd = open(path, O_RDWR);
    char buf[4];
    struct flock fl = ts::make_flock(F_WRLCK, 0, 1);
    if (fd < 0 || pread(fd, buf, sizeof buf, 0) < 0 || fcntl(fd, F_SETLK, &fl) != 0)
        return 2;
    printf("%d\n", tasks());
    close(fd);
    return 0;
}

/* Waits up to 20 s for the child to end: its pidfd becomes readable
 * then. */
void *fork_here(void *)
{
    pid_t c = fork();
    if (c == 0)
        return nullptr; /* the child's only thread returns */
    struct pollfd ended = {int(syscall(SYS_pidfd_open, c, 0)), POLLIN, 0};
    int st = 0;
    if (ended.fd >= 0 && poll(&ended, 1, 20000) == 1 && waitpid(c, &st, 0) == c) {
        printf("child %d\n", WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
        return nullptr;
    }
    kill(c, SIGKILL);
    waitpid(c, &st, 0);
    printf("child hung\n");
    return nullptr;
}

/* Whether the main thread has called pthread_exit: it stays listed, as a
 * zombie, until the last thread ends. */
bool main_left()
{
    char path[64], buf[256];
    snprintf(path, sizeof path, "/proc/self/task/%d/stat", int(getpid()));
    FILE *f = fopen(path, "r");
    if (!f)
        return false;
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    const char *state = strrchr(buf, ')');
    return state && state[1] == ' ' && state[2] == 'Z';
}

void *outlive_main(void *)
{
    ts::poll_until(main_left, 20000);
    printf("last\n");
    fflush(stdout);
    return nullptr;
}

} // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IONBF, 0);
    pthread_t t;
    if (argc == 3 && strcmp(argv[1], "tasks") == 0)
        return use_file(argv[2]);
    if (argc == 2 && strcmp(argv[1], "fork-in-thread") == 0) {
        pthread_create(&t, nullptr, fork_here, nullptr);
        pthread_join(t, nullptr);
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "main-leaves") == 0) {
        pthread_create(&t, nullptr, outlive_main, nullptr);
        pthread_exit(nullptr);
    }
    return 2;
}

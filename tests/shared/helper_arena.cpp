/*
 * A program that uses the library as programs do (linked against the
 * shared object), for the tests of a full arena.  With the arguments
 * "fill PATH" it first takes one-byte write locks on every other byte of
 * PATH until a lock fails, and prints "filled N" (N locks taken);
 * otherwise it prints "started".  Then it answers one command a line on
 * standard input until end of file:
 *   try LOCK READ  a write lock on a byte of LOCK and a pread of READ, each
 *                  on a descriptor of its own that is closed again:
 *                  "lock E read E", E the errno of the call or 0
 *   getlk PATH     F_GETLK for a write lock on the whole file: "getlk W",
 *                  R or U
 *   fork           a forked child, which attaches on its own and ends:
 *                  "fork S", S its exit status
 *   free           unlock all of the filled file: "freed E"
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

int set_lock(int fd, short type, off_t start, off_t len)
{
    struct flock fl {};
    fl.l_type = type;
    fl.l_start = start;
    fl.l_len = len;
    return fcntl(fd, F_SETLK, &fl) ? errno : 0;
}

/* Far enough up that every lock splits a free segment in two. */
constexpr off_t FILL_TOP = 1 << 20;

int fill(int fd)
{
    /* Downwards, so that each request finds its place at the head of the
     * list. */
    int n = 0;
    for (off_t off = FILL_TOP; off >= 0 && set_lock(fd, F_WRLCK, off, 1) == 0; off -= 2)
        n++;
    return n;
}

int try_lock(const char *path)
{
    int fd = open(path, O_RDWR | O_CREAT, 0600);
    if (fd < 0)
        return errno;
    int err = set_lock(fd, F_WRLCK, 0, 1);
    close(fd);
    return err;
}

int try_read(const char *path)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return errno;
    char c;
    int err = pread(fd, &c, 1, 0) == 1 ? 0 : errno;
    close(fd);
    return err;
}

char getlk(const char *path)
{
    int fd = open(path, O_RDWR);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    if (fd < 0 || fcntl(fd, F_GETLK, &fl))
        return '?';
    close(fd);
    return fl.l_type == F_WRLCK ? 'W' : fl.l_type == F_RDLCK ? 'R' : 'U';
}

int fork_status()
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    int st;
    if (pid < 0 || waitpid(pid, &st, 0) != pid)
        return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

} // namespace

int main(int argc, char **argv)
{
    int filled = -1;
    if (argc == 3 && !strcmp(argv[1], "fill")) {
        filled = open(argv[2], O_RDWR | O_CREAT, 0600);
        if (filled < 0)
            return 1;
        printf("filled %d\n", fill(filled));
    } else {
        printf("started\n");
    }
    fflush(stdout);

    char line[4096], a[2048], b[2048];
    while (fgets(line, sizeof line, stdin)) {
        if (sscanf(line, "try %2047s %2047s", a, b) == 2)
            printf("lock %d read %d\n", try_lock(a), try_read(b));
        else if (sscanf(line, "getlk %2047s", a) == 1)
            printf("getlk %c\n", getlk(a));
        else if (!strcmp(line, "fork\n"))
            printf("fork %d\n", fork_status());
        else if (!strcmp(line, "free\n") && filled >= 0)
            printf("freed %d\n", set_lock(filled, F_UNLCK, 0, 0));
        else
            printf("what?\n");
        fflush(stdout);
    }
    return 0;
}

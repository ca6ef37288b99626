/*
 * A program that knows nothing of the library, for the tests that start
 * it with the library preloaded.  The first argument says what it does:
 *   hold PATH    write "abc" at the start of PATH with pwrite, lock those
 *                bytes for writing (F_SETLK), read them back with pread,
 *                print "held <bytes>" and keep the lock until standard
 *                input ends
 *   probe PATH   ask F_GETLK whether a write lock on those bytes would be
 *                refused, read them with pread and print "holder <pid>
 *                <bytes>" (pid 0 when nothing holds them)
 */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace {

int lock_request(int fd, int cmd, struct flock *fl)
{
    memset(fl, 0, sizeof *fl);
    fl->l_type = F_WRLCK;
    fl->l_whence = SEEK_SET;
    fl->l_start = 0;
    fl->l_len = 3;
    return fcntl(fd, cmd, fl);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    bool hold = strcmp(argv[1], "hold") == 0;
    if (!hold && strcmp(argv[1], "probe") != 0)
        return 2;
    int fd = open(argv[2], O_RDWR);
    struct flock fl;
    char got[4] = "";
    if (fd < 0 || (hold && pwrite(fd, "abc", 3, 0) != 3) ||
        lock_request(fd, hold ? F_SETLK : F_GETLK, &fl) != 0 || pread(fd, got, 3, 0) != 3) {
        perror(argv[1]);
        return 1;
    }
    if (hold)
        printf("held %s\n", got);
    else
        printf("holder %d %s\n", fl.l_type == F_UNLCK ? 0 : int(fl.l_pid), got);
    fflush(stdout);
    char c;
    while (hold && read(0, &c, 1) > 0) {
    }
    return 0;
}

/*
 * Record locking and positional I/O together: every process adds one to
 * each record of a shared file, over and over, reading and writing the
 * record with pread and pwrite while it holds a write lock on just that
 * record.  The lock is what keeps two processes from reading the same
 * value and both writing back value + 1; the count at the end shows
 * whether any update was lost.
 */
#include "demo_records.h"

#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "morva0.h"

namespace {

constexpr int RECORDS = 8;
constexpr int ROUNDS = 100;

struct Record {
    int count;
    int last_pid; /* the process that wrote it last */
    char pad[56];
};

int lock_record(int fd, int r, short type)
{
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = off_t(r) * off_t(sizeof(Record));
    fl.l_len = sizeof(Record);
    return fcntl(fd, type == F_UNLCK ? F_SETLK : F_SETLKW, &fl);
}

/* One process's share: 0 on success. */
int worker(const char *path)
{
    int fd = open(path, O_RDWR);
    if (fd < 0)
        return 1;
    for (int round = 0; round < ROUNDS; ++round)
        for (int r = 0; r < RECORDS; ++r) {
            Record rec;
            off_t at = off_t(r) * off_t(sizeof rec);
            if (lock_record(fd, r, F_WRLCK) != 0)
                return 2;
            if (pread(fd, &rec, sizeof rec, at) != ssize_t(sizeof rec))
                return 3;
            sched_yield(); /* invite the others to the read-modify-write */
            rec.count++;
            rec.last_pid = getpid();
            if (pwrite(fd, &rec, sizeof rec, at) != ssize_t(sizeof rec))
                return 4;
            if (lock_record(fd, r, F_UNLCK) != 0)
                return 5;
        }
    return close(fd) == 0 ? 0 : 6;
}

} // namespace

int demo_records(int nprocs)
{
    char path[] = "/tmp/morva0-records-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        perror("demo_records: mkstemp");
        return 1;
    }
    Record zero[RECORDS];
    memset(zero, 0, sizeof zero);
    if (pwrite(fd, zero, sizeof zero, 0) != ssize_t(sizeof zero)) {
        perror("demo_records: pwrite");
        close(fd);
        unlink(path);
        return 1;
    }

    printf("%d processes each add 1 to %d records of %s, %d times, under F_SETLKW\n", nprocs,
           RECORDS, path, ROUNDS);
    fflush(stdout);
    int failed = 0;
    pid_t pids[64];
    int started = 0;
    for (; started < nprocs && started < 64; ++started) {
        pid_t pid = fork();
        if (pid == 0)
            _exit(worker(path));
        if (pid < 0) {
            perror("demo_records: fork");
            failed = 1;
            break;
        }
        pids[started] = pid;
    }
    for (int i = 0; i < started; ++i) {
        int st;
        if (waitpid(pids[i], &st, 0) != pids[i] || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
            printf("  process %d failed (status %#x)\n", int(pids[i]), st);
            failed = 1;
        }
    }

    Record recs[RECORDS];
    if (pread(fd, recs, sizeof recs, 0) != ssize_t(sizeof recs)) {
        perror("demo_records: pread");
        failed = 1;
        memset(recs, 0, sizeof recs);
    }
    for (int r = 0; r < RECORDS; ++r) {
        bool ok = recs[r].count == started * ROUNDS;
        printf("  record %d: count %d (expected %d), last written by %d%s\n", r, recs[r].count,
               started * ROUNDS, recs[r].last_pid, ok ? "" : "  LOST UPDATES");
        failed |= !ok;
    }
    print_stats();
    fflush(stdout);
    close(fd);
    unlink(path);
    return failed;
}

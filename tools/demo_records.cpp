/*
 * Record locking and positional I/O together: every process adds one to
 * each record of a shared file, over and over, reading and writing the
 * record with pread and pwrite while it holds a write lock on just that
 * record.  The lock is what keeps two processes from reading the same
 * value and both writing back value + 1; the count at the end shows
 * whether any update was lost.
 */
#include "demo_records.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>


namespace {

constexpr int RECORDS = 8;
constexpr int ROUNDS = 100;

struct Record {
    int count;
    int last_pid; /* the process that wrote it last */
    char pad[56];
};

/* Lock (F_WRLCK) or unlock (F_UNLCK) record r.  A lock that another
 * process holds is waited for, and *waits counts that. */
int lock_record(int fd, int r, short type, int *waits)
{
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = off_t(r) * off_t(sizeof(Record));
    fl.l_len = sizeof(Record);
    if (fcntl(fd, F_SETLK, &fl) == 0)
        return 0;
    if (type == F_UNLCK || (errno != EAGAIN && errno != EACCES))
        return -1;
    ++*waits;
    return fcntl(fd, F_SETLKW, &fl);
}

/* One process's share; its result goes to the parent through report as
 * two ints, the status (0 on success) and the number of waits. */
int worker(const char *path, int report)
{
    int result[2] = {0, 0};
    int fd = open(path, O_RDWR);
    if (fd < 0)
        result[0] = 1;
    for (int round = 0; round < ROUNDS && !result[0]; ++round)
        for (int r = 0; r < RECORDS && !result[0]; ++r) {
            Record rec;
            off_t at = off_t(r) * off_t(sizeof rec);
            if (lock_record(fd, r, F_WRLCK, &result[1]) != 0)
                result[0] = 2;
            else if (pread(fd, &rec, sizeof rec, at) != ssize_t(sizeof rec))
                result[0] = 3;
            if (result[0])
                break;
            sched_yield(); /* invite the others into the read-modify-write */
            rec.count++;
            rec.last_pid = getpid();
            if (pwrite(fd, &rec, sizeof rec, at) != ssize_t(sizeof rec))
                result[0] = 4;
            else if (lock_record(fd, r, F_UNLCK, &result[1]) != 0)
                result[0] = 5;
        }
    if (fd >= 0 && close(fd) != 0 && !result[0])
        result[0] = 6;
    if (write(report, result, sizeof result) != ssize_t(sizeof result))
        return 7;
    return result[0];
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

    printf("  %d processes each add 1 to each of %d records of %s, %d times, "
           "under F_SETLKW\n",
           nprocs, RECORDS, path, ROUNDS);
    fflush(stdout);
    int failed = 0;
    int report[2];
    if (pipe(report) != 0) {
        perror("demo_records: pipe");
        close(fd);
        unlink(path);
        return 1;
    }
    pid_t pids[64];
    int started = 0;
    for (; started < nprocs && started < 64; ++started) {
        pid_t pid = fork();
        if (pid == 0) {
            close(report[0]);
            _exit(worker(path, report[1]));
        }
        if (pid < 0) {
            perror("demo_records: fork");
            failed = 1;
            break;
        }
        pids[started] = pid;
    }
    close(report[1]);
    for (int i = 0; i < started; ++i) {
        int st;
        if (waitpid(pids[i], &st, 0) != pids[i] || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
            printf("  process %d failed (status %#x)\n", int(pids[i]), st);
            failed = 1;
        }
    }
    int result[2], waits = 0;
    while (read(report[0], result, sizeof result) == ssize_t(sizeof result))
        waits += result[1];
    close(report[0]);
    printf("  the processes waited %d times for a record that another one held\n", waits);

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
    fflush(stdout);
    close(fd);
    unlink(path);
    return failed;
}

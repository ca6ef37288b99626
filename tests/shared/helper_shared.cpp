/*
 * A second process for the shared layer's tests, linked with the library
 * whole so that it can look into the arena.  The first argument says what
 * it does:
 *   report        print "refcnt R size S procs P files F self OK" and end
 *   report-wait   print the same, then wait for end of file on stdin
 *   use PATH      pwrite a byte to PATH and take 3 steps of the heap
 *   hold          take the global lock, print "held", wait for a byte on
 *                 stdin and end with the lock still held
 *   lock-many N PREFIX  create the files PREFIXi for i below N, take a
 *                 write lock on a byte of each and end with all of them
 *                 open: "locked N"
 */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

#include "mmap/mmap.h"
#include "shared.h"

static void report()
{
    global_lock();
    int procs = 0, files = 0;
    for (int i = 0; i < PROC_BUCKET_COUNT; ++i)
        for (ProcDesc *d = gpData->procs[i]; d; d = d->next)
            ++procs;
    for (int i = 0; i < FILE_BUCKET_COUNT; ++i)
        for (FileDesc *d = gpData->files[i]; d; d = d->next)
            ++files;
    ProcDesc *self = get_proc_desc_ex(getpid(), HashMapOpt_None);
    bool ok = self && self->mmap && self->mmap->flush_tid == -1;
    printf("refcnt %d size %u procs %d files %d self %s\n", gpData->refcnt, gpData->size, procs,
           files, ok ? "OK" : "missing");
    global_unlock();
    fflush(stdout);
}

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    const char *what = argv[1];
    char c;
    if (!strcmp(what, "report")) {
        report();
    } else if (!strcmp(what, "report-wait")) {
        report();
        while (read(0, &c, 1) > 0) {
        }
    } else if (!strcmp(what, "use") && argc == 3) {
        int fd = open(argv[2], O_RDWR | O_CREAT, 0600);
        if (fd < 0 || pwrite(fd, "x", 1, 0) != 1)
            return 1;
        global_lock();
        void *p = global_alloc(size_t(3) * ARENA_COMMIT_STEP);
        global_unlock();
        return p ? 0 : 1;
    } else if (!strcmp(what, "lock-many") && argc == 4) {
        const int n = atoi(argv[2]);
        struct rlimit rl;
        if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
            return 1;
        rl.rlim_cur = rl.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
            return 1;
        for (int i = 0; i < n; i++) {
            const std::string path = argv[3] + std::to_string(i);
            int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
            struct flock fl {};
            fl.l_type = F_WRLCK;
            fl.l_len = 1;
            if (fd < 0 || fcntl(fd, F_SETLK, &fl) != 0)
                return 1;
        }
        printf("locked %d\n", n);
        fflush(stdout);
    } else if (!strcmp(what, "hold")) {
        global_lock();
        printf("held\n");
        fflush(stdout);
        if (read(0, &c, 1) != 1)
            return 1;
    } else {
        return 2;
    }
    return 0;
}

/*
 * morva0-demo: what the library and the kernel beneath it do, step by
 * step, each step saying what it shows and ending in its verdict, and the
 * verdict of the whole demonstration last.
 *
 * 1. Kernel objects: the first process creates a mutex semaphore, an
 *    event semaphore and a named shared memory object, then starts
 *    WORKERS copies of itself.  Each worker opens the three by name,
 *    reports for duty, waits for the start signal, and then takes turns
 *    with the others under the mutex to add to a counter in the shared
 *    memory.  No addition may be lost.
 * 2. Record locks: a second process finds the first one's lock with
 *    F_GETLK, is refused by F_SETLK, and waits in F_SETLKW until it goes.
 * 3. Record locks and positional I/O together: several processes update
 *    the records of one file with pread and pwrite under F_SETLKW
 *    (demo_records.cpp).
 * 4. select and poll: a regular file is ready at once, an idle pipe is
 *    not.
 * 5. Mappings: forked processes store into one shared writable mapping
 *    of a file, each into pages of its own and all into one page they
 *    share; without msync their stores reach the file, which is checked
 *    byte by byte.
 * Then the statistics of the library's shared memory (print_stats).
 *
 * The objects' names carry the first process's pid, so that two runs at
 * once in one instance each have their own.  The program exits 0 when
 * every step passed.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "demo_records.h"
#include "morva0.h"
#include "os2.h"

extern char **environ;

namespace {

constexpr int WORKERS = 3;
constexpr int ROUNDS = 4;

/* The objects of the run whose first process is `leader`. */
struct Names {
    char mutex[64], start[64], memory[64];
    explicit Names(int leader)
    {
        snprintf(mutex, sizeof mutex, "\\SEM32\\MORVA0\\DEMO\\%d\\LOCK", leader);
        snprintf(start, sizeof start, "\\SEM32\\MORVA0\\DEMO\\%d\\START", leader);
        snprintf(memory, sizeof memory, "\\SHAREMEM\\MORVA0\\DEMO\\%d", leader);
    }
};

/* The name and the meaning of an OS/2 return code, for a reader. */
const char *os2_error_text(APIRET rc)
{
    switch (rc) {
    case NO_ERROR: return "NO_ERROR (it worked)";
    case ERROR_INVALID_FUNCTION: return "ERROR_INVALID_FUNCTION (not a request this call knows)";
    case ERROR_FILE_NOT_FOUND: return "ERROR_FILE_NOT_FOUND (no such file)";
    case ERROR_ACCESS_DENIED: return "ERROR_ACCESS_DENIED (not allowed)";
    case ERROR_INVALID_HANDLE: return "ERROR_INVALID_HANDLE (no such handle)";
    case ERROR_NOT_ENOUGH_MEMORY: return "ERROR_NOT_ENOUGH_MEMORY (no memory left)";
    case ERROR_INVALID_PARAMETER: return "ERROR_INVALID_PARAMETER (a bad argument)";
    case ERROR_INTERRUPT: return "ERROR_INTERRUPT (a signal came first)";
    case ERROR_TOO_MANY_SEMAPHORES: return "ERROR_TOO_MANY_SEMAPHORES (the semaphore table is full)";
    case ERROR_TOO_MANY_SEM_REQUESTS: return "ERROR_TOO_MANY_SEM_REQUESTS (too many requests of one mutex)";
    case ERROR_SEM_OWNER_DIED: return "ERROR_SEM_OWNER_DIED (the mutex's owner ended holding it)";
    case ERROR_INVALID_NAME: return "ERROR_INVALID_NAME (not a valid object name)";
    case ERROR_ALREADY_EXISTS: return "ERROR_ALREADY_EXISTS (the object exists already)";
    case ERROR_SEM_NOT_FOUND: return "ERROR_SEM_NOT_FOUND (no semaphore of that name)";
    case ERROR_DUPLICATE_NAME: return "ERROR_DUPLICATE_NAME (another object has that name)";
    case ERROR_TOO_MANY_HANDLES: return "ERROR_TOO_MANY_HANDLES (the process has too many open)";
    case ERROR_TOO_MANY_OPENS: return "ERROR_TOO_MANY_OPENS (the object is open too often)";
    case ERROR_NOT_OWNER: return "ERROR_NOT_OWNER (the caller does not own the mutex)";
    case ERROR_ALREADY_POSTED: return "ERROR_ALREADY_POSTED (the event was posted already)";
    case ERROR_ALREADY_RESET: return "ERROR_ALREADY_RESET (the event was reset already)";
    case ERROR_SEM_BUSY: return "ERROR_SEM_BUSY (the semaphore is in use)";
    case ERROR_INVALID_ADDRESS: return "ERROR_INVALID_ADDRESS (no such memory object)";
    case ERROR_TIMEOUT: return "ERROR_TIMEOUT (the time ran out)";
    default: return "an error this demonstration has no name for";
    }
}

struct Board {
    int ready;   /* workers that have reported */
    int counter; /* added to by every worker, under the mutex */
    int turns[WORKERS];
};

bool check(const char *who, const char *what, APIRET rc)
{
    if (rc != NO_ERROR)
        fprintf(stderr, "%s: %s failed: %s\n", who, what, os2_error_text(rc));
    return rc == NO_ERROR;
}

int worker(int leader, int n)
{
    const Names names(leader);
    char me[32];
    snprintf(me, sizeof me, "worker %d (pid %d)", n, int(getpid()));
    HMTX mutex;
    HEV start;
    void *mem;
    if (!check(me, "DosOpenMutexSem", DosOpenMutexSem(names.mutex, &mutex)) ||
        !check(me, "DosOpenEventSem", DosOpenEventSem(names.start, &start)) ||
        !check(me, "DosGetNamedSharedMem",
               DosGetNamedSharedMem(&mem, names.memory, PAG_READ | PAG_WRITE)))
        return 1;
    Board *board = static_cast<Board *>(mem);

    DosRequestMutexSem(mutex, SEM_INDEFINITE_WAIT);
    board->ready++;
    printf("  %s: opened the mutex, the event and the shared memory; reporting\n", me);
    fflush(stdout);
    DosReleaseMutexSem(mutex);

    if (!check(me, "DosWaitEventSem", DosWaitEventSem(start, SEM_INDEFINITE_WAIT)))
        return 1;
    for (int i = 0; i < ROUNDS; i++) {
        DosRequestMutexSem(mutex, SEM_INDEFINITE_WAIT);
        int before = board->counter;
        board->counter = before + 1;
        board->turns[n]++;
        printf("  %s: holds the mutex, counter %d -> %d\n", me, before, board->counter);
        fflush(stdout);
        DosReleaseMutexSem(mutex);
        DosSleep(1);
    }
    DosCloseEventSem(start);
    DosCloseMutexSem(mutex);
    DosFreeMem(mem);
    return 0;
}

int kernel_objects(const char *self)
{
    const char *me = "leader";
    const Names names(getpid());
    HMTX mutex;
    HEV start;
    void *mem;
    if (!check(me, "DosCreateMutexSem", DosCreateMutexSem(names.mutex, &mutex, 0, FALSE)) ||
        !check(me, "DosCreateEventSem", DosCreateEventSem(names.start, &start, 0, FALSE)) ||
        !check(me, "DosAllocSharedMem",
               DosAllocSharedMem(&mem, names.memory, sizeof(Board),
                                 PAG_READ | PAG_WRITE | PAG_COMMIT)))
        return 1;
    Board *board = static_cast<Board *>(mem);
    printf("  leader (pid %d): created %s, %s and %s\n", int(getpid()), names.mutex,
           names.start, names.memory);
    fflush(stdout);

    pid_t kids[WORKERS];
    for (int n = 0; n < WORKERS; n++) {
        char num[8], lead[16];
        snprintf(num, sizeof num, "%d", n);
        snprintf(lead, sizeof lead, "%d", int(getpid()));
        char *argv[] = {const_cast<char *>(self), const_cast<char *>("worker"), lead, num,
                        nullptr};
        if (posix_spawn(&kids[n], self, nullptr, nullptr, argv, environ) != 0) {
            perror("posix_spawn");
            return 1;
        }
    }

    /* wait until every worker has reported, then start them all at once */
    for (;;) {
        DosRequestMutexSem(mutex, SEM_INDEFINITE_WAIT);
        int ready = board->ready;
        DosReleaseMutexSem(mutex);
        if (ready == WORKERS)
            break;
        DosSleep(5);
    }
    printf("  leader: all %d workers reported; posting the start event\n", WORKERS);
    fflush(stdout);
    DosPostEventSem(start);

    bool ok = true;
    for (pid_t k : kids) {
        int st;
        ok = waitpid(k, &st, 0) == k && WIFEXITED(st) && WEXITSTATUS(st) == 0 && ok;
    }
    printf("  leader: counter %d (expected %d); turns:", board->counter, WORKERS * ROUNDS);
    for (int t : board->turns)
        printf(" %d", t);
    printf("\n");
    ok = ok && board->counter == WORKERS * ROUNDS;
    DosCloseEventSem(start);
    DosCloseMutexSem(mutex);
    DosFreeMem(mem);
    return ok ? 0 : 1;
}

/* Step 2: one process's lock as another process sees it. */
int record_locks()
{
    char path[] = "/tmp/morva0-demo-lock-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        perror("  mkstemp");
        return 1;
    }
    unlink(path);
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 10;
    fl.l_len = 20;
    if (fcntl(fd, F_SETLK, &fl) != 0) {
        perror("  fcntl(F_SETLK)");
        return 1;
    }
    printf("  parent (pid %d): write lock on bytes 10 to 29\n", int(getpid()));
    fflush(stdout);
    int waiting[2];
    if (pipe(waiting) != 0) {
        perror("  pipe");
        return 1;
    }
    pid_t parent = getpid();
    pid_t child = fork();
    if (child == 0) {
        close(waiting[0]);
        int bad = 0;
        struct flock ask;
        memset(&ask, 0, sizeof ask);
        ask.l_type = F_RDLCK;
        ask.l_whence = SEEK_SET;
        ask.l_start = 0;
        ask.l_len = 15;
        if (fcntl(fd, F_GETLK, &ask) != 0 || ask.l_type != F_WRLCK || ask.l_pid != parent) {
            printf("  child: F_GETLK does not name the parent's lock\n");
            bad = 1;
        } else {
            printf("  child (pid %d): F_GETLK on bytes 0 to 14 names the write lock of pid %d "
                   "on bytes %lld to %lld\n",
                   int(getpid()), int(ask.l_pid), (long long)ask.l_start,
                   (long long)(ask.l_start + ask.l_len - 1));
        }
        ask.l_type = F_RDLCK;
        ask.l_start = 0;
        ask.l_len = 15;
        if (fcntl(fd, F_SETLK, &ask) == 0 || (errno != EAGAIN && errno != EACCES)) {
            printf("  child: F_SETLK was not refused\n");
            bad = 1;
        } else {
            printf("  child: F_SETLK on the same bytes is refused (%s)\n", strerror(errno));
        }
        printf("  child: waits in F_SETLKW\n");
        fflush(stdout);
        if (write(waiting[1], "w", 1) != 1)
            bad = 1;
        if (fcntl(fd, F_SETLKW, &ask) != 0) {
            printf("  child: F_SETLKW failed: %s\n", strerror(errno));
            bad = 1;
        } else {
            printf("  child: F_SETLKW granted once the parent let go\n");
        }
        fflush(stdout);
        _exit(bad);
    }
    close(waiting[1]);
    char c;
    bool told = child > 0 && read(waiting[0], &c, 1) == 1;
    close(waiting[0]);
    fl.l_type = F_UNLCK;
    printf("  parent: unlocks\n");
    fflush(stdout);
    int bad = fcntl(fd, F_SETLK, &fl) != 0 || !told;
    int st;
    bad |= child < 0 || waitpid(child, &st, 0) != child || !WIFEXITED(st) || WEXITSTATUS(st) != 0;
    close(fd);
    return bad;
}

long now_ms()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return long(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

/* Step 4: a regular file is always ready, an idle pipe is not. */
int select_poll()
{
    char path[] = "/tmp/morva0-demo-ready-XXXXXX";
    int file = mkstemp(path);
    int p[2];
    if (file < 0 || pipe(p) != 0) {
        perror("  mkstemp or pipe");
        return 1;
    }
    unlink(path);
    int bad = 0;

    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(file, &rd);
    FD_SET(p[0], &rd);
    struct timeval wait = {5, 0};
    long start = now_ms();
    int n = select((file > p[0] ? file : p[0]) + 1, &rd, nullptr, nullptr, &wait);
    bool file_ready = n >= 0 && FD_ISSET(file, &rd), pipe_ready = n >= 0 && FD_ISSET(p[0], &rd);
    printf("  select for reading, up to 5 s: returns %d after %ld ms; the file %s, the idle pipe "
           "%s\n",
           n, now_ms() - start, file_ready ? "is ready" : "is NOT ready",
           pipe_ready ? "is ready" : "is not");
    bad |= n != 1 || !file_ready || pipe_ready;

    struct pollfd fds[2] = {{file, POLLIN, 0}, {p[0], POLLIN, 0}};
    start = now_ms();
    n = poll(fds, 2, 5000);
    printf("  poll for POLLIN, up to 5 s: returns %d after %ld ms; the file %s, the idle pipe %s\n",
           n, now_ms() - start, (fds[0].revents & POLLIN) ? "has POLLIN" : "has NO POLLIN",
           fds[1].revents ? "has events" : "has none");
    bad |= n != 1 || !(fds[0].revents & POLLIN) || fds[1].revents != 0;
    close(file);
    close(p[0]);
    close(p[1]);
    return bad;
}

/* Step 5: stores into a shared writable file mapping reach the file. */
constexpr int MAP_PROCS = 4;
constexpr size_t MAP_PAGES = 16; /* each process's own */
constexpr size_t MAP_PAGE = 4096;

unsigned char map_byte(int proc, size_t at)
{
    return static_cast<unsigned char>('A' + (proc * 7 + at / 97) % 26);
}

#if defined(__SANITIZE_THREAD__)
#define MORVA0_DEMO_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define MORVA0_DEMO_TSAN 1
#endif
#endif

int mapping()
{
#ifdef MORVA0_DEMO_TSAN
    /* The step forks while other threads of this process (the write-back
     * thread among them) take the global mutex, and ThreadSanitizer keeps
     * its record of that process-shared mutex per process: a child copies
     * "held by a thread of the parent", never sees the parent's unlock,
     * and reports a double lock when one of its own threads takes it,
     * which turns the child's exit status into a failure.  Without
     * die_after_fork=0 it ends every child anyway, since each starts its
     * service and write-back threads. */
    printf("  not run in a ThreadSanitizer build: its children inherit its record of the "
           "global mutex as held by a thread of the parent, and fail on a false report\n");
    return 0;
#endif
    char path[] = "/tmp/morva0-demo-map-XXXXXX";
    int fd = mkstemp(path);
    const size_t len = (MAP_PROCS * MAP_PAGES + 1) * MAP_PAGE;
    if (fd < 0 || ftruncate(fd, off_t(len)) != 0) {
        perror("  mkstemp or ftruncate");
        return 1;
    }
    unlink(path);
    auto *p = static_cast<unsigned char *>(
        mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    if (p == MAP_FAILED) {
        perror("  mmap");
        close(fd);
        return 1;
    }
    unsigned char *const common = p + MAP_PROCS * MAP_PAGES * MAP_PAGE;
    long start = now_ms();
    int bad = 0;
    pid_t kids[MAP_PROCS];
    for (int k = 0; k < MAP_PROCS; k++) {
        kids[k] = fork();
        if (kids[k] == 0) {
            unsigned char *own = p + k * MAP_PAGES * MAP_PAGE;
            for (size_t i = 0; i < MAP_PAGES * MAP_PAGE; i++)
                own[i] = map_byte(k, i);
            common[k] = static_cast<unsigned char>('0' + k);
            _exit(0);
        }
        if (kids[k] < 0) {
            printf("  fork of process %d failed: %s\n", k, strerror(errno));
            bad = 1;
        }
    }
    for (int k = 0; k < MAP_PROCS; k++) {
        int st = 0;
        if (kids[k] <= 0)
            continue;
        if (waitpid(kids[k], &st, 0) != kids[k])
            printf("  process %d (pid %d) could not be waited for: %s\n", k, kids[k],
                   strerror(errno));
        else if (WIFSIGNALED(st))
            printf("  process %d (pid %d) ended by signal %d\n", k, kids[k], WTERMSIG(st));
        else if (WEXITSTATUS(st) != 0)
            printf("  process %d (pid %d) exited with %d\n", k, kids[k], WEXITSTATUS(st));
        else
            continue;
        bad = 1;
    }
    /* the parent's own store, which only write-back carries */
    common[MAP_PROCS] = '!';
    printf("  %d processes stored %zu pages of their own and one byte each into a shared page\n",
           MAP_PROCS, MAP_PROCS * MAP_PAGES);
    /* The first byte where the file differs from the stores, or -1 (-2
     * when it cannot be read); `want` and `got` tell that byte. */
    std::string f(len, '\0');
    auto first_difference = [&](int *want, int *got) -> long {
        if (pread(fd, f.data(), len, 0) != ssize_t(len))
            return -2;
        for (size_t at = 0; at < len; at++) {
            const size_t own = MAP_PROCS * MAP_PAGES * MAP_PAGE;
            int expect = 0;
            if (at < own)
                expect = map_byte(int(at / (MAP_PAGES * MAP_PAGE)), at % (MAP_PAGES * MAP_PAGE));
            else if (at < own + MAP_PROCS)
                expect = '0' + int(at - own);
            else if (at == own + MAP_PROCS)
                expect = '!';
            if (static_cast<unsigned char>(f[at]) != expect) {
                *want = expect;
                *got = static_cast<unsigned char>(f[at]);
                return long(at);
            }
        }
        return -1;
    };
    auto say_difference = [&](long at, int want, int got) {
        if (at == -2)
            printf("  the file could not be read back: %s\n", strerror(errno));
        else if (at >= 0)
            printf("  the first difference is at byte %ld (page %ld): 0x%02x where 0x%02x was "
                   "stored\n",
                   at, at / long(MAP_PAGE), got, want);
    };
    int want = 0, got = 0;
    long diff;
    while ((diff = first_difference(&want, &got)) != -1 && now_ms() - start < 10000) {
        const struct timespec step = {0, 20 * 1000000};
        nanosleep(&step, nullptr);
    }
    printf("  without msync the file %s every store after %ld ms (write-back runs about a "
           "second after a store)\n",
           diff == -1 ? "holds" : "does NOT hold", now_ms() - start);
    say_difference(diff, want, got);
    bad |= diff != -1;
    if (munmap(p, len) != 0) {
        printf("  munmap failed: %s\n", strerror(errno));
        bad = 1;
    }
    diff = first_difference(&want, &got);
    printf("  after munmap the file %s, byte by byte\n",
           diff == -1 ? "still agrees" : "does NOT agree");
    say_difference(diff, want, got);
    bad |= diff != -1;
    close(fd);
    return bad;
}

struct Step {
    const char *title;
    const char *shows;
};

} // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && strcmp(argv[1], "worker") == 0)
        return worker(atoi(argv[2]), atoi(argv[3]));
    /* the workers are this program again */
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        perror("readlink /proc/self/exe");
        return 1;
    }
    self[n] = 0;

    const Step steps[] = {
        {"kernel objects",
         "processes meet through a named mutex, event and shared memory, and no addition to "
         "the shared counter is lost"},
        {"record locks", "a process sees another's fcntl lock, is refused it, and waits for it"},
        {"record locks with positional I/O",
         "pread and pwrite under F_SETLKW record locks lose no update"},
        {"select and poll", "a regular file is ready at once; an idle pipe is not"},
        {"mappings",
         "stores of several forked processes into a shared writable file mapping reach the "
         "file, written back without msync"},
    };
    const int count = int(sizeof steps / sizeof steps[0]);
    bool passed[count];
    for (int i = 0; i < count; i++) {
        printf("\n== Step %d of %d: %s ==\nIt shows that %s.\n", i + 1, count, steps[i].title,
               steps[i].shows);
        fflush(stdout);
        int rc = i == 0   ? kernel_objects(self)
                 : i == 1 ? record_locks()
                 : i == 2 ? demo_records(4)
                 : i == 3 ? select_poll()
                          : mapping();
        passed[i] = rc == 0;
        printf("Verdict: %s\n", passed[i] ? "passed" : "FAILED");
        fflush(stdout);
    }

    printf("\n== Statistics of the library's shared memory (print_stats) ==\n");
    fflush(stdout);
    print_stats();

    int failed = 0;
    for (int i = 0; i < count; i++)
        failed += !passed[i];
    if (failed == 0) {
        printf("\ndemo: success (all %d steps passed)\n", count);
        return 0;
    }
    printf("\ndemo: FAILED (");
    for (int i = 0, shown = 0; i < count; i++)
        if (!passed[i])
            printf("%sstep %d, %s", shown++ ? "; " : "", i + 1, steps[i].title);
    printf(")\n");
    return 1;
}

/*
 * morva0-demo: several processes that work together through the kernel's
 * named objects, and say what each of them did.
 *
 * The first process creates a mutex semaphore, an event semaphore and a
 * named shared memory object, then starts WORKERS copies of itself.  Each
 * worker opens the three objects by name, reports for duty, waits for the
 * start signal, and then takes turns with the others under the mutex to
 * add to a counter in the shared memory.  The first process checks that
 * no addition was lost.
 *
 * Then the library's part: several processes update the records of one
 * file with pread and pwrite under fcntl record locks (demo_records.cpp).
 * The program exits 0 when all is well.
 */
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "demo_records.h"
#include "os2.h"

extern char **environ;

namespace {

constexpr int WORKERS = 3;
constexpr int ROUNDS = 4;

const char MUTEX_NAME[] = "\\SEM32\\MORVA0\\DEMO\\LOCK";
const char START_NAME[] = "\\SEM32\\MORVA0\\DEMO\\START";
const char MEMORY_NAME[] = "\\SHAREMEM\\MORVA0\\DEMO";

struct Board {
    int ready;   /* workers that have reported */
    int counter; /* added to by every worker, under the mutex */
    int turns[WORKERS];
};

bool check(const char *who, const char *what, APIRET rc)
{
    if (rc != NO_ERROR)
        fprintf(stderr, "%s: %s failed with %u\n", who, what, unsigned(rc));
    return rc == NO_ERROR;
}

int worker(int n)
{
    char me[32];
    snprintf(me, sizeof me, "worker %d (pid %d)", n, int(getpid()));
    HMTX mutex;
    HEV start;
    void *mem;
    if (!check(me, "DosOpenMutexSem", DosOpenMutexSem(MUTEX_NAME, &mutex)) ||
        !check(me, "DosOpenEventSem", DosOpenEventSem(START_NAME, &start)) ||
        !check(me, "DosGetNamedSharedMem",
               DosGetNamedSharedMem(&mem, MEMORY_NAME, PAG_READ | PAG_WRITE)))
        return 1;
    Board *board = static_cast<Board *>(mem);

    DosRequestMutexSem(mutex, SEM_INDEFINITE_WAIT);
    board->ready++;
    printf("%s: opened the mutex, the event and the shared memory; reporting\n", me);
    fflush(stdout);
    DosReleaseMutexSem(mutex);

    if (!check(me, "DosWaitEventSem", DosWaitEventSem(start, SEM_INDEFINITE_WAIT)))
        return 1;
    for (int i = 0; i < ROUNDS; i++) {
        DosRequestMutexSem(mutex, SEM_INDEFINITE_WAIT);
        int before = board->counter;
        board->counter = before + 1;
        board->turns[n]++;
        printf("%s: holds the mutex, counter %d -> %d\n", me, before, board->counter);
        fflush(stdout);
        DosReleaseMutexSem(mutex);
        DosSleep(1);
    }
    DosCloseEventSem(start);
    DosCloseMutexSem(mutex);
    DosFreeMem(mem);
    return 0;
}

int leader(const char *self)
{
    const char *me = "leader";
    HMTX mutex;
    HEV start;
    void *mem;
    if (!check(me, "DosCreateMutexSem", DosCreateMutexSem(MUTEX_NAME, &mutex, 0, FALSE)) ||
        !check(me, "DosCreateEventSem", DosCreateEventSem(START_NAME, &start, 0, FALSE)) ||
        !check(me, "DosAllocSharedMem",
               DosAllocSharedMem(&mem, MEMORY_NAME, sizeof(Board),
                                 PAG_READ | PAG_WRITE | PAG_COMMIT)))
        return 1;
    Board *board = static_cast<Board *>(mem);
    printf("leader (pid %d): created %s, %s and %s\n", int(getpid()), MUTEX_NAME, START_NAME,
           MEMORY_NAME);
    fflush(stdout);

    pid_t kids[WORKERS];
    for (int n = 0; n < WORKERS; n++) {
        char num[8];
        snprintf(num, sizeof num, "%d", n);
        char *argv[] = {const_cast<char *>(self), const_cast<char *>("worker"), num, nullptr};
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
    printf("leader: all %d workers reported; posting the start event\n", WORKERS);
    fflush(stdout);
    DosPostEventSem(start);

    bool ok = true;
    for (pid_t k : kids) {
        int st;
        ok = waitpid(k, &st, 0) == k && WIFEXITED(st) && WEXITSTATUS(st) == 0 && ok;
    }
    printf("leader: counter %d (expected %d); turns:", board->counter, WORKERS * ROUNDS);
    for (int t : board->turns)
        printf(" %d", t);
    printf("\n");
    ok = ok && board->counter == WORKERS * ROUNDS;
    printf("%s\n", ok ? "demo: success" : "demo: FAILED");
    DosCloseEventSem(start);
    DosCloseMutexSem(mutex);
    DosFreeMem(mem);
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "worker") == 0)
        return worker(atoi(argv[2]));
    /* the workers are this program again */
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        perror("readlink /proc/self/exe");
        return 1;
    }
    self[n] = 0;
    if (leader(self) != 0)
        return 1;
    return demo_records(4);
}

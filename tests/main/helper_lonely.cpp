/*
 * A program with the library linked in whose main thread calls
 * pthread_exit while threads of the library's own run (one started
 * through library_beginthread, and the kernel's timer thread), with
 * argv[1] saying what else runs:
 *   alone     nothing: the process must end with status 0 once main is
 *             gone, as it would without the library;
 *   program   a thread of the program's own too, which prints
 *             "thread done" only after the main thread has ended: the
 *             process must wait for it;
 *   refused   thread starts that fail first (bad arguments, a stack the
 *             host cannot give): they must not count as threads;
 *   early     a constructor that runs before the library's own starts a
 *             thread and waits for its end, which must not end the
 *             process: the main thread counts from the start.
 * The atexit handler prints "atexit": the process ends through exit.
 */
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "main.h"
#include "morva0.h"
#include "os2.h"
#include "process.h"

namespace {

void library_sleeper(void *)
{
    for (;;)
        pause();
}

/* The main thread has ended once its task is a zombie (or gone). */
bool main_thread_ended(pid_t pid)
{
    std::string path = "/proc/self/task/" + std::to_string(pid) + "/stat";
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return true;
    char state = '?';
    if (fscanf(f, "%*d (%*[^)]) %c", &state) != 1)
        state = '?';
    fclose(f);
    return state == 'Z' || state == 'X';
}

/* Before the library's own constructors (which run at the default
 * priority here, linked in; a library the program needs may run its
 * constructors before a preloaded one's too). */
__attribute__((constructor(102))) void early(int argc, char **argv, char **)
{
    if (argc > 1 && !strcmp(argv[1], "early"))
        std::thread([] { printf("early thread\n"); fflush(stdout); }).join();
}

void at_exit()
{
    printf("atexit\n");
    fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IONBF, 0);
    atexit(at_exit);
    if (library_beginthread(library_sleeper, nullptr, 0, nullptr) == -1)
        return 3;
    HEV hev;
    HTIMER timer;
    if (DosCreateEventSem(nullptr, &hev, 0, FALSE) != NO_ERROR ||
        DosAsyncTimer(3600 * 1000, HSEM(hev), &timer) != NO_ERROR)
        return 4;
    if (argc > 1 && !strcmp(argv[1], "refused")) {
        int (*volatile create)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *) =
            pthread_create;
        pthread_t t;
        auto start = [](void *) -> void * { return nullptr; };
        pthread_attr_t huge;
        pthread_attr_init(&huge);
        /* more than the address space: the host cannot map the stack */
        if (pthread_attr_setstacksize(&huge, size_t(1) << 47) != 0 ||
            create(nullptr, nullptr, start, nullptr) == 0 || create(&t, &huge, start, nullptr) == 0 ||
            _beginthread([](void *) {}, nullptr, 16, nullptr) != -1)
            return 5;
    }
    if (argc > 1 && !strcmp(argv[1], "program")) {
        pid_t pid = getpid();
        std::thread([pid] {
            if (ts::poll_until([pid] { return main_thread_ended(pid); }))
                printf("thread done\n");
        }).detach();
    }
    printf("main out\n");
    pthread_exit(nullptr);
}

/*
 * A plain program, started with the library preloaded, that ends by a
 * null-pointer store, argv[1] saying where:
 *   main      on the main thread;
 *   thread    on a std::thread;
 *   begin     on a thread of the library's _beginthread;
 *   dlopen-main, dlopen-begin
 *             the same, in a program started without the library that
 *             loads it (argv[2]) with dlopen first;
 *   resolved  on the main thread into a page the program keeps
 *             inaccessible, under a SIGSEGV action of its own that makes
 *             the page writable (the program prints "resolved 42" and
 *             exits 0).
 * The store is in store_through_null, which the program exports, so that
 * a report can name it.
 */
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <thread>

int *volatile g_target;

extern "C" __attribute__((noinline, visibility("default"))) void store_through_null()
{
    *g_target = 42;
}

namespace {

void *g_page;

/* The program's own repair: the page becomes writable and the store runs
 * again. */
void repair(int, siginfo_t *si, void *)
{
    if (si->si_addr != g_page || mprotect(g_page, 4096, PROT_READ | PROT_WRITE) != 0)
        _exit(4);
}

void begin_start(void *)
{
    store_through_null();
}

} // namespace

int main(int argc, char **argv)
{
    const char *where = argc > 1 ? argv[1] : "main";
    if (!strncmp(where, "dlopen-", 7)) {
        if (argc < 3 || !dlopen(argv[2], RTLD_NOW | RTLD_GLOBAL))
            return 3;
        where += 7;
    }
    if (!strcmp(where, "thread")) {
        std::thread t(store_through_null);
        t.join();
    } else if (!strcmp(where, "begin")) {
        using begin_fn = int (*)(void (*)(void *), void *, unsigned, void *);
        auto begin = reinterpret_cast<begin_fn>(dlsym(RTLD_DEFAULT, "_beginthread"));
        if (!begin || begin(begin_start, nullptr, 0, nullptr) == -1)
            return 3;
        pause();
    } else if (!strcmp(where, "resolved")) {
        g_page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (g_page == MAP_FAILED)
            return 3;
        g_target = static_cast<int *>(g_page);
        struct sigaction sa = {};
        sa.sa_sigaction = repair;
        sa.sa_flags = SA_SIGINFO;
        sigaction(SIGSEGV, &sa, nullptr);
        store_through_null();
        printf("resolved %d\n", *g_target);
        return 0;
    } else {
        store_through_null();
    }
    return 2;
}

/*
 * morva0-stats: prints print_stats of a running instance without joining
 * it.  A process that loads the library attaches to its instance, which
 * changes what print_stats would show (a process slot, the process count,
 * the records of one more process in the arena), so this program is built
 * without the library: it reads the arena from its file, read-only, and
 * takes no lock.  What it reads may change as it reads it, so every figure
 * is read until two reads in a row agree.
 */
#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "heap_record.h"
#include "observe.h"
#include "stats.h"

#ifndef MORVA0_VERSION
#define MORVA0_VERSION "unknown"
#endif

namespace {

const char PROG[] = "morva0-stats";

/* How often the figures are read before they are shown as changing. */
constexpr int TRIES = 200;

struct Figures {
    uint32_t committed = 0;
    size_t provided = 0, used = 0;
    bool operator==(const Figures &o) const
    {
        return committed == o.committed && provided == o.provided && used == o.used;
    }
};

bool read_at(int fd, void *buf, size_t n, uint64_t at)
{
    return pread(fd, buf, n, off_t(at)) == ssize_t(n);
}

/* One read of the figures; false when what was read cannot be the arena's
 * (a torn read, or not yet set up). */
bool read_figures(const kern::ObservedObject &arena, Figures *f)
{
    SharedData root;
    if (arena.size < sizeof root || !read_at(arena.fd, &root, sizeof root, 0))
        return false;
    uint64_t heap = reinterpret_cast<uintptr_t>(root.heap);
    if (heap < arena.base || heap - arena.base > arena.size - sizeof(_Heap) ||
        root.size > ARENA_SIZE)
        return false;
    _Heap h;
    if (!read_at(arena.fd, &h, sizeof h, heap - arena.base) ||
        h.magic != heap_record::HEAP_MAGIC)
        return false;
    f->committed = root.size;
    f->provided = h.provided;
    f->used = h.used;
    return true;
}

void usage(FILE *to)
{
    fprintf(to,
            "Usage: %s [--system NAME]\n"
            "Print the statistics of the library's shared memory (what print_stats prints)\n"
            "for a running system instance, without joining it.\n"
            "\n"
            "  --system NAME  the instance NAME (default: $MORVA0_SYSTEM, else the default\n"
            "                 instance)\n"
            "  --help         print this help and exit\n"
            "  --version      print the version and exit\n"
            "\n"
            "Exit status: 0 when the figures were printed, 1 when no instance of that name\n"
            "runs (or it could not be read), 2 for a bad argument.\n",
            PROG);
}

} // namespace

int main(int argc, char **argv)
{
    const char *instance = getenv("MORVA0_SYSTEM");
    bool named = false;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (strcmp(a, "--help") == 0) {
            usage(stdout);
            return 0;
        } else if (strcmp(a, "--version") == 0) {
            printf("%s %s\n", PROG, MORVA0_VERSION);
            return 0;
        } else if (strcmp(a, "--system") == 0 && i + 1 < argc) {
            instance = argv[++i];
            named = true;
        } else if (strncmp(a, "--system=", 9) == 0) {
            instance = a + 9;
            named = true;
        } else {
            fprintf(stderr, "%s: %s %s (try --help)\n", PROG,
                    strcmp(a, "--system") == 0 ? "an instance name must follow" : "unknown argument",
                    a);
            return 2;
        }
    }
    const char *shown = instance ? instance : "default";

    kern::ObservedObject arena;
    kern::Observed what = kern::observe_object(instance, ARENA_NAME, &arena);
    if (what != kern::Observed::OK) {
        fprintf(stderr, "%s: instance %s%s: %s (%s)\n", PROG, shown,
                named || !instance ? "" : " (named by MORVA0_SYSTEM)",
                kern::observed_text(what), arena.path);
        return what == kern::Observed::BAD_NAME ? 2 : 1;
    }

    Figures last, now;
    bool got = false, steady = false;
    for (int tries = 0; tries < TRIES && !steady; tries++) {
        bool ok = read_figures(arena, &now);
        steady = ok && got && now == last;
        if (ok) {
            last = now;
            got = true;
        }
        if (!steady)
            sched_yield();
    }
    close(arena.fd);
    if (!got) {
        fprintf(stderr, "%s: instance %s (%s): the library's arena is being set up or taken "
                        "down; try again\n",
                PROG, shown, arena.path);
        return 1;
    }
    stats_print(stdout, last.committed, last.provided, last.used);
    if (!steady)
        printf("(the arena was changing while it was read: the figures may come from "
               "different moments)\n");
    return 0;
}

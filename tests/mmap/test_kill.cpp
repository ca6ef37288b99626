/*
 * Deaths inside the mapping calls' sections: a process ended at every
 * numbered point of a round that maps shared and private memory, forks a
 * child that leaves through its exit list and one that it kills and
 * reaps itself, unmaps, and leaves holding a mapping.  After each death
 * this process repairs (the next owner of the mutexes) and finds the
 * arena whole, each shared record counted once for each hold that names
 * it; once the dead are reaped, nothing of theirs is left: no mapping
 * record, no copy for a child, no hold.
 *
 * The process that dies is this program again (MORVA0_KILL_HELPER), built
 * with the undo logs that number every point of a section:
 * MORVA0_DIE_AT=<n> ends it by SIGKILL at the n-th.  Its forked children
 * inherit the count and may die at their own n-th point: a death there
 * is a death in a section too.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "arena_check.h"
#include "process.h"
#include "sanitizer.h"
#include "temp_file.h"


namespace {

constexpr size_t PG = 4096;

/* A child of the round that must not outlive it (one it means to kill). */
void die_with_parent(pid_t parent)
{
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
        _exit(1);
}

/* The round.  Failures of its own end it with a status of 10 and up; a
 * fork whose child died at its point fails, and the round goes on. */
int map_round(const char *path)
{
    const int fd = open(path, O_RDWR);
    if (fd < 0)
        return 10;
    auto *sh = static_cast<unsigned char *>(
        mmap_map(nullptr, 2 * PG, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    auto *pr = static_cast<unsigned char *>(
        mmap_map(nullptr, 2 * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    auto *an = static_cast<unsigned char *>(
        mmap_map(nullptr, PG, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (sh == MAP_FAILED || pr == MAP_FAILED || an == MAP_FAILED)
        return 11;
    sh[0] = 1;
    pr[0] = 1;
    an[0] = 1;
    const pid_t self = getpid();

    /* a child that takes its holds over and gives them back as it exits */
    pid_t c = fork();
    if (c == 0) {
        sh[PG] = 2;
        an[1] = 2;
        exit(0);
    }
    if (c > 0)
        waitpid(c, nullptr, 0);

    /* a child killed while it holds them, reaped here */
    int p[2];
    if (pipe(p) != 0)
        return 12;
    c = fork();
    if (c == 0) {
        die_with_parent(self);
        sh[PG + 1] = 3;
        pr[PG] = 3;
        if (write(p[1], "x", 1) != 1)
            _exit(1);
        for (;;)
            pause();
    }
    close(p[1]);
    if (c > 0) {
        char x;
        if (read(p[0], &x, 1) < 0)
            return 13;
        kill(c, SIGKILL);
        waitpid(c, nullptr, 0);
        GlobalLock held;
        reap_all_gone();
    }
    close(p[0]);

    if (mmap_unmap(pr, 2 * PG) != 0 || mmap_unmap(sh, 2 * PG) != 0)
        return 14;
    /* the exit gives back the anonymous one */
    return 0;
}

TEST(MapKillHelper, Round)
{
    const char *what = getenv("MORVA0_KILL_HELPER");
    if (!what)
        GTEST_SKIP() << "the round of the process that the kill test ends at each point";
    char path[4096];
    if (sscanf(what, "maps %4095s", path) != 1)
        exit(2);
    exit(map_round(path));
}

/* What of the dead is left once they are reaped ("" when nothing): they
 * had all of this instance's mappings. */
std::string left_behind()
{
    GlobalLock held;
    reap_all_gone();
    std::string left;
    for (const MemMap *m = gpData->mmaps; m; m = m->next)
        left += " shared record of " + std::to_string(const_cast<MemMap *>(m)->sh()->pid) +
                " counting " + std::to_string(const_cast<MemMap *>(m)->sh()->refcnt);
    for (const ForkGift *g = gpData->mmap->gifts; g; g = g->next)
        left += " gift for " + std::to_string(g->pid);
    for (const MemPin *p = gpData->mmap->pins; p; p = p->next)
        left += " pin of " + std::to_string(p->pid);
    for (int i = 0; i < PROC_BUCKET_COUNT; i++)
        for (const ProcDesc *d = gpData->procs[i]; d; d = d->next)
            if (d->mmaps || (d->mmap && d->mmap->holds))
                left += " mappings of " + std::to_string(d->pid);
    return left;
}

TEST(KillInMappingSections, EveryPointIsRepairedAndTheDeadLeaveNoMapping)
{
#if defined(UNDER_THREAD_SANITIZER)
    GTEST_SKIP() << "a forked child that dies inside a section leaves its stores for this "
                    "process's repair, which ThreadSanitizer cannot order after them and "
                    "reports; its report then maps memory through the library's own mmap "
                    "while the repair holds the global mutex";
#endif
    ASSERT_EQ(left_behind(), "") << "this test maps nothing itself";
    int points = 0;
    for (int n = 1;; n++) {
        ASSERT_LT(n, 100000) << "the round never ends";
        ts::TempFile f(2 * PG);
        ts::Process h({"/proc/self/exe", "--gtest_filter=MapKillHelper.Round"},
                      {"MORVA0_KILL_HELPER=maps " + f.path, "MORVA0_DIE_AT=" + std::to_string(n)});
        const int st = h.wait();
        const std::string after = "after a death at point " + std::to_string(n);
        if (WIFEXITED(st)) {
            ASSERT_EQ(WEXITSTATUS(st), 0) << "the round failed with no death at point " << n;
            points = n - 1;
        } else {
            ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << "status " << st << ", at point " << n;
        }
        ASSERT_EQ(ts::fault_after_repair(), "") << after;
        /* Its children end with it, or by themselves; one it never told
         * to go on ends unattached, and its copies go when some process
         * attaches or leaves after that. */
        ts::poll_until([] {
            ts::wait_status(ts::fork_child([] { return 0; }));
            return left_behind().empty();
        });
        ASSERT_EQ(left_behind(), "") << "the dead left mappings behind, " << after;
        {
            GlobalLock held;
            ASSERT_EQ(ts::ArenaCheck().run(), "") << after;
        }
        if (points)
            break;
    }
    /* the round's maps, forks, reaps and unmaps pass many points */
    EXPECT_GT(points, 100);
}

} // namespace

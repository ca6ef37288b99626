/*
 * fork and exec as the kernel sees them.  The runtime's fork and exec
 * wrappers call these around the host's calls.
 *
 * A child gets a slot of its own as soon as the parent knows its pid, so
 * that the parent can give it shared objects before it runs on; parent
 * and child race to that point and whichever comes first registers the
 * slot.  The child copies none of the parent's opens: every semaphore is
 * opened again by the library, as in a new process.
 */
#include <sys/auxv.h>
#include <time.h>

#include <optional>

#include "kcore.h"
#include "locks.h"
#include "system.h"

namespace kern {

namespace {

/* What fork_prepare holds for the fork, until fork_parent or fork_child
 * lets go of it (each side of its own copy). */
struct ForkHold {
    LocalGuard exit_list;
    LocalGuard timers;
    LocalGuard views;
};
std::optional<ForkHold> g_fork_hold;

/* The boot-time clock just before the host fork (fork_prepare). */
uint64_t g_fork_began;

uint64_t boot_clock()
{
    timespec t;
    clock_gettime(CLOCK_BOOTTIME, &t);
    return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
}

/* The child's start time as /proc gives it (clock ticks after boot),
 * without reading /proc: the kernel stamps a new process with the
 * boot-time clock while it makes it, between the two readings around
 * the host fork, and /proc gives that stamp in whole ticks.  When both
 * readings lie in one tick, that tick is the child's; 0 when the fork
 * crossed into the next tick (one fork in a hundred or so), and the
 * start is read from /proc. */
uint64_t child_start(uint64_t before, uint64_t after)
{
    unsigned long hz = getauxval(AT_CLKTCK);
    if (hz == 0 || 1000000000u % hz != 0 || after < before)
        return 0;
    uint64_t tick = 1000000000u / hz;
    return before / tick == after / tick ? before / tick : 0;
}

} // namespace

void fork_prepare()
{
    g_fork_hold.emplace(
        ForkHold{exit_list_fork_prepare(), timers_fork_prepare(), views_fork_prepare()});
    g_fork_began = boot_clock();
}

void fork_parent(pid_t child)
{
    const uint64_t after = boot_clock();
    g_fork_hold.reset();
    if (child <= 0 || !attached() || in_shared_memory_child())
        return;
    /* the child keeps its pid until it is waited for (unless SIGCHLD is
     * ignored and it has ended already, when the slot is a dead one's) */
    uint64_t start = pidfs_identity_of(child);
    if (start == 0)
        start = child_start(g_fork_began, after);
    SysGuard hold;
    register_slot(child, start);
}

void fork_abort(pid_t child)
{
    if (child <= 0 || !attached() || in_shared_memory_child())
        return;
    SysGuard hold;
    int slot = slot_of_pid(child);
    if (slot >= 0 && slot != self_slot())
        release_slot(slot);
}

void fork_child()
{
    /* the copy of each lock is held by the copy of the thread that took it */
    g_fork_hold.reset();
    timers_fork_child();
    exit_list_fork_child();
    signals_fork_child();
    if (!attached())
        return;
    become_child();
    sem_fork_child();
    mem_fork_child();
    files_fork_child();
}

void exec_leave()
{
    detach();
}

void exec_failed()
{
    if (in_shared_memory_child())
        return;
    exit_list_rearm();
    attach();
}

} // namespace kern

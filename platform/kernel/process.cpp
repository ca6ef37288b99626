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

} // namespace

void fork_prepare()
{
    g_fork_hold.emplace(
        ForkHold{exit_list_fork_prepare(), timers_fork_prepare(), views_fork_prepare()});
}

void fork_parent(pid_t child)
{
    g_fork_hold.reset();
    if (child <= 0 || !attached() || in_shared_memory_child())
        return;
    SysGuard hold;
    register_slot(child);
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

/*
 * Inside the kernel layer: how its subsystems meet.  Nothing outside
 * platform/ includes this, except the runtime's fork, exec and exit code
 * and its mprotect.
 *
 * One "system instance" is a shared block in /dev/shm that holds every
 * object the OS/2 personality keeps system-wide: the process table, names,
 * semaphores and memory objects.  It belongs to one user and one pid
 * namespace and is selected by the environment variable MORVA0_SYSTEM
 * (default: one instance per user), which a secure-execution process does
 * not read.
 */
#ifndef MORVA0_PLATFORM_KERNEL_SYSTEM_H
#define MORVA0_PLATFORM_KERNEL_SYSTEM_H

#include <sys/types.h>

#include <initializer_list>

#include "os2.h"

namespace kern {

/* Size of the process table; a slot number identifies a process inside the
 * instance for as long as it is attached. */
constexpr int MAX_PROCS = 256;

/* ---- system instance and processes (system.cpp, process.cpp) -------- */

/* Attach this process to its instance: create it without a race when it
 * does not exist, check its owner, take a process slot, reap dead ones.
 * Runs once, from the kernel's start-up; a failure stops the process with
 * a message.  Idempotent. */
void attach();

/* Leave the instance: drop every hold and open of this process; the last
 * process removes every file the instance made.  Idempotent. */
void detach();

/* The kernel-wide lock of the instance, sys_lock, is held through a
 * SysGuard (locks.h). */

/* Under sys_lock: reap every slot whose process is gone without detaching
 * (sem_reap, mem_reap, free the slot).  Cheap enough for the create, open
 * and close paths of objects; not for requests, posts and waits. */
void reap_dead_slots();

/* For the tests' walk of the instance, which takes no lock: null when the
 * tables the block keeps agree with each other (slot count, opens of
 * semaphores, holders of memory objects, an empty undo log), else what
 * does not. */
const char *sys_tables_fault();
/* The parts of it that the memory and event subsystems keep: entries name
 * existing files and only those, holders and the range's map agree,
 * mailboxes are idle or answered by a live process; event queues are
 * whole and their states agree. */
const char *mem_tables_fault();
const char *event_tables_fault();
/* For the same tests: take and let go of every event's lock, as the next
 * user of each would, which makes whole an event whose holder died. */
void events_take_each();

/* Every file of the instance lies in its user's directory
 * /dev/shm/morva0-<uid> (mode 0700, checked at each open), named by the
 * instance's name, "<instance>@<pid namespace inode>", and a suffix of its
 * subsystem (the block itself is ".sys").  The prefix is the whole path
 * without a suffix, for messages. */
const char *instance_prefix();

/* Open (flags added to O_NOFOLLOW | O_CLOEXEC, mode 0600 when made) or
 * remove the instance's file with that suffix, relative to the checked
 * directory.  -1 with errno on failure: EACCES when the directory is no
 * longer ours alone. */
long instance_file_open(const char *suffix, int flags);
void instance_file_unlink(const char *suffix);
/* Call fn with what follows "<instance><suffix>" in the name of each file
 * of the instance whose name starts so (a file fn removes is not met
 * again).  False when the directory cannot be read. */
bool instance_files_each(const char *suffix, void (*fn)(const char *rest, void *arg), void *arg);

/* The library's setting `name` from the environment; null when it is not
 * set, and always in a secure-execution process (setuid, setgid, file
 * capabilities), which the user who runs it must not steer. */
const char *library_setting(const char *name);

/* Refuse to start: a message on standard error ("morva0[pid]: " and the
 * formatted text) and exit status 127 at once, as the dynamic loader
 * refuses a program it cannot load.  For failures while attaching, when
 * no caller could be told. */
[[noreturn]] void fatal(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* Write the whole text to standard error, whatever state the process is
 * in (no stdio, no allocation). */
void write_stderr(const char *text);

/* The one way to end the process on a broken invariant, for the kernel
 * and the runtime alike: the pieces (null ones as "?") as one line on
 * standard error, in one write (cut to fit), then abort().  The process
 * ends by SIGABRT, after its exit list, as any process that aborts. */
[[noreturn]] void abort_with(std::initializer_list<const char *> pieces);
/* The assertion report: "Assertion failed: <expr>, file <file>, line
 * <line>", then abort_with. */
[[noreturn]] void assert_failed(const char *expr, const char *file, unsigned line);

/* The processors this process may run on, as counted at the first call:
 * how many of its threads can run at once, for those that watch a word
 * instead of sleeping. */
int processors();

/* This process's slot, and facts about any slot. */
int self_slot();
/* The slot of the process that forked or started this one, while it
 * lives (which costs no look at /proc nor a descriptor); else -1. */
int parent_slot();
pid_t slot_pid(int slot);
/* Registered and the process still exists.  recall false: asked of /proc
 * even inside a pass that recalls its answers (recall_liveness), for a
 * caller that asks again and again until the process is gone. */
bool slot_alive(int slot, bool recall = true);
int slot_of_pid(pid_t pid); /* -1 when pid is not an attached process */

/* Whether the process that had `pid` and the identity `start` (as
 * self_start gives it) has ended; a zombie has, a stopped process has
 * not, and a process that merely got the same pid again has another
 * identity.  False when the kernel cannot tell (no descriptor left), so
 * that nothing is taken from a live process on a failed read. */
bool process_gone(pid_t pid, uint64_t start);
/* On: the calling thread starts one of the library's own passes over the
 * other processes (its start-up, its leaving), inside which a process it
 * found alive is taken for alive still, without another read of /proc;
 * off: the pass is over and what it found is forgotten.  Never around a
 * program's own code, nor around a wait for a process to end. */
void recall_liveness(bool on);
/* This process's identity, which stays across exec and no later process
 * of its pid shares: its pidfs inode, marked, where the kernel has pidfs
 * (the liveness of such a process is asked of a pidfd, not of /proc),
 * else its start time in clock ticks after boot; 0 when not attached. */
uint64_t self_start();
/* Whether another live process is attached to the instance (dead slots
 * are reaped first, so this costs a look at every slot). */
bool others_attached();
/* The modules have taken over what this process's image before its exec
 * left in shared state (they start at constructor priority 103, this
 * runs at 104): the slot of that image, kept since join, lets go of its
 * holds and opens.  Also done at detach. */
void release_previous_image();

/* The pid the kernel knows this process by.  Differs from the raw getpid()
 * only in a child that shares our memory (vfork, posix_spawn's clone): such
 * a child must change no system state. */
pid_t self_pid();
bool in_shared_memory_child();

/* Each subsystem of the kernel keeps its system-wide tables in its own record
 * inside the instance block: SemSys (semsys.h, semaphores and timers) and
 * MemSys (memsys.h, memory objects and the address range allocator). */
struct SemSys;
struct MemSys;
SemSys *sem_sys();
MemSys *mem_sys();

/* ---- hooks of the kernel's subsystems, called by system.cpp --------- */

/* Crash recovery: called under sys_lock for a slot whose process is gone
 * without detaching.  Each subsystem drops what the slot held. */
void sem_reap(int slot);
void mem_reap(int slot);

/* Called under sys_lock when the instance is created, and when the last
 * process leaves (remove every file the subsystem made). */
void sem_instance_init();
void mem_instance_init();
void mem_instance_teardown();

/* The memory tables are the truth about which object files exist: a file
 * goes only once the section that cleared its entry has committed.
 * mem_section_committed runs after sys_lock's log is emptied and before
 * the lock goes (the files of the entries cleared go); mem_section_undone
 * after the section was put back (they stay, as the entries do).
 * mem_sweep runs where no creation of this process is under way (the
 * repair after a holder's death, the instance's start): it removes every
 * object file that no entry names, as a death between a file's making and
 * its entry's, or between the commit and the removal, leaves. */
void mem_section_committed();
void mem_section_undone();
void mem_sweep();

/* ---- the range for shared memory (memory_range.cpp) ------------------ */

/* Read the setting MORVA0_RANGE_SIZE: a value that is no size the range
 * may have stops the process with a message.  Every process checks it;
 * only an instance's first process uses it. */
void mem_range_setting();

/* Under sys_lock, in the creator of an instance, after mem_instance_init:
 * choose the instance's range (the setting, else what this process's
 * address space limit allows) and record it in MemSys. */
void mem_range_choose();

/* Reserve the range that the instance records, in place of a different
 * one left from an instance this process has left.  0, or the errno of
 * the failure: EEXIST when something of this process lies there, ENOTSUP
 * when the system cannot reserve at a fixed address, EINVAL when the
 * instance records no range that this build can reserve.  The process's
 * first reservation also starts the view service. */
int mem_range_reserve();

/* ---- memory (memory.cpp) --------------------------------------------- */

/* Write v in decimal at `at`, zero-terminated; returns the end.  By hand,
 * because paths are made in fault handlers, where snprintf is not safe,
 * and at every start, where it would bring in the C library's formatting
 * code for nothing else. */
char *put_decimal(char *at, unsigned long v);

/* This process leaves (detach, exec): drop its holds of shared objects.
 * Called by detach() under sys_lock, like mem_reap. */
void mem_detach();

/* Child of a fork: keep only the shared objects given to it during the
 * fork, with the access given; everything else in the range goes. */
void mem_fork_child();

/* A fault at addr: when this process holds the page and the object's state
 * allows the access but this process's view does not yet, bring the view
 * up to date and return true (the instruction is simply run again). */
bool mem_fault_fixup(void *addr, bool write, bool exec);

/* Before a system call reads (write == false) or writes the bytes
 * [p, p + n): bring stale views of held shared pages up to date so that
 * the call sees what a touch by the program would see. */
void mem_sync_buffer(const void *p, size_t n, bool write);

/* The runtime's mprotect: pages of [addr, addr + len) that lie in memory
 * of this kernel (a private allocation, a shared object this process
 * holds) take the host protection prot through their page state, so that
 * no later view, fork or fault gives back what the caller took away;
 * PROT_NONE leaves them committed without access, and a reserved page is
 * committed with the protection (zero-filled, as the host's mprotect
 * shows an untouched page).  Every other page is host(...)'s business.
 * 0, or -1 with errno: EACCES for a page that may never lose access
 * (OBJ_NOREVOKE), EINVAL for bits beyond PROT_READ | PROT_WRITE |
 * PROT_EXEC on the kernel's memory, ENOMEM when the host refuses the
 * change; a refusal found before anything changed changes nothing. */
int mem_protect(void *addr, size_t len, int prot, int (*host)(void *, size_t, int));

/* ---- fork and exec (called by the runtime) --------------------------- */

/* Parent, before the host fork: hold what must not be copied mid-change. */
void fork_prepare();
/* Parent, after the host fork (child == -1 when it failed).  On success
 * the child is registered, so that objects can be given to it.  The
 * child's fork_child must wait for this: a child that ran ahead and ended
 * would have its slot registered again after it gave it back. */
void fork_parent(pid_t child);
/* Parent, when the fork is abandoned after fork_parent: the child has
 * been ended and reaped; free what was registered for it. */
void fork_abort(pid_t child);
/* Child: make the copied kernel state its own (own identity, only the
 * objects given to it, no NOINHERIT handles, no semaphore opens). */
void fork_child();

/* exec: leave the instance as at exit (after the exit list has run);
 * exec_failed: the image stayed, attach again as a new process. */
void exec_leave();
void exec_failed();

/* ---- process end (exitlist.cpp) -------------------------------------- */

/* Run the exit list once, on the calling thread, with the given
 * termination code.  Later calls return at once. */
void run_exit_list(ULONG reason);

/* End the process now with a signal's default action, after running the
 * exit list and detaching (what an unresolved fault needs, and what an
 * ending signal's handler, abort()'s included, does). */
[[noreturn]] void die_by_signal(int sig);

/* ---- exceptions (xcpt.cpp) -------------------------------------------- */

/* Install the handlers that turn synchronous faults into exceptions. */
void xcpt_init();

/* ---- files (file.cpp) ------------------------------------------------- */

/* The OS/2 return code for a host errno value (the one place that maps
 * them). */
APIRET os2_error(int err);

/* Child of a fork: close the handles marked OPEN_FLAGS_NOINHERIT. */
void files_fork_child();

} // namespace kern

#endif

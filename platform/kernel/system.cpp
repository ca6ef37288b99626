/*
 * The system instance: one shared block per user, instance name and pid
 * namespace, holding the process table and every subsystem's system-wide
 * tables.
 *
 * Its files lie in a directory of the user's own in /dev/shm, whose name
 * follows from the uid alone (cron, su and ssh sessions of one user meet
 * there whatever their environment).  The directory is made 0700 and
 * checked (ours, a directory, nobody else may write) each time it is
 * opened; files are made and opened relative to that descriptor, never
 * through a symbolic link, so nothing another user made is ever opened.
 * A pid means nothing in another pid namespace: the namespace is part of
 * the instance's name.
 *
 * The block appears under its name only complete in size and with its
 * header written: it is made as an unnamed tmpfs file and linked into
 * place, and link(2) fails when the name exists, so exactly one process
 * creates an instance.  Attachers then wait for the creator to finish the
 * subsystems' set-up ("ready"); a creator that dies before that is noticed and
 * its block thrown away.  Before a process takes a slot it reserves the
 * instance's range for shared memory, which the creator chose before the
 * block was ready: one that cannot is refused without having joined, and a
 * creator that cannot throws its block away.  The last process to leave
 * marks the block dead and removes the instance's files, all under
 * sys_lock; a process that maps a dead block starts over, so nobody ever
 * joins a dying instance.
 */
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <initializer_list>

#include "kcore.h"
#include "locks.h"
#include "memsys.h"
#include "semsys.h"
#include "sysblock.h"
#include "system.h"
#include "undo.h"

namespace kern {

namespace {

System *g_sys;
pid_t g_self_pid;
int g_slot = -1;
/* The slot of this process's image before its exec, while kept (join). */
int g_prev_slot = -1;
/* A forked child's parent, as its slot was when it forked us: while
 * getppid() still names it, that process lives (become_child). */
int g_parent_slot = -1;
pid_t g_parent_pid;
uint64_t g_parent_start;
bool g_attached;
char g_dir[48];     /* /dev/shm/morva0-<uid>[.<user namespace>] */
char g_name[96];    /* <instance>@<pid namespace> */
char g_prefix[144]; /* g_dir/g_name */
char g_path[160];   /* g_prefix + ".sys" */

/* Read by signal handlers; initial-exec keeps the access a plain load. */
thread_local bool t_sys_locked __attribute__((tls_model("initial-exec")));

long sys_open(const char *path, int flags, mode_t mode)
{
    return syscall(SYS_openat, AT_FDCWD, path, flags, mode);
}

void sys_close(long fd)
{
    syscall(SYS_close, fd);
}

/*
 * Texts and decimal numbers joined into a buffer, cut to fit as snprintf
 * would.  Every start builds its instance's paths: the first snprintf of
 * a process brings in the C library's formatting code and data, page by
 * page, where a program such as /bin/true needs none of it.
 */
class Joined {
public:
    Joined(char *buf, size_t size) : buf_(buf), size_(size) { buf_[0] = 0; }
    Joined &s(const char *text)
    {
        for (; *text; text++)
            put(*text);
        return *this;
    }
    Joined &u(unsigned long v)
    {
        char digits[24];
        put_decimal(digits, v);
        return s(digits);
    }
    /* whether it all fitted */
    bool whole() const { return whole_; }

private:
    void put(char c)
    {
        if (len_ + 1 >= size_) {
            whole_ = false;
            return;
        }
        buf_[len_++] = c;
        buf_[len_] = 0;
    }

    char *buf_;
    size_t size_;
    size_t len_ = 0;
    bool whole_ = true;
};

} // namespace

const char *library_setting(const char *name)
{
    return getauxval(AT_SECURE) ? nullptr : getenv(name);
}

namespace {

/* The instance name of the setting, checked.  A secure-execution process
 * never joins an instance that the less privileged user who runs it may
 * write: with an effective uid of its own it takes that user's default
 * instance; with only other groups (or capabilities) its files would
 * still be the running user's, so it keeps to an instance of its own. */
const char *instance_setting()
{
    static char own[32];
    if (getauxval(AT_SECURE)) {
        if (geteuid() != getuid())
            return "default";
        Joined(own, sizeof own).s("secure.").u(unsigned(syscall(SYS_getpid)));
        return own;
    }
    const char *inst = library_setting("MORVA0_SYSTEM");
    if (!inst)
        return "default";
    size_t n = strlen(inst);
    bool ok = n >= 1 && n <= 64;
    for (size_t i = 0; ok && i < n; i++) {
        char c = inst[i];
        ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             c == '.' || c == '_' || c == '-';
    }
    /* The name becomes part of a file name: "..", "/" or an empty name
     * would reach files that are not the instance's. */
    if (!ok || strcmp(inst, ".") == 0 || strcmp(inst, "..") == 0)
        fatal("MORVA0_SYSTEM=\"%.80s\" is not a valid instance name "
              "(1 to 64 characters of A-Z a-z 0-9 . _ -)",
              inst);
    return inst;
}

/* A process descriptor (pidfd) of this kernel is a file of its own file
 * system, pidfs, from Linux 6.9: its inode number names the process for
 * as long as the system runs, and is never given to another, so that
 * (pid, inode) tells a process from a later one of the same pid exactly,
 * and whether it lives is told by the descriptor, without /proc.  Before
 * that every descriptor shares one inode, and a process is told by its
 * start time in /proc.  The namespaces of the process come from the
 * descriptor too from Linux 6.11; the system headers may predate both,
 * so the numbers are the kernel's interface, written here. */
constexpr long PID_FS_MAGIC = 0x50494446;
constexpr unsigned long PIDFD_GET_PID_NAMESPACE = _IO(0xFF, 5);
constexpr unsigned long PIDFD_GET_USER_NAMESPACE = _IO(0xFF, 9);

/* An identity made from a pidfs inode carries this bit, which no start
 * time in clock ticks ever reaches: a slot's record says which kind it
 * is, and a process that cannot open descriptors (a filter on the call)
 * still registers by start time beside those that can. */
constexpr uint64_t PIDFS_IDENTITY = uint64_t(1) << 63;

/* Whether this kernel's descriptors are of pidfs: found by make_paths,
 * with the identity of the process that made them (one descriptor for
 * both, since the first a process opens of itself costs the most). */
bool g_pidfs;
pid_t g_paths_pid;
uint64_t g_paths_identity;

long pidfd_open(pid_t pid)
{
    return syscall(SYS_pidfd_open, pid, 0);
}

/* The inode of the namespace that `request` gives of the process behind
 * pidfd; 0 when the kernel gives none. */
unsigned long namespace_of(long pidfd, unsigned long request)
{
    long ns = syscall(SYS_ioctl, pidfd, request, 0);
    if (ns < 0)
        return 0;
    struct stat st;
    const bool ok = syscall(SYS_fstat, ns, &st) == 0;
    sys_close(ns);
    return ok ? (unsigned long)st.st_ino : 0;
}

/* The pidfs identity of the process behind pidfd; 0 when not of pidfs. */
uint64_t pidfs_identity(long pidfd)
{
    struct stat st;
    if (!g_pidfs || syscall(SYS_fstat, pidfd, &st) != 0 || st.st_ino == 0)
        return 0;
    return uint64_t(st.st_ino) | PIDFS_IDENTITY;
}

} // namespace

uint64_t pidfs_identity_of(pid_t pid)
{
    if (!g_pidfs || pid <= 0)
        return 0;
    const long fd = pidfd_open(pid);
    if (fd < 0)
        return 0;
    const uint64_t identity = pidfs_identity(fd);
    sys_close(fd);
    return identity;
}

namespace {

/* The inode of this process's pid namespace. */
unsigned long pid_namespace()
{
    struct stat st;
    if (syscall(SYS_newfstatat, AT_FDCWD, "/proc/self/ns/pid", &st, 0) != 0)
        fatal("cannot tell this process's pid namespace from /proc/self/ns/pid: %s",
              strerror(errno));
    return (unsigned long)st.st_ino;
}

/* The inode the kernel gives the first user namespace, which never
 * changes. */
constexpr unsigned long INIT_USER_NAMESPACE = 0xEFFFFFFDul;

/* The inode of this process's user namespace. */
unsigned long user_namespace()
{
    struct stat st;
    if (syscall(SYS_newfstatat, AT_FDCWD, "/proc/self/ns/user", &st, 0) != 0)
        return INIT_USER_NAMESPACE; /* a kernel without user namespaces */
    return (unsigned long)st.st_ino;
}

/* A uid means another user in another user namespace, and one that the
 * namespace does not map reads as the overflow uid, which a real user of
 * that number owns outside: such a process keeps its instances apart. */
void make_paths()
{
    /* pidfs, when its descriptor tells the namespaces, spares the start
     * its first look into /proc, which costs more than anything else a
     * look at a file does */
    unsigned long userns = 0, pidns = 0;
    const pid_t pid = pid_t(syscall(SYS_getpid));
    const long self = pidfd_open(pid);
    if (self >= 0) {
        struct statfs fs;
        g_pidfs = syscall(SYS_fstatfs, self, &fs) == 0 && fs.f_type == PID_FS_MAGIC;
        if (g_pidfs) {
            g_paths_pid = pid;
            g_paths_identity = pidfs_identity(self);
            pidns = namespace_of(self, PIDFD_GET_PID_NAMESPACE);
            userns = pidns ? namespace_of(self, PIDFD_GET_USER_NAMESPACE) : 0;
        }
        sys_close(self);
    }
    if (!userns)
        userns = user_namespace();
    if (!pidns)
        pidns = pid_namespace();
    Joined dir(g_dir, sizeof g_dir);
    dir.s("/dev/shm/morva0-").u(unsigned(geteuid()));
    if (userns != INIT_USER_NAMESPACE)
        dir.s(".").u(userns);
    Joined(g_name, sizeof g_name).s(instance_setting()).s("@").u(pidns);
    Joined(g_prefix, sizeof g_prefix).s(g_dir).s("/").s(g_name);
    Joined(g_path, sizeof g_path).s(g_prefix).s(".sys");
}

/* Stop on what lies at g_dir where our directory should be. */
[[noreturn]] void refuse_dir(int err)
{
    struct stat st;
    /* ours after all: the open failed for another reason */
    if (syscall(SYS_newfstatat, AT_FDCWD, g_dir, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        (S_ISDIR(st.st_mode) && st.st_uid == geteuid() && !(st.st_mode & 022)))
        fatal("cannot open the directory of system instances %s: %s", g_dir, strerror(err));
    const char *what = S_ISLNK(st.st_mode)  ? "a symbolic link"
                       : S_ISDIR(st.st_mode) ? "a directory"
                                             : "not a directory";
    fatal("refusing %s: it is %s of user %u with mode %04o, where user %u keeps its system "
          "instances in a directory of its own with mode 0700; remove it (as its owner or root: "
          "rm -r %s)",
          g_dir, what, unsigned(st.st_uid), unsigned(st.st_mode & 07777), unsigned(geteuid()),
          g_dir);
}

/* g_dir, checked: -1 with errno when it cannot be opened, EACCES when it
 * is not ours or others may write into it (and so may have put there
 * what they made). */
long open_dir()
{
    long fd = sys_open(g_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    struct stat st;
    if (syscall(SYS_fstat, fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 022)) {
        sys_close(fd);
        errno = EACCES;
        return -1;
    }
    /* umask may have taken bits off ours */
    if ((st.st_mode & 07777) != 0700)
        syscall(SYS_fchmod, fd, 0700);
    return fd;
}

/* open_dir, making the directory when there is none; stops the process
 * when what is there is not ours. */
long open_dir_or_refuse()
{
    for (int tries = 0;; tries++) {
        long fd = open_dir();
        if (fd >= 0)
            return fd;
        int err = errno;
        if (err != ENOENT || tries == 3)
            refuse_dir(err);
        if (syscall(SYS_mkdirat, AT_FDCWD, g_dir, 0700) != 0 && errno != EEXIST)
            fatal("cannot create the directory of system instances %s: %s", g_dir,
                  strerror(errno));
    }
}

/* name + suffix into buf; false when it does not fit. */
bool file_name(char *buf, size_t n, const char *suffix)
{
    return Joined(buf, n).s(g_name).s(suffix).whole();
}

/* What /proc/<pid>/stat says of a process. */
enum ProcState { PROC_GONE, PROC_LIVES, PROC_UNKNOWN };

/* Fields 3 (state), 20 (threads) and 22 (start time) of /proc/<pid>/stat.
 * PROC_GONE when the process does not exist or is a zombie: a killed
 * child that nobody has waited for yet is dead for us.  PROC_UNKNOWN when the file
 * could not be read for another reason (no descriptor left): a caller
 * that would take a process's state away must not on that answer. */
ProcState proc_state(pid_t pid, uint64_t *start)
{
    char path[40], buf[512];
    snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    long fd = sys_open(path, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0)
        return errno == ENOENT || errno == ESRCH ? PROC_GONE : PROC_UNKNOWN;
    long n = syscall(SYS_read, fd, buf, sizeof buf - 1);
    int err = errno;
    sys_close(fd);
    if (n < 0)
        return err == ESRCH ? PROC_GONE : PROC_UNKNOWN;
    if (n == 0)
        return PROC_GONE;
    buf[n] = 0;
    /* the command name may hold spaces and ')': the fields start after
     * the last ')' */
    char *p = strrchr(buf, ')');
    if (!p || p[1] != ' ')
        return PROC_UNKNOWN;
    char state = p[2];
    if (state == 'X' || state == 'x')
        return PROC_GONE;
    p += 2;
    for (int field = 3; field < 22; field++) {
        p = strchr(p, ' ');
        if (!p)
            return PROC_UNKNOWN;
        p++;
        /* The state is the first thread's: a zombie first thread whose
         * process still counts another thread (field 20) is a process
         * whose main thread alone has ended, which lives on. */
        if (field == 19 && state == 'Z' && strtol(p, nullptr, 10) <= 1)
            return PROC_GONE;
    }
    *start = strtoull(p, nullptr, 10);
    return PROC_LIVES;
}

/* What a pidfs descriptor says of the process registered as pid with
 * the pidfs identity `identity`: gone when no process has the pid, when
 * the one that has it is another (another inode), or when it has ended
 * (the descriptor reads as ready once every thread has, which a zombie
 * has and a process whose first thread alone ended has not). */
ProcState pidfs_state(pid_t pid, uint64_t identity)
{
    const long fd = pidfd_open(pid);
    if (fd < 0)
        return errno == ESRCH ? PROC_GONE : PROC_UNKNOWN;
    struct stat st;
    ProcState state = PROC_UNKNOWN;
    if (syscall(SYS_fstat, fd, &st) == 0) {
        if ((uint64_t(st.st_ino) | PIDFS_IDENTITY) != identity) {
            state = PROC_GONE;
        } else {
            struct pollfd p = {int(fd), POLLIN, 0};
            const long ready = syscall(SYS_poll, &p, 1, 0);
            state = ready < 0 ? PROC_UNKNOWN : ready > 0 ? PROC_GONE : PROC_LIVES;
        }
    }
    sys_close(fd);
    return state;
}

/* Whether the process registered as pid and identity (0: not known, any
 * process of the pid passes) lives, by the kind of identity it has. */
ProcState identity_state(pid_t pid, uint64_t identity)
{
    if (identity & PIDFS_IDENTITY)
        return pidfs_state(pid, identity);
    uint64_t now = 0;
    const ProcState st = proc_state(pid, &now);
    if (st == PROC_LIVES && identity != 0 && now != identity)
        return PROC_GONE;
    return st;
}

/* What this thread found alive in /proc a moment ago, recalled while it
 * runs one of the library's own passes over the other processes: its
 * start-up, its leaving.  Each such pass asks of the same few processes
 * several times within a fraction of a millisecond (the semaphore opens
 * and memory objects it keeps, the records it reaps, whether it is the
 * last to leave), and a read of /proc costs more than the rest of each
 * question.
 *
 * Recalling "alive" is as sound there as having asked a moment earlier:
 * every question of such a pass is answered once and acted on at once,
 * and a process may end just after any read, so each caller already
 * holds up when the answer is out of date by the time it acts.  An
 * answer that is out of date keeps what the process held for the next
 * reaper, which is what that race does anyway; nothing is ever taken
 * from a process on a recalled answer, since "gone" is never recalled.
 * What is never recalled: an answer outside such a pass (a program's
 * request may wait on a holder and ask again until it is gone, which a
 * recalled answer would never let it see), one that loops until a
 * process is gone (the wait for a view change, the wait for a creator),
 * and a process whose start time was not recorded (any process of its
 * pid passes for it).  Per thread, so that no other thread ever sees a
 * pass's answers; a signal handler that runs inside an update asks /proc
 * for itself. */
struct Recalled {
    pid_t pid;
    uint64_t start; /* as read then */
};
constexpr int RECALLED = 8;
struct Recall {
    bool open;
    bool busy;
    unsigned used;
    Recalled seen[RECALLED];
};
thread_local Recall t_recall __attribute__((tls_model("initial-exec")));

/* The thread's recall, marked busy while in scope: a signal handler that
 * comes meanwhile finds it busy and leaves it alone. */
struct RecallUse {
    Recall &r = t_recall;
    RecallUse()
    {
        r.busy = true;
        __atomic_signal_fence(__ATOMIC_SEQ_CST);
    }
    ~RecallUse()
    {
        __atomic_signal_fence(__ATOMIC_SEQ_CST);
        r.busy = false;
    }
    RecallUse(const RecallUse &) = delete;
    RecallUse &operator=(const RecallUse &) = delete;
};

/* Whether the process registered as pid and start (0: not known) is
 * gone; false when /proc cannot tell.  recall: whether an answer of this
 * pass may stand for a new read. */
bool registered_gone(pid_t pid, uint64_t start, bool recall)
{
    const bool use = recall && start != 0 && t_recall.open && !t_recall.busy;
    if (use) {
        RecallUse u;
        for (unsigned i = 0; i < u.r.used; i++)
            if (u.r.seen[i].pid == pid)
                return u.r.seen[i].start != start;
    }
    const ProcState st = identity_state(pid, start);
    if (st == PROC_UNKNOWN)
        return false;
    if (use && st == PROC_LIVES) {
        RecallUse u;
        u.r.seen[u.r.used % RECALLED] = {pid, start};
        if (u.r.used < RECALLED)
            u.r.used++;
    }
    return st == PROC_GONE;
}

bool proc_stat(pid_t pid, uint64_t *start)
{
    return proc_state(pid, start) == PROC_LIVES;
}

uint64_t start_time_of(pid_t pid)
{
    uint64_t start = 0;
    proc_stat(pid, &start);
    return start;
}

/* The identity a process is registered by: its pidfs inode where the
 * kernel has pidfs, else its start time.  Of a process that cannot end
 * meanwhile (this one, or a child not yet waited for). */
uint64_t identity_of(pid_t pid)
{
    if (pid == g_paths_pid && g_paths_identity)
        return g_paths_identity;
    const uint64_t identity = pidfs_identity_of(pid);
    return identity ? identity : start_time_of(pid);
}

/* The block in file fd, mapped shared; stops the process when it cannot
 * be mapped. */
System *map_block(long fd)
{
    /* syscall reads every argument as a long: a plain 0 for the offset,
     * passed on the stack, leaves the slot's upper half undefined (clang
     * leaves garbage there) and maps far beyond the end of the file. */
    void *p = reinterpret_cast<void *>(syscall(SYS_mmap, nullptr, BLOCK_SIZE,
                                               PROT_READ | PROT_WRITE, MAP_SHARED, fd, off_t(0)));
    if (p == MAP_FAILED)
        fatal("cannot map the system instance %s: %s", g_path, strerror(errno));
    return static_cast<System *>(p);
}

/* Make a new block and put it under the instance's name.  Returns the
 * mapping when this process is the creator, null when another process
 * won the name first. */
System *create_block(uint64_t start)
{
    long dir = open_dir_or_refuse();
    long fd = syscall(SYS_openat, dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0)
        fatal("cannot create the system instance in %s: %s", g_dir, strerror(errno));
    /* umask may have taken bits off: the block must be exactly 0600 */
    if (syscall(SYS_fchmod, fd, 0600) != 0 || syscall(SYS_ftruncate, fd, BLOCK_SIZE) != 0)
        fatal("cannot size the system instance %s: %s", g_path, strerror(errno));
    System *s = map_block(fd);
    s->hdr.magic = SYS_MAGIC;
    s->hdr.version = SYS_VERSION;
    s->hdr.size = BLOCK_SIZE;
    s->hdr.state = BLOCK_BUILDING;
    s->hdr.creator_pid = g_self_pid;
    s->hdr.creator_start = start;
    robust_lock_init(&s->hdr.lock, false);
    s->undo.init();

    char fdpath[40];
    snprintf(fdpath, sizeof fdpath, "/proc/self/fd/%ld", fd);
    char name[sizeof g_name + 8];
    file_name(name, sizeof name, ".sys");
    long r = syscall(SYS_linkat, AT_FDCWD, fdpath, dir, name, AT_SYMLINK_FOLLOW);
    int err = errno;
    sys_close(fd);
    sys_close(dir);
    if (r != 0) {
        syscall(SYS_munmap, s, BLOCK_SIZE);
        if (err == EEXIST)
            return nullptr;
        fatal("cannot create the system instance %s: %s", g_path, strerror(err));
    }
    return s;
}

/* Map the existing block under the name; null when there is none. */
System *open_block()
{
    long dir = open_dir_or_refuse();
    char name[sizeof g_name + 8];
    file_name(name, sizeof name, ".sys");
    long fd = syscall(SYS_openat, dir, name, O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
    sys_close(dir);
    if (fd < 0) {
        if (errno == ENOENT)
            return nullptr;
        fatal("cannot open the system instance %s: %s", g_path, strerror(errno));
    }
    struct stat st;
    if (syscall(SYS_fstat, fd, &st) != 0)
        fatal("cannot check the system instance %s: %s", g_path, strerror(errno));
    /* Another user's block, or one that others may write, could hand us
     * forged semaphores and memory objects. */
    if (st.st_uid != geteuid() || (st.st_mode & 077) != 0 || !S_ISREG(st.st_mode))
        fatal("refusing the system instance %s: it must be a file of user %u with mode 0600 "
              "(owner %u, mode %04o)",
              g_path, unsigned(geteuid()), unsigned(st.st_uid), unsigned(st.st_mode & 07777));
    if (size_t(st.st_size) != BLOCK_SIZE)
        fatal("the system instance %s was made by an incompatible build (size %lld, not %zu)",
              g_path, (long long)st.st_size, BLOCK_SIZE);
    System *s = map_block(fd);
    sys_close(fd);
    if (s->hdr.magic != SYS_MAGIC || s->hdr.version != SYS_VERSION || s->hdr.size != BLOCK_SIZE)
        fatal("the system instance %s was made by an incompatible build", g_path);
    return s;
}

/* Mark a block that never became ready dead and take its name away.  Only
 * the process that marks it dead removes the name: no one can have put a
 * new block there while this one is still linked, so the unlink cannot
 * hit a successor. */
void throw_away(System *s)
{
    uint32_t expected = BLOCK_BUILDING;
    if (__atomic_compare_exchange_n(&s->hdr.state, &expected, BLOCK_DEAD, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
        instance_file_unlink(".sys");
        futex_wake(&s->hdr.state, INT32_MAX);
    }
}

/* Wait until the creator has set the block up.  False when the block is
 * dead (its creator died, or it was torn down): start over. */
bool wait_ready(System *s)
{
    for (;;) {
        uint32_t st = __atomic_load_n(&s->hdr.state, __ATOMIC_ACQUIRE);
        if (st == BLOCK_READY)
            return true;
        if (st == BLOCK_DEAD)
            return false;
        timespec dl = deadline_after(20);
        futex_wait(&s->hdr.state, BLOCK_BUILDING, &dl);
        if (__atomic_load_n(&s->hdr.state, __ATOMIC_ACQUIRE) != BLOCK_BUILDING)
            continue;
        /* as slot_alive: a creator whose state cannot be read lives */
        if (identity_state(s->hdr.creator_pid, s->hdr.creator_start) == PROC_GONE)
            throw_away(s);
    }
}

void unmap(System *s)
{
    syscall(SYS_munmap, static_cast<void *>(s), BLOCK_SIZE);
}

/* Under sys_lock: take a free slot for pid. */
int take_slot(pid_t pid, uint64_t start)
{
    ASSERT_HELD(sys_lock_held_by_me());
    for (int i = 0; i < MAX_PROCS; i++) {
        ProcSlot &ps = g_sys->procs[i];
        if (ps.state == SLOT_FREE) {
            undo_save(&ps, sizeof ps);
            undo_save(&g_sys->hdr.live, sizeof g_sys->hdr.live);
            ps.pid = pid;
            ps.start = start;
            ps.state = SLOT_USED;
            g_sys->hdr.live++;
            return i;
        }
    }
    return -1;
}

/* Under sys_lock. */
void free_slot(int slot)
{
    ASSERT_HELD(sys_lock_held_by_me());
    ProcSlot &ps = g_sys->procs[slot];
    undo_save(&ps, sizeof ps);
    undo_save(&g_sys->hdr.live, sizeof g_sys->hdr.live);
    ps.state = SLOT_FREE;
    ps.pid = 0;
    ps.start = 0;
    g_sys->hdr.live--;
}

/* Under sys_lock: a slot for pid, reaping the dead only when the table is
 * full.  Looking at every attached process costs a read of /proc for
 * each; a process that starts must not pay that for the others. */
int take_slot_or_reap(pid_t pid, uint64_t start)
{
    int slot = take_slot(pid, start);
    if (slot < 0) {
        reap_dead_slots();
        slot = take_slot(pid, start);
    }
    return slot;
}

/* Whether the process of pid and start is the one that forked us and is
 * still our parent: then it lives, which a getppid tells for less than a
 * read of /proc.  A parent that dies gives us to another process before
 * it is a zombie. */
bool parent_lives(pid_t pid, uint64_t start)
{
    return g_parent_slot >= 0 && pid == g_parent_pid && start == g_parent_start && start != 0 &&
           pid_t(syscall(SYS_getppid)) == pid;
}

/* Under sys_lock, in a program that an attached process started: its
 * slot is taken for our parent's, as a forked child's is, once one look
 * has found it alive, so that from then on getppid tells its life
 * (a parent that dies gives us to another process, whose pid is not its
 * own).  A slot of the parent's pid that is a dead one's is left alone. */
void note_parent()
{
    const pid_t ppid = pid_t(syscall(SYS_getppid));
    const int slot = slot_of_pid(ppid);
    if (slot < 0 || slot == g_slot || slot == g_prev_slot)
        return;
    const uint64_t start = g_sys->procs[slot].start;
    if (start == 0 || registered_gone(ppid, start, true))
        return;
    g_parent_slot = slot;
    g_parent_pid = ppid;
    g_parent_start = start;
}

/* Whether slot i is our parent's, as it was when the parent forked or
 * started us, and the parent lives. */
bool parent_slot_lives(int i)
{
    if (i != g_parent_slot || i < 0)
        return false;
    const ProcSlot &ps = g_sys->procs[i];
    return ps.state == SLOT_USED && parent_lives(ps.pid, ps.start);
}

/* Under sys_lock: whether some slot other than ours (and, after an exec,
 * our previous image's) belongs to a live process.  Stops at the first
 * live one, so that it costs one look while others run; a forked child
 * looks at its parent first. */
bool other_slot_alive()
{
    if (g_parent_slot != g_slot && g_parent_slot != g_prev_slot && parent_slot_lives(g_parent_slot))
        return true;
    for (int i = 0; i < MAX_PROCS; i++)
        if (i != g_slot && i != g_prev_slot && g_sys->procs[i].state == SLOT_USED && slot_alive(i))
            return true;
    return false;
}

} // namespace

namespace {

/* Reserve the range the instance g_sys records, before this process takes
 * a slot in it: one that cannot is refused without having joined.  A
 * creator throws its block away first, so that nobody joins an instance
 * whose range its own creator could not hold. */
void reserve_range_or_refuse(bool creator)
{
    int err = mem_range_reserve();
    if (err == 0)
        return;
    unsigned long base = g_sys->mem.range_base, size = g_sys->mem.range_size;
    if (creator)
        throw_away(g_sys);
    unmap(g_sys);
    g_sys = nullptr;
    char why[160];
    struct rlimit lim;
    if (err == EEXIST)
        snprintf(why, sizeof why, "this process has something there already");
    else if (err == ENOTSUP)
        snprintf(why, sizeof why, "the system placed it elsewhere (fixed places need Linux 4.17)");
    else if (err == EINVAL)
        snprintf(why, sizeof why, "the instance records no range that this build can reserve");
    else if (err == ENOMEM && getrlimit(RLIMIT_AS, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
        snprintf(why, sizeof why, "%s (this process may have %lu KB of address space)",
                 strerror(err), (unsigned long)(lim.rlim_cur >> 10));
    else
        snprintf(why, sizeof why, "%s", strerror(err));
    fatal("cannot reserve the address range %#lx-%#lx (%lu MB) that the system instance %s keeps "
          "for shared memory: %s; MORVA0_RANGE_SIZE sets the size an instance is made with",
          base, base + size, size >> 20, g_path, why);
}

/* The creator: set the subsystems up and reserve the range it chose, then
 * let the others in. */
void build(System *s)
{
    g_sys = s;
    {
        SysGuard hold;
        sem_instance_init();
        mem_instance_init();
        mem_range_choose();
        /* what an instance of the same name left when all its processes
         * died */
        mem_sweep();
    }
    reserve_range_or_refuse(true);
    __atomic_store_n(&s->hdr.state, BLOCK_READY, __ATOMIC_RELEASE);
    futex_wake(&s->hdr.state, INT32_MAX);
}

/* Take this process's slot in the ready block g_sys (g_slot stays -1
 * when the table is full).  False when the block died meanwhile. */
bool join(uint64_t start)
{
    SysGuard hold;
    if (g_sys->hdr.state != BLOCK_READY)
        return false;
    /* A slot of our pid is our previous image's, which called exec
     * without leaving: what it held is not this image's.  Of the same
     * process (the start time stays across exec) it is kept until the
     * library has taken over what that image left in its arena, whose
     * hold this slot still keeps; any other is a dead process whose pid
     * came round again. */
    int old = slot_of_pid(g_self_pid);
    if (old >= 0 && g_sys->procs[old].start == start && start != 0)
        g_prev_slot = old;
    else if (old >= 0)
        release_slot(old);
    g_slot = take_slot_or_reap(g_self_pid, start);
    if (g_slot >= 0 && g_parent_slot < 0)
        note_parent();
    return true;
}

} // namespace

void robust_lock_init(pthread_mutex_t *m, bool recursive)
{
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    if (recursive)
        pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(m, &a);
    pthread_mutexattr_destroy(&a);
}

int robust_lock(pthread_mutex_t *m)
{
    int r = robust_take(m);
    if (r == EOWNERDEAD)
        return pthread_mutex_consistent(m);
    return r;
}

void write_stderr(const char *text)
{
    size_t left = strlen(text);
    while (left > 0) {
        long n = syscall(SYS_write, 2, text, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text += n;
        left -= size_t(n);
    }
}

/* Made for a process whose state is already broken, perhaps with a lock
 * held or a heap half updated: formatted by hand, no stdio, no
 * allocation, nothing that could take a lock the failing code holds. */
void abort_with(std::initializer_list<const char *> pieces)
{
    /* Whatever section this thread is inside is undone as for a dead
     * owner, and its lock let go, before anything (the exit list) looks at
     * what the section guards or waits for a lock this thread holds. */
    undo_abandon_all();
    /* One write, where it fits, so that reports of two processes do not
     * interleave within a line. */
    char text[1024];
    size_t len = 0;
    for (const char *piece : pieces) {
        if (!piece)
            piece = "?";
        size_t n = strlen(piece);
        if (n > sizeof text - 2 - len)
            n = sizeof text - 2 - len;
        memcpy(text + len, piece, n);
        len += n;
    }
    text[len++] = '\n';
    text[len] = '\0';
    write_stderr(text);
    abort();
}

void assert_failed(const char *expr, const char *file, unsigned line)
{
    char num[16];
    char *p = num + sizeof num;
    *--p = '\0';
    do
        *--p = char('0' + line % 10);
    while ((line /= 10) != 0);
    abort_with({"Assertion failed: ", expr, ", file ", file, ", line ", p});
}

void fatal(const char *fmt, ...)
{
    char buf[512];
    int n = snprintf(buf, sizeof buf, "morva0[%d]: ", int(syscall(SYS_getpid)));
    va_list ap;
    va_start(ap, fmt);
    n += vsnprintf(buf + n, sizeof buf - n - 1, fmt, ap);
    va_end(ap);
    if (n > int(sizeof buf) - 2)
        n = sizeof buf - 2;
    buf[n++] = '\n';
    syscall(SYS_write, 2, buf, size_t(n));
    syscall(SYS_exit_group, 127);
    __builtin_unreachable();
}

const char *instance_prefix()
{
    if (!g_prefix[0])
        make_paths();
    return g_prefix;
}

long instance_file_open(const char *suffix, int flags)
{
    char name[sizeof g_name + 16];
    if (!file_name(name, sizeof name, suffix)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    long dir = open_dir();
    if (dir < 0)
        return -1;
    long fd = syscall(SYS_openat, dir, name, flags | O_NOFOLLOW | O_CLOEXEC, 0600);
    int err = errno;
    sys_close(dir);
    errno = err;
    return fd;
}

void instance_file_unlink(const char *suffix)
{
    char name[sizeof g_name + 16];
    long dir = open_dir();
    if (dir < 0)
        return;
    if (file_name(name, sizeof name, suffix))
        syscall(SYS_unlinkat, dir, name, 0);
    sys_close(dir);
}

bool instance_files_each(const char *suffix, void (*fn)(const char *rest, void *arg), void *arg)
{
    char lead[sizeof g_name + 16];
    if (!file_name(lead, sizeof lead, suffix))
        return false;
    const size_t lead_len = strlen(lead);
    long dir = open_dir();
    if (dir < 0)
        return false;
    /* no allocation: this runs in a repair, inside the lock */
    alignas(8) char buf[4096];
    bool ok = true;
    for (;;) {
        long n = syscall(SYS_getdents64, dir, buf, sizeof buf);
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        for (long at = 0; at < n;) {
            struct Dirent {
                uint64_t ino;
                int64_t off;
                unsigned short reclen;
                unsigned char type;
                char name[1];
            };
            const Dirent *d = reinterpret_cast<const Dirent *>(buf + at);
            at += d->reclen;
            if (strncmp(d->name, lead, lead_len) == 0)
                fn(d->name + lead_len, arg);
        }
    }
    sys_close(dir);
    return ok;
}

bool attached()
{
    return g_attached;
}

void attach()
{
    if (g_attached)
        return;
    if (!g_prefix[0])
        make_paths();
    if (g_sys) {
        /* a previous attach (before an exec that failed) */
        unmap(g_sys);
        g_sys = nullptr;
    }
    mem_range_setting();
    g_self_pid = pid_t(syscall(SYS_getpid));
    uint64_t start = identity_of(g_self_pid);
    for (;;) {
        System *s = open_block();
        if (!s) {
            s = create_block(start);
            if (!s)
                continue; /* someone else created it: attach to theirs */
            build(s);
        } else if (!wait_ready(s)) {
            unmap(s);
            continue;
        } else {
            g_sys = s;
            reserve_range_or_refuse(false);
        }
        if (!join(start)) {
            /* the last process left while we were mapping it */
            unmap(s);
            g_sys = nullptr;
            continue;
        }
        if (g_slot < 0)
            fatal("the system instance %s has no free process slot (%d processes attached)",
                  g_path, MAX_PROCS);
        g_attached = true;
        return;
    }
}

void detach()
{
    if (!g_attached || in_shared_memory_child())
        return;
    /* The process may be ending from inside a locked section (a fault, an
     * assertion): the lock is ours already and stays ours to the end. */
    SysGuard hold = SysGuard::take_over();
    if (!g_attached)
        return; /* another thread ended the process first and has left already */
    recall_liveness(true);
    if (g_prev_slot >= 0) {
        release_slot(g_prev_slot);
        g_prev_slot = -1;
    }
    sem_detach();
    mem_detach();
    free_slot(g_slot);
    g_slot = -1;
    g_attached = false;
    /* killed processes that nobody reaped yet must not keep the instance
     * alive once the last live one leaves; while one lives, what the dead
     * left is reaped by the next that takes a kernel lock */
    if (g_sys->hdr.live > 0 && !other_slot_alive())
        reap_dead_slots();
    if (g_sys->hdr.live == 0) {
        __atomic_store_n(&g_sys->hdr.state, BLOCK_DEAD, __ATOMIC_RELEASE);
        mem_instance_teardown();
        instance_file_unlink(".sys");
    }
    recall_liveness(false);
}

namespace {

void sys_drop(void *)
{
    /* the section was put back: what it cleared is named again */
    mem_section_undone();
    SysLock{}.give();
}

} // namespace

void SysLock::take() const
{
    crit_enter();
    int r = robust_take(&g_sys->hdr.lock);
    bool died = r == EOWNERDEAD;
    if (died) {
        /* A holder died inside its section: the block goes back to what
         * it was before that section (the reaping that follows drops what
         * the dead process held), object files that no entry names go (a
         * file made before its entry, or one whose removal committed and
         * was cut short), and only then is the lock consistent; a death in
         * between is told to the next owner again. */
        undo_replay(&g_sys->undo.log, g_sys, sizeof *g_sys);
        mem_sweep();
        r = pthread_mutex_consistent(&g_sys->hdr.lock);
    }
    if (r != 0)
        assert_failed("sys_lock is taken", __FILE__, __LINE__);
    t_sys_locked = true;
    undo_push({&g_sys->undo.log, g_sys, sizeof *g_sys, sys_drop, nullptr});
    /* A death is known here for certain: what the dead left goes now,
     * not at the next call that happens to look at every slot. */
    if (r == 0 && died)
        reap_dead_slots();
}

void SysLock::give() const
{
    undo_pop();
    mem_section_committed();
    t_sys_locked = false;
    pthread_mutex_unlock(&g_sys->hdr.lock);
    crit_leave();
}

bool SysLock::held() const
{
    return t_sys_locked;
}

#if defined(KERN_TSAN)
void sys_lock_lent()
{
    __tsan_acquire(&g_sys->hdr.lock);
}

void sys_lock_returned()
{
    __tsan_release(&g_sys->hdr.lock);
}
#else
void sys_lock_lent() {}
void sys_lock_returned() {}
#endif

int self_slot()
{
    return g_slot;
}

int parent_slot()
{
    return parent_slot_lives(g_parent_slot) ? g_parent_slot : -1;
}

pid_t slot_pid(int slot)
{
    if (!g_sys || slot < 0 || slot >= MAX_PROCS || g_sys->procs[slot].state != SLOT_USED)
        return 0;
    return g_sys->procs[slot].pid;
}

bool slot_alive(int slot, bool recall)
{
    if (!g_sys || slot < 0 || slot >= MAX_PROCS)
        return false;
    const ProcSlot &ps = g_sys->procs[slot];
    if (ps.state != SLOT_USED)
        return false;
    if (slot == g_slot || parent_slot_lives(slot))
        return true;
    /* A state that cannot be read (no descriptor left) is no death: what
     * a reaper takes from a living process is lost to it for good. */
    return !registered_gone(ps.pid, ps.start, recall);
}

int slot_of_pid(pid_t pid)
{
    if (!g_sys || pid <= 0)
        return -1;
    for (int i = 0; i < MAX_PROCS; i++)
        if (g_sys->procs[i].state == SLOT_USED && g_sys->procs[i].pid == pid)
            return i;
    return -1;
}

void reap_dead_slots()
{
    ASSERT_HELD(sys_lock_held_by_me());
    for (int i = 0; i < MAX_PROCS; i++) {
        if (i == g_slot || g_sys->procs[i].state != SLOT_USED || slot_alive(i))
            continue;
        sem_reap(i);
        mem_reap(i);
        free_slot(i);
        /* The dead are reaped where they are in the way, not at every
         * call, so many may have gathered: each slot's reaping leaves the
         * tables whole, and the section commits between them rather than
         * holding every slot's saves at once. */
        undo_checkpoint();
    }
}

const char *sys_tables_fault()
{
    if (g_sys->undo.log.used != 0)
        return "sys_lock's undo log is not empty";
    int live = 0;
    for (const ProcSlot &ps : g_sys->procs) {
        if (ps.state == SLOT_USED)
            live++;
        else if (ps.state != SLOT_FREE || ps.pid != 0)
            return "a free process slot keeps a pid";
    }
    if (live != g_sys->hdr.live)
        return "the count of live slots is not the number of used slots";
    const SemSys &ss = g_sys->sem;
    if (ss.high < 1 || ss.high > uint32_t(MAX_SEMS))
        return "the semaphore table's end is out of range";
    for (uint32_t i = 1; i < ss.high; i++) {
        const SemEntry &e = ss.sems[i];
        uint32_t opens = 0;
        for (uint16_t n : e.opens)
            opens += n;
        if (e.kind > SEM_EVENT)
            return "a semaphore of no kind";
        if (e.kind == SEM_FREE ? e.opens_total != 0 : (opens != e.opens_total || opens == 0))
            return "a semaphore's opens do not add up";
    }
    if (const char *f = mem_tables_fault())
        return f;
    return event_tables_fault();
}

int register_slot(pid_t pid, uint64_t start)
{
    ASSERT_HELD(sys_lock_held_by_me());
    if (start == 0)
        start = identity_of(pid);
    int slot = slot_of_pid(pid);
    if (slot >= 0 && g_sys->procs[slot].start != start) {
        /* a dead process whose pid came round again */
        release_slot(slot);
        slot = -1;
    }
    if (slot < 0)
        slot = take_slot_or_reap(pid, start);
    return slot;
}

void release_slot(int slot)
{
    ASSERT_HELD(sys_lock_held_by_me());
    sem_reap(slot);
    mem_reap(slot);
    free_slot(slot);
}

bool process_gone(pid_t pid, uint64_t start)
{
    if (parent_lives(pid, start))
        return false;
    return registered_gone(pid, start, true);
}

void recall_liveness(bool on)
{
    RecallUse u;
    u.r.used = 0;
    u.r.open = on;
}

uint64_t self_start()
{
    if (!g_sys || g_slot < 0)
        return 0;
    return g_sys->procs[g_slot].start;
}

bool others_attached()
{
    if (!g_attached || in_shared_memory_child())
        return true;
    SysGuard hold;
    int mine = 1 + (g_prev_slot >= 0);
    return g_sys->hdr.live > mine && other_slot_alive();
}

void release_previous_image()
{
    if (!g_attached || in_shared_memory_child() || g_prev_slot < 0)
        return;
    SysGuard hold;
    if (g_prev_slot >= 0) {
        release_slot(g_prev_slot);
        g_prev_slot = -1;
    }
}

pid_t self_pid()
{
    return g_self_pid;
}

void become_child()
{
    g_parent_slot = g_slot;
    g_parent_pid = g_self_pid;
    g_self_pid = pid_t(syscall(SYS_getpid));
    g_prev_slot = -1; /* the parent's to let go of */
    {
        SysGuard hold;
        g_parent_start = g_parent_slot >= 0 ? g_sys->procs[g_parent_slot].start : 0;
        /* The parent registered our slot before it let us go on, with
         * our start time and after it had let go of any stale slot of
         * our pid: what carries our pid now is ours. */
        g_slot = slot_of_pid(g_self_pid);
        if (g_slot < 0)
            g_slot = register_slot(g_self_pid);
    }
    if (g_slot < 0)
        fatal("the system instance %s has no free process slot (%d processes attached)",
              g_path, MAX_PROCS);
}

bool in_shared_memory_child()
{
    return g_self_pid != 0 && pid_t(syscall(SYS_getpid)) != g_self_pid;
}

SemSys *sem_sys()
{
    return &g_sys->sem;
}

MemSys *mem_sys()
{
    return &g_sys->mem;
}

namespace {

/* Kernel start-up runs before any other constructor (the runtime's and
 * the program's come later) and its end after them. */
__attribute__((constructor(101))) void kernel_start()
{
    /* up to kernel_started, only the library's own start-up runs */
    recall_liveness(true);
    attach();
    xcpt_init();
    signals_init();
}

/* After the modules' own start-up (103), which takes over what the image
 * before an exec left them: then that image's slot goes. */
__attribute__((constructor(104))) void kernel_started()
{
    release_previous_image();
    recall_liveness(false);
}

__attribute__((destructor(101))) void kernel_end()
{
    run_exit_list(TC_EXIT);
    detach();
}

} // namespace

} // namespace kern

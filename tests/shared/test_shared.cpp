/*
 * The shared layer from the inside: the test program has the library
 * linked whole, so it is an attached process that can read the arena.
 * Every test program runs in a system instance of its own, so the program
 * is the first process, and the arena is new when it starts.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fcntl/fcntl.h"
#include "flock.h"
#include "gate.h"
#include "mmap/mmap.h"
#include "morva0.h"
#include "process.h"
#include "shared.h"
#include "temp_file.h"

namespace {

const std::string HELPER = MORVA0_TEST_BIN_DIR "/shared_helper_shared";

/* Pids no process can have (above the kernel's largest pid_max), so the
 * registry tests cannot meet a real process's record. */
constexpr pid_t FAKE_PID = 5000000;

size_t heap_used()
{
    _HEAPSTATS st;
    EXPECT_EQ(_ustats(gpData->heap, &st), 0);
    return st._used;
}

bool in_chain(ProcDesc *head, ProcDesc *desc)
{
    for (; head; head = head->next)
        if (head == desc)
            return true;
    return false;
}

bool in_chain(FileDesc *head, FileDesc *desc)
{
    for (; head; head = head->next)
        if (head == desc)
            return true;
    return false;
}

/* The helper's report, parsed. */
struct Report {
    int refcnt = -1, procs = -1, files = -1;
    unsigned size = 0;
    std::string self;
};

Report parse_report(const std::string &line)
{
    Report r;
    char self[16] = "";
    sscanf(line.c_str(), "refcnt %d size %u procs %d files %d self %15s", &r.refcnt, &r.size,
           &r.procs, &r.files, self);
    r.self = self;
    return r;
}

Report run_report(const std::string &instance = "")
{
    ts::Outcome o = ts::Process({HELPER, "report"}, ts::instance_env(instance)).finish();
    EXPECT_EQ(o.status, 0) << o.out;
    return parse_report(o.out);
}

} // namespace

/* First in the file: when the program is run by hand, all tests share one
 * process, and this one must see the arena as the start left it. */
TEST(SharedArena, FirstStartLayout)
{
    global_lock();
    EXPECT_EQ(gpData->size, ARENA_COMMIT_STEP);
    EXPECT_EQ(gpData->refcnt, 1);
    EXPECT_EQ(gpData->maxHeapUsed, 0u);
    ASSERT_NE(gpData->heap, nullptr);
    EXPECT_NE(gpData->procs, nullptr);
    EXPECT_NE(gpData->files, nullptr);
    _HEAPSTATS st;
    ASSERT_EQ(_ustats(gpData->heap, &st), 0);
    EXPECT_EQ(st._provided, ARENA_COMMIT_STEP - PROC_ROOM_END);

    ProcDesc *me = get_proc_desc_ex(getpid(), HashMapOpt_None);
    ASSERT_NE(me, nullptr);
    ASSERT_NE(me->mmap, nullptr);
    EXPECT_EQ(me->mmap->flush_tid, -1);
    EXPECT_EQ(me->mmaps, nullptr);
    global_unlock();
}

TEST(SharedArena, PrintStatsAfterFirstStart)
{
    testing::internal::CaptureStdout();
    print_stats();
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    char expect[256];
    snprintf(expect, sizeof expect,
             "Reserved memory size:  2097152 bytes\n"
             "Committed memory size: 65536 bytes\n"
             "Heap size total:       %d bytes\n",
             int(ARENA_COMMIT_STEP - PROC_ROOM_END));
    ASSERT_EQ(out.compare(0, strlen(expect), expect), 0) << out;
    int used = -1;
    ASSERT_EQ(sscanf(out.c_str() + strlen(expect), "Heap size used now:    %d bytes\n", &used), 1)
        << out;
    EXPECT_GT(used, 0);
    EXPECT_LT(used, int(ARENA_COMMIT_STEP - PROC_ROOM_END));
}

/* ---- process registry --------------------------------------------------- */

struct ProcOptCase {
    const char *name;
    HashMapOpt opt;
    bool present;     /* the pid is registered before the call */
    bool returned;    /* the call returns a record for the pid */
    bool same;        /* ... the one that was there */
    bool after;       /* the pid is registered after the call */
    bool allocates;   /* the call takes heap memory */
};

void PrintTo(const ProcOptCase &c, std::ostream *os)
{
    *os << c.name;
}

class SharedProcOpt : public testing::TestWithParam<ProcOptCase> {};

TEST_P(SharedProcOpt, Table)
{
    const ProcOptCase &c = GetParam();
    global_lock();
    ProcDesc *before = c.present ? get_proc_desc_ex(FAKE_PID, HashMapOpt_New) : nullptr;
    size_t used = heap_used();

    ProcDesc *got = get_proc_desc_ex(FAKE_PID, c.opt);
    EXPECT_EQ(got != nullptr, c.returned);
    if (got) {
        EXPECT_EQ(got->pid, FAKE_PID);
        if (c.same) {
            EXPECT_EQ(got, before);
        }
    }
    EXPECT_EQ(heap_used() > used, c.allocates);
    ProcDesc *now = get_proc_desc_ex(FAKE_PID, HashMapOpt_None);
    EXPECT_EQ(now != nullptr, c.after);
    if (now) {
        EXPECT_EQ(now, got);
    }

    if (c.opt == HashMapOpt_Take)
        free(got);
    free(get_proc_desc_ex(FAKE_PID, HashMapOpt_Take));
    global_unlock();
}

INSTANTIATE_TEST_SUITE_P(
    SharedRegistry, SharedProcOpt,
    testing::Values(ProcOptCase{"NoneAbsent", HashMapOpt_None, false, false, false, false, false},
                    ProcOptCase{"NonePresent", HashMapOpt_None, true, true, true, true, false},
                    ProcOptCase{"NewAbsent", HashMapOpt_New, false, true, false, true, true},
                    ProcOptCase{"NewPresent", HashMapOpt_New, true, true, true, true, false},
                    ProcOptCase{"TakePresent", HashMapOpt_Take, true, true, true, false, false},
                    ProcOptCase{"TakeAbsent", HashMapOpt_Take, false, false, false, false, false}),
    [](const testing::TestParamInfo<ProcOptCase> &i) { return std::string(i.param.name); });

TEST(SharedRegistry, PidsSharingABucket)
{
    global_lock();
    const pid_t a = FAKE_PID, b = FAKE_PID + PROC_BUCKET_COUNT, c = FAKE_PID + 2 * PROC_BUCKET_COUNT;
    ProcDesc **bucket = &gpData->procs[a % PROC_BUCKET_COUNT];
    ProcDesc *da = get_proc_desc_ex(a, HashMapOpt_New);
    ProcDesc *db = get_proc_desc_ex(b, HashMapOpt_New);
    ProcDesc *dc = get_proc_desc_ex(c, HashMapOpt_New);
    ASSERT_TRUE(da && db && dc);
    /* new records go to the front */
    EXPECT_EQ(*bucket, dc);
    EXPECT_EQ(dc->next, db);
    EXPECT_EQ(db->next, da);
    EXPECT_EQ(get_proc_desc_ex(a, HashMapOpt_None), da);
    EXPECT_EQ(get_proc_desc_ex(b, HashMapOpt_None), db);
    EXPECT_EQ(get_proc_desc_ex(c, HashMapOpt_None), dc);

    /* from the middle: the predecessor skips it */
    EXPECT_EQ(get_proc_desc_ex(b, HashMapOpt_Take), db);
    EXPECT_EQ(dc->next, da);
    /* from the head: the successor becomes the head */
    EXPECT_EQ(get_proc_desc_ex(c, HashMapOpt_Take), dc);
    EXPECT_EQ(*bucket, da);
    EXPECT_EQ(get_proc_desc_ex(b, HashMapOpt_None), nullptr);
    EXPECT_EQ(get_proc_desc_ex(c, HashMapOpt_None), nullptr);
    EXPECT_EQ(get_proc_desc_ex(a, HashMapOpt_Take), da);
    EXPECT_FALSE(in_chain(*bucket, da));
    free(da);
    free(db);
    free(dc);
    global_unlock();
}

/* ---- file registry ------------------------------------------------------- */

FileId make_id(uint64_t dev, uint64_t ino, int64_t sec = 0, uint32_t nsec = 0, bool btime = false)
{
    return FileId{dev, ino, sec, nsec, btime ? 1u : 0u};
}

/* A record is keyed by the whole identity: what differs in any part of it
 * is another file, a birth time included, and a path is no key at all. */
TEST(SharedRegistry, FileKeysAreTheWholeIdentity)
{
    const struct {
        const char *what;
        FileId id;
    } cases[] = {
        {"device and inode alone", make_id(1, 2)},
        {"the same with a birth time", make_id(1, 2, 100, 5, true)},
        {"another birth time", make_id(1, 2, 100, 6, true)},
        {"another second", make_id(1, 2, 101, 5, true)},
        {"a birth time of 0", make_id(1, 2, 0, 0, true)},
        {"another device", make_id(2, 2)},
        {"another inode", make_id(1, 3)},
    };
    global_lock();
    std::vector<FileDesc *> made;
    for (auto &c : cases) {
        FileDesc *d = get_file_desc(&c.id, "/tmp/one/path", 1);
        ASSERT_NE(d, nullptr) << c.what;
        EXPECT_TRUE(__libc_FH_same(&d->id, &c.id)) << c.what;
        EXPECT_EQ(std::string(d->path), "/tmp/one/path") << c.what;
        EXPECT_EQ(d->pwrite_lock, 0u);
        for (FileDesc *other : made)
            EXPECT_NE(d, other) << c.what << " found another file's record";
        made.push_back(d);
    }
    for (size_t i = 0; i < made.size(); i++) {
        EXPECT_EQ(get_file_desc(&cases[i].id, nullptr, 0), made[i]) << cases[i].what;
        EXPECT_EQ(get_file_desc(&cases[i].id, "/elsewhere", 1), made[i])
            << "made twice: " << cases[i].what;
        EXPECT_EQ(std::string(made[i]->path), "/tmp/one/path") << "the description changed";
    }
    const FileId never = make_id(1, 4);
    size_t used = heap_used();
    EXPECT_EQ(get_file_desc(&never, "/tmp/never/made", 0), nullptr);
    EXPECT_EQ(heap_used(), used) << "a lookup without bNew allocated";
    global_unlock();
}

/* Far more files than buckets: every one sits in a chain and is found by
 * its own identity, those that share a bucket too. */
TEST(SharedRegistry, FilesBeyondTheBucketCount)
{
    global_lock();
    std::vector<FileDesc *> made;
    for (uint64_t i = 0; i < 4 * FILE_BUCKET_COUNT; i++) {
        const FileId id = make_id(0x803 + (i & 1), 1000 + i, int64_t(i), 0, i % 3 != 0);
        FileDesc *d = get_file_desc(&id, nullptr, 1);
        ASSERT_NE(d, nullptr) << i;
        EXPECT_STREQ(d->path, "") << "no path describes it as empty";
        made.push_back(d);
        /* one section that makes hundreds of records: committed as it goes */
        ARENA_CHECKPOINT();
    }
    std::set<int> buckets;
    for (uint64_t i = 0; i < made.size(); i++) {
        const FileId id = make_id(0x803 + (i & 1), 1000 + i, int64_t(i), 0, i % 3 != 0);
        EXPECT_EQ(get_file_desc(&id, nullptr, 0), made[i]) << i;
        for (int b = 0; b < FILE_BUCKET_COUNT; b++)
            if (in_chain(gpData->files[b], made[i]))
                buckets.insert(b);
    }
    EXPECT_GT(buckets.size(), size_t(FILE_BUCKET_COUNT / 2)) << "the hash uses few buckets";
    global_unlock();
}

TEST(SharedRegistry, LongPaths)
{
    global_lock();
    for (size_t len : {size_t(259), size_t(PATH_MAX - 1)}) {
        std::string path = "/" + std::string(len - 1, 'p');
        const FileId id = make_id(7, len);
        FileDesc *d = get_file_desc(&id, path.c_str(), 1);
        ASSERT_NE(d, nullptr) << len;
        EXPECT_EQ(strlen(d->path), len);
        EXPECT_EQ(get_file_desc(&id, nullptr, 0), d);
    }
    global_unlock();
}

TEST(SharedRegistryDeathTest, PathOfPathMaxIsABrokenInvariant)
{
    std::string path(PATH_MAX, 'p');
    const FileId id = make_id(7, 1);
    EXPECT_DEATH(
        {
            global_lock();
            get_file_desc(&id, path.c_str(), 1);
        },
        "len < PATH_MAX");
}

/* ---- processes: attach, fork, exit ------------------------------------------ */

TEST(SharedLifecycle, ForkedChildAttachesOnItsOwn)
{
    global_lock();
    ProcDesc *parent = get_proc_desc_ex(getpid(), HashMapOpt_None);
    ASSERT_NE(parent, nullptr);
    ProcMemMap *parent_mmap = parent->mmap;
    int refcnt = gpData->refcnt;
    global_unlock();

    pid_t pid = ts::fork_child([&] {
        global_lock();
        ProcDesc *own = get_proc_desc_ex(getpid(), HashMapOpt_None);
        int rc = 0;
        if (gpData->refcnt != refcnt + 1)
            rc = 1;
        else if (!own || own == parent || !own->mmap || own->mmap->flush_tid != -1)
            rc = 2;
        else if (get_proc_desc_ex(getppid(), HashMapOpt_None) != parent ||
                 parent->mmap != parent_mmap)
            rc = 3;
        global_unlock();
        return rc;
    });
    ASSERT_GT(pid, 0);
    EXPECT_EQ(ts::wait_status(pid), 0);

    global_lock();
    EXPECT_EQ(gpData->refcnt, refcnt);
    EXPECT_EQ(get_proc_desc_ex(pid, HashMapOpt_None), nullptr);
    EXPECT_EQ(get_proc_desc_ex(getpid(), HashMapOpt_None), parent);
    EXPECT_EQ(parent->mmap, parent_mmap);
    global_unlock();
}

TEST(SharedLifecycle, ProgramsAttachToOneArena)
{
    global_lock();
    int refcnt = gpData->refcnt;
    global_unlock();
    Report r = run_report();
    EXPECT_EQ(r.refcnt, refcnt + 1);
    EXPECT_EQ(r.self, "OK");
    global_lock();
    EXPECT_EQ(gpData->refcnt, refcnt);
    global_unlock();
}

TEST(SharedLifecycle, SimultaneousStartsMakeOneArena)
{
    const std::string inst = ts::sub_instance("race");
    std::vector<std::unique_ptr<ts::Process>> helpers;
    for (int i = 0; i < 8; ++i) {
        helpers.push_back(
            std::make_unique<ts::Process>(std::vector<std::string>{HELPER, "report-wait"},
                                          ts::instance_env(inst)));
        ASSERT_GT(helpers.back()->pid(), 0) << strerror(errno);
    }
    for (auto &h : helpers)
        EXPECT_EQ(parse_report(h->out().line()).self, "OK");
    /* all eight hold one arena */
    Report r = run_report(inst);
    EXPECT_EQ(r.refcnt, 9);
    EXPECT_EQ(r.procs, 9);
    for (auto &h : helpers)
        EXPECT_EQ(h->finish().status, 0);
}

TEST(SharedLifecycle, LastProcessRemovesTheArena)
{
    const std::string inst = ts::sub_instance("last");
    char dir[] = "/tmp/morva0-shared-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string file = std::string(dir) + "/f";
    ASSERT_EQ(ts::Process({HELPER, "use", file}, ts::instance_env(inst)).finish().status, 0);
    /* the next start finds nothing of the first */
    Report r = run_report(inst);
    EXPECT_EQ(r.refcnt, 1);
    EXPECT_EQ(r.size, ARENA_COMMIT_STEP);
    EXPECT_EQ(r.procs, 1);
    EXPECT_EQ(r.files, 0);
    unlink(file.c_str());
    rmdir(dir);
}

/* The last process to leave frees every file record left, however many
 * share a bucket of the registry, and the next start finds none of them. */
TEST(SharedLifecycle, LastProcessFreesAnyNumberOfFileRecords)
{
    constexpr int FILES = 4000;
    const std::string inst = ts::sub_instance("many");
    char dir[] = "/tmp/morva0-shared-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string prefix = std::string(dir) + "/f";
    ts::Outcome o = ts::Process({HELPER, "lock-many", std::to_string(FILES), prefix},
                                ts::instance_env(inst), ts::Process::OUT_ERR)
                        .finish();
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "locked " + std::to_string(FILES) + "\n");
    Report r = run_report(inst);
    EXPECT_EQ(r.refcnt, 1);
    EXPECT_EQ(r.files, 0);
    for (int i = 0; i < FILES; i++)
        unlink((prefix + std::to_string(i)).c_str());
    rmdir(dir);
}

namespace {

/* Every thread of pid sits in a futex wait and stays there.  A starting
 * process passes through short waits of its own (while its threads get
 * going); the wait for the global mutex lasts. */
bool waits_for_good(pid_t pid)
{
    for (int i = 0; i < 50; ++i) {
        if (!ts::all_threads_in(pid, SYS_futex))
            return false;
        usleep(10000);
    }
    return true;
}

} // namespace

/* A process that starts while the last one tears the arena down waits
 * for the mutex, finds no arena and makes a new one, as a first process
 * would.  The last process here also ends with the global lock held, so
 * its exit must give the mutex up through the extra release. */
TEST(SharedLifecycle, StartDuringTeardownMakesAFreshArena)
{
    const std::string inst = ts::sub_instance("teardown");
    ts::Process last({HELPER, "hold"}, ts::instance_env(inst));
    ASSERT_EQ(last.out().line(), "held");

    ts::Process next({HELPER, "report"}, ts::instance_env(inst));
    next.end_input();
    ASSERT_TRUE(ts::poll_until([&] { return waits_for_good(next.pid()); }))
        << "the second process never waited";

    ASSERT_TRUE(last.send("x"));
    EXPECT_EQ(last.finish().status, 0);

    Report r = parse_report(next.out().line());
    EXPECT_EQ(r.refcnt, 1);
    EXPECT_EQ(r.size, ARENA_COMMIT_STEP);
    EXPECT_EQ(r.files, 0);
    EXPECT_EQ(r.self, "OK");
    EXPECT_EQ(next.finish().status, 0);
}

/* exec leaves the arena first (the program may be gone next); when it
 * fails the program goes on and must be attached as before. */
TEST(SharedLifecycle, FailedExecAttachesAgain)
{
    global_lock();
    int refcnt = gpData->refcnt;
    global_unlock();
    errno = 0;
    EXPECT_EQ(execl("/nonexistent/morva0-program", "morva0-program", (char *)nullptr), -1);
    EXPECT_EQ(errno, ENOENT);

    global_lock();
    EXPECT_EQ(gpData->refcnt, refcnt);
    ProcDesc *me = get_proc_desc_ex(getpid(), HashMapOpt_None);
    ASSERT_NE(me, nullptr);
    EXPECT_NE(me->mmap, nullptr);
    global_unlock();
    Report r = run_report();
    EXPECT_EQ(r.refcnt, refcnt + 1);
}

/* ---- a holder of the global mutex that dies ----------------------------------- */

TEST(SharedOwnerDied, ThreadEndsHoldingTheGlobalLock)
{
    std::thread([] { global_lock(); }).join();
    global_lock();
    EXPECT_EQ(gpData->refcnt, 1);
    global_unlock();
}

TEST(SharedOwnerDied, ProcessKilledHoldingTheGlobalLock)
{
    pid_t pid = ts::fork_child([] {
        global_lock();
        raise(SIGKILL);
        return 1;
    });
    int st = ts::wait_status(pid);
    ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << "status " << st;
    /* a starting process takes the mutex over first, then this one */
    Report r = run_report();
    EXPECT_EQ(r.self, "OK");
    global_lock();
    /* the dead process is reaped: no record under its pid, no share of
     * the count */
    EXPECT_EQ(get_proc_desc_ex(pid, HashMapOpt_None), nullptr);
    EXPECT_EQ(gpData->refcnt, 1);
    global_unlock();
}

/* ---- processes that die without their exit routine ------------------------------- */

/* What the arena holds once every dead process is reaped, as print_stats
 * counts it. */
size_t used_when_reaped()
{
    global_lock();
    reap_all_gone();
    size_t used = heap_used();
    global_unlock();
    return used;
}

size_t waits_of(pid_t pid)
{
    global_lock();
    size_t n = 0;
    for (const ProcBlock *b = gpData->fcntl_locking->blocked; b; b = b->next)
        n += b->pid == pid;
    global_unlock();
    return n;
}

/* Killed at each of these points, a process leaves behind what it held:
 * the next requester of its range gets it, and once the dead process is
 * reaped the arena is back at what it was before it ran. */
TEST(SharedReap, AKilledProcessLeavesNothingBehind)
{
    enum Dies { HOLDING_LOCKS, INSIDE_THE_GLOBAL_MUTEX, ASLEEP_IN_SETLKW };
    const struct {
        const char *what;
        Dies dies;
    } cases[] = {
        {"holding locks and a positional-I/O use", HOLDING_LOCKS},
        {"inside the global mutex", INSIDE_THE_GLOBAL_MUTEX},
        {"asleep in F_SETLKW", ASLEEP_IN_SETLKW},
    };
    for (const auto &c : cases) {
        ts::TempFile f(100);
        const size_t base = used_when_reaped();
        const int refcnt = gpData->refcnt;
        /* this process holds bytes 50 ... 59 for the waiter to wait on */
        int own = f.open_again();
        ASSERT_EQ(ts::lock(own, F_SETLK, F_WRLCK, 50, 10), 0);
        ts::Gate ready;
        pid_t pid = ts::fork_child([&] {
            int fd = f.open_again();
            char byte = 'x';
            if (ts::lock(fd, F_SETLK, F_WRLCK, 0, 10) || ts::lock(fd, F_SETLK, F_RDLCK, 20, 10) ||
                pwrite(fd, &byte, 1, 0) != 1)
                return 1;
            ready.open();
            if (c.dies == INSIDE_THE_GLOBAL_MUTEX) {
                global_lock();
                raise(SIGKILL);
            }
            if (c.dies == ASLEEP_IN_SETLKW)
                ts::lock(fd, F_SETLKW, F_WRLCK, 50, 10);
            pause();
            return 1;
        });
        ASSERT_EQ(ready.pass(), 0) << c.what;
        if (c.dies == ASLEEP_IN_SETLKW) {
            EXPECT_TRUE(ts::poll_until([&] { return waits_of(pid) == 1; })) << c.what;
        }
        if (c.dies != INSIDE_THE_GLOBAL_MUTEX)
            kill(pid, SIGKILL);
        int st = ts::wait_status(pid);
        EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << c.what << ": status " << st;
        /* the next requester proceeds */
        EXPECT_EQ(ts::lock(own, F_SETLK, F_WRLCK, 0, 100), 0) << c.what;
        EXPECT_EQ(ts::lock(own, F_SETLK, F_UNLCK, 0, 0), 0) << c.what;
        close(own);
        EXPECT_EQ(used_when_reaped(), base) << c.what;
        global_lock();
        EXPECT_EQ(get_proc_desc_ex(pid, HashMapOpt_None), nullptr) << c.what;
        EXPECT_EQ(gpData->refcnt, refcnt) << c.what;
        EXPECT_EQ(gpData->fcntl_locking->blocked, nullptr) << c.what;
        global_unlock();
    }
}

/* ---- close ----------------------------------------------------------------------- */

/* The runtime remembers what it knows of a descriptor; close must make it
 * forget, or the same file opened again on the same number with another
 * access mode would keep the old mode. */
TEST(SharedClose, RuntimeForgetsTheDescriptor)
{
    ts::TempFile f;
    ASSERT_EQ(close(f.fd), 0);
    f.fd = -1; /* the number is to be taken again */

    int ro = open(f.path.c_str(), O_RDONLY);
    ASSERT_GE(ro, 0);
    __libc_FileHandle *fh = __libc_FH(ro);
    ASSERT_NE(fh, nullptr);
    EXPECT_EQ(fh->fFlags & O_ACCMODE, unsigned(O_RDONLY));
    ASSERT_EQ(close(ro), 0);

    int rw = open(f.path.c_str(), O_RDWR);
    ASSERT_EQ(rw, ro) << "the number was not reused";
    fh = __libc_FH(rw);
    ASSERT_NE(fh, nullptr);
    EXPECT_EQ(fh->fFlags & O_ACCMODE, unsigned(O_RDWR));
    close(rw);
}

/* ---- the shared heap ----------------------------------------------------------------- */

/* Last in the file: it leaves the arena at its full size. */
TEST(SharedHeap, GrowsInStepsUpToTheReservation)
{
    std::vector<void *> blocks;
    global_lock();
    std::vector<uint32_t> steps;
    /* Blocks of one size until the heap cannot grow, or until it grew once
     * when once is set. */
    auto fill = [&](size_t want, bool once) {
        while (void *p = global_alloc(want)) {
            EXPECT_EQ(static_cast<char *>(p)[want - 1], 0) << "not zero-filled";
            blocks.push_back(p);
            /* one section that fills the arena: commit it as it goes */
            ARENA_CHECKPOINT();
            uint32_t before = steps.empty() ? ARENA_COMMIT_STEP : steps.back();
            if (gpData->size != before) {
                steps.push_back(gpData->size);
                EXPECT_EQ((gpData->size - before) % ARENA_COMMIT_STEP, 0u);
                if (once)
                    return;
            }
        }
    };
    fill(1024, true);
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0], 2 * ARENA_COMMIT_STEP) << "a small block took more than one step";
    fill(ARENA_COMMIT_STEP, false);
    fill(1024, false);
    fill(16, false);
    EXPECT_EQ(gpData->size, ARENA_SIZE);

    /* full: nothing grows, nothing changes */
    size_t grant = 1;
    int clean = 0;
    EXPECT_EQ(mem_alloc(gpData->heap, &grant, &clean), nullptr);
    grant = SIZE_MAX;
    EXPECT_EQ(mem_alloc(gpData->heap, &grant, &clean), nullptr);
    EXPECT_EQ(gpData->size, ARENA_SIZE);
    const FileId no_room = make_id(9, 9);
    EXPECT_EQ(get_file_desc(&no_room, "/tmp/no/room/for/this", 1), nullptr);
    EXPECT_EQ(get_file_desc(&no_room, nullptr, 0), nullptr);
    /* a process's own records still come, from the room kept for them */
    const uint32_t room = proc_room_left();
    ProcDesc *kept = get_proc_desc_ex(FAKE_PID, HashMapOpt_New);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(proc_room_left(), room - 1);
    proc_record_free(get_proc_desc_ex(FAKE_PID, HashMapOpt_Take));
    EXPECT_EQ(proc_room_left(), room);
    /* The whole room is there for every slot's records, each block zero
     * and apart from the others, and comes back whole: a block handed out
     * twice, or one the heap also owns, would break a record. */
    EXPECT_EQ(room, PROC_ROOM_BLOCKS) << "the room was spent before the heap was full";
    std::vector<char *> records;
    while (void *r = proc_record_alloc(PROC_RECORD_SIZE)) {
        char *c = static_cast<char *>(r);
        for (size_t i = 0; i < PROC_RECORD_SIZE; i++)
            ASSERT_EQ(c[i], 0) << "a kept block is not zero-filled";
        memset(c, 0x5a, PROC_RECORD_SIZE);
        records.push_back(c);
        ARENA_CHECKPOINT();
        ASSERT_LE(records.size(), size_t(PROC_ROOM_BLOCKS));
    }
    EXPECT_EQ(records.size(), size_t(PROC_ROOM_BLOCKS));
    std::sort(records.begin(), records.end());
    for (size_t i = 1; i < records.size(); i++)
        EXPECT_GE(size_t(records[i] - records[i - 1]), PROC_RECORD_SIZE) << "kept blocks overlap";
    for (char *r : records) {
        proc_record_free(r);
        ARENA_CHECKPOINT();
    }
    EXPECT_EQ(proc_room_left(), PROC_ROOM_BLOCKS);
    void *reused = proc_record_alloc(PROC_RECORD_SIZE);
    ASSERT_NE(reused, nullptr) << "kept blocks given back are not handed out again";
    EXPECT_EQ(static_cast<char *>(reused)[PROC_RECORD_SIZE - 1], 0);
    proc_record_free(reused);

    for (void *p : blocks) {
        free(p);
        ARENA_CHECKPOINT();
    }
    void *again = global_alloc(1024);
    EXPECT_NE(again, nullptr) << "freed blocks are not reused";
    free(again);
    EXPECT_EQ(gpData->size, ARENA_SIZE) << "memory was decommitted";
    global_unlock();
}

/*
 * Lock lists from the inside: the test program has the library linked
 * whole, so it is an attached process that builds lists in the arena and
 * reads what requests of real processes left in them.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "arena_check.h"
#include "fcntl/fcntl.h"
#include "flock.h"
#include "gate.h"
#include "process.h"
#include "shared.h"
#include "temp_file.h"

namespace {

using ts::fork_child;
using ts::wait_status;

size_t heap_used()
{
    _HEAPSTATS st;
    EXPECT_EQ(_ustats(gpData->heap, &st), 0);
    return st._used;
}

/* One segment as a test writes it: start, type, holders. */
struct Seg {
    off_t start;
    char type; /* '-' free, 'R', 'W', 'r' */
    std::vector<pid_t> pids;
};

/* Segments a test builds come from the process heap unless they must be
 * arena blocks: the operations free them with the runtime's free, which
 * hands such blocks on to the sanitizer, so a read of a freed segment is
 * caught. */
void *seg_alloc(size_t size, bool arena)
{
    return arena ? global_alloc(size) : calloc(1, size);
}

FcntlLock *make_seg(const Seg &s, bool arena)
{
    auto *l = static_cast<FcntlLock *>(seg_alloc(sizeof(FcntlLock), arena));
    l->start = s.start;
    if (s.type == '-')
        return l;
    l->type = static_cast<unsigned char>(s.type);
    if (s.type != 'r') {
        l->pid = s.pids.at(0);
        return l;
    }
    /* capacity: the slots given, rounded up to whole steps */
    uint32_t size = (uint32_t(s.pids.size()) + PIDLIST_STEP - 1) / PIDLIST_STEP * PIDLIST_STEP;
    auto *list = static_cast<PidList *>(seg_alloc(sizeof(PidList) + size * sizeof(pid_t), arena));
    list->size = size;
    for (size_t i = 0; i < s.pids.size(); i++) {
        list->list[i] = s.pids[i];
        list->used += s.pids[i] != 0;
    }
    l->pids = list;
    return l;
}

/* "start:state" per segment; readers as a sorted set. */
std::string dump(const FcntlLock *l, const std::map<pid_t, char> &names = {})
{
    auto name = [&](pid_t p) {
        auto it = names.find(p);
        return it == names.end() ? std::to_string(p) : std::string(1, it->second);
    };
    std::string s;
    for (; l; l = l->next) {
        if (!s.empty())
            s += ' ';
        s += std::to_string(l->start) + ":";
        switch (l->type) {
        case 0:
            s += l->pid ? "-?" : "-";
            break;
        case 'r': {
            std::vector<std::string> r;
            for (uint32_t i = 0; i < l->pids->size; i++)
                if (l->pids->list[i])
                    r.push_back(name(l->pids->list[i]));
            std::sort(r.begin(), r.end());
            s += "r{";
            for (size_t i = 0; i < r.size(); i++)
                s += (i ? "," : "") + r[i];
            s += "}";
            break;
        }
        default:
            s += char(l->type) + name(l->pid);
        }
    }
    return s;
}

std::vector<pid_t> slots(const FcntlLock *l)
{
    return {l->pids->list, l->pids->list + l->pids->size};
}

/* A file record of its own, outside the registry, holding a built list;
 * everything runs under the global mutex as the library's callers do. */
class FcntlLists : public ::testing::Test {
protected:
    void SetUp() override
    {
        global_lock();
        desc = static_cast<FileDesc *>(global_alloc(sizeof(FileDesc) + 1));
        ASSERT_NE(desc, nullptr);
        ASSERT_EQ(fcntl_locking_filedesc_init(desc), 0);
    }
    void TearDown() override
    {
        fcntl_locking_filedesc_term(desc);
        free(desc);
        global_unlock();
    }
    void build(const std::vector<Seg> &segs, bool arena = false)
    {
        fcntl_locking_filedesc_term(desc);
        FcntlLock **p = &desc->fcntl_locks;
        for (const Seg &s : segs) {
            *p = make_seg(s, arena);
            p = &(*p)->next;
        }
    }
    FcntlLock *at(int i)
    {
        FcntlLock *l = desc->fcntl_locks;
        while (i--)
            l = l->next;
        return l;
    }
    FileDesc *desc = nullptr;
};

TEST_F(FcntlLists, NewFileIsOneFreeSegmentToTheLargestOffset)
{
    EXPECT_EQ(dump(desc->fcntl_locks), "0:-");
    EXPECT_EQ(lock_end(desc->fcntl_locks), INT64_MAX);
}

TEST_F(FcntlLists, SplitCutsAtTheOffsetAndKeepsTheState)
{
    FcntlLock *n = lock_split(desc->fcntl_locks, 10);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(desc->fcntl_locks->next, n);
    EXPECT_EQ(dump(desc->fcntl_locks), "0:- 10:-");
    EXPECT_EQ(lock_end(desc->fcntl_locks), 9);
    EXPECT_EQ(lock_end(n), INT64_MAX);

    build({{0, '-', {}}, {10, 'W', {7}}, {20, '-', {}}});
    ASSERT_NE(lock_split(at(1), 19), nullptr); /* at lock_end: a one-byte tail */
    ASSERT_NE(lock_split(at(1), 11), nullptr); /* at start + 1: one byte left */
    EXPECT_EQ(dump(desc->fcntl_locks), "0:- 10:W7 11:W7 19:W7 20:-");
    EXPECT_EQ(lock_end(at(1)), 10);
    EXPECT_EQ(lock_end(at(3)), 19);
}

TEST_F(FcntlLists, SplitGivesEachHalfItsOwnReaders)
{
    build({{0, 'r', {1, 0, 2, 3}}});
    ASSERT_NE(lock_split(at(0), 50), nullptr);
    EXPECT_NE(at(0)->pids, at(1)->pids);
    EXPECT_EQ(slots(at(1)), slots(at(0))) << "the copy keeps slots and holes";
    ASSERT_EQ(lock_mark(at(1), F_UNLCK, 2), 0);
    EXPECT_EQ(dump(desc->fcntl_locks), "0:r{1,2,3} 50:r{1,3}");
}

TEST_F(FcntlLists, SecondReaderMakesASharedSegment)
{
    build({{0, 'R', {1}}});
    ASSERT_TRUE(lock_needs_mark(at(0), F_RDLCK, 2));
    ASSERT_EQ(lock_mark(at(0), F_RDLCK, 2), 0);
    ASSERT_EQ(at(0)->type, 'r');
    EXPECT_EQ(at(0)->pids->size, 8u);
    EXPECT_EQ(at(0)->pids->used, 2u);
    EXPECT_EQ(slots(at(0)), (std::vector<pid_t>{1, 2, 0, 0, 0, 0, 0, 0}));
}

TEST_F(FcntlLists, NinthReaderGrowsTheListByOneStep)
{
    build({{0, 'r', {1, 2, 3, 4, 5, 6, 7, 8}}});
    ASSERT_EQ(at(0)->pids->size, 8u);
    ASSERT_EQ(lock_mark(at(0), F_RDLCK, 9), 0);
    EXPECT_EQ(at(0)->pids->size, 16u);
    EXPECT_EQ(at(0)->pids->used, 9u);
    EXPECT_EQ(slots(at(0)), (std::vector<pid_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(FcntlLists, ReadersReuseTheLowestHole)
{
    build({{0, 'r', {1, 2, 3}}});
    ASSERT_EQ(lock_mark(at(0), F_UNLCK, 2), 0);
    EXPECT_EQ(slots(at(0))[1], 0);
    EXPECT_EQ(at(0)->pids->used, 2u);
    PidList *before = at(0)->pids;
    ASSERT_EQ(lock_mark(at(0), F_RDLCK, 4), 0);
    EXPECT_EQ(at(0)->pids, before) << "a hole costs no allocation";
    EXPECT_EQ(slots(at(0)), (std::vector<pid_t>{1, 4, 3, 0, 0, 0, 0, 0}));
}

TEST_F(FcntlLists, LastButOneReaderLeavingLeavesASingleReader)
{
    for (pid_t leaving : {1, 2}) {
        build({{0, 'r', {0, 0, 1, 0, 2}}}, true);
        size_t used = heap_used();
        ASSERT_EQ(lock_mark(at(0), F_UNLCK, leaving), 0);
        EXPECT_EQ(dump(desc->fcntl_locks), "0:R" + std::to_string(3 - leaving));
        EXPECT_LT(heap_used(), used) << "the reader list is freed";
    }
}

TEST_F(FcntlLists, MarkTurnsOwnLocksIntoTheRequestedKind)
{
    build({{0, 'W', {1}}, {10, 'R', {1}}, {20, 'W', {1}}, {30, '-', {}}});
    ASSERT_EQ(lock_mark(at(0), F_RDLCK, 1), 0);
    ASSERT_EQ(lock_mark(at(1), F_WRLCK, 1), 0);
    ASSERT_EQ(lock_mark(at(2), F_UNLCK, 1), 0);
    ASSERT_EQ(lock_mark(at(3), F_WRLCK, 2), 0);
    EXPECT_EQ(dump(desc->fcntl_locks), "0:R1 10:W1 20:- 30:W2");
}

TEST_F(FcntlLists, NeedsMarkHasPidAndFirstPid)
{
    build({{0, '-', {}}, {10, 'R', {1}}, {20, 'r', {0, 2, 1}}, {30, 'W', {1}}, {40, 'W', {2}}});
    struct Case {
        int seg, type;
        pid_t pid;
        bool needs;
    } cases[] = {
        {0, F_UNLCK, 1, false}, {0, F_RDLCK, 1, true},  {0, F_WRLCK, 1, true},
        {1, F_UNLCK, 1, true},  {1, F_UNLCK, 2, false}, {1, F_RDLCK, 1, false},
        {1, F_RDLCK, 2, true},  {1, F_WRLCK, 1, true},  {2, F_RDLCK, 1, false},
        {2, F_RDLCK, 3, true},  {2, F_UNLCK, 2, true},  {2, F_UNLCK, 3, false},
        {3, F_WRLCK, 1, false}, {3, F_RDLCK, 1, true},  {4, F_WRLCK, 1, false},
        {4, F_UNLCK, 1, false}, {3, 99, 1, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(lock_needs_mark(at(c.seg), c.type, c.pid), c.needs)
            << "segment " << c.seg << " type " << c.type << " pid " << c.pid;

    EXPECT_TRUE(lock_has_pid(at(2), 1));
    EXPECT_FALSE(lock_has_pid(at(2), 3));
    EXPECT_FALSE(lock_has_pid(at(4), 1));
    EXPECT_EQ(first_pid(at(0)), 0);
    EXPECT_EQ(first_pid(at(1)), 1);
    EXPECT_EQ(first_pid(at(2)), 2) << "the lowest occupied slot";
    EXPECT_EQ(first_pid(at(4)), 2);
}

TEST_F(FcntlLists, MergeOnlyEqualStates)
{
    struct Case {
        Seg a, b;
        bool merge;
    } cases[] = {
        {{0, '-', {}}, {10, '-', {}}, true},
        {{0, 'W', {1}}, {10, 'W', {1}}, true},
        {{0, 'W', {1}}, {10, 'W', {2}}, false},
        {{0, 'R', {1}}, {10, 'W', {1}}, false},
        {{0, 'r', {1, 2}}, {10, 'r', {2, 0, 0, 0, 0, 0, 0, 0, 1}}, true},
        {{0, 'r', {1, 2}}, {10, 'r', {1, 3}}, false},
        {{0, 'r', {1, 2}}, {10, 'r', {1, 2, 3}}, false},
        {{0, 'R', {1}}, {10, 'r', {1, 2}}, false},
    };
    for (const Case &c : cases) {
        build({c.a, c.b});
        std::string before = dump(desc->fcntl_locks);
        optimize_locks(desc, nullptr, desc->fcntl_locks, nullptr);
        EXPECT_EQ(desc->fcntl_locks->next == nullptr, c.merge) << before;
    }
}

TEST_F(FcntlLists, MergeCollapsesRunsIntoTheirFirstMember)
{
    build({{0, '-', {}}, {10, '-', {}}, {20, 'W', {1}}, {30, 'W', {1}}, {40, '-', {}}});
    optimize_locks(desc, nullptr, desc->fcntl_locks, nullptr);
    EXPECT_EQ(dump(desc->fcntl_locks), "0:- 20:W1 40:-");
}

TEST_F(FcntlLists, MergeStopsAfterTheStretch)
{
    /* le (at 20) is swallowed by its predecessor: the pass ends at the
     * first segment that differs and reads nothing it freed; the free run
     * behind stays */
    build({{0, '-', {}}, {10, 'W', {1}}, {20, 'W', {1}}, {30, 'R', {2}}, {40, '-', {}}, {50, '-', {}}});
    optimize_locks(desc, at(0), at(1), at(2));
    EXPECT_EQ(dump(desc->fcntl_locks), "0:- 10:W1 30:R2 40:- 50:-");

    /* a run that starts at le is merged beyond it; one that starts later
     * is not touched */
    build({{0, 'W', {1}}, {10, '-', {}}, {20, '-', {}}, {30, '-', {}}, {40, 'W', {2}},
           {50, '-', {}}, {60, '-', {}}});
    optimize_locks(desc, nullptr, at(0), at(1));
    EXPECT_EQ(dump(desc->fcntl_locks), "0:W1 10:- 40:W2 50:- 60:-");

    /* lpb itself takes part */
    build({{0, 'W', {1}}, {10, 'W', {1}}, {20, 'W', {1}}, {30, '-', {}}});
    optimize_locks(desc, at(0), at(1), at(1));
    EXPECT_EQ(dump(desc->fcntl_locks), "0:W1 30:-");
}

/* With the shared heap full, every operation that allocates fails and
 * leaves the segment and its readers exactly as they were. */
TEST_F(FcntlLists, AllocationFailuresChangeNothing)
{
    build({{0, 'R', {1}}, {10, 'r', {1, 2}}, {20, 'r', {1, 2, 3, 4, 5, 6, 7, 8}}, {30, '-', {}}},
          true);
    std::string before = dump(desc->fcntl_locks);
    std::vector<pid_t> full = slots(at(2));

    std::vector<void *> hog;
    /* one section that fills the arena: committed as it goes */
    for (size_t size = 65536; size; size /= 2)
        while (void *p = global_alloc(size)) {
            hog.push_back(p);
            ARENA_CHECKPOINT();
        }

    EXPECT_EQ(lock_split(at(0), 5), nullptr);
    EXPECT_EQ(lock_split(at(1), 15), nullptr);
    EXPECT_EQ(lock_mark(at(0), F_RDLCK, 2), -1);
    EXPECT_EQ(lock_mark(at(2), F_RDLCK, 9), -1);
    EXPECT_EQ(dump(desc->fcntl_locks), before);
    EXPECT_EQ(slots(at(2)), full);
    EXPECT_EQ(at(2)->pids->used, 8u);
    /* what needs no memory still works */
    EXPECT_EQ(lock_mark(at(1), F_RDLCK, 3), 0);
    EXPECT_EQ(lock_mark(at(3), F_WRLCK, 1), 0);

    for (void *p : hog) {
        free(p);
        ARENA_CHECKPOINT();
    }
    EXPECT_NE(lock_split(at(0), 5), nullptr) << "memory is usable again";
}

/* ---- what requests of real processes leave in the list -------------- */

class FcntlFiles : public ::testing::Test {
public:
    void SetUp() override
    {
        fd = file.fd;
        native = __libc_FH(fd)->pszNativePath;
        id = __libc_FH(fd)->id;
        names[getpid()] = 'A';
    }
    std::string list()
    {
        global_lock();
        FileDesc *desc = get_file_desc(&id, nullptr, 0);
        std::string s = desc ? dump(desc->fcntl_locks, names) : "<none>";
        global_unlock();
        return s;
    }
    int lock(int cmd, short type, off_t start, off_t len, short whence = SEEK_SET)
    {
        return ts::lock(fd, cmd, type, start, len, whence);
    }
    /* A second process B that runs fn and then keeps its locks until
     * release_b() ends it. */
    void start_b(const std::function<int()> &fn)
    {
        b = std::make_unique<ts::Holder>(fn);
        names[b->pid()] = 'B';
        ASSERT_EQ(b->report(), 0) << "B's request failed";
    }
    void release_b() { EXPECT_EQ(b->go(), 0); }
    ts::TempFile file;
    int fd = -1;
    std::string native;
    FileId id;
    std::map<pid_t, char> names;
    std::unique_ptr<ts::Holder> b;
};

TEST_F(FcntlFiles, RequestsOfOneProcess)
{
    struct Step {
        short type;
        off_t start, len;
        const char *list;
    } steps[] = {
        /* the process keeps the file's record once it has locked the
         * file, its list empty when every lock is gone */
        {F_WRLCK, 0, 100, "0:WA 100:-"},
        {F_RDLCK, 40, 20, "0:WA 40:RA 60:WA 100:-"},
        {F_UNLCK, 0, 0, "0:-"},
        {F_WRLCK, 10, 0, "0:- 10:WA"},
        {F_UNLCK, 0, 0, "0:-"},
        {F_WRLCK, 10, 10, "0:- 10:WA 20:-"},
        {F_WRLCK, 5, 5, "0:- 5:WA 20:-"},
        {F_RDLCK, 100, -10, "0:- 5:WA 20:- 90:RA 100:-"},
        {F_WRLCK, 0, 30, "0:WA 30:- 90:RA 100:-"},
        {F_UNLCK, 0, 95, "0:- 95:RA 100:-"},
        {F_WRLCK, 0, 0, "0:WA"},
        {F_UNLCK, 0, 0, "0:-"},
    };
    for (const Step &s : steps) {
        ASSERT_EQ(lock(F_SETLK, s.type, s.start, s.len), 0);
        EXPECT_EQ(list(), s.list) << "after " << s.type << " " << s.start << "+" << s.len;
    }
    ASSERT_EQ(close(dup(fd)), 0);
    EXPECT_EQ(list(), "<none>") << "a close left the process's hold of the record";
}

/* A record lives while something uses it: no request leaves one behind
 * for a file nobody locks, and a process that has locked the file keeps
 * it, for its next request, only until a close releases its locks there
 * or it leaves. */
TEST_F(FcntlFiles, NoRecordOutlivesTheLastLock)
{
    struct flock fl = ts::make_flock(F_WRLCK, 0, 0);
    ASSERT_EQ(fcntl(fd, F_GETLK, &fl), 0);
    EXPECT_EQ(fl.l_type, F_UNLCK);
    EXPECT_EQ(list(), "<none>");
    ASSERT_EQ(close(dup(fd)), 0);
    EXPECT_EQ(list(), "<none>") << "close created a record";
    ASSERT_EQ(lock(F_SETLK, F_UNLCK, 0, 0), 0);
    EXPECT_EQ(list(), "<none>") << "an unlock created a record";
    ASSERT_EQ(lock(F_SETLK, F_WRLCK, 0, 10), 0);
    EXPECT_EQ(list(), "0:WA 10:-");
    ASSERT_EQ(lock(F_SETLK, F_UNLCK, 0, 0), 0);
    EXPECT_EQ(list(), "0:-") << "the process gave its record up between requests";
    ASSERT_EQ(close(dup(fd)), 0);
    EXPECT_EQ(list(), "<none>") << "the record outlived the close after its last lock";
    ASSERT_EQ(lock(F_SETLK, F_WRLCK, 0, 10), 0);
    ASSERT_EQ(close(dup(fd)), 0);
    EXPECT_EQ(list(), "<none>") << "the record outlived the close that released its lock";

    /* and a process that leaves gives its hold back */
    pid_t child = fork_child([&] {
        return lock(F_SETLK, F_WRLCK, 0, 10) || lock(F_SETLK, F_UNLCK, 0, 0);
    });
    EXPECT_EQ(wait_status(child), 0);
    EXPECT_EQ(list(), "<none>") << "a process that left still holds the record";
}

/* Once a process has locked a file, locking and unlocking it again costs
 * the arena nothing: the record stays, and the segments a split needs
 * come from those the last merges let go, of which the record keeps a
 * bounded few.  They all go with the record at the close. */
TEST_F(FcntlFiles, RepeatedLockPairsNeitherGrowNorShrinkTheArena)
{
    global_lock();
    const size_t before = heap_used();
    global_unlock();
    struct Pair {
        off_t start, len;
    } pairs[] = {{100, 10}, {0, 10}, {50, 0}, {0, 0}, {7, 1}};
    auto used_after_pairs = [&](int rounds) {
        for (int i = 0; i < rounds; i++)
            for (const Pair &p : pairs) {
                EXPECT_EQ(lock(F_SETLK, F_WRLCK, p.start, p.len), 0);
                EXPECT_EQ(lock(F_SETLK, F_UNLCK, p.start, p.len), 0);
            }
        /* a few ranges at once, merged away by one unlock */
        for (off_t at = 0; at < 40; at += 10)
            EXPECT_EQ(lock(F_SETLK, F_WRLCK, at, 5), 0);
        EXPECT_EQ(lock(F_SETLK, F_UNLCK, 0, 0), 0);
        global_lock();
        const size_t used = heap_used();
        global_unlock();
        return used;
    };
    const size_t settled = used_after_pairs(1);
    EXPECT_GT(settled, before);
    EXPECT_EQ(used_after_pairs(50), settled) << "lock pairs leave memory behind";
    EXPECT_EQ(list(), "0:-");
    ASSERT_EQ(close(dup(fd)), 0);
    EXPECT_EQ(list(), "<none>");
    global_lock();
    EXPECT_EQ(heap_used(), before) << "the record's spare segments outlived it";
    global_unlock();
}

TEST_F(FcntlFiles, SharedReadersAcrossProcesses)
{
    ASSERT_EQ(lock(F_SETLK, F_RDLCK, 0, 100), 0);
    start_b([&] { return lock(F_SETLK, F_RDLCK, 50, 100); });
    EXPECT_EQ(list(), "0:RA 50:r{A,B} 100:RB 150:-");

    /* a write request names the other reader, never ourselves */
    struct flock fl = ts::make_flock(F_WRLCK, 0, 100);
    ASSERT_EQ(fcntl(fd, F_GETLK, &fl), 0);
    EXPECT_EQ(fl.l_type, F_RDLCK);
    EXPECT_EQ(fl.l_start, 50);
    EXPECT_EQ(fl.l_len, 50);
    EXPECT_EQ(fl.l_pid, b->pid());

    /* the segment query: first reader of the segment holding 60 */
    fl = ts::make_flock(-1, 60, 0);
    ASSERT_EQ(fcntl(fd, F_GETLK, &fl), 0);
    EXPECT_EQ(fl.l_type, F_RDLCK);
    EXPECT_EQ(fl.l_start, 50);
    EXPECT_EQ(fl.l_len, 50);
    EXPECT_EQ(fl.l_pid, getpid());

    /* closing any descriptor of the file gives up all our locks on it */
    ASSERT_EQ(close(dup(fd)), 0);
    EXPECT_EQ(list(), "0:- 50:RB 150:-");
    release_b();
    EXPECT_EQ(list(), "<none>") << "B's locks, and with them the record, go at its exit";
}

TEST_F(FcntlFiles, ChildHoldsNoneOfItsParentsLocks)
{
    ASSERT_EQ(lock(F_SETLK, F_WRLCK, 0, 10), 0);
    start_b([&] {
        /* conflicts like any other process, and its close releases
         * nothing of ours */
        if (lock(F_SETLK, F_WRLCK, 5, 1) != EAGAIN)
            return 1;
        if (lock(F_SETLK, F_UNLCK, 0, 0) != 0)
            return 2;
        return close(fd) == 0 ? 0 : 3;
    });
    EXPECT_EQ(list(), "0:WA 10:-");
    release_b();
    EXPECT_EQ(list(), "0:WA 10:-");
}

bool has_record(ProcBlock *pb, pid_t pid)
{
    for (; pb; pb = pb->next)
        if (pb->pid == pid)
            return true;
    return false;
}

/* Poll until the process has a wait record that waits; a copy of it. */
bool wait_listed(pid_t pid, ProcBlock *copy)
{
    return ts::poll_until([&] {
        global_lock();
        ProcBlock *pb = gpData->fcntl_locking->blocked;
        while (pb && (pb->pid != pid || pb->wake))
            pb = pb->next;
        if (pb)
            *copy = *pb;
        global_unlock();
        return pb != nullptr;
    });
}

/* Takes every block the arena's heap has room for, largest first, and
 * gives them back when it goes. */
struct Hog {
    Hog()
    {
        /* one section that fills the arena: committed as it goes */
        global_lock();
        for (size_t size = 65536; size; size /= 2)
            while (void *p = global_alloc(size)) {
                blocks.push_back({p, size});
                ARENA_CHECKPOINT();
            }
        global_unlock();
    }
    ~Hog()
    {
        global_lock();
        for (const Block &b : blocks) {
            free(b.p);
            ARENA_CHECKPOINT();
        }
        global_unlock();
    }
    /* Give back at least `bytes`, the smallest blocks that still hold a
     * few records first: what the heap had room for depends on what it
     * held before. */
    void give_back(size_t bytes)
    {
        global_lock();
        size_t freed = 0;
        for (auto b = blocks.rbegin(); b != blocks.rend() && freed < bytes; ++b)
            if (b->size >= 1024 && b->p) {
                free(b->p);
                ARENA_CHECKPOINT();
                b->p = nullptr;
                freed += b->size;
            }
        global_unlock();
    }
    struct Block {
        void *p;
        size_t size;
    };
    std::vector<Block> blocks;
};

/* No room left in the arena: requests that need memory fail with ENOLCK
 * and leave the list as it was; what needs none still works. */
TEST_F(FcntlFiles, FullArenaGivesEnolck)
{
    {
        Hog hog;
        EXPECT_EQ(lock(F_SETLK, F_WRLCK, 0, 10), ENOLCK) << "no room for the file record";
        struct flock fl = ts::make_flock(F_WRLCK, 0, 0);
        ASSERT_EQ(fcntl(fd, F_GETLK, &fl), 0);
        EXPECT_EQ(fl.l_type, F_UNLCK);
    }
    ASSERT_EQ(lock(F_SETLK, F_WRLCK, 0, 10), 0);
    {
        Hog hog;
        EXPECT_EQ(lock(F_SETLK, F_WRLCK, 20, 10), ENOLCK);
        EXPECT_EQ(lock(F_SETLK, F_RDLCK, 2, 2), ENOLCK);
        EXPECT_EQ(list(), "0:WA 10:-");
        EXPECT_EQ(lock(F_SETLK, F_WRLCK, 0, 0), 0) << "a collapse allocates nothing";
        EXPECT_EQ(list(), "0:WA");
        EXPECT_EQ(lock(F_SETLK, F_UNLCK, 0, 0), 0);
        EXPECT_EQ(list(), "0:-");
    }
}

/* The wait record a sleeping request leaves, and that it is gone once the
 * request has its lock. */
TEST_F(FcntlFiles, WaiterRecordDescribesTheRequest)
{
    global_lock();
    size_t used = heap_used();
    global_unlock();
    ASSERT_EQ(lock(F_SETLK, F_WRLCK, 0, 10), 0);
    pid_t waiter = fork_child([&] { return lock(F_SETLKW, F_RDLCK, 5, 1); });
    names[waiter] = 'B';

    ProcBlock seen{};
    ASSERT_TRUE(wait_listed(waiter, &seen)) << "no wait record appeared";
    EXPECT_EQ(seen.type, 'R');
    EXPECT_EQ(seen.start, 5);
    EXPECT_EQ(seen.end, 5);
    EXPECT_EQ(seen.blocker, getpid());
    EXPECT_EQ(std::string(seen.path), native);

    ASSERT_EQ(lock(F_SETLK, F_UNLCK, 0, 10), 0);
    EXPECT_EQ(wait_status(waiter), 0);
    /* our own hold of the record goes with a close */
    ASSERT_EQ(close(dup(fd)), 0);
    global_lock();
    EXPECT_EQ(gpData->fcntl_locking->blocked, nullptr);
    EXPECT_EQ(heap_used(), used) << "the record or the waiter's locks stayed behind";
    global_unlock();
}

void on_signal(int) {}

/* An interrupted wait takes its record out of the list at once. */
TEST_F(FcntlFiles, InterruptedWaitLeavesNoRecord)
{
    ASSERT_EQ(lock(F_SETLK, F_WRLCK, 0, 10), 0);
    ts::Holder waiter([&] {
        struct sigaction sa {};
        sa.sa_handler = on_signal; /* no SA_RESTART */
        sigaction(SIGUSR1, &sa, nullptr);
        return lock(F_SETLKW, F_WRLCK, 0, 1);
    });
    ProcBlock seen;
    ASSERT_TRUE(wait_listed(waiter.pid(), &seen));
    /* listed comes before asleep: a signal in between would find no wait
     * to end */
    ASSERT_TRUE(ts::poll_until([&] { return ts::all_threads_in(waiter.pid(), SYS_futex); }));
    ASSERT_EQ(kill(waiter.pid(), SIGUSR1), 0);
    EXPECT_EQ(waiter.report(), EINTR);
    global_lock();
    EXPECT_FALSE(has_record(gpData->fcntl_locking->blocked, waiter.pid()));
    global_unlock();
    EXPECT_EQ(waiter.go(), 0);
}

/* The waiting record of `pid` once it names `blocker`: a release that
 * leaves the request blocked names the holder that blocks it now. */
bool waits_for_now(pid_t pid, pid_t blocker)
{
    global_lock();
    bool found = false;
    for (ProcBlock *pb = gpData->fcntl_locking->blocked; pb; pb = pb->next)
        if (pb->pid == pid && !pb->wake && pb->blocker == blocker)
            found = true;
    global_unlock();
    return found;
}

bool waits_for(pid_t pid, pid_t blocker)
{
    return ts::poll_until([&] { return waits_for_now(pid, blocker); });
}

/* Waiters of one range are let in in the order they came, one at a
 * time: the first gets the range as its holder lets go, the second then
 * waits for the first, not for a holder that is gone. */
TEST_F(FcntlFiles, ReleaseLetsTheOldestWaiterInAndTheNextWaitsForIt)
{
    ASSERT_EQ(lock(F_SETLK, F_WRLCK, 0, 10), 0);
    ts::Holder first([&] { return lock(F_SETLKW, F_WRLCK, 0, 10); });
    names[first.pid()] = 'C';
    ASSERT_TRUE(waits_for(first.pid(), getpid()));
    ts::Holder second([&] { return lock(F_SETLKW, F_WRLCK, 5, 10); });
    names[second.pid()] = 'D';
    ASSERT_TRUE(waits_for(second.pid(), getpid()));

    ASSERT_EQ(lock(F_SETLK, F_UNLCK, 0, 10), 0);
    EXPECT_EQ(list(), "0:WC 10:-") << "the release did not hand the range to the first waiter";
    EXPECT_TRUE(waits_for_now(second.pid(), first.pid())) << "the second waiter was not handed on";
    EXPECT_EQ(first.report(), 0);
    EXPECT_EQ(first.go(), 0);
    EXPECT_EQ(second.report(), 0);
    EXPECT_EQ(list(), "0:- 5:WD 15:-");
    EXPECT_EQ(second.go(), 0);
}

/* Whether every chain of waiters by blocker is whole: linked both ways,
 * each record in the chain of its blocker, in the order of first waits,
 * and the chain's noted last record its last. */
bool chains_whole()
{
    global_lock();
    bool whole = true;
    for (unsigned i = 0; i < BLOCKER_CHAINS; i++) {
        ProcBlock **link = &gpData->fcntl_locking->by_blocker[i];
        const ProcBlock *last = nullptr;
        for (ProcBlock *b = *link; b; b = b->bnext) {
            if (b->bpprev != link || blocker_chain_index(b->blocker, b->desc) != i ||
                (last && int32_t(last->seq - b->seq) >= 0))
                whole = false;
            last = b;
            link = &b->bnext;
        }
        if (gpData->fcntl_locking->by_blocker_last[i] != last)
            whole = false;
    }
    global_unlock();
    return whole;
}

/* Records join, move between and leave the chains of their blockers at
 * their ends and in their middles: a record that moves back to a chain
 * goes before the newer waits, and the last one to leave a chain, or a
 * last one behind another, leaves the chain's end where it is. */
TEST_F(FcntlFiles, WaitersKeepTheirChainsWholeAsTheyMove)
{
    ASSERT_EQ(lock(F_SETLK, F_WRLCK, 0, 30), 0);
    ts::Holder a([&] { return lock(F_SETLKW, F_WRLCK, 0, 10); });
    ASSERT_TRUE(waits_for(a.pid(), getpid()));
    ts::Holder b([&] { return lock(F_SETLKW, F_WRLCK, 5, 10); });
    ASSERT_TRUE(waits_for(b.pid(), getpid()));
    ts::Holder c([&] { return lock(F_SETLKW, F_WRLCK, 20, 5); });
    ASSERT_TRUE(waits_for(c.pid(), getpid()));
    EXPECT_TRUE(chains_whole()) << "three new waits";

    /* a gets 0-9; b moves to a's chain */
    ASSERT_EQ(lock(F_SETLK, F_UNLCK, 0, 10), 0);
    EXPECT_EQ(a.report(), 0);
    EXPECT_TRUE(waits_for_now(b.pid(), a.pid()));
    EXPECT_TRUE(chains_whole()) << "a wait moved to another holder";

    /* a ends: b is blocked by us again, and comes back before c */
    EXPECT_EQ(a.go(), 0);
    ASSERT_TRUE(waits_for(b.pid(), getpid()));
    EXPECT_TRUE(chains_whole()) << "a wait moved back before a newer one";

    /* c, last behind b, leaves; then b, the only one */
    ASSERT_EQ(lock(F_SETLK, F_UNLCK, 20, 5), 0);
    EXPECT_EQ(c.report(), 0);
    EXPECT_TRUE(chains_whole()) << "the last wait left from behind another";
    ASSERT_EQ(lock(F_SETLK, F_UNLCK, 0, 0), 0);
    EXPECT_EQ(b.report(), 0);
    EXPECT_TRUE(chains_whole()) << "the only wait left";
    EXPECT_EQ(c.go(), 0);
    EXPECT_EQ(b.go(), 0);
    EXPECT_TRUE(chains_whole());
}

/* A waiter blocked by two holders stays asleep when one lets go, and from
 * then on waits for the other, which the deadlock check follows: the
 * other's request for the waiter's own lock closes a cycle (EDEADLK),
 * while the holder that let go may wait for that lock as usual. */
TEST_F(FcntlFiles, WaiterStillBlockedWaitsForTheHolderLeft)
{
    ASSERT_EQ(lock(F_SETLK, F_WRLCK, 0, 5), 0);
    /* B's second request is for the waiter's own lock; bounded, so that a
     * cycle nobody tells ends B instead of the test */
    ts::Holder holder_b([&] { return lock(F_SETLK, F_WRLCK, 5, 5); },
                        [&] {
                            alarm(60);
                            return lock(F_SETLKW, F_WRLCK, 40, 1) == EDEADLK ? 0 : 1;
                        });
    names[holder_b.pid()] = 'B';
    ASSERT_EQ(holder_b.report(), 0);
    ts::Holder waiter([&] {
        int err = lock(F_SETLK, F_WRLCK, 40, 1);
        return err ? 100 + err : lock(F_SETLKW, F_WRLCK, 0, 10);
    });
    names[waiter.pid()] = 'C';
    ASSERT_TRUE(waits_for(waiter.pid(), getpid()));

    /* told by the release itself, not by the waiter's next look */
    ASSERT_EQ(lock(F_SETLK, F_UNLCK, 0, 5), 0);
    ASSERT_TRUE(waits_for_now(waiter.pid(), holder_b.pid())) << "the waiter names a holder gone";
    EXPECT_EQ(list(), "0:- 5:WB 10:- 40:WC 41:-");

    /* we no longer block the waiter: waiting for its lock is no cycle */
    std::atomic<int> ours{-1};
    std::thread t([&] { ours = lock(F_SETLKW, F_WRLCK, 40, 1); });
    EXPECT_TRUE(ts::poll_until([&] {
        return ours != -1 || waits_for_now(getpid(), waiter.pid());
    }));
    EXPECT_EQ(ours.load(), -1) << "a wait for the waiter was refused";

    EXPECT_EQ(holder_b.go(), 0) << "B's request for the waiter's lock was no deadlock";
    EXPECT_EQ(waiter.report(), 0);
    EXPECT_EQ(waiter.go(), 0);
    t.join();
    EXPECT_EQ(ours.load(), 0);
    EXPECT_EQ(lock(F_SETLK, F_UNLCK, 0, 0), 0);
}

/* Whether the main thread of `pid` holds `sig` blocked now. */
bool blocks_signal(pid_t pid, int sig)
{
    char path[64], line[256];
    snprintf(path, sizeof path, "/proc/%d/status", int(pid));
    FILE *f = fopen(path, "r");
    if (!f)
        return false;
    unsigned long long mask = 0;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "SigBlk: %llx", &mask) == 1)
            break;
    fclose(f);
    return mask & (1ULL << (sig - 1));
}

/* A signal that comes while the waiter watches its word before it sleeps
 * (holding signals back meanwhile), or while it sleeps, ends the wait
 * with EINTR when its handler was installed without SA_RESTART; one the
 * waiter ignores does not. */
TEST_F(FcntlFiles, SignalInTheWaitEndsIt)
{
    for (bool handled : {true, false}) {
        ASSERT_EQ(lock(F_SETLK, F_WRLCK, 0, 10), 0);
        ts::Holder waiter([&] {
            struct sigaction sa {};
            sa.sa_handler = handled ? on_signal : SIG_IGN;
            sigaction(SIGUSR1, &sa, nullptr);
            return lock(F_SETLKW, F_WRLCK, 0, 1);
        });
        ProcBlock seen;
        ASSERT_TRUE(wait_listed(waiter.pid(), &seen)) << handled;
        ASSERT_TRUE(ts::poll_until([&] {
            return blocks_signal(waiter.pid(), SIGUSR1) || ts::all_threads_in(waiter.pid(), SYS_futex);
        }));
        ASSERT_EQ(kill(waiter.pid(), SIGUSR1), 0);
        if (handled) {
            EXPECT_EQ(waiter.report(), EINTR);
        } else {
            EXPECT_TRUE(ts::poll_until([&] {
                return ts::all_threads_in(waiter.pid(), SYS_futex) && wait_listed(waiter.pid(), &seen);
            }));
            ASSERT_EQ(lock(F_SETLK, F_UNLCK, 0, 10), 0);
            EXPECT_EQ(waiter.report(), 0);
        }
        EXPECT_EQ(waiter.go(), 0);
        EXPECT_EQ(lock(F_SETLK, F_UNLCK, 0, 0), 0);
    }
}

/* A process ends while one of its threads waits.  Once with the thread
 * asleep, once with a wake-up having marked its record just before the
 * exit began, before the thread came back for it (here the mark is set
 * without waking the thread, so that it sleeps on and never comes back):
 * neither record is left behind. */
TEST_F(FcntlFiles, ExitDisposesOfWaitRecords)
{
    ASSERT_EQ(lock(F_SETLK, F_WRLCK, 0, 10), 0);
    global_lock();
    size_t used = heap_used();
    global_unlock();
    for (bool woken : {false, true}) {
        pid_t child = fork_child([&]() -> int {
            pthread_t t;
            pthread_create(
                &t, nullptr,
                [](void *p) -> void * {
                    static_cast<FcntlFiles *>(p)->lock(F_SETLKW, F_WRLCK, 0, 1);
                    return nullptr;
                },
                this);
            ProcBlock seen;
            if (!wait_listed(getpid(), &seen))
                return 1;
            if (woken) {
                global_lock();
                for (ProcBlock *pb = gpData->fcntl_locking->blocked; pb; pb = pb->next)
                    if (pb->pid == getpid())
                        __atomic_store_n(&pb->wake, 1, __ATOMIC_RELEASE);
                global_unlock();
            }
            exit(0);
        });
        EXPECT_EQ(wait_status(child), 0);
        global_lock();
        EXPECT_FALSE(has_record(gpData->fcntl_locking->blocked, child)) << woken;
        EXPECT_EQ(heap_used(), used) << (woken ? "the woken record leaked" : "a record leaked");
        global_unlock();
    }
}

/* A thread of ours in F_SETLKW on one byte at `at`, run by waiter(). */
struct Waiter {
    FcntlFiles *files;
    off_t at;
    /* Hold cancellation off until `go`, so that one sent meanwhile is
     * pending when the request starts. */
    bool hold_off = false;
    std::atomic<bool> holding{false}, go{false};
    int err = -1;
    std::atomic<bool> done{false};
};

void *waiter(void *p)
{
    auto *w = static_cast<Waiter *>(p);
    if (w->hold_off) {
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
        w->holding = true;
        ts::poll_until([&] { return w->go.load(); });
        pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    }
    w->err = w->files->lock(F_SETLKW, F_WRLCK, w->at, 1);
    w->done = true;
    return nullptr;
}

pthread_t start_waiter(Waiter *w)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t t;
    EXPECT_EQ(pthread_create(&t, &attr, waiter, w), 0);
    pthread_attr_destroy(&attr);
    return t;
}

/* Records of this process whose requests wait. */
int waiting_here()
{
    global_lock();
    int n = 0;
    for (ProcBlock *pb = gpData->fcntl_locking->blocked; pb; pb = pb->next)
        n += pb->pid == getpid() && !pb->wake;
    global_unlock();
    return n;
}

/* Poll until `n` requests of ours wait, or the guard runs out. */
bool wait_waiting(int n)
{
    return ts::poll_until([&] { return waiting_here() == n; });
}

/* pthread_cancel ends a thread in F_SETLKW at once, as on the host, once
 * with the thread asleep, once with the cancellation already pending
 * when the request starts: no record stays behind, nobody holds the
 * global mutex, and another thread's F_SETLKW on the same range waits and
 * is served as usual. */
TEST_F(FcntlFiles, CancelledWaitLeavesNothingBehind)
{
    start_b([&] { return lock(F_SETLK, F_WRLCK, 0, 10); });
    global_lock();
    const size_t used = heap_used();
    global_unlock();

    for (bool pending : {false, true}) {
        SCOPED_TRACE(pending ? "pending before the request" : "asleep");
        Waiter first{this, 0, pending};
        pthread_t t = start_waiter(&first);
        if (pending) {
            ASSERT_TRUE(ts::poll_until([&] { return first.holding.load(); }));
            ASSERT_EQ(pthread_cancel(t), 0);
            first.go = true;
        } else {
            ASSERT_TRUE(wait_waiting(1));
            ASSERT_EQ(pthread_cancel(t), 0);
        }
        void *result = nullptr;
        if (!ts::join_within(t, &result)) {
            ADD_FAILURE() << "the cancelled thread still waits";
            release_b();
            pthread_join(t, &result);
            return;
        }
        EXPECT_EQ(result, PTHREAD_CANCELED);
        EXPECT_FALSE(first.done) << "the call returned instead of the thread ending";
        PID pid;
        TID tid;
        ULONG count;
        ASSERT_EQ(DosQueryMutexSem(gMutex, &pid, &tid, &count), NO_ERROR);
        EXPECT_EQ(tid, 0u) << "the global mutex stayed held";
        global_lock();
        EXPECT_FALSE(has_record(gpData->fcntl_locking->blocked, getpid()));
        EXPECT_EQ(heap_used(), used) << "the record stayed behind";
        global_unlock();
    }

    Waiter second{this, 0};
    pthread_t t = start_waiter(&second);
    ASSERT_TRUE(wait_waiting(1));
    release_b();
    void *result = nullptr;
    ASSERT_TRUE(ts::join_within(t, &result));
    EXPECT_EQ(second.err, 0);
    EXPECT_EQ(list(), "0:WA 1:-");
}

/* "0:WA 1:- 2:WA 3:- ..." for write locks of ours on every even byte
 * below 2n.  Built by appending: g++ 12 at -O3 reports a false
 * -Wrestrict overlap in the insert that "literal" + std::string&&
 * performs (its bug 105329). */
std::string every_other_byte(int n)
{
    std::string s;
    for (int i = 0; i < n; i++) {
        if (i)
            s += ' ';
        s += std::to_string(2 * i);
        s += ":WA ";
        s += std::to_string(2 * i + 1);
        s += ":-";
    }
    return s;
}

/* Joins the first n waiters; how many of them got their lock. */
int join_granted(const std::vector<Waiter> &w, const std::vector<pthread_t> &t, int n)
{
    int granted = 0;
    for (int i = 0; i < n; i++) {
        void *result;
        if (ts::join_within(t[i], &result))
            granted += w[i].err == 0;
    }
    return granted;
}

/* One process may have many more threads waiting than the kernel keeps
 * records for its event waits: each waits on a range of its own, and one
 * release lets them all in. */
TEST_F(FcntlFiles, TwoHundredThreadsWaitAndAllGetTheirLocks)
{
    constexpr int THREADS = 200;
    start_b([&] { return lock(F_SETLK, F_WRLCK, 0, 0); });
    std::vector<Waiter> w(THREADS);
    std::vector<pthread_t> t(THREADS);
    for (int i = 0; i < THREADS; i++) {
        w[i].files = this;
        w[i].at = 2 * i;
        t[i] = start_waiter(&w[i]);
    }
    EXPECT_TRUE(wait_waiting(THREADS)) << waiting_here() << " threads wait";
    release_b();
    EXPECT_EQ(join_granted(w, t, THREADS), THREADS);
    EXPECT_EQ(list(), every_other_byte(THREADS));
}

/* With the arena nearly full, threads wait until the next finds no room
 * for its record: that one fails with ENOLCK and leaves nothing, and the
 * others get their locks once room is back. */
TEST_F(FcntlFiles, WaitersUpToTheArenaThenEnolck)
{
    start_b([&] { return lock(F_SETLK, F_WRLCK, 0, 0); });
    constexpr int MOST = 2000;
    std::vector<Waiter> w(MOST);
    std::vector<pthread_t> t;
    int refused = -1;
    {
        Hog hog;
        hog.give_back(16384);
        for (int i = 0; i < MOST && refused < 0; i++) {
            w[i].files = this;
            w[i].at = 2 * i;
            t.push_back(start_waiter(&w[i]));
            /* it waits, or it has failed */
            EXPECT_TRUE(ts::poll_until([&] { return w[i].done || waiting_here() == i + 1; }));
            if (w[i].done)
                refused = i;
        }
        ASSERT_GE(refused, 0) << "no request ran out of room";
        EXPECT_EQ(w[refused].err, ENOLCK);
        EXPECT_GT(refused, 0) << "room for no record at all";
        EXPECT_EQ(waiting_here(), refused) << "the refused request left a record";
    }
    release_b();
    int granted = join_granted(w, t, refused);
    pthread_join(t[refused], nullptr);
    EXPECT_EQ(granted, refused);
    EXPECT_EQ(list(), every_other_byte(refused));
}

/* Requests of other processes that wait, not woken, on the file. */
int waiting_on(const FileId &id)
{
    global_lock();
    int n = 0;
    for (ProcBlock *pb = gpData->fcntl_locking->blocked; pb; pb = pb->next)
        n += pb->pid != getpid() && !pb->wake && pb->desc->id.dev == id.dev &&
             pb->desc->id.ino == id.ino;
    global_unlock();
    return n;
}

/* Hundreds of requests of a score of processes (the arena's table of
 * processes is shared with every other test running) wait on one range;
 * one release meets them all.  Write requests are let in a process at a
 * time, each release handing every other waiter on to the new holder;
 * read requests all come in at the release of the write lock that kept
 * them out.  Either way the release changes far more records than one
 * section's undo log holds, so it must commit in steps: every waiter
 * gets its lock, and the arena is whole after. */
TEST_F(FcntlFiles, ReleaseToHundredsOfWaitingRequests)
{
    constexpr int PROCESSES = 20, THREADS = 16;
    struct Case {
        short type;
        const char *what;
    } cases[] = {
        {F_WRLCK, "writers, handed on at each release"},
        {F_RDLCK, "readers, let in by one release"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(lock(F_SETLK, F_WRLCK, 0, 10), 0);
        std::vector<pid_t> kids;
        for (int i = 0; i < PROCESSES; i++)
            kids.push_back(fork_child([&] {
                std::atomic<int> failed{0};
                std::vector<std::thread> threads;
                for (int t = 0; t < THREADS; t++)
                    threads.emplace_back([&] { failed += lock(F_SETLKW, c.type, 0, 10) != 0; });
                for (std::thread &t : threads)
                    t.join();
                return failed || lock(F_SETLK, F_UNLCK, 0, 10);
            }));
        EXPECT_TRUE(ts::poll_until([&] { return waiting_on(id) == PROCESSES * THREADS; }))
            << waiting_on(id) << " requests wait";
        ASSERT_EQ(lock(F_SETLK, F_UNLCK, 0, 10), 0);
        int ok = 0;
        for (pid_t kid : kids)
            ok += wait_status(kid) == 0;
        EXPECT_EQ(ok, PROCESSES);
        EXPECT_EQ(list(), "0:-");
        GlobalLock held;
        EXPECT_EQ(ts::ArenaCheck().run(), "");
    }
}

} // namespace

/*
 * Mappings made through the library: argument checks, pages filled on
 * first touch, stores into shared writable file mappings reaching the
 * file through msync, munmap and the background write-back, across
 * threads and real processes.
 */
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "arena_check.h"
#include "mmap/mmap.h"
#include "process.h"
#include "shared.h"
#include "temp_file.h"

namespace {

using ts::fork_child;
using ts::poll_until;
using ts::TempFile;
using ts::wait_status;

constexpr size_t PG = 4096;

/* A file of n bytes, byte i holding the pattern value of i. */
unsigned char pattern(size_t i)
{
    return static_cast<unsigned char>((i * 7 + 3) % 251);
}

void fill_file(const TempFile &f, size_t n)
{
    std::vector<unsigned char> b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = pattern(i);
    ASSERT_EQ(pwrite(f.fd, b.data(), n, 0), ssize_t(n));
}

std::vector<unsigned char> file_bytes(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY);
    std::vector<unsigned char> b;
    if (fd < 0)
        return b;
    unsigned char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        b.insert(b.end(), buf, buf + n);
    close(fd);
    return b;
}

off_t file_size(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 ? st.st_size : -1;
}

MemMap *record_of(void *p)
{
    GlobalLock held;
    return find_mmap(reinterpret_cast<uintptr_t>(p), reinterpret_cast<uintptr_t>(p) + 1, nullptr,
                     nullptr);
}

bool page_dirty(void *base, size_t page)
{
    GlobalLock held;
    MemMap *m = find_mmap(reinterpret_cast<uintptr_t>(base), reinterpret_cast<uintptr_t>(base) + 1,
                          nullptr, nullptr);
    if (!m)
        return false;
    const uint32_t *w = reinterpret_cast<uint32_t *>(m->sh() + 1);
    return w[page / 32] & (1u << (page % 32));
}

ULONG page_attr(void *p)
{
    size_t cb = PG;
    ULONG attr = 0;
    EXPECT_EQ(DosQueryMem(p, &cb, &attr), NO_ERROR);
    return attr;
}

/* ---- argument checks ------------------------------------------------------ */

struct BadMap {
    const char *what;
    size_t len;
    int prot;
    int flags;
    bool with_fd; /* the test's file, else -1 */
    int open_mode;
    off_t off;
    int err;
};

const BadMap bad_maps[] = {
    {"neither shared nor private", PG, PROT_READ, 0, true, O_RDWR, 0, EINVAL},
    {"both type bits", PG, PROT_READ, MAP_SHARED_VALIDATE, true, O_RDWR, 0, EINVAL},
    {"anonymous with a descriptor", PG, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, true, O_RDWR, 0,
     EINVAL},
    {"file mapping without a descriptor", PG, PROT_READ, MAP_PRIVATE, false, O_RDWR, 0, EINVAL},
    {"zero length", 0, PROT_READ, MAP_PRIVATE, true, O_RDWR, 0, EINVAL},
    {"MAP_FIXED", PG, PROT_READ, MAP_PRIVATE | MAP_FIXED, true, O_RDWR, 0, EINVAL},
    {"MAP_FIXED_NOREPLACE", PG, PROT_READ, MAP_PRIVATE | MAP_FIXED_NOREPLACE, true, O_RDWR, 0,
     EINVAL},
    {"MAP_32BIT", PG, PROT_READ, MAP_PRIVATE | MAP_32BIT, true, O_RDWR, 0, ENOMEM},
    {"unaligned offset", PG, PROT_READ, MAP_PRIVATE, true, O_RDWR, 100, EINVAL},
    {"negative offset", PG, PROT_READ, MAP_PRIVATE, true, O_RDWR, -4096, EINVAL},
    {"write-only file", PG, PROT_READ, MAP_PRIVATE, true, O_WRONLY, 0, EACCES},
    {"shared writable on a read-only file", PG, PROT_READ | PROT_WRITE, MAP_SHARED, true,
     O_RDONLY, 0, EACCES},
    {"unknown prot bit", PG, 0x100 | PROT_READ, MAP_PRIVATE, true, O_RDWR, 0, EINVAL},
};

class MmapBadCalls : public testing::TestWithParam<BadMap> {};

TEST_P(MmapBadCalls, FailWithTheHostsErrnoAndLeaveNoRecord)
{
    const BadMap &c = GetParam();
    TempFile f(2 * PG);
    int fd = c.with_fd ? f.open_again(c.open_mode) : -1;
    if (c.with_fd) {
        ASSERT_GE(fd, 0);
    }
    MemMap *before = nullptr;
    {
        GlobalLock held;
        before = gpData->mmaps;
    }
    errno = 0;
    EXPECT_EQ(mmap_map(nullptr, c.len, c.prot, c.flags, fd, c.off), MAP_FAILED);
    EXPECT_EQ(errno, c.err);
    {
        GlobalLock held;
        EXPECT_EQ(gpData->mmaps, before);
        EXPECT_EQ(get_proc_desc_ex(getpid(), HashMapOpt_None)->mmaps, nullptr);
    }
    if (fd >= 0)
        close(fd);
}

INSTANTIATE_TEST_SUITE_P(Table, MmapBadCalls, testing::ValuesIn(bad_maps),
                         [](const testing::TestParamInfo<BadMap> &i) {
                             std::string s = std::to_string(i.index) + "_";
                             for (const char *p = i.param.what; *p; p++)
                                 s += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return s;
                         });

TEST(Mmap, BadDescriptorAndNonFiles)
{
    errno = 0;
    EXPECT_EQ(mmap_map(nullptr, PG, PROT_READ, MAP_PRIVATE, 12345, 0), MAP_FAILED);
    EXPECT_EQ(errno, EBADF);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    errno = 0;
    EXPECT_EQ(mmap_map(nullptr, PG, PROT_READ, MAP_PRIVATE, p[0], 0), MAP_FAILED);
    EXPECT_EQ(errno, ENODEV);
    close(p[0]);
    close(p[1]);
}

TEST(Munmap, OnlyWholeMappingsAndNothingElse)
{
    TempFile f(3 * PG);
    void *p = mmap_map(nullptr, 100, PROT_READ, MAP_SHARED, f.fd, 0);
    ASSERT_NE(p, MAP_FAILED);
    MemMap *m = record_of(p);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->end - m->start, 100u);
    char *c = static_cast<char *>(p);
    errno = 0;
    EXPECT_EQ(mmap_unmap(c + 1, 99), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(mmap_unmap(p, PG), -1); /* the same page, another length */
    EXPECT_EQ(errno, ENOMEM);
    errno = 0;
    EXPECT_EQ(mmap_unmap(reinterpret_cast<void *>(uintptr_t(-PG)), 2 * PG), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(mmap_unmap(nullptr, 0), 0);
    EXPECT_EQ(mmap_unmap(c + 64 * PG, PG), 0); /* nothing there */
    EXPECT_TRUE(record_of(p));
    EXPECT_EQ(mmap_unmap(p, 100), 0);
    EXPECT_FALSE(record_of(p));
}

/* ---- paging ---------------------------------------------------------------- */

TEST(Paging, PrivateFileMappingReadsTheFileAndKeepsItsStoresToItself)
{
    TempFile f;
    fill_file(f, 3 * PG);
    int ro = f.open_again(O_RDONLY);
    auto *p = static_cast<unsigned char *>(
        mmap_map(nullptr, 2 * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE, ro, PG));
    ASSERT_NE(p, MAP_FAILED);
    EXPECT_EQ(page_attr(p) & PAG_COMMIT, 0u);
    for (size_t i = 0; i < 2 * PG; i += 509)
        ASSERT_EQ(p[i], pattern(PG + i)) << i;
    p[10] = 0xEE;
    EXPECT_EQ(p[10], 0xEE);
    EXPECT_EQ(mmap_unmap(p, 2 * PG), 0);
    EXPECT_EQ(file_bytes(f.path)[PG + 10], pattern(PG + 10));
    /* the program's own position is its own */
    EXPECT_EQ(lseek(ro, 0, SEEK_CUR), 0);
    close(ro);
}

TEST(Paging, ReadOnlyPrivatePageStaysReadOnlyAndAStoreKillsTheProcess)
{
    TempFile f;
    fill_file(f, PG);
    auto *p = static_cast<unsigned char *>(mmap_map(nullptr, PG, PROT_READ, MAP_PRIVATE, f.fd, 0));
    ASSERT_NE(p, MAP_FAILED);
    EXPECT_EQ(p[1], pattern(1));
    EXPECT_EQ(page_attr(p) & (PAG_COMMIT | PAG_WRITE), ULONG(PAG_COMMIT));
    int st = wait_status(fork_child([&] {
        p[1] = 0;
        return 0;
    }));
    EXPECT_TRUE(WIFSIGNALED(st)) << st;
    EXPECT_EQ(mmap_unmap(p, PG), 0);
}

TEST(Paging, ProtNoneIsNeverServed)
{
    auto *p = static_cast<unsigned char *>(
        mmap_map(nullptr, PG, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(p, MAP_FAILED);
    int st = wait_status(fork_child([&] { return int(p[0]); }));
    EXPECT_TRUE(WIFSIGNALED(st)) << st;
    EXPECT_EQ(mmap_unmap(p, PG), 0);
}

TEST(Paging, AnonymousPagesComeZeroAndWriteOnlyMeansReadWrite)
{
    auto *p = static_cast<unsigned char *>(
        mmap_map(nullptr, 5 * PG, PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(p, MAP_FAILED);
    EXPECT_EQ(p[3 * PG + 7], 0);
    p[3 * PG + 7] = 9;
    EXPECT_EQ(p[3 * PG + 7], 9);
    EXPECT_EQ(mmap_unmap(p, 5 * PG), 0);
}

TEST(Paging, TailPastTheFileReadsZerosAndTheFileDoesNotGrow)
{
    TempFile f;
    fill_file(f, PG + 904);
    auto *p = static_cast<unsigned char *>(
        mmap_map(nullptr, 2 * PG, PROT_READ | PROT_WRITE, MAP_SHARED, f.fd, 0));
    ASSERT_NE(p, MAP_FAILED);
    EXPECT_EQ(p[PG + 903], pattern(PG + 903));
    for (size_t i = PG + 904; i < 2 * PG; i++)
        ASSERT_EQ(p[i], 0) << i;
    p[PG + 5] = 0xAB;
    p[PG + 1000] = 0xCD; /* past the data: never reaches the file */
    EXPECT_EQ(mmap_sync(p, 0, MS_SYNC), 0);
    EXPECT_EQ(file_size(f.fd), off_t(PG + 904));
    EXPECT_EQ(file_bytes(f.path)[PG + 5], 0xAB);
    EXPECT_EQ(mmap_unmap(p, 2 * PG), 0);
    EXPECT_EQ(file_size(f.fd), off_t(PG + 904));
}

TEST(Paging, MappingAtAnOffsetWritesItsOwnPage)
{
    TempFile f;
    fill_file(f, 3 * PG);
    auto *p = static_cast<unsigned char *>(
        mmap_map(nullptr, PG, PROT_READ | PROT_WRITE, MAP_SHARED, f.fd, 2 * PG));
    ASSERT_NE(p, MAP_FAILED);
    EXPECT_EQ(p[0], pattern(2 * PG));
    memset(p, 0x5A, PG);
    EXPECT_EQ(mmap_sync(p, PG, 0), 0);
    std::vector<unsigned char> b = file_bytes(f.path);
    ASSERT_EQ(b.size(), 3 * PG);
    for (size_t i = 0; i < 2 * PG; i++)
        ASSERT_EQ(b[i], pattern(i)) << i;
    for (size_t i = 2 * PG; i < 3 * PG; i++)
        ASSERT_EQ(b[i], 0x5A) << i;
    EXPECT_EQ(mmap_unmap(p, PG), 0);
}

TEST(Paging, OffsetPastTheEndCoversNoData)
{
    TempFile f(PG);
    auto *p = static_cast<unsigned char *>(
        mmap_map(nullptr, PG, PROT_READ | PROT_WRITE, MAP_SHARED, f.fd, 4 * PG));
    ASSERT_NE(p, MAP_FAILED);
    MemMap *m = record_of(p);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->file_end, m->start);
    p[0] = 1;
    EXPECT_EQ(mmap_unmap(p, PG), 0);
    EXPECT_EQ(file_size(f.fd), off_t(PG));
}

/* ---- dirty tracking and write-back ---------------------------------------- */

TEST(WriteBack, StoreFaultsOnceMsyncCleansAndTheNextStoreMarksAgain)
{
    TempFile f(2 * PG);
    auto *p = static_cast<unsigned char *>(
        mmap_map(nullptr, 2 * PG, PROT_READ | PROT_WRITE, MAP_SHARED, f.fd, 0));
    ASSERT_NE(p, MAP_FAILED);
    EXPECT_EQ(p[PG], 0); /* read touch: clean and read-only */
    EXPECT_EQ(page_attr(p + PG) & (PAG_COMMIT | PAG_WRITE), ULONG(PAG_COMMIT));
    EXPECT_FALSE(page_dirty(p, 1));
    p[PG] = 1;
    EXPECT_TRUE(page_dirty(p, 1));
    EXPECT_EQ(page_attr(p + PG) & PAG_WRITE, ULONG(PAG_WRITE));
    EXPECT_EQ(mmap_sync(p, 2 * PG, MS_SYNC), 0);
    EXPECT_FALSE(page_dirty(p, 1));
    EXPECT_EQ(page_attr(p + PG) & PAG_WRITE, 0u);
    EXPECT_EQ(file_bytes(f.path)[PG], 1);
    p[PG] = 2;
    EXPECT_TRUE(page_dirty(p, 1));
    EXPECT_EQ(mmap_unmap(p, 2 * PG), 0);
    EXPECT_EQ(file_bytes(f.path)[PG], 2);
}

TEST(WriteBack, MsyncChecksItsRangeAndIgnoresWhatIsNotWrittenBack)
{
    TempFile f(2 * PG);
    auto *p = static_cast<unsigned char *>(
        mmap_map(nullptr, 2 * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE, f.fd, 0));
    ASSERT_NE(p, MAP_FAILED);
    p[0] = 7;
    errno = 0;
    EXPECT_EQ(mmap_sync(p + 1, PG, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(mmap_sync(p, 3 * PG, 0), -1);
    EXPECT_EQ(errno, ENOMEM);
    errno = 0;
    EXPECT_EQ(mmap_sync(p, PG, MS_SYNC | MS_ASYNC), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(mmap_sync(p, 2 * PG, 0), 0);
    EXPECT_EQ(file_bytes(f.path)[0], 0); /* private: never written */
    EXPECT_EQ(mmap_unmap(p, 2 * PG), 0);
    EXPECT_EQ(file_bytes(f.path)[0], 0);
}

TEST(WriteBack, StoresReachTheFileWithoutMsync)
{
    TempFile f(4 * PG);
    auto *p = static_cast<unsigned char *>(
        mmap_map(nullptr, 4 * PG, PROT_READ | PROT_WRITE, MAP_SHARED, f.fd, 0));
    ASSERT_NE(p, MAP_FAILED);
    p[0] = 0x11;
    p[3 * PG + 1] = 0x22;
    EXPECT_TRUE(poll_until([&] {
        std::vector<unsigned char> b = file_bytes(f.path);
        return b.size() == 4 * PG && b[0] == 0x11 && b[3 * PG + 1] == 0x22;
    }));
    EXPECT_TRUE(poll_until([&] { return !page_dirty(p, 0) && !page_dirty(p, 3); }));
    EXPECT_EQ(mmap_unmap(p, 4 * PG), 0);
}

/* Threads keep storing into every page while write-back passes run, in
 * the background and from a thread that calls msync without pause; once
 * they stop and one more msync ran, the file must equal the memory.  A
 * store made while its page was being written out and then cleaned would
 * be missing from the file. */
TEST(WriteBack, ConcurrentStoresDuringWriteBackAreNeverLost)
{
    constexpr size_t pages = 64;
    constexpr int threads = 4;
    TempFile f(pages * PG);
    auto *p = static_cast<uint32_t *>(
        mmap_map(nullptr, pages * PG, PROT_READ | PROT_WRITE, MAP_SHARED, f.fd, 0));
    ASSERT_NE(p, MAP_FAILED);
    const size_t words = pages * PG / 4;
    uint32_t round = 1;
    for (int episode = 0; episode < 12; episode++) {
        std::atomic<bool> stop{false};
        std::vector<std::thread> ts;
        for (int t = 0; t < threads; t++)
            ts.emplace_back([&, t] {
                for (uint32_t r = round; !stop.load(); r++)
                    for (size_t w = size_t(t) * 13; w < words; w += 1024 + size_t(t))
                        __atomic_store_n(&p[w], r, __ATOMIC_RELAXED);
            });
        std::atomic<int> syncs{0};
        std::thread flusher([&] {
            while (!stop.load()) {
                mmap_sync(p, 0, MS_SYNC);
                syncs++;
            }
        });
        /* stores and write-back overlap for a few passes of the flusher,
         * more in some episodes than in others */
        const int passes = 2 + 3 * (episode % 5);
        EXPECT_TRUE(poll_until([&] { return syncs.load() >= passes; }));
        stop = true;
        for (auto &t : ts)
            t.join();
        flusher.join();
        round += 1000000;
        ASSERT_EQ(mmap_sync(p, 0, MS_SYNC), 0);
        std::vector<unsigned char> b = file_bytes(f.path);
        ASSERT_EQ(b.size(), pages * PG);
        size_t wrong = 0;
        for (size_t w = 0; w < words; w++)
            if (memcmp(&b[w * 4], &p[w], 4) != 0)
                wrong++;
        ASSERT_EQ(wrong, 0u) << "episode " << episode;
    }
    EXPECT_EQ(mmap_unmap(p, pages * PG), 0);
}

/* A system call's pin holds its pages back from write-back while its
 * process lives; a pin left by a process that is gone holds nothing back,
 * even once another process has its pid. */
TEST(WriteBack, OnlyAPinOfALiveProcessHoldsAPageBack)
{
    TempFile f(PG);
    auto *p = static_cast<unsigned char *>(
        mmap_map(nullptr, PG, PROT_READ | PROT_WRITE, MAP_SHARED, f.fd, 0));
    ASSERT_NE(p, MAP_FAILED);
    int up[2];
    ASSERT_EQ(pipe(up), 0);
    pid_t other = fork_child([&] {
        const uint64_t start = __libc_process_start();
        if (write(up[1], &start, sizeof start) != ssize_t(sizeof start))
            return 1;
        for (;;)
            pause();
    });
    close(up[1]); /* a child that dies first gives an end of file */
    uint64_t start = 0;
    const ssize_t got = read(up[0], &start, sizeof start);
    close(up[0]);
    ASSERT_EQ(got, ssize_t(sizeof start));
    struct {
        const char *whose;
        uint64_t start;
        bool holds;
    } cases[] = {
        {"the live process's", start, true},
        {"a process that had its pid before", start + 1, false},
    };
    unsigned char v = 'a';
    for (const auto &c : cases) {
        SCOPED_TRACE(c.whose);
        MemPin *pin;
        {
            GlobalLock held;
            pin = static_cast<MemPin *>(global_alloc(sizeof(MemPin)));
            ASSERT_NE(pin, nullptr);
            *pin = {gpData->mmap->pins, other, c.start, reinterpret_cast<uintptr_t>(p),
                    reinterpret_cast<uintptr_t>(p) + PG};
            gpData->mmap->pins = pin;
        }
        p[0] = ++v;
        EXPECT_EQ(mmap_sync(p, 0, MS_SYNC), 0);
        EXPECT_EQ(file_bytes(f.path)[0] == v, !c.holds);
        GlobalLock held;
        bool listed = false;
        for (MemPin **at = &gpData->mmap->pins; *at; at = &(*at)->next)
            if (*at == pin) {
                *at = pin->next;
                free(pin);
                listed = true;
                break;
            }
        EXPECT_EQ(listed, c.holds) << "a pin of the gone is dropped";
    }
    ts::kill_child(other);
    wait_status(other);
    EXPECT_EQ(mmap_sync(p, 0, MS_SYNC), 0);
    EXPECT_EQ(file_bytes(f.path)[0], v);
    EXPECT_EQ(mmap_unmap(p, PG), 0);
}

/* Two unrelated processes, each with its own mapping: neither's pages
 * may wait on the other's write-back thread. */
TEST(WriteBack, TwoUnrelatedProcessesBothReachTheirFilesWithoutMsync)
{
    TempFile a(2 * PG), b(2 * PG);
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    /* a helper exec'd fresh would need a program of its own; a fork
     * child that maps after the fork holds only its own mapping */
    pid_t child = fork_child([&] {
        auto *q = static_cast<unsigned char *>(
            mmap_map(nullptr, 2 * PG, PROT_READ | PROT_WRITE, MAP_SHARED, b.fd, 0));
        if (q == MAP_FAILED)
            return 2;
        q[PG + 3] = 0x77;
        char c;
        if (read(go[0], &c, 1) != 1)
            return 3;
        return 0;
    });
    auto *p = static_cast<unsigned char *>(
        mmap_map(nullptr, 2 * PG, PROT_READ | PROT_WRITE, MAP_SHARED, a.fd, 0));
    ASSERT_NE(p, MAP_FAILED);
    p[5] = 0x66;
    EXPECT_TRUE(poll_until([&] {
        std::vector<unsigned char> fa = file_bytes(a.path), fb = file_bytes(b.path);
        return fa.size() == 2 * PG && fa[5] == 0x66 && fb.size() == 2 * PG && fb[PG + 3] == 0x77;
    }));
    EXPECT_EQ(write(go[1], "x", 1), 1);
    EXPECT_EQ(wait_status(child), 0);
    EXPECT_EQ(mmap_unmap(p, 2 * PG), 0);
    close(go[0]);
    close(go[1]);
}

TEST(Mmap, SharedRecordsOfAnExitedProcessAreGone)
{
    TempFile f(PG);
    MemMap *before = nullptr;
    {
        GlobalLock held;
        before = gpData->mmaps;
    }
    int st = wait_status(fork_child([&] {
        auto *q = static_cast<unsigned char *>(
            mmap_map(nullptr, PG, PROT_READ | PROT_WRITE, MAP_SHARED, f.fd, 0));
        if (q == MAP_FAILED)
            return 2;
        q[0] = 0x42; /* exit writes it back */
        return 0;
    }));
    EXPECT_EQ(st, 0);
    EXPECT_EQ(file_bytes(f.path)[0], 0x42);
    GlobalLock held;
    EXPECT_EQ(gpData->mmaps, before);
}

} // namespace

namespace {

/* ---- fork ------------------------------------------------------------------- */

/* A one-byte channel between parent and child. */
struct Pipe {
    int fd[2];
    Pipe()
    {
        if (pipe(fd) != 0)
            abort();
    }
    ~Pipe()
    {
        for (int f : fd)
            if (f >= 0)
                close(f);
    }
    /* After the fork each side keeps only its own end, so that a peer
     * that dies ends the other's read with end of file, not a wait for
     * ever. */
    void keep_read()
    {
        close(fd[1]);
        fd[1] = -1;
    }
    void keep_write()
    {
        close(fd[0]);
        fd[0] = -1;
    }
    bool put() { return write(fd[1], "x", 1) == 1; }
    bool get()
    {
        char c;
        return read(fd[0], &c, 1) == 1;
    }
};

TEST(Fork, ChildPagesInItsParentsPrivateMappingsAsOfTheFork)
{
    TempFile f;
    fill_file(f, 4 * PG);
    auto *fp = static_cast<unsigned char *>(
        mmap_map(nullptr, 4 * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE, f.fd, 0));
    auto *ap = static_cast<unsigned char *>(
        mmap_map(nullptr, 4 * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(fp, MAP_FAILED);
    ASSERT_NE(ap, MAP_FAILED);
    fp[PG] = 0xA1; /* touched and stored before the fork */
    ap[PG] = 0xB1;
    int st = wait_status(fork_child([&] {
        if (fp[PG] != 0xA1 || ap[PG] != 0xB1)
            return 2;
        /* untouched pages: the file, and zeros */
        if (fp[3 * PG + 9] != pattern(3 * PG + 9) || fp[0] != pattern(0) || ap[2 * PG] != 0)
            return 3;
        fp[2 * PG] = 1;
        ap[3 * PG] = 1;
        if (mmap_unmap(fp, 4 * PG) != 0 || mmap_unmap(ap, 4 * PG) != 0)
            return 4;
        return record_of(fp) || record_of(ap) ? 5 : 0;
    }));
    EXPECT_EQ(st, 0);
    /* the parent's copies are its own */
    EXPECT_EQ(fp[2 * PG], pattern(2 * PG));
    EXPECT_EQ(ap[3 * PG], 0);
    EXPECT_EQ(mmap_unmap(fp, 4 * PG), 0);
    EXPECT_EQ(mmap_unmap(ap, 4 * PG), 0);
    GlobalLock held;
    EXPECT_EQ(gpData->mmap->gifts, nullptr);
}

TEST(Fork, SharedAnonymousMemoryIsOneObjectForParentAndChild)
{
    auto *p = static_cast<unsigned char *>(
        mmap_map(nullptr, 2 * PG, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(p, MAP_FAILED);
    p[0] = 1;
    int st = wait_status(fork_child([&] {
        if (p[0] != 1)
            return 2;
        p[PG + 1] = 7; /* untouched before the fork */
        p[0] = 2;
        return 0;
    }));
    EXPECT_EQ(st, 0);
    EXPECT_EQ(p[0], 2);
    EXPECT_EQ(p[PG + 1], 7);
    EXPECT_EQ(mmap_unmap(p, 2 * PG), 0);
}

/* Whoever writes a page back makes it read-only for both, so the other's
 * next store faults and marks it again: nothing either stores is lost. */
TEST(Fork, ParentAndChildStoresIntoTheSamePagesAllReachTheFile)
{
    constexpr size_t pages = 3;
    constexpr int rounds = 4;
    TempFile f(pages * PG);
    auto *p = static_cast<unsigned char *>(
        mmap_map(nullptr, pages * PG, PROT_READ | PROT_WRITE, MAP_SHARED, f.fd, 0));
    ASSERT_NE(p, MAP_FAILED);
    p[0] = 0; /* one page committed before the fork, the others not */
    Pipe to_child, to_parent;
    auto reached = [&](size_t at, unsigned char v) {
        return poll_until([&] {
            std::vector<unsigned char> b = file_bytes(f.path);
            bool ok = b.size() == pages * PG;
            for (size_t i = 0; ok && i < pages; i++)
                ok = b[i * PG + at] == v;
            return ok;
        });
    };
    pid_t child = fork_child([&] {
        to_child.keep_read();
        to_parent.keep_write();
        for (int r = 1; r <= rounds; r++) {
            if (!to_child.get())
                return 2;
            for (size_t i = 0; i < pages; i++)
                p[i * PG + 1] = static_cast<unsigned char>(r);
            if (r % 2 == 0 && mmap_sync(p, 0, MS_SYNC) != 0)
                return 3;
            if (!to_parent.put())
                return 4;
        }
        return 0;
    });
    to_child.keep_write();
    to_parent.keep_read();
    for (int r = 1; r <= rounds; r++) {
        for (size_t i = 0; i < pages; i++)
            p[i * PG] = static_cast<unsigned char>(r);
        if (r % 2 == 1) {
            ASSERT_EQ(mmap_sync(p, 0, MS_SYNC), 0);
        }
        ASSERT_TRUE(to_child.put());
        ASSERT_TRUE(to_parent.get());
        /* the child's stores, written back by either process */
        EXPECT_TRUE(reached(1, static_cast<unsigned char>(r))) << "round " << r;
        EXPECT_TRUE(reached(0, static_cast<unsigned char>(r))) << "round " << r;
    }
    EXPECT_EQ(wait_status(child), 0);
    EXPECT_EQ(mmap_unmap(p, pages * PG), 0);
    std::vector<unsigned char> b = file_bytes(f.path);
    for (size_t i = 0; i < pages; i++) {
        EXPECT_EQ(b[i * PG], rounds);
        EXPECT_EQ(b[i * PG + 1], rounds);
    }
}

/* A touch whose fault fills a run of pages from the file, and a store
 * into the last page of the run by another holder at nearly the same
 * moment: whichever comes first, the fill never overwrites the store. */
struct FillRace {
    const char *who;
    bool process; /* else a thread of this process */
    int type;     /* MAP_SHARED or MAP_PRIVATE */
};

class FillRaces : public testing::TestWithParam<FillRace> {};

TEST_P(FillRaces, AStoreMadeWhileAnotherTouchFillsThePagesIsKept)
{
    constexpr size_t pages = 16; /* one fill reads them all */
    constexpr size_t at = (pages - 1) * PG + 7;
    constexpr int rounds = 200;
    TempFile f(pages * PG);
    const std::vector<unsigned char> file(pages * PG, 'F');
    /* the two sides' start flags, in memory that is none of the library's */
    auto *go = reinterpret_cast<std::atomic<int> *>(syscall(
        SYS_mmap, nullptr, PG, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, off_t(0)));
    ASSERT_NE(reinterpret_cast<void *>(go), MAP_FAILED);
    int lost = 0, wrong = 0;
    for (int r = 0; r < rounds && !HasFailure(); r++) {
        ASSERT_EQ(pwrite(f.fd, file.data(), file.size(), 0), ssize_t(file.size()));
        auto *p = static_cast<unsigned char *>(
            mmap_map(nullptr, pages * PG, PROT_READ | PROT_WRITE, GetParam().type, f.fd, 0));
        ASSERT_NE(p, MAP_FAILED);
        go[0] = 0;
        go[1] = 0;
        auto store = [&, r] {
            go[1] = 1;
            while (!go[0].load())
                ;
            /* a different moment in each round */
            for (int spin = 0; spin < r % 200; spin++)
                __asm__ volatile("pause");
            p[at] = 'C';
        };
        pid_t c = -1;
        std::thread t;
        if (GetParam().process)
            c = fork_child([&] {
                store();
                return 0;
            });
        else
            t = std::thread(store);
        while (!go[1].load())
            ;
        go[0] = 1;
        wrong += p[0] != 'F';
        if (GetParam().process)
            EXPECT_EQ(wait_status(c), 0);
        else
            t.join();
        lost += p[at] != 'C';
        ASSERT_EQ(mmap_unmap(p, pages * PG), 0);
        if (GetParam().type == MAP_SHARED) {
            EXPECT_EQ(file_bytes(f.path)[at], 'C') << "round " << r;
        }
    }
    EXPECT_EQ(lost, 0) << "stores overwritten by a fill, of " << rounds;
    EXPECT_EQ(wrong, 0) << "touches that did not read the file";
    syscall(SYS_munmap, go, PG);
}

INSTANTIATE_TEST_SUITE_P(Table, FillRaces,
                         testing::Values(FillRace{"AnotherProcess", true, MAP_SHARED},
                                         FillRace{"AnotherThread", false, MAP_SHARED},
                                         FillRace{"AnotherThreadOfAPrivateMapping", false,
                                                  MAP_PRIVATE}),
                         [](const testing::TestParamInfo<FillRace> &i) { return i.param.who; });

/* A process with many private mappings: its exit frees every record, a
 * fork copies every record for the child and the child adopts them (or
 * drops those advised away), each in one section of the global mutex,
 * whose undo log holds the saves of some eighty frees.  Each case runs in
 * a child of its own, which ends through its exit list; an overflowing
 * log ends it with an assertion instead. */
constexpr size_t MANY = 400;

struct ManyCase {
    const char *name;
    int (*run)(unsigned char **maps);
};

bool every_page_reads(unsigned char **maps, unsigned char base)
{
    for (size_t i = 0; i < MANY; i++)
        if (maps[i][0] != static_cast<unsigned char>(base + i % 200))
            return false;
    return true;
}

/* A grandchild's wait status as the child's exit code: 0 only when it
 * ended with 0. */
int grandchild(int (*fn)(unsigned char **), unsigned char **maps)
{
    const int st = wait_status(fork_child([&] { return fn(maps); }));
    return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? 0 : WIFSIGNALED(st) ? 100 + WTERMSIG(st) : 99;
}

const ManyCase many_cases[] = {
    {"exit_keeping_them", [](unsigned char **) { return 0; }},
    {"fork_and_the_child_exits",
     [](unsigned char **maps) {
         return grandchild(
             [](unsigned char **m) {
                 if (!every_page_reads(m, 1))
                     return 2;
                 for (size_t i = 0; i < MANY; i++)
                     m[i][1] = 9; /* the child's own copies */
                 return 0;
             },
             maps);
     }},
    {"fork_with_every_mapping_advised_away",
     [](unsigned char **maps) {
         for (size_t i = 0; i < MANY; i++)
             if (mmap_advise(maps[i], PG, MADV_DONTFORK) != 0)
                 return 3;
         return grandchild([](unsigned char **m) { return record_of(m[0]) ? 4 : 0; }, maps);
     }},
};

void PrintTo(const ManyCase &c, std::ostream *os)
{
    *os << c.name;
}

class ManyPrivate : public testing::TestWithParam<ManyCase> {};

TEST_P(ManyPrivate, EndAndForkWithEveryRecordAccountedFor)
{
    const ManyCase &c = GetParam();
    int st = wait_status(fork_child([&] {
        static unsigned char *maps[MANY];
        for (size_t i = 0; i < MANY; i++) {
            maps[i] = static_cast<unsigned char *>(
                mmap_map(nullptr, PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
            if (maps[i] == MAP_FAILED)
                return 5;
            maps[i][0] = static_cast<unsigned char>(1 + i % 200);
        }
        const int rc = c.run(maps);
        if (rc != 0 || !every_page_reads(maps, 1))
            return rc ? rc : 6;
        GlobalLock held;
        return ts::ArenaCheck().run().empty() ? 0 : 7;
    }));
    EXPECT_TRUE(WIFEXITED(st)) << "ended by signal " << (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
    EXPECT_EQ(WIFEXITED(st) ? WEXITSTATUS(st) : -1, 0);
    GlobalLock held;
    EXPECT_EQ(ts::ArenaCheck().run(), "");
    EXPECT_EQ(gpData->mmap->gifts, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Table, ManyPrivate, testing::ValuesIn(many_cases),
                         [](const testing::TestParamInfo<ManyCase> &i) { return std::string(i.param.name); });

TEST(Fork, ParentUnmapsFirstAndTheChildFreesTheRecord)
{
    TempFile f(PG);
    auto *p = static_cast<unsigned char *>(
        mmap_map(nullptr, PG, PROT_READ | PROT_WRITE, MAP_SHARED, f.fd, 0));
    ASSERT_NE(p, MAP_FAILED);
    MemMap *m = record_of(p);
    Pipe to_child, to_parent;
    pid_t child = fork_child([&] {
        if (!to_child.get())
            return 2;
        {
            GlobalLock held;
            MemMap *c = find_mmap(uintptr_t(p), uintptr_t(p) + 1, nullptr, nullptr);
            if (c != m || c->sh()->refcnt != 1 || c->sh()->pid != -1)
                return 3;
        }
        p[2] = 0x3C;
        if (mmap_unmap(p, PG) != 0)
            return 4;
        return record_of(p) ? 5 : 0;
    });
    {
        GlobalLock held;
        EXPECT_EQ(m->sh()->refcnt, 2);
    }
    EXPECT_EQ(mmap_unmap(p, PG), 0);
    EXPECT_EQ(mmap_unmap(p, PG), 0); /* no longer ours: nothing happens */
    ASSERT_TRUE(to_child.put());
    EXPECT_EQ(wait_status(child), 0);
    EXPECT_EQ(file_bytes(f.path)[2], 0x3C);
    EXPECT_FALSE(record_of(p));
}

} // namespace

namespace {

/* ---- madvise, posix_madvise, mprotect ----------------------------------- */

bool store_kills(unsigned char *at)
{
    int st = wait_status(fork_child([&] {
        *at = 1;
        return 0;
    }));
    return WIFSIGNALED(st);
}

struct AdviceCase {
    const char *what;
    int advice;
    int result; /* 0, or the errno */
    bool discards;
};

const AdviceCase advice_cases[] = {
    {"normal", MADV_NORMAL, 0, false},
    {"willneed", MADV_WILLNEED, 0, false},
    {"dontneed", MADV_DONTNEED, 0, true},
    {"five", 5, 0, true},
    {"hugepage", MADV_HUGEPAGE, 0, false},
    {"nohugepage", MADV_NOHUGEPAGE, 0, false},
    {"mergeable", MADV_MERGEABLE, 0, false},
    {"cold", MADV_COLD, 0, false},
    {"pageout", MADV_PAGEOUT, 0, false},
    {"populate_write", MADV_POPULATE_WRITE, 0, false},
    {"free", MADV_FREE, 0, false},
    {"remove", MADV_REMOVE, EINVAL, false},
    {"hwpoison", MADV_HWPOISON, EINVAL, false},
    {"guard_install", 102, EINVAL, false},
};

class MadviseAdvice : public testing::TestWithParam<AdviceCase> {};

/* Only the discarding values may take a private mapping's stores. */
TEST_P(MadviseAdvice, OnAPrivateStore)
{
    const AdviceCase &c = GetParam();
    TempFile f;
    fill_file(f, 2 * PG);
    auto *fp = static_cast<unsigned char *>(
        mmap_map(nullptr, 2 * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE, f.fd, 0));
    auto *ap = static_cast<unsigned char *>(
        mmap_map(nullptr, 2 * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(fp, MAP_FAILED);
    ASSERT_NE(ap, MAP_FAILED);
    fp[PG + 1] = 0xEE;
    ap[PG + 1] = 0xEE;
    for (unsigned char *p : {fp, ap}) {
        errno = 0;
        EXPECT_EQ(mmap_advise(p, 2 * PG, c.advice), c.result ? -1 : 0);
        EXPECT_EQ(errno, c.result);
    }
    EXPECT_EQ(fp[PG + 1], c.discards ? pattern(PG + 1) : 0xEE);
    EXPECT_EQ(ap[PG + 1], c.discards ? 0 : 0xEE);
    EXPECT_EQ(mmap_unmap(fp, 2 * PG), 0);
    EXPECT_EQ(mmap_unmap(ap, 2 * PG), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, MadviseAdvice, testing::ValuesIn(advice_cases),
                         [](const testing::TestParamInfo<AdviceCase> &i) {
                             return std::to_string(i.index) + "_" + i.param.what;
                         });

TEST(Madvise, RangeChecks)
{
    auto *p = static_cast<unsigned char *>(
        mmap_map(nullptr, 2 * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(p, MAP_FAILED);
    errno = 0;
    EXPECT_EQ(mmap_advise(p + 1, PG, MADV_DONTNEED), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(mmap_advise(p, 3 * PG, MADV_DONTNEED), -1);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(mmap_posix_advise(p, 3 * PG, POSIX_MADV_DONTNEED), 0);
    /* posix_madvise answers with the error number, as the host's does */
    EXPECT_EQ(mmap_posix_advise(p + 1, PG, POSIX_MADV_NORMAL), EINVAL);
    EXPECT_EQ(mmap_advise(p, 0, MADV_DONTNEED), 0);
    EXPECT_EQ(mmap_unmap(p, 2 * PG), 0);
}

TEST(Madvise, DiscardingADirtySharedPageKeepsItsStoreInTheFile)
{
    TempFile f(2 * PG);
    auto *p = static_cast<unsigned char *>(
        mmap_map(nullptr, 2 * PG, PROT_READ | PROT_WRITE, MAP_SHARED, f.fd, 0));
    ASSERT_NE(p, MAP_FAILED);
    p[PG + 2] = 0x99;
    EXPECT_EQ(mmap_advise(p, 2 * PG, MADV_DONTNEED), 0);
    EXPECT_EQ(file_bytes(f.path)[PG + 2], 0x99);
    EXPECT_EQ(p[PG + 2], 0x99);
    EXPECT_EQ(mmap_unmap(p, 2 * PG), 0);
    EXPECT_EQ(file_bytes(f.path)[PG + 2], 0x99);
}

TEST(Madvise, ForkAdviceIsHonouredForWholeMappings)
{
    auto *gone = static_cast<unsigned char *>(
        mmap_map(nullptr, 2 * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    auto *wiped = static_cast<unsigned char *>(
        mmap_map(nullptr, 2 * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    auto *shared = static_cast<unsigned char *>(
        mmap_map(nullptr, PG, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(gone, MAP_FAILED);
    ASSERT_NE(wiped, MAP_FAILED);
    ASSERT_NE(shared, MAP_FAILED);
    gone[0] = 1;
    wiped[0] = 2;
    wiped[PG] = 3;
    shared[0] = 4;
    EXPECT_EQ(mmap_advise(gone, 2 * PG, MADV_DONTFORK), 0);
    EXPECT_EQ(mmap_advise(wiped, 2 * PG, MADV_WIPEONFORK), 0);
    EXPECT_EQ(mmap_advise(shared, PG, MADV_DONTFORK), 0);
    errno = 0;
    EXPECT_EQ(mmap_advise(wiped, PG, MADV_DONTFORK), -1); /* part of a mapping */
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(mmap_advise(shared, PG, MADV_WIPEONFORK), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(store_kills(gone));
    EXPECT_TRUE(store_kills(shared));
    int st = wait_status(fork_child([&] { return wiped[0] == 0 && wiped[PG] == 0 ? 0 : 2; }));
    EXPECT_EQ(st, 0);
    EXPECT_EQ(gone[0], 1);
    EXPECT_EQ(wiped[0], 2);
    EXPECT_EQ(shared[0], 4);
    EXPECT_EQ(mmap_unmap(gone, 2 * PG), 0);
    EXPECT_EQ(mmap_unmap(wiped, 2 * PG), 0);
    EXPECT_EQ(mmap_unmap(shared, PG), 0);
}

TEST(Mprotect, FileMappingsAreRefusedWithNothingChanged)
{
    TempFile f(PG);
    auto *anon = static_cast<unsigned char *>(
        mmap_map(nullptr, PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    auto *p = static_cast<unsigned char *>(
        mmap_map(nullptr, PG, PROT_READ | PROT_WRITE, MAP_PRIVATE, f.fd, 0));
    ASSERT_NE(p, MAP_FAILED);
    p[0] = 5;
    errno = 0;
    EXPECT_EQ(mmap_protect(p, PG, PROT_READ), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(record_of(p)->dos_flags, ULONG(PAG_READ | PAG_WRITE));
    p[1] = 6;
    EXPECT_EQ(mmap_unmap(p, PG), 0);
    EXPECT_EQ(mmap_unmap(anon, PG), 0);
}

TEST(Mprotect, AnonymousMappingTakesTheNewProtectionWhereAsked)
{
    constexpr size_t n = 40; /* more than a first touch commits */
    auto *p = static_cast<unsigned char *>(
        mmap_map(nullptr, n * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(p, MAP_FAILED);
    p[0] = 1;
    EXPECT_EQ(mmap_protect(p, PG, PROT_READ), 0);
    EXPECT_EQ(p[0], 1);
    EXPECT_TRUE(store_kills(p));
    EXPECT_EQ(page_attr(p) & PAG_WRITE, 0u); /* the kernel's state agrees */
    /* untouched and outside the range: keeps the mapping's old access */
    p[(n - 1) * PG] = 4;
    EXPECT_EQ(p[(n - 1) * PG], 4);
    EXPECT_EQ(mmap_protect(p, n * PG, PROT_NONE), 0);
    EXPECT_EQ(record_of(p)->dos_flags, 0u);
    int st = wait_status(fork_child([&] { return int(p[0]); }));
    EXPECT_TRUE(WIFSIGNALED(st));
    EXPECT_EQ(mmap_protect(p, n * PG, PROT_READ | PROT_WRITE), 0);
    p[0] = 2;
    p[(n - 1) * PG] = 3;
    EXPECT_EQ(p[0] + p[(n - 1) * PG], 5);
    EXPECT_EQ(mmap_unmap(p, n * PG), 0);
}

/* A guard page at the end of a mapping, made before anything is touched
 * (as a program guards a stack or a buffer): the pages before it stay
 * usable, the guard faults whether touched first or not, and lifting it
 * gives the pages back. */
TEST(Mprotect, GuardPageLeavesTheRestUsable)
{
    constexpr size_t n = 24;
    auto *p = static_cast<unsigned char *>(
        mmap_map(nullptr, n * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(p, MAP_FAILED);
    p[(n - 1) * PG] = 9; /* the guard-to-be touched first */
    EXPECT_EQ(mmap_protect(p + (n - 2) * PG, 2 * PG, PROT_NONE), 0);
    for (size_t i = 0; i < n - 2; i++)
        p[i * PG] = static_cast<unsigned char>(i + 1);
    EXPECT_EQ(p[(n - 3) * PG], n - 2);
    int st = wait_status(fork_child([&] { return int(p[(n - 2) * PG]); })); /* untouched */
    EXPECT_TRUE(WIFSIGNALED(st));
    st = wait_status(fork_child([&] { return int(p[(n - 1) * PG]); })); /* touched */
    EXPECT_TRUE(WIFSIGNALED(st));
    EXPECT_EQ(mmap_protect(p + (n - 2) * PG, 2 * PG, PROT_READ | PROT_WRITE), 0);
    EXPECT_EQ(p[(n - 1) * PG], 9);
    p[(n - 2) * PG] = 7;
    EXPECT_EQ(p[(n - 2) * PG], 7);
    EXPECT_EQ(mmap_unmap(p, n * PG), 0);
}

/* The arena is the kernel's memory, not a mapping: taking its access
 * away is refused, and the library goes on. */
TEST(Mprotect, TheArenaNeverLosesAccess)
{
    void *arena = reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(gpData) & ~(PG - 1));
    for (int prot : {PROT_NONE, PROT_READ}) {
        errno = 0;
        EXPECT_EQ(mmap_protect(arena, PG, prot), -1) << prot;
        EXPECT_EQ(errno, EACCES);
    }
    auto *p = static_cast<unsigned char *>(
        mmap_map(nullptr, PG, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(p, MAP_FAILED);
    p[0] = 1;
    EXPECT_EQ(mmap_unmap(p, PG), 0);
}

TEST(Mprotect, MemoryThatIsNotTheLibrarysGoesToTheHost)
{
    /* the host's own memory: mmap itself is the library's in this program */
    const long at = syscall(SYS_mmap, nullptr, 2 * PG, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, off_t(0));
    ASSERT_NE(at, -1);
    void *h = reinterpret_cast<void *>(at);
    auto *c = static_cast<unsigned char *>(h);
    c[0] = 1;
    EXPECT_EQ(mmap_protect(h, 2 * PG, PROT_READ), 0);
    EXPECT_TRUE(store_kills(c));
    EXPECT_EQ(mmap_protect(h, 0, PROT_READ), 0);
    syscall(SYS_munmap, h, 2 * PG);
    GlobalLock held;
    EXPECT_FALSE(mmap_touches(uintptr_t(h), 2 * PG));
}

} // namespace

namespace {

/* What fn writes to standard error. */
template <class F> std::string stderr_of(F fn)
{
    TempFile out;
    fflush(stderr);
    int saved = dup(2);
    dup2(out.fd, 2);
    fn();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::vector<unsigned char> b = file_bytes(out.path);
    return std::string(b.begin(), b.end());
}

/* Two processes that each map one file shared and writable get two
 * objects: the second to map it is told so, once, with the way out. */
TEST(Coherence, SecondProcessMappingAFileSharedIsWarnedOnce)
{
    TempFile f(PG);
    Pipe to_child, to_parent;
    pid_t child = fork_child([&] {
        to_child.keep_read();
        to_parent.keep_write();
        void *q = mmap_map(nullptr, PG, PROT_READ | PROT_WRITE, MAP_SHARED, f.fd, 0);
        if (q == MAP_FAILED || !to_parent.put() || !to_child.get())
            return 2;
        return mmap_unmap(q, PG) == 0 ? 0 : 3;
    });
    to_child.keep_write();
    to_parent.keep_read();
    ASSERT_TRUE(to_parent.get());
    void *a = nullptr, *b = nullptr, *r = nullptr;
    std::string first = stderr_of([&] {
        r = mmap_map(nullptr, PG, PROT_READ, MAP_SHARED, f.fd, 0); /* read-only: no word */
    });
    EXPECT_EQ(first, "");
    std::string said = stderr_of([&] {
        a = mmap_map(nullptr, PG, PROT_READ | PROT_WRITE, MAP_SHARED, f.fd, 0);
    });
    std::string again = stderr_of([&] {
        b = mmap_map(nullptr, PG, PROT_READ | PROT_WRITE, MAP_SHARED, f.fd, 0);
    });
    ASSERT_TRUE(to_child.put());
    EXPECT_EQ(wait_status(child), 0);
    EXPECT_NE(said.find(f.path), std::string::npos) << said;
    EXPECT_NE(said.find("MORVA0_MMAP=host"), std::string::npos) << said;
    EXPECT_EQ(again, "");
    EXPECT_EQ(mmap_unmap(a, PG), 0);
    EXPECT_EQ(mmap_unmap(b, PG), 0);
    EXPECT_EQ(mmap_unmap(r, PG), 0);
}

} // namespace

namespace {

/* A forked child's store into a committed page past the file's data is
 * served like its parent's, and never reaches the file. */
TEST(Fork, ChildStoresPastTheFilesDataAreServed)
{
    TempFile f;
    fill_file(f, PG + 10);
    auto *p = static_cast<unsigned char *>(
        mmap_map(nullptr, 3 * PG, PROT_READ | PROT_WRITE, MAP_SHARED, f.fd, 0));
    ASSERT_NE(p, MAP_FAILED);
    EXPECT_EQ(p[2 * PG], 0); /* committed, past the data */
    p[PG + 5] = 0x31;
    int st = wait_status(fork_child([&] {
        p[2 * PG + 1] = 0x41;
        p[PG + 20] = 0x42; /* inside the last page of data, past its end */
        p[0] = 0x43;
        return p[2 * PG + 1] == 0x41 ? 0 : 2;
    }));
    EXPECT_EQ(st, 0);
    EXPECT_EQ(p[2 * PG + 1], 0x41);
    EXPECT_EQ(mmap_unmap(p, 3 * PG), 0);
    std::vector<unsigned char> b = file_bytes(f.path);
    ASSERT_EQ(b.size(), PG + 10);
    EXPECT_EQ(b[0], 0x43);
    EXPECT_EQ(b[PG + 5], 0x31);
}

/* msync and munmap on the addresses of another process's shared mapping,
 * which this process does not hold, do nothing and succeed. */
TEST(Coherence, CallsOnAMappingThisProcessDoesNotHoldDoNothing)
{
    TempFile f(PG);
    Pipe to_child, to_parent;
    int addr_pipe[2];
    ASSERT_EQ(pipe(addr_pipe), 0);
    pid_t child = fork_child([&] {
        auto *q = static_cast<unsigned char *>(
            mmap_map(nullptr, PG, PROT_READ | PROT_WRITE, MAP_SHARED, f.fd, 0));
        if (q == MAP_FAILED)
            return 2;
        q[0] = 0x55;
        if (write(addr_pipe[1], &q, sizeof q) != sizeof q || !to_child.get())
            return 3;
        return record_of(q) && q[0] == 0x55 && mmap_unmap(q, PG) == 0 ? 0 : 4;
    });
    close(addr_pipe[1]); /* a child that dies first ends the read */
    void *q = nullptr;
    ASSERT_EQ(read(addr_pipe[0], &q, sizeof q), ssize_t(sizeof q));
    close(addr_pipe[0]);
    EXPECT_TRUE(record_of(q)); /* the record is in the arena... */
    EXPECT_EQ(mmap_sync(q, PG, MS_SYNC), 0); /* ...but not ours */
    EXPECT_EQ(mmap_sync(q, PG, MS_ASYNC), 0);
    EXPECT_EQ(mmap_unmap(q, PG), 0);
    {
        GlobalLock held;
        MemMap *m = find_mmap(uintptr_t(q), uintptr_t(q) + 1, nullptr, nullptr);
        ASSERT_TRUE(m);
        EXPECT_NE(m->sh()->pid, getpid());
        EXPECT_EQ(m->sh()->refcnt, 1);
    }
    ASSERT_TRUE(to_child.put());
    EXPECT_EQ(wait_status(child), 0);
    EXPECT_EQ(file_bytes(f.path)[0], 0x55);
    close(addr_pipe[0]);
    close(addr_pipe[1]);
}

} // namespace

namespace {

/* ---- buffers of system calls ------------------------------------------- */

long raw_read(int fd, void *buf, size_t n)
{
    long r = syscall(SYS_read, fd, buf, n);
    return r == -1 ? -errno : r;
}

long raw_write(int fd, const void *buf, size_t n)
{
    long r = syscall(SYS_write, fd, buf, n);
    return r == -1 ? -errno : r;
}

/* The host's calls answer EFAULT for an untouched mapped page; touched
 * first, the same calls work and a destination's pages are dirty. */
TEST(Touch, SystemCallsWorkOnUntouchedMappedBuffersOnceTouched)
{
    TempFile src;
    fill_file(src, 3 * PG);
    TempFile dst(3 * PG);
    auto *in = static_cast<unsigned char *>(
        mmap_map(nullptr, 3 * PG, PROT_READ, MAP_PRIVATE, src.fd, 0));
    auto *out = static_cast<unsigned char *>(
        mmap_map(nullptr, 3 * PG, PROT_READ | PROT_WRITE, MAP_SHARED, dst.fd, 0));
    ASSERT_NE(in, MAP_FAILED);
    ASSERT_NE(out, MAP_FAILED);
    TempFile sink;
    EXPECT_EQ(raw_write(sink.fd, in + PG + 100, 2 * PG - 100), -EFAULT);
    EXPECT_EQ(raw_read(src.fd, out + 50, 2 * PG), -EFAULT);

    MemPin *pin = mmap_touch(in + PG + 100, 2 * PG - 100, false);
    EXPECT_TRUE(pin);
    EXPECT_EQ(raw_write(sink.fd, in + PG + 100, 2 * PG - 100), long(2 * PG - 100));
    mmap_untouch(pin);
    std::vector<unsigned char> b = file_bytes(sink.path);
    ASSERT_EQ(b.size(), 2 * PG - 100);
    EXPECT_EQ(b[0], pattern(PG + 100));

    pin = mmap_touch(out + 50, 2 * PG, true);
    EXPECT_TRUE(pin);
    ASSERT_EQ(lseek(src.fd, 0, SEEK_SET), 0);
    EXPECT_EQ(raw_read(src.fd, out + 50, 2 * PG), long(2 * PG));
    /* pinned: write-back leaves the pages writable and dirty */
    EXPECT_EQ(mmap_sync(out, 3 * PG, MS_SYNC), 0);
    EXPECT_TRUE(page_dirty(out, 0) && page_dirty(out, 1) && page_dirty(out, 2));
    EXPECT_EQ(page_attr(out + PG) & PAG_WRITE, ULONG(PAG_WRITE));
    mmap_untouch(pin);
    EXPECT_EQ(mmap_sync(out, 3 * PG, MS_SYNC), 0);
    EXPECT_FALSE(page_dirty(out, 1));
    b = file_bytes(dst.path);
    EXPECT_EQ(b[50], pattern(0));
    EXPECT_EQ(b[50 + 2 * PG - 1], pattern(2 * PG - 1));
    EXPECT_EQ(mmap_unmap(in, 3 * PG), 0);
    EXPECT_EQ(mmap_unmap(out, 3 * PG), 0);
}

TEST(Touch, BuffersOutsideTheMappingsAreLeftAlone)
{
    char local[64] = {};
    EXPECT_EQ(mmap_touch(local, sizeof local, true), nullptr);
    EXPECT_EQ(mmap_touch(reinterpret_cast<void *>(16), 4096, true), nullptr);
    EXPECT_EQ(mmap_touch(local, 0, false), nullptr);
    GlobalLock held;
    EXPECT_EQ(gpData->mmap->pins, nullptr);
}

/* A discard waits for a call that writes into its pages. */
TEST(Touch, DiscardWaitsForThePinnedCall)
{
    auto *p = static_cast<unsigned char *>(
        mmap_map(nullptr, 2 * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(p, MAP_FAILED);
    MemPin *pin = mmap_touch(p, PG, true);
    ASSERT_TRUE(pin);
    p[0] = 9;
    std::atomic<int> done{0};
    std::thread t([&] { done = mmap_advise(p, 2 * PG, MADV_DONTNEED) == 0 ? 1 : 2; });
    EXPECT_EQ(p[0], 9); /* still the pinned call's */
    mmap_untouch(pin);
    t.join();
    EXPECT_EQ(done.load(), 1);
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(mmap_unmap(p, 2 * PG), 0);
}


/* Every mapping record, copy for a child and pin is a whole block the
 * arena walk can account for, while they live and after they are gone. */
TEST(Records, TheArenaStaysWholeAroundMappingsForksAndPins)
{
    TempFile f(4 * PG);
    auto *sh = static_cast<unsigned char *>(
        mmap_map(nullptr, 4 * PG, PROT_READ | PROT_WRITE, MAP_SHARED, f.fd, 0));
    auto *pr = static_cast<unsigned char *>(
        mmap_map(nullptr, 4 * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(sh, MAP_FAILED);
    ASSERT_NE(pr, MAP_FAILED);
    sh[0] = 1;
    pr[0] = 1;
    MemPin *pin = mmap_touch(sh + PG, PG, true);
    ASSERT_TRUE(pin);
    {
        GlobalLock held;
        EXPECT_EQ(ts::ArenaCheck().run(), "");
    }
    int st = wait_status(fork_child([&] {
        sh[2 * PG] = 2;
        pr[2 * PG] = 2;
        GlobalLock held;
        return ts::ArenaCheck().run().empty() ? 0 : 2;
    }));
    EXPECT_EQ(st, 0);
    mmap_untouch(pin);
    EXPECT_EQ(mmap_unmap(sh, 4 * PG), 0);
    EXPECT_EQ(mmap_unmap(pr, 4 * PG), 0);
    GlobalLock held;
    EXPECT_EQ(ts::ArenaCheck().run(), "");
    EXPECT_EQ(gpData->mmap->gifts, nullptr);
    EXPECT_EQ(gpData->mmap->pins, nullptr);
}

} // namespace

namespace {

/* A process killed with SIGKILL runs no exit list: whoever reaps it gives
 * up its mapping records.  Its own shared mapping, private mapping and
 * pinned buffer go; the mapping it inherited stays its parent's, and its
 * store into that one still reaches the file through the parent. */
TEST(Reap, AKilledProcessGivesUpItsMappings)
{
    TempFile inherited(2 * PG), own(2 * PG);
    auto *p = static_cast<unsigned char *>(
        mmap_map(nullptr, 2 * PG, PROT_READ | PROT_WRITE, MAP_SHARED, inherited.fd, 0));
    ASSERT_NE(p, MAP_FAILED);
    p[0] = 1;
    Pipe ready;
    pid_t child = fork_child([&] {
        auto *q = static_cast<unsigned char *>(
            mmap_map(nullptr, 2 * PG, PROT_READ | PROT_WRITE, MAP_SHARED, own.fd, 0));
        auto *r = static_cast<unsigned char *>(
            mmap_map(nullptr, 4 * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (q == MAP_FAILED || r == MAP_FAILED)
            return 2;
        q[0] = 3;
        r[0] = 4;
        p[PG] = 7;
        if (!mmap_touch(q + PG, PG, true))
            return 3;
        ready.put();
        for (;;)
            pause();
    });
    char c;
    ASSERT_EQ(read(ready.fd[0], &c, 1), 1);
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int st = wait_status(child);
    ASSERT_TRUE(WIFSIGNALED(st));
    {
        GlobalLock held;
        ASSERT_TRUE(reap_if_gone(child));
    }
    {
        GlobalLock held;
        for (MemMap *m = gpData->mmaps; m; m = m->next)
            EXPECT_NE(m->sh()->pid, child) << "a shared record still names the dead process";
        for (MemPin *pin = gpData->mmap->pins; pin; pin = pin->next)
            EXPECT_NE(pin->pid, child) << "a pin of the dead process is left";
        EXPECT_EQ(ts::ArenaCheck().run(), "");
    }
    EXPECT_EQ(mmap_sync(p, 0, MS_SYNC), 0);
    EXPECT_EQ(file_bytes(inherited.path)[PG], 7);
    EXPECT_EQ(mmap_unmap(p, 2 * PG), 0);
    GlobalLock held;
    EXPECT_EQ(ts::ArenaCheck().run(), "");
}

} // namespace

namespace {

/* ---- holds of killed processes ------------------------------------------ */

/* Bytes of the shared heap in use, after every dead process is reaped. */
size_t arena_used()
{
    GlobalLock held;
    reap_all_gone();
    _HEAPSTATS stats;
    if (_ustats(gpData->heap, &stats) != 0)
        return 0;
    return stats._used;
}

/* Processes that hold a shared mapping and are SIGKILLed: each forked
 * child of the parent (and, where asked, a grandchild of each) touches
 * and stores, says it is ready and waits to be killed. */
struct HoldCase {
    const char *name;
    bool anon;
    int children;
    bool grandchildren;
    bool parent_leaves; /* the parent unmaps before the kill: the dead are the last holders */
    bool sibling;       /* a live child holds too and reaps the dead at the same time */
};

const HoldCase hold_cases[] = {
    {"FileOneChild", false, 1, false, false, false},
    {"AnonymousTwoChildren", true, 2, false, false, false},
    {"FileChildAndGrandchild", false, 1, true, false, false},
    {"AnonymousChildrenAndGrandchildren", true, 2, true, false, false},
    {"FileLastHoldersKilled", false, 2, false, true, false},
    {"AnonymousLastHoldersKilled", true, 1, true, true, false},
    {"FileLiveSiblingReapsToo", false, 2, false, false, true},
};

class KilledHolders : public testing::TestWithParam<HoldCase> {};

constexpr size_t HOLD_PAGES = 8;

/* The byte that process k (0 the parent) stores, at the start of page k. */
unsigned char mark(size_t k)
{
    return static_cast<unsigned char>(0x40 + k);
}

TEST_P(KilledHolders, GiveUpExactlyTheirHolds)
{
    const HoldCase &c = GetParam();
    /* the write-back thread and whatever else a first mapping starts,
     * before the baseline */
    {
        TempFile warm(PG);
        void *w = mmap_map(nullptr, PG, PROT_READ | PROT_WRITE, MAP_SHARED, warm.fd, 0);
        ASSERT_NE(w, MAP_FAILED);
        ASSERT_EQ(mmap_unmap(w, PG), 0);
    }
    const size_t baseline = arena_used();

    TempFile f(HOLD_PAGES * PG);
    auto *p = static_cast<unsigned char *>(
        mmap_map(nullptr, HOLD_PAGES * PG, PROT_READ | PROT_WRITE,
                 MAP_SHARED | (c.anon ? MAP_ANONYMOUS : 0), c.anon ? -1 : f.fd, 0));
    ASSERT_NE(p, MAP_FAILED);
    const uintptr_t base = reinterpret_cast<uintptr_t>(p);
    p[0] = mark(0);

    /* Every doomed process writes its pid here once it has stored. */
    Pipe ready, to_sibling;
    pid_t sibling = -1;
    std::vector<pid_t> dead;
    if (c.sibling) {
        sibling = fork_child([&] {
            if (!to_sibling.get())
                return 2;
            /* noticed here and in the parent at once: given back once */
            GlobalLock held;
            reap_all_gone();
            MemMap *m = find_mmap(base, base + 1, nullptr, nullptr);
            return m && m->sh()->refcnt == 2 ? 0 : 3;
        });
    }
    std::vector<pid_t> children;
    for (int i = 0; i < c.children; i++) {
        const size_t k = size_t(1 + 2 * i);
        children.push_back(fork_child([&, k] {
            pid_t grandchild = -1;
            if (c.grandchildren) {
                grandchild = fork();
                if (grandchild == 0) {
                    p[(k + 1) * PG] = mark(k + 1);
                    const pid_t self = getpid();
                    if (write(ready.fd[1], &self, sizeof self) != sizeof self)
                        _exit(2);
                    for (;;)
                        pause();
                }
                if (grandchild < 0)
                    return 2;
            }
            p[k * PG] = mark(k);
            const pid_t self = getpid();
            if (write(ready.fd[1], &self, sizeof self) != sizeof self)
                return 3;
            /* the grandchild is killed first, and reaped here */
            if (grandchild > 0)
                waitpid(grandchild, nullptr, 0);
            for (;;)
                pause();
        }));
    }
    const size_t doomed = size_t(c.children) * (c.grandchildren ? 2 : 1);
    std::vector<size_t> stored; /* the pages the doomed stored into */
    for (int i = 0; i < c.children; i++) {
        stored.push_back(size_t(1 + 2 * i));
        if (c.grandchildren)
            stored.push_back(size_t(2 + 2 * i));
    }
    for (size_t i = 0; i < doomed; i++) {
        pid_t pid;
        ASSERT_EQ(read(ready.fd[0], &pid, sizeof pid), ssize_t(sizeof pid));
        dead.push_back(pid);
    }
    {
        GlobalLock held;
        MemMap *m = find_mmap(base, base + 1, nullptr, nullptr);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->sh()->refcnt, int32_t(1 + doomed + (c.sibling ? 1 : 0)));
        EXPECT_EQ(ts::ArenaCheck().run(), "");
    }
    if (c.parent_leaves) {
        ASSERT_EQ(mmap_unmap(p, HOLD_PAGES * PG), 0);
        ASSERT_TRUE(record_of(p)) << "the children hold it still";
    }

    /* grandchildren first (their parents reap them), then the children */
    for (pid_t pid : dead)
        if (std::find(children.begin(), children.end(), pid) == children.end()) {
            ASSERT_EQ(kill(pid, SIGKILL), 0);
            EXPECT_TRUE(poll_until([&] { return kill(pid, 0) != 0 && errno == ESRCH; }));
        }
    for (pid_t pid : children) {
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        EXPECT_TRUE(WIFSIGNALED(wait_status(pid)));
    }
    if (c.sibling) {
        ASSERT_TRUE(to_sibling.put());
    }
    {
        GlobalLock held;
        reap_all_gone();
    }
    if (c.sibling) {
        EXPECT_EQ(wait_status(sibling), 0) << "the sibling saw another count";
    }

    if (c.parent_leaves) {
        EXPECT_FALSE(record_of(p)) << "a record nobody holds is left";
        /* the kernel's object goes with its holders' slots: asked for it
         * now, the kernel reaps them first and finds none */
        EXPECT_TRUE(poll_until([&] { return DosGetSharedMem(p, PAG_READ) == ERROR_INVALID_ADDRESS; }));
    } else {
        {
            GlobalLock held;
            MemMap *m = find_mmap(base, base + 1, nullptr, nullptr);
            ASSERT_TRUE(m);
            EXPECT_EQ(m->sh()->refcnt, 1) << "holds of the dead are still counted";
            EXPECT_TRUE(m->sh()->pid == -1 || m->sh()->pid == getpid());
            EXPECT_EQ(ts::ArenaCheck().run(), "");
        }
        /* the dead's stores, and the parent's after their deaths */
        for (size_t k : stored)
            EXPECT_EQ(p[k * PG], mark(k)) << "page " << k;
        p[(HOLD_PAGES - 1) * PG] = mark(HOLD_PAGES - 1);
        p[0] = mark(HOLD_PAGES);
        ASSERT_EQ(mmap_unmap(p, HOLD_PAGES * PG), 0);
        EXPECT_FALSE(record_of(p));
        if (!c.anon) {
            std::vector<unsigned char> b = file_bytes(f.path);
            ASSERT_EQ(b.size(), HOLD_PAGES * PG);
            EXPECT_EQ(b[0], mark(HOLD_PAGES));
            EXPECT_EQ(b[(HOLD_PAGES - 1) * PG], mark(HOLD_PAGES - 1));
            for (size_t k : stored)
                EXPECT_EQ(b[k * PG], mark(k)) << "a dead holder's store, page " << k;
        }
    }
    EXPECT_EQ(arena_used(), baseline);
    GlobalLock held;
    EXPECT_EQ(ts::ArenaCheck().run(), "");
    EXPECT_EQ(gpData->mmap->gifts, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Table, KilledHolders, testing::ValuesIn(hold_cases),
                         [](const testing::TestParamInfo<HoldCase> &i) { return i.param.name; });

/* /dev/zero maps as anonymous memory, through the library as through the
 * host: zeros, stores private or shared with a forked child as asked,
 * and the host's checks of the descriptor's access mode. */
using Mapper = void *(*)(void *, size_t, int, int, int, off_t);

void *host_map(void *a, size_t len, int prot, int flags, int fd, off_t off)
{
    const long rc = syscall(SYS_mmap, a, len, prot, flags, fd, off);
    return rc == -1 ? MAP_FAILED : reinterpret_cast<void *>(rc);
}

int host_unmap(void *a, size_t len)
{
    return int(syscall(SYS_munmap, a, len));
}

struct ZeroCase {
    const char *name;
    Mapper map;
    int (*unmap)(void *, size_t);
};

const ZeroCase zero_cases[] = {
    {"Library", mmap_map, mmap_unmap},
    {"Host", host_map, host_unmap},
};

class DevZero : public testing::TestWithParam<ZeroCase> {};

TEST_P(DevZero, IsAnonymousMemory)
{
    const ZeroCase &c = GetParam();
    const int rw = open("/dev/zero", O_RDWR);
    const int ro = open("/dev/zero", O_RDONLY);
    const int wo = open("/dev/zero", O_WRONLY);
    ASSERT_GE(rw, 0);
    ASSERT_GE(ro, 0);
    ASSERT_GE(wo, 0);
    auto *priv = static_cast<unsigned char *>(
        c.map(nullptr, 3 * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE, ro, PG));
    auto *shr = static_cast<unsigned char *>(
        c.map(nullptr, 3 * PG, PROT_READ | PROT_WRITE, MAP_SHARED, rw, 0));
    ASSERT_NE(priv, MAP_FAILED);
    ASSERT_NE(shr, MAP_FAILED);
    EXPECT_EQ(priv[0] | priv[2 * PG + 7] | shr[PG] | shr[3 * PG - 1], 0);
    priv[5] = 1;
    shr[5] = 1;
    int st = wait_status(fork_child([&] {
        if (priv[5] != 1 || shr[5] != 1 || priv[PG] != 0)
            return 2;
        priv[PG] = 9; /* the child's own copy */
        shr[PG] = 9;  /* the parent's too */
        return 0;
    }));
    EXPECT_EQ(st, 0);
    EXPECT_EQ(priv[PG], 0);
    EXPECT_EQ(shr[PG], 9);
    /* nothing of it reaches the device, which reads zeros still */
    unsigned char b = 1;
    EXPECT_EQ(pread(rw, &b, 1, 0), 1);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(c.unmap(priv, 3 * PG), 0);
    EXPECT_EQ(c.unmap(shr, 3 * PG), 0);

    struct Refused {
        int fd, flags, prot;
    } refused[] = {
        {wo, MAP_PRIVATE, PROT_READ},
        {wo, MAP_SHARED, PROT_READ},
        {ro, MAP_SHARED, PROT_READ | PROT_WRITE},
    };
    for (const Refused &r : refused) {
        errno = 0;
        EXPECT_EQ(c.map(nullptr, PG, r.prot, r.flags, r.fd, 0), MAP_FAILED) << r.fd;
        EXPECT_EQ(errno, EACCES) << r.fd;
    }
    errno = 0;
    EXPECT_EQ(c.map(nullptr, PG, PROT_READ, MAP_PRIVATE, rw, 1), MAP_FAILED);
    EXPECT_EQ(errno, EINVAL);
    close(rw);
    close(ro);
    close(wo);
}

INSTANTIATE_TEST_SUITE_P(Table, DevZero, testing::ValuesIn(zero_cases),
                         [](const testing::TestParamInfo<ZeroCase> &i) { return i.param.name; });

} // namespace

/* Private and shared memory in one process: page states, what DosQueryMem
 * reports of them, what the pages allow, and the errors. */
#include <gtest/gtest.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <ostream>
#include <string>
#include <vector>

#include "gate.h"
#include "kernel_support.h"
#include "memory.h"
#include "process.h"
#include "system.h"
#include "temp_file.h"

namespace {

// Checks how private, named and giveable allocations behave page by page: each parameterised case
// runs once for every kind, and the plain tests cover what concerns one kind or the shared address
// range. An allocation is made by Alloc and freed at scope end, its reported state is read through
// query, and the kt helpers then touch the pages, so that a report is compared with what an access
// really does. The mprotect tests pass record_host in place of the host's call; its records
// collect in host_calls, which has to be cleared before a test compares it.
constexpr size_t PG = 4096;
constexpr ULONG RW = PAG_READ | PAG_WRITE;

// Named and Giveable are both shared memory: one is made with a name, the other without a name and
// with OBJ_GIVEABLE.
enum class Kind { Private, Named, Giveable };

const char *kind_text(Kind k)
{
    return k == Kind::Private ? "Private" : k == Kind::Named ? "Named" : "Giveable";
}

// The test framework appends this text to each case's name, so it has to be unique per kind and
// hold only letters, digits and underscores.
std::string kind_name(const testing::TestParamInfo<Kind> &i)
{
    return kind_text(i.param);
}

/* What the test listing shows for a case. */
void PrintTo(Kind k, std::ostream *os)
{
    *os << kind_text(k);
}

/* An allocation of the kind under test, freed at the end. */
struct Alloc {
    char *p = nullptr;
    // Kept for the test to check, since a fatal assertion cannot be used in a constructor. A test
    // has to assert it before it uses p.
    APIRET rc;
    Alloc(Kind k, size_t cb, ULONG flag)
    {
        // Counts every Alloc in the process, whatever its kind, so that no two named objects
        // collide: the first name ends in PAGES0, the next in PAGES1. A fixed name could meet
        // ERROR_ALREADY_EXISTS while an earlier object still lives.
        static int n;
        void *v = nullptr;
        std::string name = "\\SHAREMEM\\TEST\\PAGES" + std::to_string(n++);
        if (k == Kind::Private)
            rc = DosAllocMem(&v, cb, flag);
        else if (k == Kind::Named)
            rc = DosAllocSharedMem(&v, name.c_str(), cb, flag);
        else
            rc = DosAllocSharedMem(&v, nullptr, cb, flag | OBJ_GIVEABLE);
        p = static_cast<char *>(v);
    }
    ~Alloc()
    {
        // p is null when the constructor's call stored no address, and then there is nothing to
        // give back.
        if (p)
            DosFreeMem(p);
    }
};

class PageState : public testing::TestWithParam<Kind> {
protected:
    // The bit a query reports on top of the page state for shared kinds. Adding it to each
    // expected value lets one table serve all three kinds.
    ULONG shared() const
    {
        return GetParam() == Kind::Private ? 0 : PAG_SHARED;
    }
    /* attributes and run length in pages of a query at p for cb bytes */
    std::pair<ULONG, size_t> query(void *p, size_t cb)
    {
        ULONG attr = 0;
        // cb goes in as the length asked about and comes back as the length of the run of like
        // pages. It is this function's own copy, so the caller's value stays as it was.
        EXPECT_EQ(DosQueryMem(p, &cb, &attr), NO_ERROR);
        // The run is counted in whole pages even where the query starts inside one, which makes
        // the division below exact.
        EXPECT_EQ(cb % PG, 0u);
        return {attr, cb / PG};
    }
};

TEST_P(PageState, ReserveCommitDecommitProtectPerPage)
{
    Alloc a(GetParam(), 8 * PG, RW);
    ASSERT_EQ(a.rc, NO_ERROR);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a.p) % PG, 0u);
    // With no page committed all eight are alike, so one query covers them in a single run; the
    // base bit comes from starting at the first page.
    EXPECT_EQ(query(a.p, 8 * PG), std::make_pair(PAG_BASE | shared(), size_t(8)))
        << "reserved, not committed";

    // The steps run in order and build on each other: page 3 can only be decommitted because the
    // first step committed it. They leave page 0 reserved, 1 read-write, 2 read-only, 3 to 5
    // reserved, 6 read-only and 7 read-write.
    struct Step {
        int page, n;
        ULONG flag;
    } steps[] = {
        {1, 3, PAG_COMMIT | PAG_DEFAULT}, /* pages 1-3 committed read-write */
        {2, 1, PAG_READ},                 /* page 2 read-only */
        {3, 1, PAG_DECOMMIT},             /* page 3 reserved again */
        {6, 1, PAG_COMMIT | PAG_READ},    /* page 6 committed read-only */
        {7, 1, PAG_COMMIT | PAG_WRITE},
        {7, 1, PAG_DEFAULT},              /* back to the allocation's access */
    };
    for (const Step &s : steps)
        ASSERT_EQ(DosSetMem(a.p + s.page * PG, s.n * PG, s.flag), NO_ERROR) << s.page;

    // A run ends at the first page whose state differs, at the end of the bytes asked for, or at
    // the end of the object. For example, 4096 bytes from 3 * PG + 10 are bytes 12298 to 16393;
    // page 4 starts at 16384, so two pages are touched and the run is 2.
    struct Expect {
        size_t offset, cb;
        ULONG attr;
        size_t run;
    } expect[] = {
        {0, 8 * PG, PAG_BASE, 1},
        {PG, 8 * PG, PAG_COMMIT | RW, 1},
        {2 * PG, 6 * PG, PAG_COMMIT | PAG_READ, 1},
        {3 * PG, 5 * PG, 0, 3},          /* pages 3, 4 and 5 alike */
        {3 * PG + 10, PG, 0, 2},         /* the bytes touch pages 3 and 4 */
        {3 * PG, 1, 0, 1},               /* no further than asked */
        {6 * PG, 2 * PG, PAG_COMMIT | PAG_READ, 1},
        {7 * PG + 4095, 1, PAG_COMMIT | RW, 1},
        {7 * PG, 100 * PG, PAG_COMMIT | RW, 1}, /* never past the object */
    };
    for (const Expect &e : expect)
        EXPECT_EQ(query(a.p + e.offset, e.cb), std::make_pair(e.attr | shared(), e.run))
            << "at offset " << e.offset << " for " << e.cb;

    /* what the pages allow is what they say */
    EXPECT_TRUE(kt::can_write(a.p + PG, 1));
    EXPECT_TRUE(kt::can_read(a.p + 2 * PG));
    EXCEPTIONREPORTRECORD r;
    // The volatile access keeps the compiler from dropping the store. The offset of 8 shows that
    // the record carries the exact address touched and not the start of its page.
    EXPECT_FALSE(kt::guarded([&] { *(volatile char *)(a.p + 2 * PG + 8) = 1; }, &r));
    EXPECT_EQ(r.ExceptionNum, XCPT_ACCESS_VIOLATION);
    EXPECT_EQ(r.ExceptionInfo[0], XCPT_WRITE_ACCESS);
    EXPECT_EQ(r.ExceptionInfo[1], reinterpret_cast<uintptr_t>(a.p + 2 * PG + 8));
    // Volatile, so that the read in the lambda is really made although its value is not used.
    volatile char sink;
    EXPECT_FALSE(kt::guarded([&] { sink = *(volatile char *)(a.p + 3 * PG); }, &r));
    EXPECT_EQ(r.ExceptionInfo[0], XCPT_READ_ACCESS) << "a decommitted page";
    EXPECT_FALSE(kt::can_read(a.p));
}

/* The runtime's mprotect, with a stand-in for the host's call that
 * records what reaches it and changes nothing. */
struct HostCall {
    void *addr;
    size_t len;
    int prot;
    // Lets a whole vector of recorded calls be compared with an expected one in a single check.
    bool operator==(const HostCall &) const = default;
};
// Grows with each recorded call and is not reset by record_host. A forked child appends to its own
// copy.
std::vector<HostCall> host_calls;

int record_host(void *addr, size_t len, int prot)
{
    host_calls.push_back({addr, len, prot});
    // Zero is what a successful mprotect returns, so the caller carries on as if the host had done
    // the work.
    return 0;
}

/* PROT_NONE is a state of the kernel's pages: committed, without access,
 * with the contents kept for the protection that opens them again; a
 * reserved page is committed with what was asked.  Only what lies past
 * the allocation reaches the host. */
TEST_P(PageState, ProtectionNoneIsAPageStateThatKeepsTheContents)
{
    Alloc a(GetParam(), 4 * PG, RW);
    ASSERT_EQ(a.rc, NO_ERROR);
    // Pages 0 and 1 are committed and get the values 7 and 8; pages 2 and 3 stay reserved for the
    // later steps.
    ASSERT_EQ(DosSetMem(a.p, 2 * PG, PAG_COMMIT | PAG_DEFAULT), NO_ERROR);
    *reinterpret_cast<uint32_t *>(a.p) = 7;
    *reinterpret_cast<uint32_t *>(a.p + PG) = 8;
    host_calls.clear();
    ASSERT_EQ(kern::mem_protect(a.p, 2 * PG, PROT_NONE, record_host), 0);
    // Four pages are asked for but the run is 2: the closed pages still carry PAG_COMMIT, without
    // an access bit, while the reserved pages after them do not.
    EXPECT_EQ(query(a.p, 4 * PG), std::make_pair(PAG_COMMIT | PAG_BASE | shared(), size_t(2)));
    EXPECT_FALSE(kt::can_read(a.p));
    EXPECT_FALSE(kt::can_read(a.p + PG));
    /* the OS/2 call still wants an access for a protection change */
    EXPECT_EQ(DosSetMem(a.p, PG, 0), ERROR_INVALID_PARAMETER);
    /* a bit the kernel's pages do not know changes nothing */
    errno = 0;
    EXPECT_EQ(kern::mem_protect(a.p, PG, PROT_READ | PROT_GROWSDOWN, record_host), -1);
    EXPECT_EQ(errno, EINVAL);
    // Had the refused call applied its PROT_READ part, this read would succeed.
    EXPECT_FALSE(kt::can_read(a.p));
    /* a reserved page, opened: zero */
    ASSERT_EQ(kern::mem_protect(a.p + 2 * PG, PG, PROT_READ, record_host), 0);
    EXPECT_EQ(query(a.p + 2 * PG, PG), std::make_pair(PAG_COMMIT | PAG_READ | shared(), size_t(1)));
    // Starts at 1 so that the zero checked below has to come from the page.
    uint32_t v = 1;
    EXPECT_TRUE(kt::can_read(a.p + 2 * PG, &v));
    EXPECT_EQ(v, 0u);
    /* opened again: what the pages held */
    ASSERT_EQ(kern::mem_protect(a.p, 2 * PG, PROT_READ, record_host), 0);
    EXPECT_TRUE(kt::can_read(a.p, &v));
    EXPECT_EQ(v, 7u);
    EXPECT_TRUE(kt::can_read(a.p + PG, &v));
    EXPECT_EQ(v, 8u);
    EXPECT_FALSE(kt::can_write(a.p, 1));
    ASSERT_EQ(kern::mem_protect(a.p, PG, PROT_READ | PROT_WRITE, record_host), 0);
    EXPECT_TRUE(kt::can_write(a.p, 9));
    // Every change so far lay within the allocation, so none may have been handed on.
    EXPECT_TRUE(host_calls.empty());
    /* the last page is the kernel's, the one after it not */
    ASSERT_EQ(kern::mem_protect(a.p + 3 * PG, 2 * PG, PROT_READ, record_host), 0);
    // The range covered pages 3 and 4 of a four-page allocation. The kernel takes page 3, and the
    // host gets one call for the rest: it starts at 4 * PG, is one page long and has the same
    // protection.
    EXPECT_EQ(host_calls, (std::vector<HostCall>{{a.p + 4 * PG, PG, PROT_READ}}));
    EXPECT_EQ(query(a.p + 3 * PG, PG), std::make_pair(PAG_COMMIT | PAG_READ | shared(), size_t(1)));
}

/* A private allocation made PROT_NONE stays so in a forked child, and its
 * contents come back with access there as here. */
TEST(MemPrivate, ProtectionNoneReachesAForkedChild)
{
    void *v = nullptr;
    ASSERT_EQ(DosAllocMem(&v, PG, RW | PAG_COMMIT), NO_ERROR);
    char *p = static_cast<char *>(v);
    *reinterpret_cast<uint32_t *>(p) = 0x55;
    ASSERT_EQ(kern::mem_protect(p, PG, PROT_NONE, record_host), 0);
    // A failed expectation in the child would be recorded only in the child's memory, so it
    // reports by exit code: 1 if the page was readable after the fork, 2 if it could not be
    // opened, 3 if the contents were wrong.
    const int st = ts::wait_status(kt::kfork_child([p] {
        if (kt::can_read(p))
            return 1;
        uint32_t got = 0;
        if (kern::mem_protect(p, PG, PROT_READ, record_host) != 0 || !kt::can_read(p, &got))
            return 2;
        return got == 0x55 ? 0 : 3;
    }));
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 0);
    // The child opened its page for reading; the parent's must still be closed, because the state
    // of private pages is not shared after a fork.
    EXPECT_FALSE(kt::can_read(p)) << "the child's change was its own";
    EXPECT_EQ(DosFreeMem(p), NO_ERROR);
}

TEST_P(PageState, CommittedPagesReadZeroAlsoAfterDecommit)
{
    Alloc a(GetParam(), 3 * PG, RW | PAG_COMMIT);
    ASSERT_EQ(a.rc, NO_ERROR);
    EXPECT_EQ(query(a.p, 3 * PG), std::make_pair(PAG_BASE | PAG_COMMIT | RW | shared(), size_t(3)));
    for (size_t i = 0; i < 3 * PG; i++)
        ASSERT_EQ(a.p[i], 0) << i;
    // A pattern other than zero, so that zeros found later prove the page was renewed. 0x5a is
    // below 0x80 and therefore compares equal whether char is signed or not.
    memset(a.p, 0x5a, 3 * PG);
    // Pages 0 and 1 are given up and only page 1 is committed again, so the loop below must stay
    // within page 1: page 0 has no access.
    ASSERT_EQ(DosSetMem(a.p, 2 * PG, PAG_DECOMMIT), NO_ERROR);
    ASSERT_EQ(DosSetMem(a.p + PG, PG, PAG_COMMIT | PAG_DEFAULT), NO_ERROR);
    for (size_t i = PG; i < 2 * PG; i++)
        ASSERT_EQ(a.p[i], 0) << "recommitted page at " << i;
    EXPECT_EQ(a.p[2 * PG], 0x5a) << "the page left committed keeps its contents";
    /* committing a committed page only changes its access */
    ASSERT_EQ(DosSetMem(a.p + 2 * PG, PG, PAG_COMMIT | PAG_READ), NO_ERROR);
    EXPECT_EQ(a.p[2 * PG + 1], 0x5a);
}

TEST_P(PageState, BadRequestsChangeNothing)
{
    Alloc a(GetParam(), 4 * PG, RW);
    ASSERT_EQ(a.rc, NO_ERROR);
    ASSERT_EQ(DosSetMem(a.p, PG, PAG_COMMIT | PAG_DEFAULT), NO_ERROR);
    // All cases run against one state, page 0 committed and pages 1 to 3 reserved. Since a refused
    // call leaves that state alone, no case depends on those before it.
    struct Case {
        size_t offset, cb;
        ULONG flag;
        APIRET rc;
    } cases[] = {
        {PG, PG, PAG_READ, ERROR_ACCESS_DENIED},          /* access of a reserved page */
        {0, 2 * PG, PAG_READ, ERROR_ACCESS_DENIED},       /* one of them reserved */
        {0, 5 * PG, PAG_COMMIT | RW, ERROR_INVALID_ADDRESS}, /* past the object */
        {0, PG, PAG_COMMIT | PAG_DECOMMIT, ERROR_INVALID_PARAMETER},
        {0, PG, PAG_GUARD | RW, ERROR_INVALID_PARAMETER},
        {0, PG, 0, ERROR_INVALID_PARAMETER},
        {0, PG, PAG_DEFAULT | PAG_READ, ERROR_INVALID_PARAMETER},
        {0, PG, 0x80000 | PAG_READ, ERROR_INVALID_PARAMETER},
        {0, 0, PAG_READ, ERROR_INVALID_PARAMETER},
    };
    for (const Case &c : cases)
        EXPECT_EQ(DosSetMem(a.p + c.offset, c.cb, c.flag), c.rc) << c.offset << " " << c.flag;
    // Asks about all four pages. The answer of one page shows that no refused commit reached the
    // pages behind the first.
    size_t cb = 4 * PG;
    ULONG attr;
    ASSERT_EQ(DosQueryMem(a.p, &cb, &attr), NO_ERROR);
    EXPECT_EQ(attr, PAG_BASE | PAG_COMMIT | RW | shared());
    EXPECT_EQ(cb, PG);
    EXPECT_TRUE(kt::can_write(a.p, 7)) << "the first page is as it was";
    EXPECT_EQ(DosFreeMem(a.p + PG), ERROR_INVALID_ADDRESS) << "not the base";
    cb = 0;
    EXPECT_EQ(DosQueryMem(a.p, &cb, &attr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosQueryMem(a.p, nullptr, &attr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosQueryMem(a.p, &cb, nullptr), ERROR_INVALID_PARAMETER);
}

TEST_P(PageState, FreedAddressesAreFree)
{
    // Outlives the inner block, whose end runs Alloc's destructor. The address is then queried
    // after the free.
    void *p;
    {
        Alloc a(GetParam(), 2 * PG, RW | PAG_COMMIT);
        ASSERT_EQ(a.rc, NO_ERROR);
        p = a.p;
        a.p[0] = 1;
    }
    size_t cb = PG;
    ULONG attr = 0;
    // A query of a free address succeeds and reports PAG_FREE, whereas freeing it or setting its
    // pages is an error.
    ASSERT_EQ(DosQueryMem(p, &cb, &attr), NO_ERROR);
    EXPECT_EQ(attr, PAG_FREE);
    EXPECT_EQ(DosFreeMem(p), ERROR_INVALID_ADDRESS);
    EXPECT_EQ(DosSetMem(p, PG, PAG_COMMIT | RW), ERROR_INVALID_ADDRESS);
    /* private addresses go back to the system, which may hand them out
     * again; the fixed range stays reserved */
    if (GetParam() != Kind::Private) {
        EXPECT_FALSE(kt::can_read(p));
    }
}

/* A change over pages whose states differ from page to page, more of
 * them than one saved piece of a change holds: every page gets the new
 * state, none outside the range does, and a change that fails leaves
 * all of them as they were. */
TEST_P(PageState, ChangeOverManyDifferentPagesReachesEveryPage)
{
    constexpr size_t N = 1200;
    Alloc a(GetParam(), N * PG, RW | PAG_COMMIT);
    ASSERT_EQ(a.rc, NO_ERROR);
    // Pages 1, 5, 9 and so on become read-only, pages 3, 7, 11 and so on are decommitted, and even
    // pages stay read-write, so neighbours within the changed range always differ. Pages 0 and
    // 1199 are left out to show whether a change spills over its ends.
    for (size_t i = 1; i < N - 1; i += 2)
        ASSERT_EQ(DosSetMem(a.p + i * PG, PG, i % 4 == 1 ? PAG_READ : PAG_DECOMMIT), NO_ERROR);
    // The order matters. The refusal needs the decommitted pages still there; the commit then
    // makes all pages alike, and read-only and decommit start from that.
    const struct {
        const char *what;
        ULONG flag;
        APIRET rc;
        ULONG after; /* of pages [1, N - 1) */
    } steps[] = {
        {"access on decommitted pages is refused", PAG_READ, ERROR_ACCESS_DENIED, 0},
        {"commit with access", PAG_COMMIT | RW, NO_ERROR, PAG_COMMIT | RW},
        {"read-only", PAG_READ, NO_ERROR, PAG_COMMIT | PAG_READ},
        {"decommit", PAG_DECOMMIT, NO_ERROR, 0},
    };
    for (const auto &c : steps) {
        ASSERT_EQ(DosSetMem(a.p + PG, (N - 2) * PG, c.flag), c.rc) << c.what;
        if (c.rc != NO_ERROR) {
            // Pages 1, 3 and 2 stand for the three mixed states, read-only, decommitted and
            // read-write, and each must have survived the refusal.
            EXPECT_EQ(query(a.p + PG, PG).first & (PAG_COMMIT | RW), ULONG(PAG_COMMIT | PAG_READ))
                << c.what;
            EXPECT_EQ(query(a.p + 3 * PG, PG).first & PAG_COMMIT, 0u) << c.what;
            EXPECT_EQ(query(a.p + 2 * PG, PG).first & (PAG_COMMIT | RW), ULONG(PAG_COMMIT | RW)) << c.what;
            // After a refusal the pages still differ from one to the next, so the single-run
            // checks below do not apply.
            continue;
        }
        const std::pair<ULONG, size_t> run = query(a.p + PG, (N - 2) * PG);
        EXPECT_EQ(run.first & (PAG_COMMIT | RW), c.after) << c.what;
        // One run of 1198 pages is possible only if every page in the range has the same state, so
        // this single query checks them all.
        EXPECT_EQ(run.second, N - 2) << c.what;
        EXPECT_EQ(query(a.p, PG).first & (PAG_COMMIT | RW), ULONG(PAG_COMMIT | RW)) << c.what;
        EXPECT_EQ(query(a.p + (N - 1) * PG, PG).first & (PAG_COMMIT | RW), ULONG(PAG_COMMIT | RW))
            << c.what;
        // Stores into every page while the state allows it, so that the access is shown to be real
        // and not only reported. The later steps take it away again.
        if (c.after & PAG_WRITE)
            for (size_t i = 1; i < N - 1; i++)
                a.p[i * PG] = 1;
    }
}

/* ---- pages committed with a file's bytes ------------------------------ */

/* A file that holds bytes. */
struct File : ts::TempFile {
    explicit File(const std::vector<uint8_t> &bytes)
    {
        // A short write would make every later comparison meaningless, and a constructor cannot
        // fail the test, so the process stops here.
        if (pwrite(fd, bytes.data(), bytes.size(), 0) != ssize_t(bytes.size()))
            abort();
    }
};

TEST_P(PageState, FillCommitsWithTheFilesBytesAndTheAccessAskedFor)
{
    Alloc a(GetParam(), 4 * PG, RW);
    ASSERT_EQ(a.rc, NO_ERROR);
    // Two and a half pages, 10240 bytes, so that the file ends in the middle of a page.
    std::vector<uint8_t> bytes(2 * PG + PG / 2);
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = uint8_t(i * 7 + 3);
    File f(bytes);
    /* from the file's second page on: past its end, zeros */
    ULONG got = 0;
    // The fill starts one page into both the allocation and the file, so an index into a.p is also
    // a file offset. From offset 4096 the file has 6144 bytes left, which is the count expected;
    // the other 6144 of the three pages must be zero.
    ASSERT_EQ(DosFillMem(a.p + PG, 3 * PG, PAG_READ, HFILE(f.fd), LONGLONG(PG), &got), NO_ERROR);
    EXPECT_EQ(got, ULONG(bytes.size() - PG));
    EXPECT_EQ(memcmp(a.p + PG, bytes.data() + PG, bytes.size() - PG), 0);
    for (size_t i = bytes.size(); i < 4 * PG; i++)
        ASSERT_EQ(a.p[i], 0) << i;
    EXPECT_EQ(query(a.p + PG, 3 * PG), std::make_pair(PAG_COMMIT | PAG_READ | shared(), size_t(3)));
    EXPECT_FALSE(kt::can_write(a.p + PG, 1)) << "the access asked for, not more";
    EXPECT_EQ(query(a.p, PG).first & PAG_COMMIT, 0u) << "the page before stays reserved";
    /* PAG_DEFAULT: the allocation's own */
    ASSERT_EQ(DosFillMem(a.p, PG, PAG_DEFAULT, HFILE(f.fd), 0, &got), NO_ERROR);
    EXPECT_EQ(got, PG);
    EXPECT_TRUE(kt::can_write(a.p, 1));
    // The cast is needed where char is signed: the last byte of the page is 4095 * 7 + 3 modulo
    // 256, which is 252, and a signed char would give -4.
    EXPECT_EQ(uint8_t(a.p[PG - 1]), bytes[PG - 1]);
}

TEST_P(PageState, FillThatIsRefusedChangesNothing)
{
    struct Case {
        const char *what;
        size_t at, cb; /* at: pages into the allocation */
        ULONG flag;
        // The table is built before the file is opened, so -2 marks where its descriptor is to be
        // put in. The one other value, 1000, stands for a descriptor that is not open.
        int fd; /* -2: the test's file */
        LONGLONG off;
        // When false, a null pointer is passed in place of the address of got.
        bool counted; /* a place for the count */
        APIRET rc;
    };
    const Case cases[] = {
        {"a committed page among them", 0, 2 * PG, PAG_READ, -2, 0, true, ERROR_ACCESS_DENIED},
        {"a commit flag", 2, PG, PAG_READ | PAG_COMMIT, -2, 0, true, ERROR_INVALID_PARAMETER},
        {"the default and an access", 2, PG, PAG_READ | PAG_DEFAULT, -2, 0, true,
         ERROR_INVALID_PARAMETER},
        {"a negative offset", 2, PG, PAG_READ, -2, -1, true, ERROR_INVALID_PARAMETER},
        {"no place for the count", 2, PG, PAG_READ, -2, 0, false, ERROR_INVALID_PARAMETER},
        {"no bytes", 2, 0, PAG_READ, -2, 0, true, ERROR_INVALID_PARAMETER},
        {"past the allocation", 3, 2 * PG, PAG_READ, -2, 0, true, ERROR_INVALID_ADDRESS},
        {"a handle that is not open", 2, PG, PAG_READ, 1000, 0, true, ERROR_INVALID_HANDLE},
    };
    File f({'a', 'b', 'c', 'd'});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh allocation, since the end of the loop body commits a page and so
        // changes the state the next case would start from.
        Alloc a(GetParam(), 4 * PG, RW);
        ASSERT_EQ(a.rc, NO_ERROR);
        ASSERT_EQ(DosSetMem(a.p, PG, PAG_COMMIT | PAG_DEFAULT), NO_ERROR);
        a.p[0] = 5;
        // A value no fill here could report, as the file holds four bytes. Finding it again shows
        // that the refused call did not store a count.
        ULONG got = 77;
        EXPECT_EQ(DosFillMem(a.p + c.at * PG, c.cb, c.flag, HFILE(c.fd == -2 ? f.fd : c.fd), c.off,
                             c.counted ? &got : nullptr),
                  c.rc);
        EXPECT_EQ(got, 77u);
        EXPECT_EQ(a.p[0], 5);
        // No PAG_BASE is expected because the query starts at page 1, and no PAG_COMMIT because
        // the pages are only reserved.
        EXPECT_EQ(query(a.p + PG, 3 * PG), std::make_pair(shared(), size_t(3))) << "reserved";
        /* a later commit finds zeros */
        ASSERT_EQ(DosSetMem(a.p + 2 * PG, PG, PAG_COMMIT | PAG_DEFAULT), NO_ERROR);
        for (size_t i = 2 * PG; i < 3 * PG; i++)
            ASSERT_EQ(a.p[i], 0) << i;
    }
}

/* Filled pages go back beside their neighbours as one host region: a
 * mapping filled a page at a time must not use a region per page. */
TEST(MemPrivate, FilledPagesMergeWithTheirNeighbours)
{
    constexpr size_t pages = 64;
    Alloc a(Kind::Private, pages * PG, RW | OBJ_FILLED);
    ASSERT_EQ(a.rc, NO_ERROR);
    File f(std::vector<uint8_t>(pages * PG, 0x42));
    // Each page is filled by its own call from the matching file offset, which is the pattern that
    // could split the allocation into 64 regions.
    for (size_t i = 0; i < pages; i++) {
        ULONG got = 0;
        ASSERT_EQ(DosFillMem(a.p + i * PG, PG, PAG_READ, HFILE(f.fd), LONGLONG(i * PG), &got),
                  NO_ERROR);
    }
    // The allocation as a half-open range. A line of the maps file counts if it overlaps the range
    // at all, so a region that has merged with memory outside it is still counted.
    const uintptr_t lo = reinterpret_cast<uintptr_t>(a.p), hi = lo + pages * PG;
    int regions = 0;
    FILE *maps = fopen("/proc/self/maps", "r");
    ASSERT_NE(maps, nullptr);
    unsigned long from, to;
    char line[512];
    while (fgets(line, sizeof line, maps))
        if (sscanf(line, "%lx-%lx", &from, &to) == 2 && from < hi && to > lo)
            regions++;
    fclose(maps);
    EXPECT_LE(regions, 2);
    EXPECT_EQ(a.p[pages * PG - 1], 0x42);
}

// Without this the TEST_P bodies above would not run. It applies to every one of them in the
// suite, wherever it stands in the file.
INSTANTIATE_TEST_SUITE_P(Kinds, PageState,
                         testing::Values(Kind::Private, Kind::Named, Kind::Giveable), kind_name);

TEST(MemAlloc, BadArguments)
{
    void *p = nullptr;
    EXPECT_EQ(DosAllocMem(nullptr, PG, RW), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosAllocMem(&p, 0, RW), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosAllocMem(&p, PG, PAG_COMMIT), ERROR_INVALID_PARAMETER) << "no access";
    EXPECT_EQ(DosAllocMem(&p, PG, RW | OBJ_GIVEABLE), ERROR_INVALID_PARAMETER);
    // A size that is valid in form but far beyond what can be mapped, so the error is about memory
    // and not about the parameter.
    EXPECT_EQ(DosAllocMem(&p, size_t(1) << 62, RW), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(DosAllocSharedMem(nullptr, nullptr, PG, RW | OBJ_GIVEABLE), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosAllocSharedMem(&p, nullptr, 0, RW | OBJ_GIVEABLE), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosAllocSharedMem(&p, nullptr, PG, RW), ERROR_INVALID_PARAMETER)
        << "unnamed, neither giveable nor gettable";
    EXPECT_EQ(DosAllocSharedMem(&p, "\\SHAREMEM\\", PG, RW), ERROR_INVALID_NAME);
    EXPECT_EQ(DosAllocSharedMem(&p, "\\SEM32\\X", PG, RW), ERROR_INVALID_NAME);
    EXPECT_EQ(DosAllocSharedMem(&p, std::string("\\SHAREMEM\\" + std::string(200, 'x')).c_str(),
                                PG, RW),
              ERROR_INVALID_NAME);
    EXPECT_EQ(DosAllocSharedMem(&p, "\\SHAREMEM\\X", PG, RW | PAG_GUARD), ERROR_INVALID_PARAMETER);
    // One byte more than the whole shared range, so no placement can succeed even when the range
    // is empty.
    EXPECT_EQ(DosAllocSharedMem(&p, "\\SHAREMEM\\X", kern::g_range_size + 1, RW),
              ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(DosGetNamedSharedMem(&p, "\\SHAREMEM\\NOSUCH", RW), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(DosGetNamedSharedMem(nullptr, "\\SHAREMEM\\X", RW), ERROR_INVALID_PARAMETER);
    // The address passed is that of the local pointer itself, which lies on the stack and belongs
    // to no shared object.
    EXPECT_EQ(DosGiveSharedMem(&p, getpid(), RW), ERROR_INVALID_ADDRESS) << "not shared memory";
}

TEST(MemShared, NamesAreCaseInsensitiveAndUnique)
{
    void *a = nullptr, *b = nullptr, *c = nullptr;
    ASSERT_EQ(DosAllocSharedMem(&a, "\\SHAREMEM\\Test\\Name", 3 * PG, RW | PAG_COMMIT), NO_ERROR);
    // Lookup ignores case, and the next call shows that a forward slash counts as a backslash, so
    // both spellings meet the object above.
    EXPECT_EQ(DosAllocSharedMem(&b, "\\sharemem\\TEST\\name", PG, RW), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(DosAllocSharedMem(&b, "/sharemem/test/NAME", PG, RW), ERROR_ALREADY_EXISTS);
    ASSERT_EQ(DosGetNamedSharedMem(&c, "\\SHAREMEM\\TEST\\NAME", PAG_READ), NO_ERROR);
    EXPECT_EQ(c, a);
    EXPECT_GE(reinterpret_cast<uintptr_t>(a), kern::MEM_RANGE_BASE);
    EXPECT_LT(reinterpret_cast<uintptr_t>(a), kern::MEM_RANGE_BASE + kern::g_range_size);
    EXPECT_EQ(DosFreeMem(a), NO_ERROR);
    EXPECT_EQ(DosGetNamedSharedMem(&c, "\\SHAREMEM\\TEST\\NAME", PAG_READ), ERROR_FILE_NOT_FOUND)
        << "one free drops this process's hold, the last hold removes the object";
}

/* Object files of this test's instance. */
TEST(MemShared, ObjectLivesInAFileUntilTheLastFree)
{
    // Taken first because objects of other owners may already have files; the checks below rely on
    // the difference only.
    size_t before = kt::object_files();
    void *p = nullptr;
    ASSERT_EQ(DosAllocSharedMem(&p, nullptr, 5 * PG, RW | OBJ_GIVEABLE | PAG_COMMIT), NO_ERROR);
    EXPECT_EQ(kt::object_files(), before + 1);
    std::string path = std::string(kern::instance_prefix());
    struct stat st;
    bool found = false;
    for (const std::string &f : kt::instance_files(getenv("MORVA0_SYSTEM"))) {
        if (f.find(".m") == std::string::npos || stat((ts::instance_dir() + "/" + f).c_str(), &st) != 0)
            continue;
        found = true;
        // Readable and writable by the owner alone. The mask 07777 also takes in the set-id and
        // sticky bits, which must be clear.
        EXPECT_EQ(st.st_mode & 07777, 0600u) << f;
    }
    // Keeps the test from passing when the loop matched no file and so checked no mode.
    EXPECT_TRUE(found);
    EXPECT_EQ(DosFreeMem(p), NO_ERROR);
    EXPECT_EQ(kt::object_files(), before);
}

TEST(MemShared, ObjectsDoNotOverlapAndLeaveAGap)
{
    void *a = nullptr, *b = nullptr;
    ASSERT_EQ(DosAllocSharedMem(&a, nullptr, PG, RW | OBJ_GIVEABLE | PAG_COMMIT), NO_ERROR);
    ASSERT_EQ(DosAllocSharedMem(&b, nullptr, PG, RW | OBJ_GIVEABLE | PAG_COMMIT), NO_ERROR);
    EXPECT_NE(a, b);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % kern::MEM_GRANULE, 0u);
    // The second object is already allocated here, so this also shows that it was not placed
    // directly behind the first.
    EXPECT_FALSE(kt::can_read(static_cast<char *>(a) + PG)) << "behind a one-page object";
    DosFreeMem(a);
    DosFreeMem(b);
}

/* a sanitizer needs more address space itself */
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST(MemRange, SystemPlacesNothingPrivateThere)
{
    /* take the whole address space in 1 TB pieces: the system must go
     * round the range, not into it */
    const size_t TB = size_t(1) << 40;
    std::vector<void *> got;
    // 256 TB is twice a 47-bit user address space, so there the loop ends at a refused mapping.
    // PROT_NONE and MAP_NORESERVE let pieces of this size be taken without memory behind them.
    for (int i = 0; i < 256; i++) {
        void *p = mmap(nullptr, TB, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED)
            break;
        got.push_back(p);
    }
    EXPECT_GT(got.size(), 64u) << "the test reached below the range";
    bool below = false;
    for (void *p : got) {
        uintptr_t a = reinterpret_cast<uintptr_t>(p);
        // Two half-open ranges overlap exactly when each starts before the other ends; no piece
        // may do so with the shared range.
        EXPECT_FALSE(a + TB > kern::MEM_RANGE_BASE && a < kern::MEM_RANGE_BASE + kern::g_range_size)
            << std::hex << a;
        // Set once a piece lies wholly below the range. Without such a piece the system might
        // simply never have got as far as the range.
        below |= a + TB <= kern::MEM_RANGE_BASE;
    }
    EXPECT_TRUE(below) << "the system placed mappings on both sides of the range";
    for (void *p : got)
        munmap(p, TB);
}

TEST(MemRange, ProcessThatCannotReserveItStopsAndSaysWhy)
{
    std::string path = kt::mem_helper()[0];
    ts::Process child(
        [&] {
            /* too little address space for the instance's range */
            struct rlimit lim = {kern::g_range_size / 2, kern::g_range_size / 2};
            // Set in the child only, and kept across the exec, so the helper starts with half the
            // address space that the range needs.
            setrlimit(RLIMIT_AS, &lim);
            execl(path.c_str(), path.c_str(), (char *)nullptr);
            // Reached only when the exec fails. The value differs from the 127 expected below, so
            // such a failure is not taken for the refusal.
            return 99;
        },
        ts::Process::OUT_ERR);
    // Read before finish, which waits for the child; the number is needed afterwards to search the
    // slot table.
    pid_t c = child.pid();
    ts::Outcome o = child.finish();
    const std::string &msg = o.err;
    ASSERT_TRUE(WIFEXITED(o.status));
    EXPECT_EQ(WEXITSTATUS(o.status), 127);
    {
        // Held while the slot table is searched and released at the end of this block.
        kern::SysGuard hold;
        EXPECT_EQ(kern::slot_of_pid(c), -1) << "refused before it took a process slot";
    }
    char range[80];
    // Builds the range as the message should print it, in hexadecimal with a 0x prefix; the shift
    // by 20 turns bytes into megabytes.
    snprintf(range, sizeof range, "%#lx-%#lx (%zu MB)", (unsigned long)kern::MEM_RANGE_BASE,
             (unsigned long)(kern::MEM_RANGE_BASE + kern::g_range_size), kern::g_range_size >> 20);
    EXPECT_NE(msg.find("cannot reserve the address range " + std::string(range) +
                       " that the system instance " + std::string(kern::instance_prefix()) +
                       ".sys keeps for shared memory: Cannot allocate memory"),
              std::string::npos)
        << msg;
}
#endif

} // namespace

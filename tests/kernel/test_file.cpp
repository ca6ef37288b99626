/* Files: reading, writing and 64-bit positions, duplicates with positions
 * of their own, handles kept from children, and the errors. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string.h>
#include <time.h>

#include <string>

#include "gate.h"
#include "kernel_support.h"
#include "process.h"
#include "temp_file.h"

namespace {

/* A scratch file that starts with contents. */
struct Scratch : ts::TempFile {
    // The contents go through fd itself, so the position is left behind them: Scratch("abc")
    // starts at 3, not 0, and a test that wants to read from the start must seek first.
    explicit Scratch(const char *contents = "")
    {
        if (write(fd, contents, strlen(contents)) != ssize_t(strlen(contents)))
            abort();
    }
    HFILE h() const
    {
        // The handle is the host's descriptor under another type, which lets the tests mix Dos
        // calls on h() with host calls on fd.
        return HFILE(fd);
    }
};

// A move by 0 from the current position changes nothing and reports where the handle stands. p
// starts at -1, which is no valid position.
LONGLONG pos_of(HFILE h)
{
    LONGLONG p = -1;
    EXPECT_EQ(DosSetFilePtrL(h, 0, FILE_CURRENT, &p), NO_ERROR);
    return p;
}

// Reads at most n bytes and cuts the string to what came, so a short read gives a shorter string
// and the end of the file gives "". The handle's position moves on by the same count.
std::string read_all(HFILE h, ULONG n)
{
    std::string s(n, 0);
    ULONG got = 0;
    EXPECT_EQ(DosRead(h, s.data(), n, &got), NO_ERROR);
    s.resize(got);
    return s;
}

TEST(File, ReadWriteAndSeekWith64BitPositions)
{
    Scratch f;
    ULONG n = 0;
    ASSERT_EQ(DosWrite(f.h(), "hello world", 11, &n), NO_ERROR);
    EXPECT_EQ(n, 11u);
    LONGLONG at;
    struct Seek {
        LONGLONG ib;
        ULONG method;
        LONGLONG expect;
    } seeks[] = {{0, FILE_BEGIN, 0}, {-5, FILE_END, 6}, {2, FILE_CURRENT, 8}, {-8, FILE_CURRENT, 0}};
    // The order of the rows matters, as FILE_CURRENT goes on from the row before: in 11 bytes, 5
    // before the end is 6, 2 further is 8, and 8 back is 0. That leaves the position at the start
    // for the reads below.
    for (const Seek &s : seeks) {
        ASSERT_EQ(DosSetFilePtrL(f.h(), s.ib, s.method, &at), NO_ERROR);
        EXPECT_EQ(at, s.expect);
    }
    EXPECT_EQ(read_all(f.h(), 5), "hello");
    EXPECT_EQ(read_all(f.h(), 100), " world");
    EXPECT_EQ(read_all(f.h(), 100), "") << "end of file: nothing, no error";

    // Kept in 32 bits, this position would shrink to 1 GB + 7, and the comparisons below would
    // fail. The cast comes before the shift because 5 << 30 does not fit an int.
    const LONGLONG big = (LONGLONG(5) << 30) + 7; /* past 4 GB */
    ASSERT_EQ(DosSetFilePtrL(f.h(), big, FILE_BEGIN, &at), NO_ERROR);
    EXPECT_EQ(at, big);
    ASSERT_EQ(DosWrite(f.h(), "!", 1, &n), NO_ERROR);
    FILESTATUS3L fs = {};
    ASSERT_EQ(DosQueryFileInfo(f.h(), FIL_STANDARDL, &fs, sizeof fs), NO_ERROR);
    // The single byte written at big makes the file end at big + 1; the gap after the first 11
    // bytes was never written.
    EXPECT_EQ(fs.cbFile, big + 1);
    EXPECT_LT(fs.cbFileAlloc, LONGLONG(1) << 30) << "sparse";
    time_t now = time(nullptr);
    struct tm lt;
    localtime_r(&now, &lt);
    // The file date counts years from 1980 and struct tm from 1900: 2024 is 44 in one and 124 in
    // the other.
    EXPECT_EQ(fs.fdateLastWrite.year + 1980, lt.tm_year + 1900);
    EXPECT_EQ(fs.fdateLastWrite.month, lt.tm_mon + 1);
    EXPECT_EQ(fs.attrFile & 0x10, 0u) << "not a directory";
}

// The host's dup would not pass this test: its two descriptors share one position, so a seek on
// either moves both. The numbers below follow both handles step by step through the ten digits.
TEST(File, DuplicateHasItsOwnPosition)
{
    Scratch f("0123456789");
    LONGLONG at;
    ASSERT_EQ(DosSetFilePtrL(f.h(), 3, FILE_BEGIN, &at), NO_ERROR);
    // -1 asks for any free handle; another value, as further down, names the number that the
    // duplicate must take.
    HFILE d = HFILE(-1);
    ASSERT_EQ(DosDupHandle(f.h(), &d), NO_ERROR);
    EXPECT_NE(d, f.h());
    EXPECT_EQ(pos_of(d), 3) << "starts where the original is";
    ASSERT_EQ(DosSetFilePtrL(d, 7, FILE_BEGIN, &at), NO_ERROR);
    // Starting at 7 this takes two bytes and leaves the duplicate at 9, while the original is
    // still at 3.
    EXPECT_EQ(read_all(d, 2), "78");
    EXPECT_EQ(pos_of(f.h()), 3) << "the duplicate's seek and read did not move the original";
    EXPECT_EQ(read_all(f.h(), 2), "34");
    EXPECT_EQ(pos_of(d), 9) << "nor the other way round";
    ULONG n;
    ASSERT_EQ(DosWrite(d, "x", 1, &n), NO_ERROR) << "the same access mode";
    // The original has read "34" and stands at 5. The duplicate's "x" went to 9, over the last
    // digit, so the five bytes left are "5678x" and the original ends at 10.
    EXPECT_EQ(read_all(f.h(), 10), "5678x") << "the duplicate wrote at its own position";

    /* onto a number of the caller's choice, replacing what is there */
    Scratch other("other");
    HFILE onto = other.h();
    ASSERT_EQ(DosDupHandle(f.h(), &onto), NO_ERROR);
    EXPECT_EQ(onto, other.h());
    ASSERT_EQ(DosSetFilePtrL(onto, 0, FILE_BEGIN, &at), NO_ERROR);
    EXPECT_EQ(read_all(onto, 3), "012");
    EXPECT_EQ(pos_of(f.h()), 10);
    EXPECT_EQ(DosClose(d), NO_ERROR);
}

TEST(File, DuplicateKeepsTheAccessMode)
{
    Scratch f("abc");
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", f.fd);
    // Opening the /proc entry makes a new, read-only open of the same file with a position of its
    // own at 0. That is why the duplicate reads "abc" below although f stands at 3.
    int ro = open(path, O_RDONLY);
    ASSERT_GE(ro, 0);
    HFILE d = HFILE(-1);
    ASSERT_EQ(DosDupHandle(HFILE(ro), &d), NO_ERROR);
    ULONG n;
    // The file itself can be written through f; the refusal comes from the read-only handle that
    // was duplicated.
    EXPECT_EQ(DosWrite(d, "x", 1, &n), ERROR_ACCESS_DENIED);
    EXPECT_EQ(read_all(d, 3), "abc");
    DosClose(d);
    close(ro);
}

// A pipe has no position to keep apart, so the duplicate just has to reach the same pipe, and a
// seek on it must fail with the device error.
TEST(File, DuplicateOfAPipe)
{
    ts::Gate p;
    HFILE d = HFILE(-1);
    ASSERT_EQ(DosDupHandle(HFILE(p.write_end()), &d), NO_ERROR);
    ULONG n;
    ASSERT_EQ(DosWrite(d, "z", 1, &n), NO_ERROR);
    EXPECT_EQ(p.pass(), 'z');
    LONGLONG at;
    EXPECT_EQ(DosSetFilePtrL(d, 0, FILE_BEGIN, &at), ERROR_SEEK_ON_DEVICE);
    DosClose(d);
}

TEST(File, BadRequests)
{
    Scratch f("abc");
    // Gives a number that was valid a moment ago and is now closed. Nothing may open a file before
    // the table below is built, or the number could be in use again.
    int gone = dup(f.fd);
    close(gone);
    HFILE bad = HFILE(gone);
    char buf[4];
    ULONG n;
    LONGLONG at;
    FILESTATUS3L fs;
    HFILE d = HFILE(-1);
    // The calls are made while the table is being filled, from top to bottom; the loop after it
    // merely compares the stored results. "seek end below 0" asks for 4 before the end of 3 bytes,
    // which is -1.
    struct Case {
        const char *what;
        APIRET got, want;
    } cases[] = {
        {"read closed", DosRead(bad, buf, 1, &n), ERROR_INVALID_HANDLE},
        {"write closed", DosWrite(bad, "x", 1, &n), ERROR_INVALID_HANDLE},
        {"seek closed", DosSetFilePtrL(bad, 0, FILE_BEGIN, &at), ERROR_INVALID_HANDLE},
        {"info closed", DosQueryFileInfo(bad, FIL_STANDARDL, &fs, sizeof fs), ERROR_INVALID_HANDLE},
        {"dup closed", DosDupHandle(bad, &d), ERROR_INVALID_HANDLE},
        {"state closed", DosSetFHState(bad, 0), ERROR_INVALID_HANDLE},
        {"close closed", DosClose(bad), ERROR_INVALID_HANDLE},
        {"read no count", DosRead(f.h(), buf, 1, nullptr), ERROR_INVALID_PARAMETER},
        {"read no buffer", DosRead(f.h(), nullptr, 1, &n), ERROR_INVALID_PARAMETER},
        {"write no count", DosWrite(f.h(), "x", 1, nullptr), ERROR_INVALID_PARAMETER},
        {"seek no result", DosSetFilePtrL(f.h(), 0, FILE_BEGIN, nullptr), ERROR_INVALID_PARAMETER},
        {"seek bad method", DosSetFilePtrL(f.h(), 0, 3, &at), ERROR_INVALID_PARAMETER},
        {"seek below 0", DosSetFilePtrL(f.h(), -1, FILE_BEGIN, &at), ERROR_NEGATIVE_SEEK},
        {"seek end below 0", DosSetFilePtrL(f.h(), -4, FILE_END, &at), ERROR_NEGATIVE_SEEK},
        {"info 32-bit level", DosQueryFileInfo(f.h(), FIL_STANDARD, &fs, sizeof fs), ERROR_INVALID_LEVEL},
        {"info other level", DosQueryFileInfo(f.h(), 99, &fs, sizeof fs), ERROR_INVALID_PARAMETER},
        {"info small buffer", DosQueryFileInfo(f.h(), FIL_STANDARDL, &fs, sizeof fs - 1), ERROR_BUFFER_OVERFLOW},
        {"info no buffer", DosQueryFileInfo(f.h(), FIL_STANDARDL, nullptr, sizeof fs), ERROR_INVALID_PARAMETER},
        {"dup no result", DosDupHandle(f.h(), nullptr), ERROR_INVALID_PARAMETER},
        {"state bad mode", DosSetFHState(f.h(), 0x0001), ERROR_INVALID_PARAMETER},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.got, c.want) << c.what;
    // 3 is where the constructor's write of "abc" left it.
    EXPECT_EQ(pos_of(f.h()), 3) << "no bad request moved the position";
}

TEST(File, NoInheritKeepsTheHandleFromForkChildren)
{
    Scratch kept("k"), given("g"), reused("r");
    ASSERT_EQ(DosSetFHState(kept.h(), OPEN_FLAGS_NOINHERIT | OPEN_FLAGS_FAIL_ON_ERROR), NO_ERROR);
    ASSERT_EQ(DosSetFHState(given.h(), OPEN_FLAGS_FAIL_ON_ERROR), NO_ERROR);
    // The duplicate is never marked itself; the child's second check expects it to have taken over
    // the mark from kept.
    HFILE dup_of_kept = HFILE(-1);
    ASSERT_EQ(DosDupHandle(kept.h(), &dup_of_kept), NO_ERROR);
    /* marked, then closed behind the kernel's back and the number used
     * again for another file: that one is the program's, and inherited */
    ASSERT_EQ(DosSetFHState(reused.h(), OPEN_FLAGS_NOINHERIT), NO_ERROR);
    int num = reused.fd;
    int again = open("/dev/null", O_RDONLY);
    // The host's close, not DosClose, so the kernel is not told that the marked handle is gone;
    // dup2 then puts /dev/null under the same number.
    close(num);
    ASSERT_EQ(dup2(again, num), num);
    close(again);
    pid_t c = kt::kfork_child([&] {
        // Each check sets a bit of its own and the sum becomes the exit status: 1 means kept was
        // still open, 4 that given was missing, and 9 that kept was open and the reused number
        // closed.
        int bad = 0;
        bad |= (fcntl(kept.fd, F_GETFD) != -1) << 0;
        bad |= (fcntl(int(dup_of_kept), F_GETFD) != -1) << 1;
        bad |= (fcntl(given.fd, F_GETFD) == -1) << 2;
        bad |= (fcntl(num, F_GETFD) == -1) << 3;
        return bad;
    });
    int st = ts::wait_status(c);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << "failed checks (bits)";
    EXPECT_NE(fcntl(kept.fd, F_GETFD), -1) << "the parent keeps it";
    DosClose(dup_of_kept);
}

TEST(File, NoInheritKeepsTheHandleFromExecutedPrograms)
{
    Scratch kept("k"), given("g");
    ASSERT_EQ(DosSetFHState(kept.h(), OPEN_FLAGS_NOINHERIT), NO_ERROR);
    ASSERT_EQ(DosSetFHState(given.h(), 0), NO_ERROR);
    HFILE dup_given = HFILE(-1);
    ASSERT_EQ(DosDupHandle(given.h(), &dup_given), NO_ERROR);
    // The marks have to be set before this start, since they decide what the new program receives.
    // An inherited descriptor keeps its number, so the helper can be asked about this process's
    // numbers.
    ts::Process hp(kt::mem_helper());
    EXPECT_EQ(hp.ask("fd " + kt::hex(reinterpret_cast<void *>(uintptr_t(kept.fd)))), "closed");
    EXPECT_EQ(hp.ask("fd " + kt::hex(reinterpret_cast<void *>(uintptr_t(given.fd)))), "open");
    EXPECT_EQ(hp.ask("fd " + kt::hex(reinterpret_cast<void *>(uintptr_t(dup_given)))), "open");
    /* inheritable again */
    ASSERT_EQ(DosSetFHState(kept.h(), 0), NO_ERROR);
    // A second helper is needed: the first got its descriptors when it started, and a later change
    // of the mark here does not give it another.
    ts::Process hp2(kt::mem_helper());
    EXPECT_EQ(hp2.ask("fd " + kt::hex(reinterpret_cast<void *>(uintptr_t(kept.fd)))), "open");
    DosClose(dup_given);
}

} // namespace

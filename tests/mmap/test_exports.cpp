/*
 * The mapping calls as a program meets them, through the shared object:
 * memory the library never made stays the host's to unmap, remap, advise
 * and protect; the library's memory does not move; and the C library's
 * I/O calls handed buffers in mappings whose pages were never touched
 * move their data as the host's would, instead of failing with EFAULT.
 */
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "process.h"
#include "temp_file.h"

extern "C" ssize_t __read_chk(int fd, void *buf, size_t nbytes, size_t buflen);
extern "C" ssize_t __recv_chk(int fd, void *buf, size_t n, size_t buflen, int flags);
extern "C" size_t __fread_chk(void *ptr, size_t ptrlen, size_t size, size_t n, FILE *stream);

namespace {

using ts::fork_child;
using ts::TempFile;
using ts::wait_status;

constexpr size_t PG = 4096;

/* Memory the host kernel maps itself, past every library. */
char *host_pages(size_t n)
{
    const long at = syscall(SYS_mmap, nullptr, n * PG, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, off_t(0));
    return at == -1 ? nullptr : reinterpret_cast<char *>(at);
}

bool store_kills(char *at)
{
    const int st = wait_status(fork_child([at] {
        *static_cast<volatile char *>(at) = 1;
        return 0;
    }));
    return WIFSIGNALED(st);
}

TEST(HostMemory, GoesToTheHostsOwnCalls)
{
    char *h = host_pages(4);
    ASSERT_NE(h, nullptr);
    memset(h, 'h', 4 * PG);
    EXPECT_EQ(mprotect(h, PG, PROT_READ), 0);
    EXPECT_TRUE(store_kills(h));
    EXPECT_EQ(h[PG], 'h');
    EXPECT_EQ(mprotect(h, PG, PROT_READ | PROT_WRITE), 0);
    h[0] = 'h';
    EXPECT_EQ(msync(h, 4 * PG, MS_SYNC), 0);
    /* the host discards private anonymous pages: they read as zero */
    EXPECT_EQ(madvise(h + 3 * PG, PG, MADV_DONTNEED), 0);
    EXPECT_EQ(h[3 * PG], 0);
    EXPECT_EQ(posix_madvise(h, 4 * PG, POSIX_MADV_SEQUENTIAL), 0);
    /* it grows and moves, as only the host's memory can */
    char *g = static_cast<char *>(mremap(h, 4 * PG, 64 * PG, MREMAP_MAYMOVE));
    ASSERT_NE(g, MAP_FAILED) << strerror(errno);
    EXPECT_EQ(g[PG], 'h');
    g[63 * PG] = 'g';
    EXPECT_EQ(munmap(g, 64 * PG), 0);
    /* unmapped for real: the host no longer knows the range */
    errno = 0;
    EXPECT_EQ(msync(g, PG, MS_ASYNC), -1);
    EXPECT_EQ(errno, ENOMEM);
}

TEST(LibraryMemory, DoesNotMoveOrGrow)
{
    auto *p = static_cast<char *>(
        mmap(nullptr, 4 * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(p, MAP_FAILED);
    p[0] = 'p';
    errno = 0;
    EXPECT_EQ(mremap(p, 4 * PG, 8 * PG, MREMAP_MAYMOVE), MAP_FAILED);
    EXPECT_EQ(errno, ENOMEM);
    /* nor can host memory be moved over it */
    char *h = host_pages(1);
    ASSERT_NE(h, nullptr);
    errno = 0;
    EXPECT_EQ(mremap(h, PG, PG, MREMAP_MAYMOVE | MREMAP_FIXED, p), MAP_FAILED);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(p[0], 'p');
    p[3 * PG] = 'q';
    EXPECT_EQ(munmap(h, PG), 0);
    EXPECT_EQ(munmap(p, 4 * PG), 0);
}

/* ---- mprotect: the protection the program set is the one it meets ---- */

/* How a child that touched `at` ended: 0 when it read the byte `want`,
 * the signal that ended it, or -1 for any other end. */
int read_in_child(const char *at, char want)
{
    const int st = wait_status(fork_child([at, want] {
        return *static_cast<const volatile char *>(at) == want ? 0 : 3;
    }));
    if (WIFSIGNALED(st))
        return WTERMSIG(st);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? 0 : -1;
}

/* A child forked before the change makes it itself and then touches the
 * page: how it ended, as read_in_child says (2: its mprotect failed). */
int shut_and_read_in_child(char *at)
{
    const int st = wait_status(fork_child([at] {
        if (mprotect(at, PG, PROT_NONE) != 0)
            return 2;
        return *static_cast<const volatile char *>(at) == 0x5a ? 3 : 4;
    }));
    if (WIFSIGNALED(st))
        return WTERMSIG(st);
    return WIFEXITED(st) && WEXITSTATUS(st) == 2 ? 2 : -1;
}

enum class Maker { LIBRARY, HOST };

struct ShutCase {
    const char *what;
    int flags;     /* mmap's: MAP_SHARED or MAP_PRIVATE, MAP_ANONYMOUS */
    size_t pages;  /* of the mapping */
    size_t first;  /* the pages made PROT_NONE */
    size_t count;
    bool touched;  /* their first touch comes before the change */
    int library;   /* mprotect's answer through the library: 0 or errno */
    int host;      /* and on the host's own mapping */
};

/* The file's bytes, which a file mapping shows where it was not stored
 * into. */
char file_byte(size_t i)
{
    return char('a' + i % 23);
}

const ShutCase shut_cases[] = {
    {"shared_anonymous_page", MAP_SHARED | MAP_ANONYMOUS, 4, 1, 1, true, 0, 0},
    {"shared_anonymous_untouched_page", MAP_SHARED | MAP_ANONYMOUS, 4, 2, 1, false, 0, 0},
    {"shared_anonymous_whole", MAP_SHARED | MAP_ANONYMOUS, 3, 0, 3, true, 0, 0},
    /* a thread's stack: the guard at the low end, never touched */
    {"private_anonymous_guard", MAP_PRIVATE | MAP_ANONYMOUS, 16, 0, 1, false, 0, 0},
    {"shared_anonymous_guard", MAP_SHARED | MAP_ANONYMOUS, 16, 0, 1, false, 0, 0},
    {"private_anonymous_page", MAP_PRIVATE | MAP_ANONYMOUS, 4, 1, 1, true, 0, 0},
    /* a file mapping's protection belongs to its paging: the library
     * refuses, and nothing changes */
    {"private_file_page", MAP_PRIVATE, 4, 1, 1, true, EACCES, 0},
    {"shared_file_page", MAP_SHARED, 4, 1, 1, true, EACCES, 0},
};

/* What the test listing shows for a case. */
void PrintTo(const ShutCase &c, std::ostream *os)
{
    *os << c.what;
}

void PrintTo(Maker m, std::ostream *os)
{
    *os << (m == Maker::HOST ? "host" : "library");
}

class Shut : public testing::TestWithParam<std::tuple<ShutCase, Maker>> {};

/* Pages made PROT_NONE fault in the process and in its children, forked
 * before or after, as on the host, until PROT_READ gives back what they
 * held; the pages around them stay as they were. */
TEST_P(Shut, PagesFaultUntilOpenedAgain)
{
    const ShutCase &c = std::get<0>(GetParam());
    const bool host = std::get<1>(GetParam()) == Maker::HOST;
    const bool anon = c.flags & MAP_ANONYMOUS;
    TempFile f;
    if (!anon) {
        std::vector<char> b(c.pages * PG);
        for (size_t i = 0; i < b.size(); i++)
            b[i] = file_byte(i);
        ASSERT_EQ(pwrite(f.fd, b.data(), b.size(), 0), ssize_t(b.size()));
    }
    const int fd = anon ? -1 : f.fd;
    const size_t len = c.pages * PG;
    char *p;
    if (host) {
        const long at = syscall(SYS_mmap, nullptr, len, PROT_READ | PROT_WRITE, c.flags, fd,
                                off_t(0));
        p = at == -1 ? nullptr : reinterpret_cast<char *>(at);
    } else {
        void *at = mmap(nullptr, len, PROT_READ | PROT_WRITE, c.flags, fd, 0);
        p = at == MAP_FAILED ? nullptr : static_cast<char *>(at);
    }
    ASSERT_NE(p, nullptr) << strerror(errno);
    char *const shut = p + c.first * PG;
    const size_t shut_len = c.count * PG;
    /* what each page holds: its first byte */
    std::vector<char> held(c.pages);
    for (size_t i = 0; i < c.pages; i++)
        held[i] = anon ? 0 : file_byte(i * PG);
    if (c.touched)
        for (size_t i = c.first; i < c.first + c.count; i++)
            p[i * PG] = held[i] = char(0x40 + i);
    const int want = host ? c.host : c.library;

    if (want == 0) {
        EXPECT_EQ(shut_and_read_in_child(shut), SIGSEGV) << "a child's own change";
        /* The host's change was the child's alone.  A page of the
         * library's shared mapping is one page of one object, whose
         * protection its holders share. */
        const bool object_wide = !host && (c.flags & MAP_SHARED);
        EXPECT_EQ(read_in_child(shut, held[c.first]), object_wide ? SIGSEGV : 0);
    }
    errno = 0;
    EXPECT_EQ(mprotect(shut, shut_len, PROT_NONE), want ? -1 : 0);
    EXPECT_EQ(errno, want);
    /* the pages around the range: as they were, here and in a child */
    for (size_t i = 0; i < c.pages; i++) {
        if (i >= c.first && i < c.first + c.count)
            continue;
        EXPECT_EQ(p[i * PG], held[i]) << "page " << i;
        p[i * PG + 1] = 'o';
        EXPECT_EQ(read_in_child(p + i * PG + 1, 'o'), 0) << "page " << i;
    }
    if (want != 0) {
        /* refused: the range keeps its access */
        EXPECT_EQ(read_in_child(shut, held[c.first]), 0);
        EXPECT_EQ(shut[0], held[c.first]);
    } else {
        for (size_t i = c.first; i < c.first + c.count; i++)
            EXPECT_EQ(read_in_child(p + i * PG, held[i]), SIGSEGV) << "page " << i;
        /* a system call meets what a touch meets */
        int pipefd[2];
        ASSERT_EQ(pipe(pipefd), 0);
        errno = 0;
        EXPECT_EQ(write(pipefd[1], shut, 1), -1);
        EXPECT_EQ(errno, EFAULT);
        close(pipefd[0]);
        close(pipefd[1]);
        /* opened for reading: what the pages held, and no store */
        ASSERT_EQ(mprotect(shut, shut_len, PROT_READ), 0);
        for (size_t i = c.first; i < c.first + c.count; i++) {
            EXPECT_EQ(p[i * PG], held[i]) << "page " << i;
            EXPECT_EQ(read_in_child(p + i * PG, held[i]), 0) << "page " << i;
        }
        EXPECT_TRUE(store_kills(shut));
        ASSERT_EQ(mprotect(shut, shut_len, PROT_READ | PROT_WRITE), 0);
        shut[0] = 'w';
        EXPECT_EQ(read_in_child(shut, 'w'), 0);
    }
    EXPECT_EQ(host ? int(syscall(SYS_munmap, p, len)) : munmap(p, len), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Shut, testing::Combine(testing::ValuesIn(shut_cases),
                                  testing::Values(Maker::LIBRARY, Maker::HOST)),
    [](const testing::TestParamInfo<std::tuple<ShutCase, Maker>> &i) {
        return std::string(std::get<0>(i.param).what) +
               (std::get<1>(i.param) == Maker::HOST ? "_host" : "_library");
    });

/* A discard takes a private page's contents, never the protection the
 * program gave it: the guard still faults, and opened reads zeros. */
TEST(Shut, DiscardKeepsAPageShut)
{
    for (Maker maker : {Maker::LIBRARY, Maker::HOST}) {
        const bool host = maker == Maker::HOST;
        SCOPED_TRACE(host ? "host" : "library");
        constexpr size_t n = 4;
        char *p = host ? host_pages(n)
                       : static_cast<char *>(mmap(nullptr, n * PG, PROT_READ | PROT_WRITE,
                                                  MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        ASSERT_TRUE(p && p != MAP_FAILED);
        for (size_t i = 0; i < n; i++)
            p[i * PG] = 's';
        ASSERT_EQ(mprotect(p + PG, PG, PROT_NONE), 0);
        EXPECT_EQ(madvise(p, n * PG, MADV_DONTNEED), 0);
        EXPECT_EQ(read_in_child(p + PG, 0), SIGSEGV);
        EXPECT_EQ(p[0], 0);
        EXPECT_EQ(p[2 * PG], 0);
        p[2 * PG] = 't';
        ASSERT_EQ(mprotect(p + PG, PG, PROT_READ | PROT_WRITE), 0);
        EXPECT_EQ(p[PG], 0);
        p[PG] = 'u';
        EXPECT_EQ(read_in_child(p + PG, 'u'), 0);
        EXPECT_EQ(host ? int(syscall(SYS_munmap, p, n * PG)) : munmap(p, n * PG), 0);
    }
}

/* An exec that fails goes on with the program's memory: its private
 * mappings, touched or not, are as they were and still the library's. */
TEST(LibraryMemory, OutlivesAFailedExec)
{
    const int st = wait_status(fork_child([] {
        constexpr size_t n = 64;
        auto *p = static_cast<char *>(
            mmap(nullptr, n * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (p == MAP_FAILED)
            return 1;
        p[0] = 'x';
        char *const argv[] = {const_cast<char *>("none"), nullptr};
        if (execv("/nonexistent/program", argv) != -1 || errno != ENOENT)
            return 2;
        if (p[0] != 'x')
            return 3;
        p[(n - 1) * PG] = 'y'; /* untouched before the exec */
        if (p[(n - 1) * PG] != 'y')
            return 4;
        if (mremap(p, n * PG, 2 * n * PG, MREMAP_MAYMOVE) != MAP_FAILED || errno != ENOMEM)
            return 5;
        return munmap(p, n * PG) == 0 ? 0 : 6;
    }));
    ASSERT_TRUE(WIFEXITED(st)) << "status " << st;
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

/* ---- buffers in untouched mappings ---------------------------------------- */

/* Spans pages and starts inside one, as a real buffer may. */
constexpr size_t LEN = 3 * PG + 100;
constexpr size_t AT = 200;

std::string data()
{
    std::string s(LEN, '\0');
    for (size_t i = 0; i < LEN; i++)
        s[i] = char('a' + (i * 7) % 26);
    return s;
}

/* A file holding text, open read-write. */
struct FileWith : TempFile {
    explicit FileWith(const std::string &text)
    {
        EXPECT_EQ(pwrite(fd, text.data(), text.size(), 0), ssize_t(text.size()));
    }
    std::string contents() const
    {
        std::string s(LEN, '\0');
        EXPECT_EQ(pread(fd, s.data(), LEN, 0), ssize_t(LEN));
        return s;
    }
};

/* A datagram socket pair: one send is one receive, whole. */
struct Dgram {
    int fd[2] = {-1, -1};
    Dgram() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, fd), 0); }
    ~Dgram()
    {
        close(fd[0]);
        close(fd[1]);
    }
    /* what was sent, or nothing when nothing was */
    std::string take()
    {
        std::string s(LEN + 1, '\0');
        const ssize_t n = syscall(SYS_recvfrom, fd[1], s.data(), s.size(), MSG_DONTWAIT, nullptr, nullptr);
        s.resize(n < 0 ? 0 : size_t(n));
        return s;
    }
};

/* A call that fills buf with the LEN bytes of text. */
struct Into {
    const char *name;
    std::function<ssize_t(const std::string &text, char *buf)> call;
};

std::vector<Into> into_calls()
{
    auto from_file = [](auto fn) {
        return [fn](const std::string &text, char *buf) {
            FileWith f(text);
            return fn(f.fd, buf);
        };
    };
    auto from_dgram = [](auto fn) {
        return [fn](const std::string &text, char *buf) {
            Dgram d;
            EXPECT_EQ(send(d.fd[0], text.data(), text.size(), 0), ssize_t(text.size()));
            return fn(d.fd[1], buf);
        };
    };
    auto from_stream = [](bool fortified, bool unlocked) {
        return [=](const std::string &text, char *buf) -> ssize_t {
            FileWith f(text);
            FILE *s = fdopen(dup(f.fd), "r");
            setvbuf(s, nullptr, _IONBF, 0); /* straight into the buffer */
            size_t n = fortified ? __fread_chk(buf, LEN, 1, LEN, s)
                       : unlocked ? fread_unlocked(buf, 1, LEN, s)
                                  : fread(buf, 1, LEN, s);
            fclose(s);
            return ssize_t(n);
        };
    };
    return {
        {"read", from_file([](int fd, char *b) { return read(fd, b, LEN); })},
        {"__read_chk", from_file([](int fd, char *b) { return __read_chk(fd, b, LEN, LEN); })},
        {"pread", from_file([](int fd, char *b) { return pread(fd, b, LEN, 0); })},
        {"readv", from_file([](int fd, char *b) {
             struct iovec v[2] = {{b, PG}, {b + PG, LEN - PG}};
             return readv(fd, v, 2);
         })},
        {"preadv", from_file([](int fd, char *b) {
             struct iovec v[2] = {{b, 10}, {b + 10, LEN - 10}};
             return preadv(fd, v, 2, 0);
         })},
        {"recv", from_dgram([](int fd, char *b) { return recv(fd, b, LEN, 0); })},
        {"__recv_chk", from_dgram([](int fd, char *b) { return __recv_chk(fd, b, LEN, LEN, 0); })},
        {"recvfrom", from_dgram([](int fd, char *b) { return recvfrom(fd, b, LEN, 0, nullptr, nullptr); })},
        {"recvmsg", from_dgram([](int fd, char *b) {
             struct iovec v = {b, LEN};
             struct msghdr m = {};
             m.msg_iov = &v;
             m.msg_iovlen = 1;
             return recvmsg(fd, &m, 0);
         })},
        {"fread", from_stream(false, false)},
        {"fread_unlocked", from_stream(false, true)},
        {"__fread_chk", from_stream(true, false)},
    };
}

/* A call that sends out the LEN bytes at buf; what came out. */
struct OutOf {
    const char *name;
    std::function<std::string(const char *buf)> call;
};

std::vector<OutOf> out_of_calls()
{
    auto to_file = [](auto fn) {
        return [fn](const char *buf) {
            FileWith f("");
            EXPECT_EQ(fn(f.fd, buf), ssize_t(LEN));
            return f.contents();
        };
    };
    auto to_dgram = [](auto fn) {
        return [fn](const char *buf) {
            Dgram d;
            EXPECT_EQ(fn(d.fd[0], buf), ssize_t(LEN));
            return d.take();
        };
    };
    auto to_stream = [](bool unlocked) {
        return [=](const char *buf) {
            FileWith f("");
            FILE *s = fdopen(dup(f.fd), "w");
            setvbuf(s, nullptr, _IONBF, 0);
            EXPECT_EQ(unlocked ? fwrite_unlocked(buf, 1, LEN, s) : fwrite(buf, 1, LEN, s), LEN);
            fclose(s);
            return f.contents();
        };
    };
    return {
        {"write", to_file([](int fd, const char *b) { return write(fd, b, LEN); })},
        {"pwrite", to_file([](int fd, const char *b) { return pwrite(fd, b, LEN, 0); })},
        {"writev", to_file([](int fd, const char *b) {
             struct iovec v[2] = {{const_cast<char *>(b), PG}, {const_cast<char *>(b) + PG, LEN - PG}};
             return writev(fd, v, 2);
         })},
        {"pwritev", to_file([](int fd, const char *b) {
             struct iovec v = {const_cast<char *>(b), LEN};
             return pwritev(fd, &v, 1, 0);
         })},
        {"send", to_dgram([](int fd, const char *b) { return send(fd, b, LEN, 0); })},
        {"sendto", to_dgram([](int fd, const char *b) { return sendto(fd, b, LEN, 0, nullptr, 0); })},
        {"sendmsg", to_dgram([](int fd, const char *b) {
             struct iovec v = {const_cast<char *>(b), LEN};
             struct msghdr m = {};
             m.msg_iov = &v;
             m.msg_iovlen = 1;
             return sendmsg(fd, &m, 0);
         })},
        {"fwrite", to_stream(false)},
        {"fwrite_unlocked", to_stream(true)},
    };
}

/* Into a private anonymous mapping, and into a shared writable file
 * mapping, whose received bytes must then reach the file: a page the call
 * filled is as dirty as one the program stored into. */
TEST(UntouchedBuffers, ReceiveWhatTheHostsCallsGive)
{
    const std::string want = data();
    for (const Into &c : into_calls()) {
        SCOPED_TRACE(c.name);
        auto *anon = static_cast<char *>(mmap(nullptr, AT + LEN, PROT_READ | PROT_WRITE,
                                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE(anon, MAP_FAILED);
        EXPECT_EQ(c.call(want, anon + AT), ssize_t(LEN)) << strerror(errno);
        EXPECT_EQ(std::string(anon + AT, LEN), want);
        EXPECT_EQ(munmap(anon, AT + LEN), 0);

        TempFile backing(AT + LEN);
        auto *shared = static_cast<char *>(
            mmap(nullptr, AT + LEN, PROT_READ | PROT_WRITE, MAP_SHARED, backing.fd, 0));
        ASSERT_NE(shared, MAP_FAILED);
        EXPECT_EQ(c.call(want, shared + AT), ssize_t(LEN)) << strerror(errno);
        EXPECT_EQ(munmap(shared, AT + LEN), 0);
        std::string got(LEN, '\0');
        EXPECT_EQ(syscall(SYS_pread64, backing.fd, got.data(), LEN, AT), long(LEN));
        EXPECT_EQ(got, want) << "the received bytes did not reach the file";
    }
}

/* Out of private and shared mappings of a file holding the data. */
TEST(UntouchedBuffers, SendWhatTheMappedFileHolds)
{
    const std::string want = data();
    FileWith source(std::string(AT, '-') + want);
    for (int flags : {MAP_PRIVATE, MAP_SHARED})
        for (const OutOf &c : out_of_calls()) {
            SCOPED_TRACE(std::string(c.name) + (flags == MAP_SHARED ? " shared" : " private"));
            auto *m = static_cast<char *>(
                mmap(nullptr, AT + LEN, PROT_READ | PROT_WRITE, flags, source.fd, 0));
            ASSERT_NE(m, MAP_FAILED);
            EXPECT_EQ(c.call(m + AT), want);
            EXPECT_EQ(munmap(m, AT + LEN), 0);
        }
}

/* A buffer that is no memory at all is still the host's EFAULT, never a
 * crash in the look at it. */
TEST(UntouchedBuffers, WildBufferGetsEfault)
{
    FileWith f(data());
    void *const wild = reinterpret_cast<void *>(uintptr_t(1) << 46);
    errno = 0;
    EXPECT_EQ(read(f.fd, wild, 10), -1);
    EXPECT_EQ(errno, EFAULT);
    errno = 0;
    EXPECT_EQ(write(f.fd, wild, 10), -1);
    EXPECT_EQ(errno, EFAULT);
    struct iovec v = {wild, 10};
    errno = 0;
    EXPECT_EQ(readv(f.fd, reinterpret_cast<struct iovec *>(wild), 1), -1);
    EXPECT_EQ(errno, EFAULT);
    errno = 0;
    EXPECT_EQ(writev(f.fd, &v, 1), -1);
    EXPECT_EQ(errno, EFAULT);
}

} // namespace

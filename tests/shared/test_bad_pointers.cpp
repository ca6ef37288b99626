/*
 * Bad pointers to every exported call: NULL, wild, a page without access, a
 * structure that runs into one, and a read-only page where the call
 * writes.  Each case gives the library's answer beside the host's (the
 * system call itself, which the library never sees), and the process that
 * passed them all survives with its locks as they were.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <functional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "flock.h"
#include "process.h"
#include "temp_file.h"

namespace {

using ts::fork_child;
using ts::make_flock;
using ts::TempFile;
using ts::wait_status;

void *const wild = reinterpret_cast<void *>(1);

/* p, where the compiler cannot see it: a bad pointer it knows is refused
 * at build time. */
void *unseen(void *p)
{
    __asm__("" : "+r"(p));
    return p;
}

/* Pages for the pointers, each case its own: a writable page followed by
 * one without access (kept mapped, so that no later mapping fills the
 * hole), and read-only pages holding what a case put there. */
class Pages {
public:
    Pages() : page_(size_t(sysconf(_SC_PAGESIZE))) {}
    ~Pages()
    {
        for (auto [m, pages] : maps_)
            munmap(m, pages * page_);
    }
    /* room for n objects T that end where an page without access begins */
    template <class T> T *at_edge(size_t n = 1)
    {
        return reinterpret_cast<T *>(gone()) - n;
    }
    /* a page without access, after a writable one */
    void *gone()
    {
        char *m = map(2);
        mprotect(m + page_, page_, PROT_NONE);
        return m + page_;
    }
    /* a read-only page holding value */
    template <class T> T *read_only(const T &value)
    {
        char *m = map(1);
        memcpy(m, &value, sizeof value);
        mprotect(m, page_, PROT_READ);
        return reinterpret_cast<T *>(m);
    }

private:
    char *map(size_t pages)
    {
        void *m = mmap(nullptr, pages * page_, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED)
            abort();
        maps_.emplace_back(m, pages);
        return static_cast<char *>(m);
    }
    size_t page_;
    std::vector<std::pair<void *, size_t>> maps_;
};

/* One call made both ways: through the library and to the host. */
struct BadPointer {
    const char *what;
    std::function<long()> library;
    std::function<long()> host;
    int err; /* the host's errno, 0 when it succeeds */
};

struct Answer {
    long result;
    int err;
};

Answer answer(const std::function<long()> &call)
{
    errno = 0;
    long r = call();
    return {r, r == -1 ? errno : 0};
}

class BadPointers : public ::testing::Test {
protected:
    TempFile file{4096};
    int closed = -1;
    Pages pages;

    /* the descriptors the process's table has room for: the kernel's
     * select reads no set past them */
    int table = 0;

    void SetUp() override
    {
        closed = file.open_again();
        close(closed);
        /* A table never shrinks: grown past one word of a set, the host
         * reads every word below nfds that the cases name. */
        close(dup2(file.fd, 100));
        table = table_size();
        ASSERT_GT(table, 64) << "the descriptor table did not grow";
        ASSERT_LT(table, FD_SETSIZE) << "a table this large leaves no select past it";
    }

    static int table_size()
    {
        FILE *f = fopen("/proc/self/status", "r");
        int n = 0;
        char line[256];
        while (f && fgets(line, sizeof line, f))
            if (sscanf(line, "FDSize: %d", &n) == 1)
                break;
        if (f)
            fclose(f);
        return n;
    }

    static fd_set set_of(int fd)
    {
        fd_set s;
        FD_ZERO(&s);
        FD_SET(fd, &s);
        return s;
    }

    std::vector<BadPointer> fcntl_cases();
    std::vector<BadPointer> select_cases();
    std::vector<BadPointer> poll_cases();
    std::vector<BadPointer> io_cases();
};

std::vector<BadPointer> BadPointers::fcntl_cases()
{
    const int fd = file.fd;
    struct flock *edge = pages.at_edge<struct flock>();
    *edge = make_flock(F_RDLCK, 200, 1);
    /* runs 8 bytes into the page without access */
    auto *past = reinterpret_cast<struct flock *>(reinterpret_cast<char *>(edge) + 8);
    struct flock *ro_query = pages.read_only(make_flock(F_WRLCK, 300, 1));
    auto both = [](const char *what, int f, int cmd, void *p, int err) {
        return BadPointer{what, [=] { return long(fcntl(f, cmd, p)); },
                          [=] { return syscall(SYS_fcntl, f, cmd, p); }, err};
    };
    return {
        both("fcntl F_SETLK, NULL", fd, F_SETLK, nullptr, EFAULT),
        both("fcntl F_SETLKW, wild", fd, F_SETLKW, wild, EFAULT),
        both("fcntl F_GETLK, page without access", fd, F_GETLK, pages.gone(), EFAULT),
        both("fcntl F_SETLK, runs into an page without access", fd, F_SETLK, past, EFAULT),
        both("fcntl F_SETLK, ends at an page without access", fd, F_SETLK, edge, 0),
        both("fcntl F_GETLK, read-only page", fd, F_GETLK, ro_query, EFAULT),
        both("fcntl F_SETLK of F_UNLCK, read-only page (only read)", fd, F_SETLK,
             pages.read_only(make_flock(F_UNLCK, 300, 1)), 0),
        both("fcntl F_SETLK, closed descriptor and NULL", closed, F_SETLK, nullptr, EBADF),
    };
}

std::vector<BadPointer> BadPointers::select_cases()
{
    const int fd = file.fd;
    /* one word of a set before the page without access: enough for nfds <= 64 */
    auto *word_set = reinterpret_cast<fd_set *>(pages.at_edge<long>());
    FD_SET(fd, word_set);
    fd_set *ro = pages.read_only(set_of(fd));
    /* a set as long as the descriptor table, before the page without access */
    const int table_words = table / int(8 * sizeof(long));
    auto *table_set = reinterpret_cast<fd_set *>(pages.at_edge<long>(size_t(table_words)));
    FD_SET(fd, table_set);
    auto both = [](const char *what, int nfds, fd_set *r, fd_set *w, int err) {
        return BadPointer{what,
                          [=] {
                              struct timeval tv = {0, 0};
                              return long(select(nfds, r, w, nullptr, &tv));
                          },
                          [=] {
                              struct timeval tv = {0, 0};
                              return syscall(SYS_select, nfds, r, w, nullptr, &tv);
                          },
                          err};
    };
    auto *wild_set = static_cast<fd_set *>(wild);
    auto *gone = static_cast<fd_set *>(pages.gone());
    return {
        both("select, wild read set", fd + 1, wild_set, nullptr, EFAULT),
        both("select, write set on an page without access", fd + 1, nullptr, gone, EFAULT),
        both("select, set on a read-only page", fd + 1, ro, nullptr, EFAULT),
        both("select, one word of a set before an page without access", 64, word_set, nullptr, 0),
        both("select, one word short of nfds", 65, word_set, nullptr, EFAULT),
        both("select, wild sets and nfds 0 (nothing read)", 0, wild_set, wild_set, 0),
        both("select, nfds past a set that holds the whole descriptor table", table + 1,
             table_set, nullptr, 0),
    };
}

std::vector<BadPointer> BadPointers::poll_cases()
{
    struct pollfd *last = pages.at_edge<struct pollfd>();
    *last = {file.fd, POLLIN, 0};
    struct pollfd *ro = pages.read_only(pollfd{file.fd, POLLIN, 0});
    auto both = [](const char *what, void *p, nfds_t n, int err) {
        auto *a = static_cast<struct pollfd *>(p);
        return BadPointer{what, [=] { return long(poll(a, n, 0)); },
                          [=] { return syscall(SYS_poll, a, n, 0); }, err};
    };
    return {
        both("poll, NULL array", nullptr, 1, EFAULT),
        both("poll, wild array", wild, 2, EFAULT),
        both("poll, array on an page without access", pages.gone(), 1, EFAULT),
        both("poll, nfds past the array's end", last, 2, EFAULT),
        both("poll, array that ends at an page without access", last, 1, 0),
        both("poll, array on a read-only page", ro, 1, EFAULT),
        both("poll, NULL array and nfds 0", nullptr, 0, 0),
    };
}

std::vector<BadPointer> BadPointers::io_cases()
{
    const int fd = file.fd;
    char *ro = pages.read_only(char(0));
    void *gone = pages.gone();
    return {
        {"pread into NULL", [=] { return long(pread(fd, unseen(nullptr), 16, 0)); },
         [=] { return syscall(SYS_pread64, fd, nullptr, 16, 0); }, EFAULT},
        {"pread into a read-only page", [=] { return long(pread(fd, ro, 16, 0)); },
         [=] { return syscall(SYS_pread64, fd, ro, 16, 0); }, EFAULT},
        {"pwrite from a wild buffer", [=] { return long(pwrite(fd, unseen(wild), 16, 0)); },
         [=] { return syscall(SYS_pwrite64, fd, wild, 16, 0); }, EFAULT},
        {"pwrite from an page without access",
         [=] { return long(pwrite(fd, gone, 16, 0)); },
         [=] { return syscall(SYS_pwrite64, fd, gone, 16, 0); }, EFAULT},
    };
}

/* The library answers as the host does, and survives to tell. */
TEST_F(BadPointers, GetTheHostsAnswer)
{
    /* held across the table: a bad pointer must lose none of it */
    ASSERT_EQ(ts::lock(file.fd, F_SETLK, F_WRLCK, 0, 100), 0);

    for (auto cases : {fcntl_cases(), select_cases(), poll_cases(), io_cases()})
        for (const BadPointer &c : cases) {
            const Answer host = answer(c.host);
            const Answer lib = answer(c.library);
            EXPECT_EQ(host.err, c.err) << c.what << ": the host's answer";
            EXPECT_EQ(lib.err, host.err) << c.what;
            EXPECT_EQ(lib.result, host.result) << c.what;
        }

    const pid_t holder = getpid();
    pid_t child = fork_child([&] {
        struct flock q = make_flock(F_RDLCK, 50, 1);
        if (fcntl(file.fd, F_GETLK, &q))
            return 1;
        return q.l_type == F_WRLCK && q.l_start == 0 && q.l_len == 100 && q.l_pid == holder ? 0
                                                                                           : 2;
    });
    EXPECT_EQ(wait_status(child), 0) << "the lock held across the table";
    /* and the library still takes and gives back locks */
    EXPECT_EQ(ts::lock(file.fd, F_SETLK, F_UNLCK, 0, 100), 0);
    EXPECT_EQ(ts::lock(file.fd, F_SETLK, F_RDLCK, 0, 10), 0);
}

} // namespace

/*
 * pread and pwrite through libmorva0.so as programs use them.
 */
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bad_calls.h"
#include "process.h"
#include "temp_file.h"

namespace {

using ts::fork_child;
using ts::TempFile;
using ts::wait_status;

using PositionalIo = ssize_t (*)(int, void *, size_t, off_t);

ssize_t do_pread(int fd, void *buf, size_t n, off_t off)
{
    return pread(fd, buf, n, off);
}
ssize_t do_pread64(int fd, void *buf, size_t n, off_t off)
{
    return pread64(fd, buf, n, off);
}
ssize_t do_pwrite(int fd, void *buf, size_t n, off_t off)
{
    return pwrite(fd, buf, n, off);
}
ssize_t do_pwrite64(int fd, void *buf, size_t n, off_t off)
{
    return pwrite64(fd, buf, n, off);
}

struct Entry {
    const char *name;
    PositionalIo call;
};
const Entry ENTRIES[] = {
    {"pread", do_pread}, {"pread64", do_pread64}, {"pwrite", do_pwrite}, {"pwrite64", do_pwrite64}};

} // namespace

TEST(PwritePositionalIo, DescriptorErrors)
{
    int pipefd[2], sock[2];
    ASSERT_EQ(pipe(pipefd), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sock), 0);
    int closed = dup(pipefd[0]);
    close(closed);
    struct {
        const char *what;
        int fd;
        int err;
    } cases[] = {
        {"closed", closed, EBADF},
        {"negative", -1, EBADF},
        {"pipe read end", pipefd[0], EINVAL},
        {"pipe write end", pipefd[1], EINVAL},
        {"socket", sock[0], EINVAL},
    };
    char buf[16] = "data";
    for (auto &c : cases)
        for (const Entry &e : ENTRIES) {
            std::string what = std::string(e.name) + " " + c.what;
            ts::expect_fails({what.c_str(), [&] { return e.call(c.fd, buf, sizeof buf, 0); }, -1,
                              c.err});
        }
    close(pipefd[0]);
    close(pipefd[1]);
    close(sock[0]);
    close(sock[1]);
}

/* The library checks neither count nor offset: what the host says about
 * them is what the caller gets. */
TEST(PwritePositionalIo, CountAndOffsetPassThrough)
{
    TempFile f;
    ASSERT_GE(f.fd, 0);
    char buf[8] = "1234567";
    struct {
        size_t n;
        off_t off;
    } cases[] = {{0, 0}, {0, 1 << 20}, {0, -1}, {8, -1}, {8, 1 << 20}};
    for (auto &c : cases) {
        errno = 0;
        long want = syscall(SYS_pread64, f.fd, buf, c.n, c.off);
        int want_err = errno;
        errno = 0;
        EXPECT_EQ(pread(f.fd, buf, c.n, c.off), want) << c.n << "@" << c.off;
        EXPECT_EQ(errno, want_err) << c.n << "@" << c.off;
    }
    errno = 0;
    EXPECT_EQ(pwrite(f.fd, buf, 0, 0), 0);
    EXPECT_EQ(pwrite(f.fd, buf, 0, -1), -1);
    EXPECT_EQ(errno, EINVAL);
    off_t size = lseek(f.fd, 0, SEEK_END);
    EXPECT_EQ(size, 0) << "a zero-byte write wrote";
}

TEST(PwritePositionalIo, WrittenInOneProcessReadInAnother)
{
    TempFile f;
    ASSERT_GE(f.fd, 0);
    const std::string text = "written by the child at 4096";
    pid_t pid = fork_child([&] {
        return pwrite64(f.fd, text.data(), text.size(), 4096) == ssize_t(text.size()) ? 0 : 1;
    });
    ASSERT_EQ(wait_status(pid), 0);
    std::string got(text.size(), '\0');
    EXPECT_EQ(pread(f.fd, got.data(), got.size(), 4096), ssize_t(text.size()));
    EXPECT_EQ(got, text);
    EXPECT_EQ(lseek(f.fd, 0, SEEK_CUR), 0) << "positional I/O moved the file position";
}

/* Writers put whole blocks of one byte value at one offset while readers
 * read the block: every block read must be one writer's, whole.  The
 * block is large enough that the host itself copies it page by page, so
 * without the file's mutex a read sees parts of two writes. */
TEST(PwritePositionalIo, CallsOnOneFileNeverInterleave)
{
    TempFile f;
    ASSERT_GE(f.fd, 0);
    constexpr size_t BLOCK = size_t(256) * 1024;
    constexpr int WRITERS = 3, READERS = 3, ROUNDS = 200;
    std::vector<char> initial(BLOCK, 'A');
    ASSERT_EQ(pwrite(f.fd, initial.data(), BLOCK, 0), ssize_t(BLOCK));

    /* all start at once: at the end of the pipe, when we close it */
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> pids;
    pids.reserve(WRITERS + READERS);
    for (int w = 0; w < WRITERS; ++w)
        pids.push_back(fork_child([&, w] {
            close(go[1]);
            char c;
            if (read(go[0], &c, 1) != 0)
                return 9;
            std::vector<char> block(BLOCK, char('B' + w));
            for (int i = 0; i < ROUNDS; ++i)
                if (pwrite(f.fd, block.data(), BLOCK, 0) != ssize_t(BLOCK))
                    return 1;
            return 0;
        }));
    for (int r = 0; r < READERS; ++r)
        pids.push_back(fork_child([&] {
            close(go[1]);
            char c;
            if (read(go[0], &c, 1) != 0)
                return 9;
            std::vector<char> block(BLOCK);
            for (int i = 0; i < ROUNDS; ++i) {
                if (pread(f.fd, block.data(), BLOCK, 0) != ssize_t(BLOCK))
                    return 1;
                for (size_t k = 1; k < BLOCK; ++k)
                    if (block[k] != block[0])
                        return 2; /* torn */
            }
            return 0;
        }));
    close(go[0]);
    close(go[1]);
    for (pid_t pid : pids)
        EXPECT_EQ(wait_status(pid), 0) << "2 means a read saw two writes";
}

/* A successful call leaves errno as it was, as the host's does. */
TEST(PwritePositionalIo, SuccessLeavesErrnoAlone)
{
    TempFile f;
    ASSERT_GE(f.fd, 0);
    char buf[8] = "1234567";
    ASSERT_EQ(pwrite(f.fd, buf, sizeof buf, 0), ssize_t(sizeof buf));
    for (const Entry &e : ENTRIES)
        for (int before : {0, EDOM, EINTR}) {
            errno = before;
            EXPECT_EQ(e.call(f.fd, buf, sizeof buf, 0), ssize_t(sizeof buf)) << e.name;
            EXPECT_EQ(errno, before) << e.name;
        }
}

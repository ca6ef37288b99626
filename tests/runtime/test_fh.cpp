/* File-handle records: access mode, type and canonical path of what a
 * descriptor refers to, following the descriptor through closes and
 * reuse. */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libc.h"
#include "process.h"

namespace {

class FileHandle : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/morva0-fh-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        char real[PATH_MAX];
        ASSERT_NE(realpath(tmpl, real), nullptr);
        dir = real;
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string make(const std::string &name)
    {
        std::string path = dir + "/" + name;
        int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
        EXPECT_GE(fd, 0);
        close(fd);
        return path;
    }
    std::string dir;
};

struct Seen {
    bool found;
    unsigned mode;
    unsigned type;
    std::string path; /* "" for none */
};

Seen look(int fd)
{
    __libc_FileHandle *fh = __libc_FH(fd);
    if (!fh)
        return {false, 0, 0, ""};
    EXPECT_EQ(fh->fh, fd);
    return {true, fh->fFlags & 3, fh->fFlags & __LIBC_FH_TYPEMASK,
            fh->pszNativePath ? fh->pszNativePath : ""};
}

TEST_F(FileHandle, RegularFileInEveryAccessMode)
{
    std::string path = make("plain");
    for (int mode : {O_RDONLY, O_WRONLY, O_RDWR}) {
        int fd = open(path.c_str(), mode);
        ASSERT_GE(fd, 0);
        for (int twice = 0; twice < 2; twice++) { /* fresh, then remembered */
            Seen s = look(fd);
            EXPECT_TRUE(s.found);
            EXPECT_EQ(s.mode, unsigned(mode));
            EXPECT_EQ(s.type, F_FILE);
            EXPECT_EQ(s.path, path);
        }
        close(fd);
        __libc_FH_forget(fd);
    }
}

TEST_F(FileHandle, PathThroughSymbolicLinkIsTheTarget)
{
    std::string target = make("target");
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
    ASSERT_EQ(symlink(dir.c_str(), (dir + "/sub/up").c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), (dir + "/link").c_str()), 0);
    for (std::string via : {dir + "/link", dir + "/sub/up/target", dir + "/sub/../target"}) {
        int fd = open(via.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0) << via;
        EXPECT_EQ(look(fd).path, target) << via;
        close(fd);
    }
}

__libc_FileId id_of(int fd)
{
    __libc_FileHandle *fh = __libc_FH(fd);
    EXPECT_NE(fh, nullptr) << fd;
    return fh ? fh->id : __libc_FileId{};
}

__libc_FileId id_of(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << path;
    __libc_FileId id = id_of(fd);
    close(fd);
    __libc_FH_forget(fd);
    return id;
}

/* The identity names the file, not the path: every name of one file,
 * before and after a rename, gives one identity, and a new file at an old
 * path another.  It agrees with what the host's stat says of the file. */
TEST_F(FileHandle, IdentityFollowsTheFileNotItsName)
{
    std::string first = make("first");
    int fd = open(first.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    const __libc_FileId id = id_of(fd);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(id.dev, uint64_t(st.st_dev));
    EXPECT_EQ(id.ino, uint64_t(st.st_ino));

    std::string link = dir + "/link", moved = dir + "/moved";
    ASSERT_EQ(::link(first.c_str(), link.c_str()), 0);
    __libc_FileId via_link = id_of(link);
    EXPECT_TRUE(__libc_FH_same(&id, &via_link)) << "a hard link is the same file";
    ASSERT_EQ(rename(first.c_str(), moved.c_str()), 0);
    __libc_FileId via_moved = id_of(moved);
    EXPECT_TRUE(__libc_FH_same(&id, &via_moved)) << "a renamed file is the same file";
    __libc_FileId again = id_of(fd);
    EXPECT_TRUE(__libc_FH_same(&id, &again)) << "the descriptor still names it";

    /* a new file where the first one was: another file, even should it
     * get the same inode number */
    ASSERT_EQ(unlink(moved.c_str()), 0);
    ASSERT_EQ(unlink(link.c_str()), 0);
    std::string anew = make("first");
    __libc_FileId fresh = id_of(anew);
    EXPECT_FALSE(__libc_FH_same(&id, &fresh));
    close(fd);
}

/* Whether the file system's clock, which stamps a new file's birth time
 * in coarse steps, has moved past `id`'s birth. */
bool clock_past_birth(const __libc_FileId &id)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now.tv_sec > id.btime_sec ||
           (now.tv_sec == id.btime_sec && uint32_t(now.tv_nsec) > id.btime_nsec);
}

/* A descriptor closed past the runtime, and a new file that gets both
 * its number and its inode number (ext4 hands a freed inode number out
 * again at once): the birth time tells the lookup that the number names
 * another file now, so it reads the mode and path afresh.  Born in the
 * same step of the clock, the two would look alike. */
TEST_F(FileHandle, NewFileWithTheOldInodeNumberIsSeenAfresh)
{
    bool reused = false;
    for (int attempt = 0; attempt < 20 && !reused; attempt++) {
        std::string a = make("a"), b = dir + "/b";
        int fd = open(a.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        const __libc_FileId old_id = id_of(fd);
        if (old_id.has_btime) {
            ASSERT_TRUE(ts::poll_until([&] { return clock_past_birth(old_id); }));
        }
        ASSERT_EQ(syscall(SYS_close, fd), 0);
        ASSERT_EQ(unlink(a.c_str()), 0);
        int nfd = open(b.c_str(), O_CREAT | O_RDWR, 0600);
        ASSERT_EQ(nfd, fd) << "the number was not reused";
        Seen s = look(nfd);
        EXPECT_EQ(s.mode, unsigned(O_RDWR));
        EXPECT_EQ(s.path, b);
        const __libc_FileId now = id_of(nfd);
        EXPECT_FALSE(__libc_FH_same(&old_id, &now));
        reused = now.ino == old_id.ino && now.dev == old_id.dev;
        if (reused) {
            EXPECT_TRUE(now.has_btime) << "a file system that reuses inode numbers at once "
                                          "and keeps no birth time";
        }
        close(nfd);
        unlink(b.c_str());
    }
    if (!reused)
        GTEST_SKIP() << "the file system gave no inode number out again";
}

TEST_F(FileHandle, ReusedDescriptorFollowsTheNewFile)
{
    std::string a = make("a"), b = make("b");
    int fd = open(a.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(look(fd).path, a);

    /* replaced behind the runtime's back: dup2 over it */
    int other = open(b.c_str(), O_WRONLY);
    ASSERT_GE(other, 0);
    ASSERT_EQ(dup2(other, fd), fd);
    close(other);
    Seen s = look(fd);
    EXPECT_EQ(s.path, b);
    EXPECT_EQ(s.mode, unsigned(O_WRONLY));

    /* closed and reopened on the same number by something else */
    close(fd);
    EXPECT_FALSE(look(fd).found);
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    if (sock != fd) {
        ASSERT_EQ(dup2(sock, fd), fd);
        close(sock);
    }
    s = look(fd);
    EXPECT_TRUE(s.found);
    EXPECT_EQ(s.type, F_SOCKET);
    EXPECT_EQ(s.path, "");
    close(fd);
}

TEST_F(FileHandle, ForgetSeesTheSameFileReopenedWithAnotherMode)
{
    std::string path = make("again");
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(look(fd).mode, unsigned(O_RDONLY));
    close(fd);
    __libc_FH_forget(fd);
    int again = open(path.c_str(), O_RDWR);
    ASSERT_EQ(again, fd); /* the lowest free number */
    EXPECT_EQ(look(fd).mode, unsigned(O_RDWR));
    close(fd);
}

TEST_F(FileHandle, AnonymousAndSpecialObjects)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int ff = open(fifo.c_str(), O_RDWR);
    ASSERT_GE(ff, 0);
    int dd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dd, 0);
    int nul = open("/dev/null", O_WRONLY);
    ASSERT_GE(nul, 0);

    struct Case {
        int fd;
        unsigned mode;
        unsigned type;
        std::string path;
    } cases[] = {
        {p[0], O_RDONLY, F_PIPE, ""},     {p[1], O_WRONLY, F_PIPE, ""},
        {sv[0], O_RDWR, F_SOCKET, ""},    {ff, O_RDWR, F_PIPE, fifo},
        {dd, O_RDONLY, F_DIR, dir},       {nul, O_WRONLY, F_DEV, "/dev/null"},
    };
    for (const Case &c : cases) {
        Seen s = look(c.fd);
        EXPECT_TRUE(s.found) << c.fd;
        EXPECT_EQ(s.mode, c.mode) << c.fd;
        EXPECT_EQ(s.type, c.type) << c.fd;
        EXPECT_EQ(s.path, c.path) << c.fd;
    }
    for (int fd : {p[0], p[1], sv[0], sv[1], ff, dd, nul})
        close(fd);
}

/* A child that may make no system call but statx (and its exit): any
 * other ends it with SIGSYS.  Returns the child's wait status. */
int with_only_statx(int fd, bool forget_first)
{
    pid_t pid = ts::fork_child([&] {
        if (forget_first)
            __libc_FH_forget(fd);
        struct sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_statx, 2, 0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_exit_group, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        struct sock_fprog prog = {sizeof filter / sizeof filter[0], filter};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0)
            syscall(SYS_exit_group, 2);
        /* straight out: the runtime's _exit would make other calls */
        __libc_FileHandle *fh = __libc_FH(fd);
        return int(syscall(SYS_exit_group, fh && fh->pszNativePath ? 0 : 1));
    });
    return ts::wait_status(pid);
}

TEST_F(FileHandle, LookupSeenBeforeMakesOnlyTheStatx)
{
    std::string path = make("cheap");
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_NE(__libc_FH(fd), nullptr);
    int status = with_only_statx(fd, false);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    /* and the check is real: a lookup afresh needs more than that */
    status = with_only_statx(fd, true);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS) << status;
    close(fd);
}

/* The lookup without the path answers what the full one does, fresh and
 * remembered, and follows a descriptor replaced behind the runtime's
 * back as that one does. */
TEST_F(FileHandle, FlagsLookupAgreesWithTheFullOne)
{
    std::string plain = make("plain"), other = make("other");
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::vector<int> fds = {
        open(plain.c_str(), O_RDONLY), open(plain.c_str(), O_WRONLY),
        open(plain.c_str(), O_RDWR),   open(plain.c_str(), O_PATH),
        open(fifo.c_str(), O_RDWR),    open(dir.c_str(), O_RDONLY | O_DIRECTORY),
        open("/dev/null", O_WRONLY),   socket(AF_UNIX, SOCK_STREAM, 0),
        p[0],                          p[1],
    };
    const int replacement = open(other.c_str(), O_RDWR);
    ASSERT_GE(replacement, 0);
    auto agree = [](int fd, const char *when) {
        unsigned flags = ~0u;
        __libc_FileId id{};
        ASSERT_EQ(__libc_FH_flags(fd, &flags, &id), 0) << fd << " " << when;
        const __libc_FileHandle *fh = __libc_FH(fd);
        ASSERT_NE(fh, nullptr);
        EXPECT_EQ(flags, fh->fFlags) << fd << " " << when;
        EXPECT_TRUE(__libc_FH_same(&id, &fh->id)) << fd << " " << when;
    };
    for (int fd : fds) {
        ASSERT_GE(fd, 0);
        __libc_FH_forget(fd);
        agree(fd, "fresh");
        agree(fd, "remembered");
    }
    /* each replaced by a read-write descriptor of another file */
    for (int fd : fds) {
        ASSERT_EQ(dup2(replacement, fd), fd);
        unsigned flags = 0;
        __libc_FileId id{};
        ASSERT_EQ(__libc_FH_flags(fd, &flags, &id), 0);
        EXPECT_EQ(flags & O_ACCMODE, unsigned(O_RDWR)) << fd;
        EXPECT_EQ(flags & __LIBC_FH_TYPEMASK, unsigned(F_FILE)) << fd;
        agree(fd, "replaced");
        close(fd);
    }
    close(replacement);
    unsigned flags;
    __libc_FileId id;
    for (int fd : {fds[0], -1}) {
        errno = 0;
        EXPECT_EQ(__libc_FH_flags(fd, &flags, &id), -1) << fd;
        EXPECT_EQ(errno, EBADF) << fd;
    }
}

TEST(FileHandleErrors, NotOpenGivesNull)
{
    for (int fd : {-1, -100, INT_MIN}) {
        errno = 0;
        EXPECT_EQ(__libc_FH(fd), nullptr) << fd;
        EXPECT_EQ(errno, EBADF);
    }
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_NE(__libc_FH(fd), nullptr);
    close(fd);
    EXPECT_EQ(__libc_FH(fd), nullptr);
    /* far beyond any table, and never opened */
    EXPECT_EQ(__libc_FH(INT_MAX), nullptr);
    __libc_FH_forget(-1);
    __libc_FH_forget(INT_MAX);
}

TEST_F(FileHandle, PathTooLongForTheHostHasNoPath)
{
    int dirfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dirfd, 0);
    std::string name(200, 'd');
    for (int depth = 0; depth < 25; depth++) { /* over 5000 bytes in all */
        ASSERT_EQ(mkdirat(dirfd, name.c_str(), 0700), 0);
        int sub = openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(sub, 0);
        close(dirfd);
        dirfd = sub;
    }
    int fd = openat(dirfd, "deep", O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    Seen s = look(fd);
    EXPECT_TRUE(s.found);
    EXPECT_EQ(s.mode, unsigned(O_RDWR));
    EXPECT_EQ(s.type, F_FILE);
    EXPECT_EQ(s.path, "");
    close(fd);
    close(dirfd);
}

TEST_F(FileHandle, HighDescriptorNumbers)
{
    std::string path = make("high");
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    for (int target : {1000, 70000, 2000000}) {
        if (dup2(fd, target) != target)
            continue; /* beyond this process's limit */
        for (int twice = 0; twice < 2; twice++)
            EXPECT_EQ(look(target).path, path) << target;
        close(target);
    }
    close(fd);
}

/* The record belongs to the calling thread: other threads' lookups, of
 * the same or other descriptors, never change it. */
TEST_F(FileHandle, RecordsOfConcurrentThreads)
{
    constexpr int N = 4;
    std::vector<std::string> paths;
    std::vector<int> fds;
    for (int i = 0; i < N; i++) {
        paths.push_back(make("t" + std::to_string(i)));
        fds.push_back(open(paths.back().c_str(), i % 2 ? O_RDWR : O_RDONLY));
        ASSERT_GE(fds.back(), 0);
    }
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20000; round++) {
                int i = (t + round) % N;
                __libc_FileHandle *fh = __libc_FH(fds[i]);
                if (!fh || !fh->pszNativePath || paths[i] != fh->pszNativePath ||
                    (fh->fFlags & 3) != unsigned(i % 2 ? O_RDWR : O_RDONLY))
                    bad++;
                if (round % 64 == 0)
                    __libc_FH_forget(fds[i]);
            }
        });
    }
    __libc_FileHandle *mine = __libc_FH(fds[0]);
    ASSERT_NE(mine, nullptr);
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(mine->fh, fds[0]);
    EXPECT_EQ(std::string(mine->pszNativePath), paths[0]);
    for (int fd : fds)
        close(fd);
}

} // namespace

/* The small services: tell, the runtime's own close, fcntl, select,
 * mprotect, pread and pwrite, and its thread start. */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <unistd.h>

#include <atomic>

#include <gtest/gtest.h>

#include "bad_calls.h"
#include "libc.h"
#include "temp_file.h"

namespace {

TEST(Tell, PositionIn64BitsAndErrors)
{
    // A new file starts at position 0, five written bytes move it to 5, and lseek then sets it
    // without any write.
    ts::TempFile f;
    int fd = f.fd;
    EXPECT_EQ(tell(fd), 0);
    ASSERT_EQ(write(fd, "hello", 5), 5);
    EXPECT_EQ(tell(fd), 5);
    // The low 32 bits of 5 << 32 are all zero, so a result cut to 32 bits would come back as 0.
    off_t far = off_t(5) << 32; /* beyond 32 bits */
    ASSERT_EQ(lseek(fd, far, SEEK_SET), far);
    EXPECT_EQ(tell(fd), far);
    close(fd);
    // The local fd keeps the old number for the EBADF check below, while f no longer names a
    // descriptor closed here.
    f.fd = -1;

    errno = 0;
    EXPECT_EQ(tell(fd), -1);
    EXPECT_EQ(errno, EBADF);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    errno = 0;
    // The pipe's descriptor is open but has no position, hence ESPIPE and not EBADF.
    EXPECT_EQ(tell(p[0]), -1);
    EXPECT_EQ(errno, ESPIPE);
    close(p[0]);
    close(p[1]);
}

TEST(OwnFunctions, ActAsTheHosts)
{
    ts::TempFile f;
    int fd = f.fd;
    EXPECT_EQ(_std_pwrite(fd, "abcdef", 6, off_t(1) << 33), 6);
    // Eight zeroed bytes leave a terminator after the six that are read, as the string comparison
    // needs.
    char buf[8] = {};
    EXPECT_EQ(_std_pread(fd, buf, 6, off_t(1) << 33), 6);
    EXPECT_STREQ(buf, "abcdef");
    EXPECT_EQ(tell(fd), 0); /* positioned calls leave the position */

    EXPECT_EQ(_std_fcntl(fd, F_GETFL, 0) & O_ACCMODE, O_RDWR);
    EXPECT_EQ(_std_fcntl(fd, F_SETFD, FD_CLOEXEC), 0);
    EXPECT_EQ(_std_fcntl(fd, F_GETFD, 0), FD_CLOEXEC);
    // The zeroed l_start makes this a lock on bytes 0 to 9. The structure's address travels as an
    // integer, the type of the third argument.
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 10;
    EXPECT_EQ(_std_fcntl(fd, F_SETLK, reinterpret_cast<intptr_t>(&fl)), 0);

    // A regular file counts as readable even at its end, so a zero time-out is enough to get 1.
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(fd, &rd);
    struct timeval tv = {0, 0};
    EXPECT_EQ(_std_select(fd + 1, &rd, nullptr, nullptr, &tv), 1);

    void *page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    EXPECT_EQ(_std_mprotect(page, 4096, PROT_READ), 0);
    errno = 0;
    // One byte past the page's start is not page-aligned, which mprotect refuses with EINVAL.
    EXPECT_EQ(_std_mprotect(static_cast<char *>(page) + 1, 4096, PROT_READ), -1);
    EXPECT_EQ(errno, EINVAL);
    munmap(page, 4096);

    EXPECT_EQ(_std_close(fd), 0);
    f.fd = -1;
    errno = 0;
    // Nothing opens a descriptor after the first close, so the number is still unused here and in
    // the pread below.
    EXPECT_EQ(_std_close(fd), -1);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    EXPECT_EQ(_std_pread(fd, buf, 1, 0), -1);
    EXPECT_EQ(errno, EBADF);
}

// Lives on the test's stack and is written by the new thread, so the test must wait for done
// before it reads the fields or lets the object go.
struct Started {
    std::atomic<pid_t> tid{0};
    void *arg = nullptr;
    size_t stack = 0;
    sem_t done;
};

void thread_body(void *p)
{
    Started *s = static_cast<Started *>(p);
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &s->stack);
    int detached = 0;
    pthread_attr_getdetachstate(&attr, &detached);
    pthread_attr_destroy(&attr);
    // One field answers two questions: arg stays null when the thread is joinable, so comparing it
    // with &s checks both the argument and the detached state.
    s->arg = detached == PTHREAD_CREATE_DETACHED ? p : nullptr;
    s->tid = gettid();
    sem_post(&s->done);
}

TEST(BeginThread, ReturnsTheNewThreadsKernelId)
{
    // Size 0 names no size to compare with, so the stack check below is skipped for it.
    // PTHREAD_STACK_MIN is the least size that must be accepted.
    for (unsigned stack_size : {0u, unsigned(PTHREAD_STACK_MIN), 1u << 20}) {
        Started s;
        sem_init(&s.done, 0, 0);
        int tid = _std_beginthread(thread_body, nullptr, stack_size, &s);
        ASSERT_GT(tid, 0) << stack_size;
        EXPECT_NE(tid, gettid());
        // sem_wait can be interrupted by a signal, and going on then would read s too early.
        while (sem_wait(&s.done) != 0) {
        }
        EXPECT_EQ(s.tid.load(), tid);
        EXPECT_EQ(s.arg, &s); /* its argument, and detached */
        if (stack_size) {
            EXPECT_GE(s.stack, stack_size);
        }
        sem_destroy(&s.done);
    }
}

TEST(BeginThread, BadRequestsFailWithErrno)
{
    const ts::BadCall calls[] = {
        {"stack below the least", [] { return _std_beginthread(thread_body, nullptr, 100, nullptr); },
         -1, EINVAL},
        {"no start routine", [] { return _std_beginthread(nullptr, nullptr, 0, nullptr); }, -1,
         EINVAL},
    };
    ts::expect_all_fail(calls);
}

} // namespace

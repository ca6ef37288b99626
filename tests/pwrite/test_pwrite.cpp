/*
 * The per-file mutex behind pread and pwrite, seen from inside: the test
 * program has the library linked whole and reads the file's record.  The
 * test process itself never calls pread or pwrite on the files it watches,
 * so that it never holds their mutexes open.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../shared/proc.h"
#include "../shared/temp_file.h"
#include "shared.h"

namespace {

/* A scratch file and its record in the file registry. */
struct WatchedFile : TempFile {
    WatchedFile()
    {
        __libc_FileHandle *fh = __libc_FH(fd);
        if (fh && fh->pszNativePath)
            native = fh->pszNativePath;
    }
    /* The file's mutex handle as the registry holds it; 0 also when the
     * path has no record. */
    HMTX lock() const
    {
        global_lock();
        FileDesc *desc = get_file_desc(native.c_str(), 0);
        HMTX h = desc ? desc->pwrite_lock : 0;
        global_unlock();
        return h;
    }
    std::string native;
};

/* A child that does one call and then waits for a byte (or end of file)
 * before it ends, so that it keeps the mutex open meanwhile. */
struct Holder {
    pid_t pid;
    int release;
};

Holder hold_after(int fd, bool write)
{
    int done[2], go[2];
    EXPECT_EQ(pipe(done), 0);
    EXPECT_EQ(pipe(go), 0);
    pid_t pid = fork_child([&] {
        close(done[0]);
        close(go[1]);
        char c = 'x';
        ssize_t n = write ? pwrite(fd, &c, 1, 0) : pread(fd, &c, 1, 0);
        if (n != 1)
            return 1;
        if (::write(done[1], "d", 1) != 1)
            return 2;
        ssize_t r = read(go[0], &c, 1);
        (void)r;
        return 0;
    });
    close(done[1]);
    close(go[0]);
    char c;
    EXPECT_EQ(read(done[0], &c, 1), 1) << "the child's call failed";
    close(done[0]);
    return {pid, go[1]};
}

int finish(Holder h)
{
    close(h.release);
    return wait_status(h.pid);
}

} // namespace

TEST(PwriteFileMutex, MadeOnFirstUseOpenedByOthersRemadeWhenAllHoldersEnded)
{
    WatchedFile f;
    ASSERT_GE(f.fd, 0);
    ASSERT_FALSE(f.native.empty());
    EXPECT_EQ(f.lock(), 0u);

    Holder writer = hold_after(f.fd, true);
    HMTX first = f.lock();
    ASSERT_NE(first, 0u) << "the first pwrite made no mutex";

    /* A second process opens the same mutex by its handle. */
    Holder reader = hold_after(f.fd, false);
    EXPECT_EQ(f.lock(), first);
    EXPECT_EQ(finish(reader), 0);
    EXPECT_EQ(f.lock(), first);
    EXPECT_EQ(finish(writer), 0);

    /* Nobody has it open now: the handle in the record is stale. */
    HMTX stale = first;
    EXPECT_EQ(DosOpenMutexSem(NULL, &stale), ERROR_INVALID_HANDLE);

    Holder next = hold_after(f.fd, false);
    HMTX second = f.lock();
    EXPECT_NE(second, 0u);
    EXPECT_NE(second, first);
    EXPECT_EQ(finish(next), 0);
}

/* A process killed while it holds a file's mutex leaves it to the next
 * caller, who goes on as its owner. */
TEST(PwriteFileMutex, OwnerKilledWhileHoldingIt)
{
    WatchedFile f;
    ASSERT_GE(f.fd, 0);
    int held[2], die[2];
    ASSERT_EQ(pipe(held), 0);
    ASSERT_EQ(pipe(die), 0);
    pid_t pid = fork_child([&] {
        if (pwrite(f.fd, "k", 1, 0) != 1)
            return 1;
        HMTX h = f.lock();
        if (DosRequestMutexSem(h, SEM_INDEFINITE_WAIT) != NO_ERROR)
            return 2;
        char c;
        if (write(held[1], "h", 1) != 1 || read(die[0], &c, 1) != 1)
            return 3;
        raise(SIGKILL);
        return 4;
    });
    close(held[1]);
    close(die[0]);
    char c;
    ASSERT_EQ(read(held[0], &c, 1), 1);
    close(held[0]);
    /* Keep the mutex alive past its owner's death, so that the next
     * request meets it owned by a dead thread. */
    HMTX h = f.lock();
    ASSERT_EQ(DosOpenMutexSem(NULL, &h), NO_ERROR);
    ASSERT_EQ(write(die[1], "d", 1), 1);
    close(die[1]);
    ASSERT_EQ(wait_status(pid), 128 + SIGKILL);

    EXPECT_EQ(pread(f.fd, &c, 1, 0), 1);
    EXPECT_EQ(c, 'k');
    EXPECT_EQ(pwrite(f.fd, "l", 1, 0), 1);
    EXPECT_EQ(pread(f.fd, &c, 1, 0), 1);
    EXPECT_EQ(c, 'l');
}

/* With the shared heap full, a path without a record fails with ENOMEM,
 * and neither the global mutex nor any file's is left held. */
TEST(PwriteFileMutex, NoRoomForTheRecord)
{
    WatchedFile f;
    ASSERT_GE(f.fd, 0);
    std::vector<void *> blocks;
    global_lock();
    for (size_t want : {size_t(ARENA_COMMIT_STEP), size_t(1024), size_t(16)})
        while (void *p = global_alloc(want))
            blocks.push_back(p);
    global_unlock();

    char c = 'x';
    errno = 0;
    EXPECT_EQ(pwrite(f.fd, &c, 1, 0), -1);
    EXPECT_EQ(errno, ENOMEM);
    errno = 0;
    EXPECT_EQ(pread(f.fd, &c, 1, 0), -1);
    EXPECT_EQ(errno, ENOMEM);

    PID pid;
    TID tid;
    ULONG count = 1;
    EXPECT_EQ(DosQueryMutexSem(gMutex, &pid, &tid, &count), NO_ERROR);
    EXPECT_EQ(count, 0u) << "the global mutex is still held";

    global_lock();
    for (void *p : blocks)
        free(p);
    global_unlock();
    EXPECT_EQ(pwrite(f.fd, &c, 1, 0), 1);
}

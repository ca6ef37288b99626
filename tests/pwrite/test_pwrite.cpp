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

#include <memory>
#include <string>
#include <vector>

#include "gate.h"
#include "process.h"
#include "shared.h"
#include "temp_file.h"

namespace {

/* A scratch file and its record in the file registry. */
struct WatchedFile : ts::TempFile {
    WatchedFile()
    {
        __libc_FileHandle *fh = __libc_FH(fd);
        if (fh)
            id = fh->id;
    }
    /* The file's mutex handle as the registry holds it; 0 also when the
     * file has no record. */
    HMTX lock() const
    {
        global_lock();
        FileDesc *desc = get_file_desc(&id, nullptr, 0);
        HMTX h = desc ? desc->pwrite_lock : 0;
        global_unlock();
        return h;
    }
    FileId id{};
};

/* A child that does one call and then keeps the file's mutex open until
 * it is let go. */
std::unique_ptr<ts::Holder> hold_after(int fd, bool write)
{
    auto h = std::make_unique<ts::Holder>([=] {
        char c = 'x';
        ssize_t n = write ? pwrite(fd, &c, 1, 0) : pread(fd, &c, 1, 0);
        return n == 1 ? 0 : 1;
    });
    EXPECT_EQ(h->report(), 0) << "the child's call failed";
    return h;
}

} // namespace

TEST(PwriteFileMutex, MadeOnFirstUseOpenedByOthersRemadeWhenAllHoldersEnded)
{
    WatchedFile f;
    ASSERT_GE(f.fd, 0);
    ASSERT_NE(f.id.ino, 0u);
    EXPECT_EQ(f.lock(), 0u);

    auto writer = hold_after(f.fd, true);
    HMTX first = f.lock();
    ASSERT_NE(first, 0u) << "the first pwrite made no mutex";

    /* A second process opens the same mutex by its handle. */
    auto reader = hold_after(f.fd, false);
    EXPECT_EQ(f.lock(), first);
    EXPECT_EQ(reader->go(), 0);
    EXPECT_EQ(f.lock(), first);
    EXPECT_EQ(writer->go(), 0);

    /* Nobody has it open now: the handle in the record is stale. */
    HMTX stale = first;
    EXPECT_EQ(DosOpenMutexSem(NULL, &stale), ERROR_INVALID_HANDLE);

    auto next = hold_after(f.fd, false);
    HMTX second = f.lock();
    EXPECT_NE(second, 0u);
    EXPECT_NE(second, first);
    EXPECT_EQ(next->go(), 0);
}

/* A process killed while it holds a file's mutex leaves it to the next
 * caller, who goes on as its owner. */
TEST(PwriteFileMutex, OwnerKilledWhileHoldingIt)
{
    WatchedFile f;
    ASSERT_GE(f.fd, 0);
    ts::Holder holder(
        [&] {
            if (pwrite(f.fd, "k", 1, 0) != 1)
                return 1;
            return DosRequestMutexSem(f.lock(), SEM_INDEFINITE_WAIT) == NO_ERROR ? 0 : 2;
        },
        [] { return raise(SIGKILL); });
    ASSERT_EQ(holder.report(), 0);
    /* Keep the mutex alive past its owner's death, so that the next
     * request meets it owned by a dead thread. */
    HMTX h = f.lock();
    ASSERT_EQ(DosOpenMutexSem(NULL, &h), NO_ERROR);
    int st = holder.go();
    ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << "status " << st;

    char c;
    EXPECT_EQ(pread(f.fd, &c, 1, 0), 1);
    EXPECT_EQ(c, 'k');
    EXPECT_EQ(pwrite(f.fd, "l", 1, 0), 1);
    EXPECT_EQ(pread(f.fd, &c, 1, 0), 1);
    EXPECT_EQ(c, 'l');
}

/* With the shared heap full, a file without a record fails with ENOMEM,
 * and neither the global mutex nor any file's is left held. */
TEST(PwriteFileMutex, NoRoomForTheRecord)
{
    WatchedFile f;
    ASSERT_GE(f.fd, 0);
    std::vector<void *> blocks;
    global_lock();
    /* one section that fills the arena: committed as it goes */
    for (size_t want : {size_t(ARENA_COMMIT_STEP), size_t(1024), size_t(16)})
        while (void *p = global_alloc(want)) {
            blocks.push_back(p);
            ARENA_CHECKPOINT();
        }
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
    for (void *p : blocks) {
        free(p);
        ARENA_CHECKPOINT();
    }
    global_unlock();
    EXPECT_EQ(pwrite(f.fd, &c, 1, 0), 1);
}

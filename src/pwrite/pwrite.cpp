/*
 * pread and pwrite, serialised per file across every thread and process:
 * each call runs the runtime's own positioned I/O while it holds a mutex
 * that belongs to the file's path.  Without it a read could see half of a
 * concurrent write, which POSIX forbids for regular files.
 *
 * The mutex is an anonymous shared semaphore whose handle sits in the
 * path's FileDesc.  A shared semaphore has one handle value in every
 * process, but a process may use it only after opening it; and it dies
 * with the last process that had it open, while the FileDesc lives on with
 * the stale value.  Both show as ERROR_INVALID_HANDLE, which is how we
 * tell when to open it and when to make a new one.
 *
 * The global mutex is held only to read or replace the handle, never
 * together with the file's mutex: I/O on one file must not hold up the
 * whole library.
 */
#include <errno.h>
#include <unistd.h>

#include "shared.h"

int pwrite_filedesc_init(FileDesc *desc)
{
    ASSERT_GLOBAL_HELD();
    /* Created on first use, not here: most files that are locked never
     * see positional I/O. */
    LIBC_ASSERT(!desc->pwrite_lock);
    return 0;
}

void pwrite_filedesc_term(FileDesc *desc)
{
    ASSERT_GLOBAL_HELD();
    /* Fails harmlessly for 0 or a handle this process never opened. */
    close_mutex(desc->pwrite_lock);
}

namespace {

/* The handle stored in the path's record; -1 when the registry could not
 * make the record. */
int stored_lock(const char *path, HMTX *pmutex)
{
    GlobalLock held;
    FileDesc *desc = get_file_desc(path, 1);
    if (!desc)
        return -1;
    *pmutex = desc->pwrite_lock;
    return 0;
}

/* No mutex of handle *pmutex exists: none was made yet, or all that had
 * it open are gone.  Make one, unless somebody did while we were not
 * looking; then *pmutex is theirs. */
int renew_lock(const char *path, HMTX *pmutex)
{
    GlobalLock held;
    FileDesc *desc = get_file_desc(path, 1);
    if (!desc)
        return -1;
    if (desc->pwrite_lock == *pmutex) {
        HMTX made;
        if (DosCreateMutexSem(NULL, &made, DC_SEM_SHARED, FALSE) != NO_ERROR)
            return -1;
        desc->pwrite_lock = made;
    }
    *pmutex = desc->pwrite_lock;
    return 0;
}

/* Own the file's mutex, through `lock`; -1 when the record or a new mutex
 * cannot be had. */
int lock_file(const char *path, FileLock *lock)
{
    HMTX mutex;
    if (stored_lock(path, &mutex) == -1)
        return -1;

    APIRET arc;
    while ((arc = lock->request(mutex)) == ERROR_INVALID_HANDLE) {
        HMTX opened = mutex;
        if (DosOpenMutexSem(NULL, &opened) != ERROR_INVALID_HANDLE) {
            /* Some other failure of the open shows in this request. */
            arc = lock->request(mutex);
            break;
        }
        if (renew_lock(path, &mutex) == -1)
            return -1;
    }
    LIBC_ASSERT(arc == NO_ERROR);
    return 0;
}

ssize_t pread_pwrite(int bWrite, int fildes, void *buf, size_t nbyte, off_t offset)
{
    /* Pipes and sockets have no path, and no position to pread from. */
    const __libc_FileHandle *fh = file_handle(fildes);
    if (!fh)
        return -1;

    ssize_t rc;
    int err;
    {
        FileLock lock;
        if (lock_file(fh->pszNativePath, &lock) == -1) {
            errno = ENOMEM;
            return -1;
        }
        rc = bWrite ? _std_pwrite(fildes, buf, nbyte, offset)
                    : _std_pread(fildes, buf, nbyte, offset);
        err = errno;
    }
    errno = err;
    return rc;
}

} // namespace

extern "C" ssize_t pread(int fildes, void *buf, size_t nbyte, off_t offset)
{
    return pread_pwrite(0, fildes, buf, nbyte, offset);
}

extern "C" ssize_t pread64(int fildes, void *buf, size_t nbyte, off64_t offset)
{
    return pread_pwrite(0, fildes, buf, nbyte, offset);
}

extern "C" ssize_t pwrite(int fildes, const void *buf, size_t nbyte, off_t offset)
{
    return pread_pwrite(1, fildes, const_cast<void *>(buf), nbyte, offset);
}

extern "C" ssize_t pwrite64(int fildes, const void *buf, size_t nbyte, off64_t offset)
{
    return pread_pwrite(1, fildes, const_cast<void *>(buf), nbyte, offset);
}

/* A program built with _FORTIFY_SOURCE reads through these when the
 * compiler knows the buffer's size; without them its preads would go to
 * the host's own and escape the file's mutex. */
extern "C" [[noreturn]] void __chk_fail(void);

extern "C" ssize_t __pread_chk(int fildes, void *buf, size_t nbyte, off_t offset, size_t buflen)
{
    if (nbyte > buflen)
        __chk_fail();
    return pread_pwrite(0, fildes, buf, nbyte, offset);
}

extern "C" ssize_t __pread64_chk(int fildes, void *buf, size_t nbyte, off64_t offset,
                                 size_t buflen)
{
    if (nbyte > buflen)
        __chk_fail();
    return pread_pwrite(0, fildes, buf, nbyte, offset);
}

/*
 * Files: DosRead, DosWrite, DosSetFilePtrL, DosQueryFileInfo,
 * DosDupHandle, DosSetFHState and DosClose on the host's descriptors (a
 * handle is the descriptor's number).
 *
 * A duplicate must have a position of its own: the library's fault
 * handler seeks and reads through its duplicate of a mapped file while
 * the program goes on using the original.  dup(2) would share one open
 * file description, and with it the position, so a duplicate of anything
 * that has a position is a new open of the same file through
 * /proc/self/fd, with the same access mode, placed where the original is.
 *
 * OPEN_FLAGS_NOINHERIT keeps a handle from every child: close-on-exec for
 * the ones that exec, and closing in files_fork_child for plain forks.
 * The handles so marked are listed here with the file they showed when
 * marked, so that a number the program closed behind our back and used
 * again for another file is not closed in the child.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "kcore.h"
#include "locks.h"
#include "system.h"
#include "tables.h"

namespace kern {

APIRET os2_error(int err)
{
    switch (err) {
    case 0:
        return NO_ERROR;
    case EBADF:
        return ERROR_INVALID_HANDLE;
    case ENOENT:
    case ENXIO:
        return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
    case ETXTBSY:
        return ERROR_ACCESS_DENIED;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL:
        return ERROR_INVALID_PARAMETER;
    case EFAULT:
        return ERROR_INVALID_ADDRESS;
    case EINTR:
        return ERROR_INTERRUPT;
    case ENOSPC:
    case EFBIG:
    case EDQUOT:
        return ERROR_DISK_FULL;
    case ESPIPE:
        return ERROR_SEEK_ON_DEVICE;
    case EPIPE:
        return ERROR_BROKEN_PIPE;
    case EAGAIN:
        return ERROR_NO_DATA;
    case EEXIST:
        return ERROR_FILE_EXISTS;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case ENOTDIR:
    case ELOOP:
        return ERROR_FILE_NOT_FOUND;
    default:
        return ERROR_GEN_FAILURE;
    }
}

namespace {

struct NoInherit {
    int fd; /* the handle + 1, so that the zero-filled table is all free */
    dev_t dev;
    ino_t ino;
};

/* Under the list lock (fds are also read without it, atomically). */
constexpr int MAX_NOINHERIT = 4096;
MORVA0_TABLE NoInherit g_noinherit[MAX_NOINHERIT];
int g_noinherit_end; /* one past the highest entry used */

/* A spin lock of this process: the thread id of its holder, 0 when free.
 * Never held across a call that could block. */
pid_t g_noinherit_lock;

struct ListLock {
    void take() const
    {
        crit_enter();
        pid_t free = 0;
        while (!__atomic_compare_exchange_n(&g_noinherit_lock, &free, self_tid(), false,
                                            __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
            free = 0;
            syscall(SYS_sched_yield);
        }
    }
    void give() const
    {
        __atomic_store_n(&g_noinherit_lock, 0, __ATOMIC_RELEASE);
        crit_leave();
    }
    bool held() const
    {
        return __atomic_load_n(&g_noinherit_lock, __ATOMIC_RELAXED) == self_tid();
    }
};
using ListGuard = Guard<ListLock>;

/* Entry of fd, or -1.  Under the list lock. */
int find_entry(int fd)
{
    ASSERT_HELD(ListLock{}.held());
    for (int i = 0; i < g_noinherit_end; i++)
        if (g_noinherit[i].fd == fd + 1)
            return i;
    return -1;
}

/* Mark fd as kept from children (noinherit) or not. */
bool mark(int fd, bool noinherit, const struct stat *st)
{
    ListGuard hold;
    int i = find_entry(fd);
    bool ok = true;
    if (noinherit) {
        if (i < 0) {
            for (i = 0; i < MAX_NOINHERIT && g_noinherit[i].fd; i++)
                ;
            if (i == MAX_NOINHERIT) {
                ok = false;
            } else {
                g_noinherit[i].dev = st->st_dev;
                g_noinherit[i].ino = st->st_ino;
                __atomic_store_n(&g_noinherit[i].fd, fd + 1, __ATOMIC_RELEASE);
                if (i >= g_noinherit_end)
                    g_noinherit_end = i + 1;
            }
        } else {
            g_noinherit[i].dev = st->st_dev;
            g_noinherit[i].ino = st->st_ino;
        }
    } else if (i >= 0) {
        __atomic_store_n(&g_noinherit[i].fd, 0, __ATOMIC_RELEASE);
    }
    return ok;
}

bool is_noinherit(int fd)
{
    ListGuard hold;
    return find_entry(fd) >= 0;
}

long sys_fcntl(long fd, int cmd, long arg)
{
    return syscall(SYS_fcntl, fd, cmd, arg);
}

bool open_handle(HFILE h)
{
    return int(h) >= 0 && sys_fcntl(h, F_GETFD, 0) != -1;
}

/* A failed read or write: EBADF of a handle that is open means it was
 * not opened for that direction. */
APIRET io_error(HFILE h)
{
    int err = errno;
    if (err == EBADF && open_handle(h))
        return ERROR_ACCESS_DENIED;
    return os2_error(err);
}

/* OS/2 dates count from 1980 in local time; earlier times show as 1980. */
void os2_time(time_t t, FDATE *d, FTIME *tm)
{
    struct tm lt;
    if (!localtime_r(&t, &lt) || lt.tm_year < 80) {
        *d = {1, 1, 0};
        *tm = {0, 0, 0};
        return;
    }
    d->day = USHORT(lt.tm_mday);
    d->month = USHORT(lt.tm_mon + 1);
    d->year = USHORT(lt.tm_year - 80 > 127 ? 127 : lt.tm_year - 80);
    tm->twosecs = USHORT(lt.tm_sec / 2);
    tm->minutes = USHORT(lt.tm_min);
    tm->hours = USHORT(lt.tm_hour);
}

/* A new open of what fd refers to, close-on-exec, at fd's position; or a
 * dup for what has no position (pipes, sockets, terminals). */
long reopen(int fd, APIRET *rc)
{
    struct stat st;
    if (syscall(SYS_fstat, fd, &st) != 0) {
        *rc = os2_error(errno);
        return -1;
    }
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISBLK(st.st_mode)) {
        long n = sys_fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (n < 0)
            *rc = os2_error(errno);
        return n;
    }
    long fl = sys_fcntl(fd, F_GETFL, 0);
    if (fl < 0) {
        *rc = os2_error(errno);
        return -1;
    }
    int keep = O_ACCMODE | O_APPEND | O_NONBLOCK | O_DSYNC | O_SYNC | O_DIRECT | O_NOATIME;
    char path[40];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    long n = syscall(SYS_openat, AT_FDCWD, path, int(fl & keep) | O_CLOEXEC | O_NOCTTY, 0);
    if (n < 0) {
        *rc = os2_error(errno);
        return -1;
    }
    off_t pos = off_t(syscall(SYS_lseek, fd, off_t(0), SEEK_CUR));
    if (pos > 0)
        syscall(SYS_lseek, n, pos, SEEK_SET);
    return n;
}

} // namespace

void files_fork_child()
{
    /* The child has one thread: a lock copied held is nobody's now. */
    g_noinherit_lock = 0;
    for (int i = 0; i < g_noinherit_end; i++) {
        NoInherit &e = g_noinherit[i];
        if (!e.fd)
            continue;
        int fd = e.fd - 1;
        struct stat st;
        long flags = sys_fcntl(fd, F_GETFD, 0);
        if (flags != -1 && (flags & FD_CLOEXEC) && syscall(SYS_fstat, fd, &st) == 0 &&
            st.st_dev == e.dev && st.st_ino == e.ino)
            syscall(SYS_close, fd);
        e.fd = 0;
    }
    g_noinherit_end = 0;
}

} // namespace kern

using namespace kern;

APIRET DosRead(HFILE hFile, PVOID pBuffer, ULONG cbRead, PULONG pcbActual)
{
    if (!pcbActual || (!pBuffer && cbRead))
        return ERROR_INVALID_PARAMETER;
    mem_sync_buffer(pBuffer, cbRead, true);
    long n;
    do
        n = syscall(SYS_read, long(int(hFile)), pBuffer, size_t(cbRead));
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return io_error(hFile);
    *pcbActual = ULONG(n);
    return NO_ERROR;
}

APIRET DosWrite(HFILE hFile, const void *pBuffer, ULONG cbWrite, PULONG pcbActual)
{
    if (!pcbActual || (!pBuffer && cbWrite))
        return ERROR_INVALID_PARAMETER;
    mem_sync_buffer(pBuffer, cbWrite, false);
    long n;
    do
        n = syscall(SYS_write, long(int(hFile)), pBuffer, size_t(cbWrite));
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return io_error(hFile);
    *pcbActual = ULONG(n);
    return NO_ERROR;
}

APIRET DosSetFilePtrL(HFILE hFile, LONGLONG ib, ULONG method, PLONGLONG ibActual)
{
    if (!ibActual || method > FILE_END)
        return ERROR_INVALID_PARAMETER;
    if (!open_handle(hFile))
        return ERROR_INVALID_HANDLE;
    if (method == FILE_BEGIN && ib < 0)
        return ERROR_NEGATIVE_SEEK;
    static const int whence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    long r = syscall(SYS_lseek, long(int(hFile)), off_t(ib), whence[method]);
    if (r < 0) {
        /* the one EINVAL a valid method can give: a position below 0 */
        return errno == EINVAL ? ERROR_NEGATIVE_SEEK : os2_error(errno);
    }
    *ibActual = r;
    return NO_ERROR;
}

APIRET DosQueryFileInfo(HFILE hf, ULONG ulInfoLevel, PVOID pInfo, ULONG cbInfoBuf)
{
    if (ulInfoLevel != FIL_STANDARDL)
        return ulInfoLevel == FIL_STANDARD ? ERROR_INVALID_LEVEL : ERROR_INVALID_PARAMETER;
    if (!pInfo)
        return ERROR_INVALID_PARAMETER;
    if (cbInfoBuf < sizeof(FILESTATUS3L))
        return ERROR_BUFFER_OVERFLOW;
    struct statx sx;
    if (syscall(SYS_statx, long(int(hf)), "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME,
                &sx) != 0)
        return os2_error(errno);
    FILESTATUS3L fs = {};
    /* not every file system keeps a birth time; the last change is the
     * nearest thing */
    time_t born = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime.tv_sec : sx.stx_ctime.tv_sec;
    os2_time(born, &fs.fdateCreation, &fs.ftimeCreation);
    os2_time(sx.stx_atime.tv_sec, &fs.fdateLastAccess, &fs.ftimeLastAccess);
    os2_time(sx.stx_mtime.tv_sec, &fs.fdateLastWrite, &fs.ftimeLastWrite);
    fs.cbFile = LONGLONG(sx.stx_size);
    fs.cbFileAlloc = LONGLONG(sx.stx_blocks * 512);
    fs.attrFile = (S_ISDIR(sx.stx_mode) ? 0x10 : 0) | ((sx.stx_mode & S_IWUSR) ? 0 : 0x01);
    memcpy(pInfo, &fs, sizeof fs);
    return NO_ERROR;
}

APIRET DosDupHandle(HFILE hFile, PHFILE phfile2)
{
    if (!phfile2)
        return ERROR_INVALID_PARAMETER;
    if (!open_handle(hFile))
        return ERROR_INVALID_HANDLE;
    HFILE target = *phfile2;
    if (target != HFILE(-1) && int(target) < 0)
        return ERROR_INVALID_TARGET_HANDLE;
    if (target == hFile)
        return NO_ERROR;
    int fd = int(hFile);
    bool noinherit = is_noinherit(fd);
    APIRET rc = NO_ERROR;
    long n = reopen(fd, &rc);
    if (n < 0)
        return rc;
    if (target != HFILE(-1)) {
        long r = syscall(SYS_dup3, n, long(int(target)), noinherit ? O_CLOEXEC : 0);
        int err = errno;
        syscall(SYS_close, n);
        if (r < 0)
            return err == EBADF ? ERROR_INVALID_TARGET_HANDLE : os2_error(err);
        n = r;
    } else if (!noinherit) {
        sys_fcntl(n, F_SETFD, 0);
    }
    struct stat st;
    if (syscall(SYS_fstat, n, &st) != 0 || !mark(int(n), noinherit, &st)) {
        if (target == HFILE(-1))
            syscall(SYS_close, n);
        return ERROR_TOO_MANY_OPEN_FILES;
    }
    *phfile2 = HFILE(n);
    return NO_ERROR;
}

APIRET DosSetFHState(HFILE hFile, ULONG mode)
{
    if (mode & ~ULONG(OPEN_FLAGS_NOINHERIT | OPEN_FLAGS_FAIL_ON_ERROR))
        return ERROR_INVALID_PARAMETER;
    int fd = int(hFile);
    struct stat st;
    if (fd < 0 || syscall(SYS_fstat, fd, &st) != 0)
        return ERROR_INVALID_HANDLE;
    bool noinherit = mode & OPEN_FLAGS_NOINHERIT;
    if (!mark(fd, noinherit, &st))
        return ERROR_TOO_MANY_OPEN_FILES;
    if (sys_fcntl(fd, F_SETFD, noinherit ? FD_CLOEXEC : 0) != 0)
        return os2_error(errno);
    return NO_ERROR;
}

APIRET DosClose(HFILE hFile)
{
    int fd = int(hFile);
    if (fd < 0)
        return ERROR_INVALID_HANDLE;
    struct stat st = {};
    mark(fd, false, &st);
    if (syscall(SYS_close, fd) != 0)
        return errno == EINTR ? NO_ERROR : os2_error(errno);
    return NO_ERROR;
}

/*
 * The one system call of a descriptor lookup, made inline in the caller's
 * own frame (see syscall_inline.h): the calls made most often (pread,
 * pwrite) make the statx themselves and hand what it told to
 * __libc_FH_flags_of, so that its result returns through no function.
 */
#ifndef MORVA0_PLATFORM_RUNTIME_FH_STAT_H
#define MORVA0_PLATFORM_RUNTIME_FH_STAT_H

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "libc.h"
#include "syscall_inline.h"

/* What a lookup's statx tells of a descriptor: the identity of its object
 * and the mode (type and permission bits). */
struct __libc_FileStat {
    __libc_FileId id;
    unsigned mode;
};

extern "C" {
/* Whether the kernel takes a null name with AT_EMPTY_PATH; cleared the
 * first time it refuses one (an older kernel wants the empty name). */
extern int __libc_FH_null_name;

/* The record's fFlags and the identity of fh, from what its statx told
 * (st): 0, or -1 with errno as __libc_FH sets it.  A descriptor not seen
 * before, or one that names another object now, is read afresh. */
int __libc_FH_flags_of(int fh, const __libc_FileStat *st, unsigned *flags, __libc_FileId *id);
}

__attribute__((always_inline)) inline long __libc_FH_statx_call(int fd, const char *path,
                                                                unsigned mask,
                                                                struct statx *stx)
{
    const long rc = __libc_syscall_inline(SYS_statx, fd, long(path), AT_EMPTY_PATH, long(mask),
                                          long(stx));
    if (rc < 0) {
        errno = int(-rc);
        return -1;
    }
    return rc;
}

/* The statx of a lookup: false with errno when it fails.  Times beyond
 * the birth time are not asked for: a time field asked for makes the
 * next write update the file's time stamp. */
__attribute__((always_inline)) inline bool __libc_FH_stat(int fd, __libc_FileStat *st)
{
    constexpr unsigned MASK = STATX_TYPE | STATX_MODE | STATX_INO | STATX_BTIME;
    struct statx stx;
    long rc;
    if (__atomic_load_n(&__libc_FH_null_name, __ATOMIC_RELAXED)) {
        rc = __libc_FH_statx_call(fd, nullptr, MASK, &stx);
        if (rc != 0 && errno == EFAULT) {
            __atomic_store_n(&__libc_FH_null_name, 0, __ATOMIC_RELAXED);
            rc = __libc_FH_statx_call(fd, "", MASK, &stx);
        }
    } else {
        rc = __libc_FH_statx_call(fd, "", MASK, &stx);
    }
    if (rc != 0)
        return false;
    st->id.dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
    st->id.ino = stx.stx_ino;
    if (stx.stx_mask & STATX_BTIME) {
        st->id.btime_sec = stx.stx_btime.tv_sec;
        st->id.btime_nsec = stx.stx_btime.tv_nsec;
        st->id.has_btime = 1;
    } else {
        st->id.btime_sec = 0;
        st->id.btime_nsec = 0;
        st->id.has_btime = 0;
    }
    st->mode = stx.stx_mode;
    return true;
}

#endif

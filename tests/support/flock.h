/* Lock requests as programs write them. */
#ifndef MORVA0_TESTS_SUPPORT_FLOCK_H
#define MORVA0_TESTS_SUPPORT_FLOCK_H

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>

namespace ts {

inline struct flock make_flock(short type, off_t start, off_t len, short whence = SEEK_SET)
{
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = whence;
    fl.l_start = start;
    fl.l_len = len;
    return fl;
}

/* 0, or the errno of the failed request. */
inline int lock(int fd, int cmd, short type, off_t start, off_t len, short whence = SEEK_SET)
{
    struct flock fl = make_flock(type, start, len, whence);
    return fcntl(fd, cmd, &fl) ? errno : 0;
}

} // namespace ts

#endif

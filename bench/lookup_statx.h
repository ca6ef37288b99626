/*
 * The system call the library's positional I/O makes besides the I/O:
 * the floor its calls are measured against is this call and the host's.
 */
#ifndef MORVA0_BENCH_LOOKUP_STATX_H
#define MORVA0_BENCH_LOOKUP_STATX_H

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

/* One statx that asks for no time field but the birth time, which a read
 * or write never changes; as the system call returns. */
inline long lookup_statx(int fd)
{
    struct statx stx;
    return syscall(SYS_statx, fd, nullptr, AT_EMPTY_PATH,
                   STATX_TYPE | STATX_MODE | STATX_INO | STATX_BTIME, &stx);
}

#endif

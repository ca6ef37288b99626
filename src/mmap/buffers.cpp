/*
 * The C library's I/O calls whose buffers the host kernel reads or
 * writes itself: read, write, the vector forms, send and recv, fread and
 * fwrite, and the fortified forms that programs built with
 * _FORTIFY_SOURCE call instead.
 *
 * The host kernel raises no fault when a system call meets a page of a
 * mapping that is only reserved: the call fails with EFAULT, where a
 * store or load of the program's own would have been served.  So before
 * the host's call, the pages of each buffer that lie in one of the
 * library's mappings are served as the call will use them (read for a
 * source; for a destination made writable and marked dirty, which loses
 * no store another thread makes meanwhile), and kept so until the call
 * returns: write-back leaves them writable and a discard waits, since a
 * blocking read that met a page made read-only meanwhile would fail after
 * the data was consumed.  A buffer in no mapping of the library's costs a
 * look that takes no lock and makes no system call; a buffer that is not
 * memory at all is left to the host's call, which says EFAULT.
 */
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <limits.h>
#include <unistd.h>

#include "mmap.h"

extern "C" [[noreturn]] void __chk_fail(void);

namespace {

struct HostIo {
    ssize_t (*read)(int, void *, size_t);
    ssize_t (*write)(int, const void *, size_t);
    ssize_t (*readv)(int, const struct iovec *, int);
    ssize_t (*writev)(int, const struct iovec *, int);
    ssize_t (*preadv)(int, const struct iovec *, int, off_t);
    ssize_t (*pwritev)(int, const struct iovec *, int, off_t);
    ssize_t (*send)(int, const void *, size_t, int);
    ssize_t (*sendto)(int, const void *, size_t, int, const struct sockaddr *, socklen_t);
    ssize_t (*sendmsg)(int, const struct msghdr *, int);
    ssize_t (*recv)(int, void *, size_t, int);
    ssize_t (*recvfrom)(int, void *, size_t, int, struct sockaddr *, socklen_t *);
    ssize_t (*recvmsg)(int, struct msghdr *, int);
    size_t (*fread)(void *, size_t, size_t, FILE *);
    size_t (*fwrite)(const void *, size_t, size_t, FILE *);
    size_t (*fread_unlocked)(void *, size_t, size_t, FILE *);
    size_t (*fwrite_unlocked)(const void *, size_t, size_t, FILE *);
} gIo;

/* Looked up once, early, where a lookup is allowed: these calls are made
 * from signal handlers too. */
__attribute__((constructor(102))) void resolve_host_io()
{
    mmap_resolve_host(gIo.read, "read");
    mmap_resolve_host(gIo.write, "write");
    mmap_resolve_host(gIo.readv, "readv");
    mmap_resolve_host(gIo.writev, "writev");
    mmap_resolve_host(gIo.preadv, "preadv64");
    mmap_resolve_host(gIo.pwritev, "pwritev64");
    mmap_resolve_host(gIo.send, "send");
    mmap_resolve_host(gIo.sendto, "sendto");
    mmap_resolve_host(gIo.sendmsg, "sendmsg");
    mmap_resolve_host(gIo.recv, "recv");
    mmap_resolve_host(gIo.recvfrom, "recvfrom");
    mmap_resolve_host(gIo.recvmsg, "recvmsg");
    mmap_resolve_host(gIo.fread, "fread");
    mmap_resolve_host(gIo.fwrite, "fwrite");
    mmap_resolve_host(gIo.fread_unlocked, "fread_unlocked");
    mmap_resolve_host(gIo.fwrite_unlocked, "fwrite_unlocked");
}

/* Copy what a caller handed in, through the fault-safe routine, keeping
 * errno: false when it could not be read. */
bool peek(void *dst, const void *src, size_t n)
{
    const int saved = errno;
    const bool ok = __libc_copy_user(dst, src, n) == 0;
    errno = saved;
    return ok;
}

/* A call made before the constructor above (another object's own
 * constructor): the lookup is made then. */
template <typename F> F host(F &slot, const char *name)
{
    mmap_resolve_host(slot, name);
    return slot;
}
#define HOST(name) host(gIo.name, #name)

/* The pins one call holds.  Most calls hold none or one; a vector call
 * with more buffers in mappings than fit here takes pages of its own for
 * the rest (not malloc: a signal handler may call these). */
class Pins {
public:
    Pins() = default;
    Pins(const Pins &) = delete;
    Pins &operator=(const Pins &) = delete;
    ~Pins()
    {
        const int saved = errno;
        for (size_t i = 0; i < n; i++)
            mmap_untouch(at(i));
        if (extra)
            syscall(SYS_munmap, extra, EXTRA * sizeof(MemPin *));
        errno = saved;
    }

    void touch(const void *buf, size_t len, bool dest)
    {
        if (!buf || len == 0 || !mmap_started())
            return;
        const int saved = errno;
        if (MemPin *p = mmap_touch(buf, len, dest))
            keep(p);
        errno = saved;
    }

    /* The array of a vector call, then every buffer it names. */
    void touch_iov(const struct iovec *iov, int iovcnt, bool dest)
    {
        if (!mmap_started() || !iov || iovcnt <= 0 || iovcnt > IOV_MAX)
            return; /* the host's call refuses it */
        touch(iov, size_t(iovcnt) * sizeof *iov, false);
        struct iovec v = {};
        for (int i = 0; i < iovcnt; i++) {
            /* read through the fault-safe copy: a wild array gets EFAULT
             * from the host's call, not a crash here */
            if (!peek(&v, &iov[i], sizeof v))
                return;
            touch(v.iov_base, v.iov_len, dest);
        }
    }

    void touch_msg(const struct msghdr *msg, bool dest)
    {
        if (!mmap_started() || !msg)
            return;
        touch(msg, sizeof *msg, dest);
        struct msghdr h = {};
        if (!peek(&h, msg, sizeof h))
            return;
        touch(h.msg_name, h.msg_namelen, dest);
        touch(h.msg_control, h.msg_controllen, dest);
        if (h.msg_iovlen <= size_t(IOV_MAX))
            touch_iov(h.msg_iov, int(h.msg_iovlen), dest);
    }

private:
    static constexpr size_t INLINE = 8;
    static constexpr size_t EXTRA = 4096;

    MemPin *&at(size_t i) { return i < INLINE ? inline_[i] : extra[i - INLINE]; }

    void keep(MemPin *p)
    {
        if (n >= INLINE && !extra) {
            const long got = syscall(SYS_mmap, nullptr, EXTRA * sizeof(MemPin *),
                                     PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, off_t(0));
            if (got == -1) {
                /* served all the same; only not held */
                mmap_untouch(p);
                return;
            }
            extra = reinterpret_cast<MemPin **>(got);
        }
        if (n == INLINE + EXTRA) {
            mmap_untouch(p);
            return;
        }
        at(n++) = p;
    }

    MemPin *inline_[INLINE] = {};
    MemPin **extra = nullptr;
    size_t n = 0;
};

/* size * n, or SIZE_MAX when it overflows (the host's call says what
 * becomes of that). */
size_t bytes_of(size_t size, size_t n)
{
    size_t b;
    return __builtin_mul_overflow(size, n, &b) ? SIZE_MAX : b;
}

/* What glibc's fortified fread checks. */
void fread_check(size_t ptrlen, size_t size, size_t n)
{
    const size_t half = size_t(1) << (4 * sizeof(size_t));
    if ((n | size) >= half && size != 0 && (size * n) / size != n)
        __chk_fail();
    if (size * n > ptrlen)
        __chk_fail();
}

} // namespace

extern "C" ssize_t read(int fd, void *buf, size_t nbytes)
{
    Pins pins;
    pins.touch(buf, nbytes, true);
    return HOST(read)(fd, buf, nbytes);
}

extern "C" ssize_t __read_chk(int fd, void *buf, size_t nbytes, size_t buflen)
{
    if (nbytes > buflen)
        __chk_fail();
    return read(fd, buf, nbytes);
}

extern "C" ssize_t write(int fd, const void *buf, size_t n)
{
    Pins pins;
    pins.touch(buf, n, false);
    return HOST(write)(fd, buf, n);
}

extern "C" ssize_t readv(int fd, const struct iovec *iov, int iovcnt)
{
    Pins pins;
    pins.touch_iov(iov, iovcnt, true);
    return HOST(readv)(fd, iov, iovcnt);
}

extern "C" ssize_t writev(int fd, const struct iovec *iov, int iovcnt)
{
    Pins pins;
    pins.touch_iov(iov, iovcnt, false);
    return HOST(writev)(fd, iov, iovcnt);
}

extern "C" ssize_t preadv64(int fd, const struct iovec *iov, int iovcnt, off64_t offset)
{
    Pins pins;
    pins.touch_iov(iov, iovcnt, true);
    return host(gIo.preadv, "preadv64")(fd, iov, iovcnt, offset);
}

extern "C" ssize_t preadv(int fd, const struct iovec *iov, int iovcnt, off_t offset)
{
    return preadv64(fd, iov, iovcnt, offset);
}

extern "C" ssize_t pwritev64(int fd, const struct iovec *iov, int iovcnt, off64_t offset)
{
    Pins pins;
    pins.touch_iov(iov, iovcnt, false);
    return host(gIo.pwritev, "pwritev64")(fd, iov, iovcnt, offset);
}

extern "C" ssize_t pwritev(int fd, const struct iovec *iov, int iovcnt, off_t offset)
{
    return pwritev64(fd, iov, iovcnt, offset);
}

extern "C" ssize_t send(int fd, const void *buf, size_t n, int flags)
{
    Pins pins;
    pins.touch(buf, n, false);
    return HOST(send)(fd, buf, n, flags);
}

extern "C" ssize_t sendto(int fd, const void *buf, size_t n, int flags, const struct sockaddr *addr,
                          socklen_t addr_len)
{
    Pins pins;
    pins.touch(buf, n, false);
    pins.touch(addr, addr_len, false);
    return HOST(sendto)(fd, buf, n, flags, addr, addr_len);
}

extern "C" ssize_t sendmsg(int fd, const struct msghdr *message, int flags)
{
    Pins pins;
    pins.touch_msg(message, false);
    return HOST(sendmsg)(fd, message, flags);
}

extern "C" ssize_t recv(int fd, void *buf, size_t n, int flags)
{
    Pins pins;
    pins.touch(buf, n, true);
    return HOST(recv)(fd, buf, n, flags);
}

extern "C" ssize_t __recv_chk(int fd, void *buf, size_t n, size_t buflen, int flags)
{
    if (n > buflen)
        __chk_fail();
    return recv(fd, buf, n, flags);
}

extern "C" ssize_t recvfrom(int fd, void *__restrict buf, size_t n, int flags,
                            struct sockaddr *__restrict addr, socklen_t *__restrict addr_len)
{
    Pins pins;
    pins.touch(buf, n, true);
    if (addr && addr_len && mmap_started()) {
        pins.touch(addr_len, sizeof *addr_len, true);
        socklen_t len = 0;
        if (peek(&len, addr_len, sizeof len))
            pins.touch(addr, len, true);
    }
    return HOST(recvfrom)(fd, buf, n, flags, addr, addr_len);
}

extern "C" ssize_t __recvfrom_chk(int fd, void *__restrict buf, size_t n, size_t buflen, int flags,
                                  struct sockaddr *__restrict addr,
                                  socklen_t *__restrict addr_len)
{
    if (n > buflen)
        __chk_fail();
    return recvfrom(fd, buf, n, flags, addr, addr_len);
}

extern "C" ssize_t recvmsg(int fd, struct msghdr *message, int flags)
{
    Pins pins;
    pins.touch_msg(message, true);
    return HOST(recvmsg)(fd, message, flags);
}

extern "C" size_t fread(void *__restrict ptr, size_t size, size_t n, FILE *__restrict stream)
{
    Pins pins;
    pins.touch(ptr, bytes_of(size, n), true);
    return HOST(fread)(ptr, size, n, stream);
}

extern "C" size_t fwrite(const void *__restrict ptr, size_t size, size_t n, FILE *__restrict s)
{
    Pins pins;
    pins.touch(ptr, bytes_of(size, n), false);
    return HOST(fwrite)(ptr, size, n, s);
}

extern "C" size_t fread_unlocked(void *__restrict ptr, size_t size, size_t n,
                                 FILE *__restrict stream)
{
    Pins pins;
    pins.touch(ptr, bytes_of(size, n), true);
    return HOST(fread_unlocked)(ptr, size, n, stream);
}

extern "C" size_t fwrite_unlocked(const void *__restrict ptr, size_t size, size_t n,
                                  FILE *__restrict stream)
{
    Pins pins;
    pins.touch(ptr, bytes_of(size, n), false);
    return HOST(fwrite_unlocked)(ptr, size, n, stream);
}

extern "C" size_t __fread_chk(void *__restrict ptr, size_t ptrlen, size_t size, size_t n,
                              FILE *__restrict stream)
{
    fread_check(ptrlen, size, n);
    return fread(ptr, size, n, stream);
}

extern "C" size_t __fread_unlocked_chk(void *__restrict ptr, size_t ptrlen, size_t size,
                                       size_t n, FILE *__restrict stream)
{
    fread_check(ptrlen, size, n);
    return fread_unlocked(ptr, size, n, stream);
}

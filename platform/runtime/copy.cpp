/* __libc_copy_user: the kernel's copy routine with the host's error. */
#include <errno.h>

#include "libc.h"
#include "usercopy.h"

extern "C" int __libc_copy_user(void *dst, const void *src, size_t n)
{
    if (kern_copy_user(dst, src, n)) {
        errno = EFAULT;
        return -1;
    }
    return 0;
}

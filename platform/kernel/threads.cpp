/*
 * The host's pthread_create, found once.  RTLD_NEXT from this object is
 * whatever follows it in the search order, which is the host's C library,
 * or a sanitizer's run-time that must see every thread start.
 */
#include <dlfcn.h>
#include <errno.h>

#include "threads.h"

namespace kern {

namespace {

using create_fn = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

create_fn g_create;

} // namespace

int host_pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
                        void *arg)
{
    create_fn f = __atomic_load_n(&g_create, __ATOMIC_ACQUIRE);
    if (!f) {
        f = reinterpret_cast<create_fn>(dlsym(RTLD_NEXT, "pthread_create"));
        if (!f)
            return EAGAIN;
        __atomic_store_n(&g_create, f, __ATOMIC_RELEASE);
    }
    return f(thread, attr, start, arg);
}

} // namespace kern

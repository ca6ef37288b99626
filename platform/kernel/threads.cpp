/*
 * pthread_create, found once each way.  RTLD_NEXT from this object is
 * whatever follows it in the search order: the host's C library, or a
 * sanitizer's run-time.  RTLD_DEFAULT is the first definition of all,
 * which may be the library's own or a sanitizer's that calls it.
 */
#include <dlfcn.h>
#include <errno.h>

#include "threads.h"

namespace kern {

namespace {

using create_fn = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

create_fn g_next, g_first;

thread_local bool t_platform_start __attribute__((tls_model("initial-exec")));

create_fn resolve(create_fn *slot, void *handle)
{
    create_fn f = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
    if (!f) {
        f = reinterpret_cast<create_fn>(dlsym(handle, "pthread_create"));
        if (f)
            __atomic_store_n(slot, f, __ATOMIC_RELEASE);
    }
    return f;
}

} // namespace

int host_pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
                        void *arg)
{
    create_fn f = resolve(&g_next, RTLD_NEXT);
    return f ? f(thread, attr, start, arg) : EAGAIN;
}

int platform_pthread_create(pthread_t *thread, const pthread_attr_t *attr,
                            void *(*start)(void *), void *arg)
{
    create_fn f = resolve(&g_first, RTLD_DEFAULT);
    if (!f)
        return EAGAIN;
    bool outer = t_platform_start;
    t_platform_start = true;
    int rc = f(thread, attr, start, arg);
    t_platform_start = outer;
    return rc;
}

bool platform_thread_starting()
{
    return t_platform_start;
}

} // namespace kern

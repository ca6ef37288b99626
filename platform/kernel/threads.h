/*
 * Inside the platform: thread starts.  The library takes the place of
 * the host's pthread_create for the program's threads, so that each runs
 * under its handler and counts as one of the program's.  The platform's
 * own threads (timers, views, the runtime's thread start, which the
 * library wraps itself) must be neither, yet still go through whatever
 * stands in front of the host's (a sanitizer's run-time must see every
 * thread start).
 */
#ifndef MORVA0_PLATFORM_KERNEL_THREADS_H
#define MORVA0_PLATFORM_KERNEL_THREADS_H

#include <pthread.h>

namespace kern {

/* The next definition of pthread_create after this object's: the host's,
 * or a sanitizer's in front of it.  EAGAIN when there is none. */
int host_pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
                        void *arg);

/* A thread of the platform's own: through the first definition of
 * pthread_create, with platform_thread_starting() true on the calling
 * thread meanwhile, so that the library's definition passes it on to
 * the next unchanged. */
int platform_pthread_create(pthread_t *thread, const pthread_attr_t *attr,
                            void *(*start)(void *), void *arg);
bool platform_thread_starting();

} // namespace kern

#endif

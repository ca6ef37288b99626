/*
 * Inside the platform: starting a thread of the platform's own.  The
 * library takes the place of the host's pthread_create for the program's
 * threads, so that each runs under its handler and counts as one of the
 * program's; the platform's threads (timers, views, the runtime's thread
 * start, which the library wraps itself) go to the host's directly.
 */
#ifndef MORVA0_PLATFORM_KERNEL_THREADS_H
#define MORVA0_PLATFORM_KERNEL_THREADS_H

#include <pthread.h>

namespace kern {

/* The next definition of pthread_create after the one the calling code
 * binds to: the host's (or a sanitizer's in front of it).  EAGAIN when
 * the host has none. */
int host_pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
                        void *arg);

} // namespace kern

#endif

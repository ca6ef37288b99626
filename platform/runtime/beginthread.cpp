/*
 * _std_beginthread: the runtime's thread start, on POSIX threads.  Its
 * result is the kernel's id of the new thread, which only the new thread
 * can learn (gettid), so the caller waits until the thread has reported
 * it.  The thread is detached: nothing joins it, and its resources go when
 * its start routine returns.  The library wraps this start itself: its
 * pthread_create passes the start on unchanged (__libc_own_thread_start).
 */
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

#include "libc.h"
#include "threads.h"

namespace {

/* Lives on the caller's stack until the new thread has posted ready. */
struct Start {
    void (*start)(void *);
    void *arg;
    pid_t tid;
    sem_t ready;
};

void *thread_main(void *p)
{
    Start *s = static_cast<Start *>(p);
    void (*start)(void *) = s->start;
    void *arg = s->arg;
    s->tid = gettid();
    sem_post(&s->ready); /* s is the caller's again from here on */
    start(arg);
    return nullptr;
}

} // namespace

extern "C" int _std_pthread_create(pthread_t *thread, const pthread_attr_t *attr,
                                   void *(*start)(void *), void *arg)
{
    return kern::host_pthread_create(thread, attr, start, arg);
}

extern "C" int __libc_own_thread_start(void)
{
    return kern::platform_thread_starting();
}

extern "C" int _std_beginthread(void (*start)(void *), void *stack, unsigned stack_size,
                                void *arg)
{
    /* The caller's stack memory is not used: POSIX threads need a stack
     * they can guard and free themselves. */
    (void)stack;
    if (!start || (stack_size != 0 && stack_size < PTHREAD_STACK_MIN)) {
        errno = EINVAL;
        return -1;
    }
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc == 0)
        rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (rc == 0 && stack_size != 0)
        rc = pthread_attr_setstacksize(&attr, stack_size);
    Start s{start, arg, -1, {}};
    sem_init(&s.ready, 0, 0);
    pthread_t thread;
    if (rc == 0)
        rc = kern::platform_pthread_create(&thread, &attr, thread_main, &s);
    pthread_attr_destroy(&attr);
    if (rc == 0) {
        while (sem_wait(&s.ready) != 0 && errno == EINTR) {
        }
    }
    sem_destroy(&s.ready);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return s.tid;
}

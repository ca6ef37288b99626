/*
 * Thread start.  A thread the program starts, through _beginthread or
 * through pthread_create (std::thread too), runs with the library's
 * exception handler at the head of its chain from before its start
 * routine on, so that the library can serve faults on it as on the main
 * thread, and counts as one of the program's threads.  The runtime's (or
 * the host's) thread start does the rest.
 */
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>

#include "libc.h"
#include "main.h"
#include "os2.h"

/* The caller's request, handed to the new thread.  Exactly one side frees
 * it: the new thread before the start routine runs, or the starting side
 * when no thread was started. */
struct ThreadStartData {
    void (*start)(void *);
    void *arg_list;
    bool program; /* one of the program's threads, not the library's */
};

namespace {

void threadWrapper(void *d)
{
    ThreadStartData *data = static_cast<ThreadStartData *>(d);
    if (data->program)
        program_thread_begins();
    thread_handlers_set();
    void (*start)(void *) = data->start;
    void *arg_list = data->arg_list;
    free(data);

    start(arg_list);

    thread_handlers_unset();
}

int begin(void (*start)(void *), void *stack, unsigned stack_size, void *arg_list, bool program)
{
    /* The runtime sees only the wrapper: a missing routine would be called
     * on the new thread and bring the process down. */
    if (!start) {
        errno = EINVAL;
        return -1;
    }
    ThreadStartData *data = static_cast<ThreadStartData *>(malloc(sizeof(ThreadStartData)));
    if (!data) {
        errno = ENOMEM;
        return -1;
    }
    data->start = start;
    data->arg_list = arg_list;
    data->program = program;
    if (program)
        program_thread_coming();
    int tid = _std_beginthread(threadWrapper, stack, stack_size, data);
    if (tid == -1) {
        int err = errno;
        if (program)
            program_thread_failed();
        free(data);
        errno = err;
    }
    return tid;
}

/* ---- pthread_create ------------------------------------------------------ */

struct PthreadStart {
    void *(*start)(void *);
    void *arg;
};

void *pthread_wrapper(void *p)
{
    PthreadStart *d = static_cast<PthreadStart *>(p);
    void *(*start)(void *) = d->start;
    void *arg = d->arg;
    free(d);
    program_thread_begins();
    thread_handlers_set();
    void *result = start(arg);
    /* After pthread_exit or cancellation this is not reached: the records
     * are thread-local and go with the thread. */
    thread_handlers_unset();
    return result;
}

/* The host declares pthread_create's pointers never null; a caller may
 * pass them anyway, and the check must survive that declaration. */
template <typename T> bool is_null(T p)
{
    asm("" : "+r"(p));
    return p == nullptr;
}

} // namespace

extern "C" int _beginthread(void (*start)(void *), void *stack, unsigned stack_size,
                            void *arg_list)
{
    return begin(start, stack, stack_size, arg_list, true);
}

int library_beginthread(void (*start)(void *), void *stack, unsigned stack_size, void *arg_list)
{
    return begin(start, stack, stack_size, arg_list, false);
}

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr,
                              void *(*start)(void *), void *arg) noexcept
{
    if (is_null(thread) || is_null(start))
        return EINVAL;
    PthreadStart *d = static_cast<PthreadStart *>(malloc(sizeof(PthreadStart)));
    if (!d)
        return EAGAIN; /* what the host answers when it lacks the resources */
    d->start = start;
    d->arg = arg;
    program_thread_coming();
    int rc = _std_pthread_create(thread, attr, pthread_wrapper, d);
    if (rc != 0) {
        program_thread_failed();
        free(d);
    }
    return rc;
}

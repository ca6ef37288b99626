/*
 * Thread start.  A thread the program starts, through _beginthread or
 * through pthread_create (std::thread too), runs with the library's
 * exception handler at the head of its chain from before its start
 * routine on, so that the library can serve faults on it as on the main
 * thread, and counts as one of the program's threads.  The runtime's (or
 * the host's) thread start does the rest.
 */
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>

#include "libc.h"
#include "main.h"
#include "os2.h"

/* The library's pthread_create by an address of its own (the name's
 * address is that of the first definition in the process, whichever that
 * is). */
extern "C" __attribute__((visibility("hidden"), nonnull(1, 3))) int
library_pthread_create(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *) noexcept;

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

/* What _beginthread is asked for, as its caller passed it. */
struct BeginRequest {
    void (*start)(void *);
    void *stack;
    unsigned stack_size;
    void *arg_list;
};

int begin(const BeginRequest &req, bool program)
{
    /* The runtime sees only the wrapper: a missing routine would be called
     * on the new thread and bring the process down. */
    if (!req.start) {
        errno = EINVAL;
        return -1;
    }
    ThreadStartData *data = static_cast<ThreadStartData *>(malloc(sizeof(ThreadStartData)));
    if (!data) {
        errno = ENOMEM;
        return -1;
    }
    data->start = req.start;
    data->arg_list = req.arg_list;
    data->program = program;
    if (program)
        program_thread_coming();
    int tid = _std_beginthread(threadWrapper, req.stack, req.stack_size, data);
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

/* Whether another pthread_create stands in front of the library's: a
 * sanitizer's run-time, which has to be first and calls this one to start
 * its threads, its own among them.  Its start routine must run first on
 * the new thread, before any code of ours (a thread sanitizer knows no
 * thread until then), so the library leaves such starts as they are, and
 * cannot count the program's threads. */
bool behind_another()
{
    static const bool behind = [] {
        void *first = dlsym(RTLD_DEFAULT, "pthread_create");
        bool other = first && first != reinterpret_cast<void *>(&library_pthread_create);
        if (other)
            program_threads_uncounted();
        return other;
    }();
    return behind;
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
    return begin({start, stack, stack_size, arg_list}, true);
}

int library_beginthread(void (*start)(void *), void *stack, unsigned stack_size, void *arg_list)
{
    return begin({start, stack, stack_size, arg_list}, false);
}

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr,
                              void *(*start)(void *), void *arg) noexcept
{
    if (is_null(thread) || is_null(start))
        return EINVAL;
    /* the platform's own, the runtime's start that _beginthread wraps, or
     * one that another definition in front of this one passes on */
    if (__libc_own_thread_start() || behind_another())
        return _std_pthread_create(thread, attr, start, arg);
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

extern "C" int library_pthread_create(pthread_t *, const pthread_attr_t *, void *(*)(void *),
                                      void *) noexcept
    __attribute__((alias("pthread_create"), nonnull(1, 3)));

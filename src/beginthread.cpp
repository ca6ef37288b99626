/*
 * _beginthread: a thread a program starts through the library runs with
 * the library's exception handler at the head of its chain from its first
 * instruction on, so that the library can serve faults on it as on the
 * main thread.  The runtime's own thread start does the rest.
 */
#include <errno.h>
#include <stdlib.h>

#include "libc.h"
#include "main.h"
#include "os2.h"

/* The caller's request, handed to the new thread.  Exactly one side frees
 * it: the new thread before the start routine runs, or _beginthread when
 * no thread was started. */
struct ThreadStartData {
    void (*start)(void *);
    void *arg_list;
};

namespace {

void threadWrapper(void *d)
{
    /* on this frame, which stays on the stack for the whole start routine */
    EXCEPTIONREGISTRATIONRECORD morvaXcptRec;
    morvaXcptRec.prev_structure = END_OF_CHAIN;
    morvaXcptRec.ExceptionHandler = morvaExceptionHandler;
    DosSetExceptionHandler(&morvaXcptRec);

    ThreadStartData *data = static_cast<ThreadStartData *>(d);
    void (*start)(void *) = data->start;
    void *arg_list = data->arg_list;
    free(data);

    start(arg_list);

    DosUnsetExceptionHandler(&morvaXcptRec);
}

} // namespace

extern "C" int _beginthread(void (*start)(void *), void *stack, unsigned stack_size,
                            void *arg_list)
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
    int tid = _std_beginthread(threadWrapper, stack, stack_size, data);
    if (tid == -1) {
        int err = errno;
        free(data);
        errno = err;
    }
    return tid;
}

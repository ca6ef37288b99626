/*
 * What libmorva0.so offers beyond the host's own headers.  fcntl, pread,
 * pwrite, close, select and poll keep the host's prototypes: include the
 * host headers for them.
 */
#ifndef MORVA0_H
#define MORVA0_H

#ifdef __cplusplus
extern "C" {
#endif

/* Prints the use of the library's shared memory on standard output: the
 * reserved and committed size of the arena, and the bytes handed to its
 * heap and in use there. */
void print_stats(void);

/* Starts a detached thread that runs start(arg_list) with the library's
 * exception handler in place, so that memory the library maps is served
 * on it as on the main thread.  stack is not used; stack_size is the new
 * thread's stack size in bytes, 0 for the default, else at least
 * PTHREAD_STACK_MIN.  Returns the new thread's kernel thread id, or -1
 * with errno set. */
int _beginthread(void (*start)(void *), void *stack, unsigned stack_size, void *arg_list);

#ifdef __cplusplus
}
#endif

#endif

/*
 * Inside the kernel: the calling thread's information block, whose
 * tib_pexchain is the head of the thread's exception handler chain
 * (null until the first handler is set: the block is zero-initialised
 * thread-local storage, which a fault handler can read without a call).
 */
#ifndef MORVA0_PLATFORM_KERNEL_XCPT_H
#define MORVA0_PLATFORM_KERNEL_XCPT_H

#include "os2.h"

namespace kern {

PTIB thread_tib();
PTIB2 thread_tib2();

/* The default action of fault signal sig begins on this thread: when it
 * is for a fault that the thread's records and the program's action left
 * unresolved, offer that exception to the records once more with
 * EH_UNWINDING | EH_EXIT_UNWIND, their answers ignored.  Anything else
 * does nothing. */
void xcpt_exit_unwind(int sig);

} // namespace kern

#endif

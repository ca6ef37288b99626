/*
 * Inside the kernel: signal dispositions as the program sees them.
 *
 * The kernel holds handlers of its own for the ending signals (so that
 * the exit list runs) and for the fault signals (exception dispatch), and
 * gives every thread an alternate signal stack.  The exported sigaction
 * family and sigaltstack report what the program itself set; the kernel's
 * own code reaches the host's functions through the two below.
 */
#ifndef MORVA0_PLATFORM_KERNEL_DISPOSITION_H
#define MORVA0_PLATFORM_KERNEL_DISPOSITION_H

#include <signal.h>

namespace kern {

int host_sigaction(int sig, const struct sigaction *act, struct sigaction *old);
int host_sigaltstack(const stack_t *ss, stack_t *old);

/* Start-up: the kernel installs `ours` (which must outlive the process)
 * for sig.  With `always` it keeps it whatever the program sets (and
 * offers the program's action from program_fault_action); without, only
 * while the program's disposition is SIG_DFL, which it is not when sig
 * was ignored at start. */
void take_signal(int sig, const struct sigaction *ours, bool always);

/* A fault signal that no exception handler resolved, or one sent by
 * kill: take the program's action as the host would deliver it.  Returns
 * when its handler returned or the signal is ignored. */
void program_fault_action(int sig, siginfo_t *si, void *uc);

/* Send sig to the calling thread (signals.cpp): it goes where the
 * disposition now sends it, at once or once the thread unblocks it. */
void signal_self(int sig);

/* Inside a locked section (kcore.h, crit_enter): note sig with its
 * siginfo and block it in the interrupted context uc, to be queued to
 * this thread again as it leaves the outermost section; true when it was
 * held back.  Outside one, false and nothing done.  For the handlers of
 * asynchronous signals only. */
bool hold_back(int sig, const siginfo_t *si, void *uc);

/* The program's handler is about to run on this thread (counted for
 * stopped_only, runtime's select and poll). */
void note_program_handler();

/* The default action of the stop signal sig, taken outside every
 * section: stop the process as the host's SIG_DFL would (orphaned process
 * groups included) while the program's disposition is SIG_DFL; false when
 * the program set another one meanwhile (the signal is sent on to it). */
bool stop_as_default(int sig, const siginfo_t *si);

/* Start-up is over: from now on a program's handler is installed
 * wrapped, so that it can be held back. */
void dispositions_ready();

/* Record whether the program set an alternate stack of its own on this
 * thread (the host then holds that one instead of the kernel's). */
void set_program_altstack(bool own);

/* xcpt.cpp: give the kernel's own alternate stack back to this thread
 * after the program disabled its own. */
void reinstate_altstack();

/* Around an exec (also in a vfork child, whose signal actions are its
 * own): a fault signal that the program ignores is ignored by the host
 * across it, and holds the kernel's handler again when it failed. */
void ignore_for_exec(bool exec_failed);

/* Fork child: the copied lock may have been held by another thread. */
void dispositions_fork_child();

} // namespace kern

#endif

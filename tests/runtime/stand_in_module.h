/*
 * The module that runtime test programs link in place of the library: it
 * defines __libc_this_module with fork callbacks and an init/term routine
 * (and the exec hooks, __libc_exec_prepare and __libc_exec_failed)
 * that write what happened into a log, so that tests can check the order
 * of events, in the parent and (read back through a pipe) in a child.
 * With MORVA0_TEST_MODULE_FAILS in the environment its initialisation
 * fails.
 */
#ifndef MORVA0_TESTS_RUNTIME_STAND_IN_MODULE_H
#define MORVA0_TESTS_RUNTIME_STAND_IN_MODULE_H

#include <sys/types.h>

#include <string>

namespace test_module {

/* Events, each ended by ';', e.g. "init0;P0a;P0b;P5;Pmax;". */
std::string log();
void clear();
/* While on, the log lies in memory shared with the children forked
 * meanwhile, which write their events into it too. */
void share_log(bool on);
void record(const std::string &event);

/* The pidChild the fork-parent callbacks saw last. */
pid_t seen_child();

/* Make the callback of this name (e.g. "P5", "C1") fail with this errno
 * (as a negative result); "" for none. */
void fail(const std::string &name, int err);

/* Make the callback of this name end its process at once, by SIGKILL, as
 * a process killed in the middle of its fork; "" for none. */
void die(const std::string &name);

/* Whether the fork-parent callback "Pmax" registers completion callbacks
 * (CHILD, PARENT and BOTH). */
void register_completions(bool on);

} // namespace test_module

#endif

/* TEMPORARY: weak stand-ins for the memory part's hooks until it lands. */
#include "system.h"
namespace kern {
__attribute__((weak)) void mem_reap(int) {}
__attribute__((weak)) void mem_instance_init() {}
__attribute__((weak)) void mem_instance_teardown() {}
__attribute__((weak)) void mem_reserve_range() {}
__attribute__((weak)) void mem_detach() {}
__attribute__((weak)) void mem_fork_child() {}
__attribute__((weak)) void xcpt_init() {}
__attribute__((weak)) void files_fork_child() {}
} // namespace kern

/* The memory part's system-wide tables inside the instance block. */
#ifndef MORVA0_PLATFORM_KERNEL_MEMSYS_H
#define MORVA0_PLATFORM_KERNEL_MEMSYS_H

namespace kern {

struct MemSys {
    int unused; /* laid out by the memory part */
};

} // namespace kern

#endif

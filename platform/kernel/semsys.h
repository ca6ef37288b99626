/* The semaphore part's system-wide tables inside the instance block. */
#ifndef MORVA0_PLATFORM_KERNEL_SEMSYS_H
#define MORVA0_PLATFORM_KERNEL_SEMSYS_H

namespace kern {

struct SemSys {
    int unused; /* laid out by the semaphore part */
};

} // namespace kern

#endif

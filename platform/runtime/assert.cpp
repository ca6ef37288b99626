/*
 * The assertion report and the runtime's other way of giving up: both
 * end through the kernel's abort_with, which reports in one write and
 * aborts (the process ends by SIGABRT, after its exit list).
 */
#include "runtime.h"
#include "system.h"

namespace rt {

[[noreturn]] void fatal(const char *what)
{
    kern::abort_with({"morva0: ", what});
}

} // namespace rt

extern "C" [[noreturn]] void __libc_assert(const char *expr, const char *file, unsigned line)
{
    kern::assert_failed(expr, file, line);
}

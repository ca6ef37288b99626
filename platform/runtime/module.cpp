/*
 * The entry point of the module the runtime is linked into (libmorva0.so):
 * what the loader runs when it loads and unloads the module.
 *
 * The kernel starts before (constructor priority 101) and the host
 * functions are found before (102), so the module's own routine runs on a
 * working platform.  A forked child never gets here: its modules are
 * copies of loaded ones, and the fork support attaches them.
 */
#include <errno.h>

#include "runtime.h"
#include "system.h"

extern "C" {

/* The runtime's per-module set-up: the module cannot work without the
 * host functions it takes the place of, so a host that lacks one fails
 * the load here, plainly, instead of at the first call. */
int _CRT_init(void)
{
    if (!rt::host_resolve()) {
        errno = ENOSYS;
        return -1;
    }
    return 0;
}

/* The runtime's per-module clean-up: once the module has let go of its
 * state, a fork must no longer call its callbacks. */
void _CRT_term(void)
{
    rt::unregister_module(&__libc_this_module);
}

/* The module's static constructors and destructors belong to the host:
 * the loader runs the constructors (the module's init_array, those of
 * ordinary priority only after this entry point, so the module's routine
 * must not need them), and the host runs the destructors (registered with
 * __cxa_atexit for the module) before any destructor of the module runs,
 * at exit and at unload alike.  Nothing is left for these two to run. */
void __ctordtorInit(void)
{
}

void __ctordtorTerm(void)
{
}

} // extern "C"

namespace {

/* The module's handle as the kernel names it, found by an address of its
 * own code rather than by its name, which a program of the same name
 * would answer to first; 0 when the kernel does not know the module. */
unsigned long module_handle()
{
    HMODULE h = NULLHANDLE;
    ULONG object = 0, offset = 0;
    if (DosQueryModFromEIP(&h, &object, 0, nullptr, &offset,
                           reinterpret_cast<PVOID>(&module_handle)) != NO_ERROR)
        h = NULLHANDLE;
    return h;
}

unsigned long g_hmodule;

/* The runtime's set-up and clean-up (_CRT_init, __ctordtorInit and their
 * counterparts) belong to the module's own routine, which calls them
 * first and last; the entry point only makes the module known to the fork
 * support and runs that routine. */
__attribute__((constructor(103))) void module_load()
{
    g_hmodule = module_handle();
    if (!rt::register_module(&__libc_this_module, g_hmodule))
        rt::fatal("too many modules for the fork support");
    if (!__libc_this_module.pfnInitTerm || __libc_this_module.pfnInitTerm(g_hmodule, 0) == 0)
        rt::fatal("the module's initialisation failed");
}

__attribute__((destructor(103))) void module_unload()
{
    kern::run_exit_list(TC_EXIT);
    if (__libc_this_module.pfnInitTerm)
        __libc_this_module.pfnInitTerm(g_hmodule, 1);
}

} // namespace

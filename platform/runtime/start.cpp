/*
 * Program start-up.  The library needs a call before main, __init_app,
 * made with argc, argv and envp in the three words at the top of the
 * stack, and main called with the three words it finds there afterwards
 * (the library's __init_app moves them lower, so that records of its own
 * can stay on the stack above main for the life of the process).
 *
 * glibc calls main from __libc_start_main, which every dynamically linked
 * program's start-up code calls.  Taking its place lets the host do all of
 * its own start-up (stdio, environment, constructors) and then hands us,
 * instead of main, the trampoline in start.S, which builds the three words,
 * calls __init_app and calls main.  Being an exported definition in the
 * shared object, this works for a program linked against the library as
 * well as for one that has it preloaded.
 */
#include <dlfcn.h>
#include <unistd.h>

#include "runtime.h"
#include "system.h"

using main_fn = int (*)(int, char **, char **);
using start_main_fn = int (*)(main_fn, int, char **, void (*)(void), void (*)(void),
                              void (*)(void), void *);

extern "C" {

/* Read by the trampoline, which calls it once __init_app has returned. */
__attribute__((visibility("hidden"))) main_fn __morva0_main;
__attribute__((visibility("hidden"))) int __morva0_start_main(int argc, char **argv,
                                                                char **envp);

int __libc_start_main(main_fn main, int argc, char **argv, void (*init)(void),
                      void (*fini)(void), void (*rtld_fini)(void), void *stack_end)
{
    /* Programs linked against glibc 2.34 or later call the 2.34 version;
     * older ones the original, which takes the same arguments on x86-64. */
    void *next = dlvsym(RTLD_NEXT, "__libc_start_main", "GLIBC_2.34");
    if (!next)
        next = dlvsym(RTLD_NEXT, "__libc_start_main", "GLIBC_2.2.5");
    if (!next) {
        kern::write_stderr("morva0: the host's __libc_start_main is missing\n");
        _exit(127);
    }
    __morva0_main = main;
    return reinterpret_cast<start_main_fn>(next)(__morva0_start_main, argc, argv, init, fini,
                                                  rtld_fini, stack_end);
}

/* The runtime's own start-up step.  The host's start-up has done all the
 * work there is before it called the trampoline, so nothing is left here;
 * it is the runtime's end of the chain the library's __init_app calls
 * into, and like any C function it returns with the caller's stack words
 * as it found them. */
void _std_init_app(void)
{
}

/* Until the library defines its own, programs start through the runtime's. */
__attribute__((weak, alias("_std_init_app"))) void __init_app(void);

} // extern "C"

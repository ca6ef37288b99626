/*
 * A guarded access that reports the exception it raised.  The helper
 * programs use it too, and they know only os2.h.
 */
#ifndef MORVA0_TESTS_KERNEL_GUARDED_H
#define MORVA0_TESTS_KERNEL_GUARDED_H

#include <setjmp.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

#include "os2.h"

namespace kt {

/* A registration record whose handler leaves the faulting code by
 * siglongjmp, after noting what it was told. */
struct Guard {
    EXCEPTIONREGISTRATIONRECORD rec; /* first: the handler finds us by it */
    sigjmp_buf env;
    EXCEPTIONREPORTRECORD last;
    int faults;
};

inline ULONG guard_handler(PEXCEPTIONREPORTRECORD rep, PEXCEPTIONREGISTRATIONRECORD rec,
                           PCONTEXTRECORD, PVOID)
{
    Guard *g = reinterpret_cast<Guard *>(rec);
    g->last = *rep;
    g->faults++;
    siglongjmp(g->env, 1);
}

/* Runs f under a Guard; true when f completed without an exception
 * reaching the thread's handlers.  *rep gets the exception otherwise. */
template <class F> bool guarded(F f, EXCEPTIONREPORTRECORD *rep = nullptr)
{
    static thread_local Guard g;
    g = {};
    g.rec.ExceptionHandler = guard_handler;
    DosSetExceptionHandler(&g.rec);
    bool ok = true;
    if (sigsetjmp(g.env, 1) == 0)
        f();
    else
        ok = false;
    DosUnsetExceptionHandler(&g.rec);
    if (rep)
        *rep = g.last;
    return ok;
}

inline bool can_read(const void *p, uint32_t *value = nullptr)
{
    uint32_t v = 0;
    bool ok = guarded([&] { v = *static_cast<const volatile uint32_t *>(p); });
    if (value)
        *value = v;
    return ok;
}

inline bool can_write(void *p, uint32_t value)
{
    return guarded([&] { *static_cast<volatile uint32_t *>(p) = value; });
}

inline std::string hex(const void *p)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%lx", (unsigned long)p);
    return buf;
}

} // namespace kt

#endif

/*
 * The library's exception handler.  Telling a fault on mapped memory from
 * everything else is the mapping subsystem's business; the handler only
 * turns its verdict into the kernel's answer, so that an exception it does
 * not resolve goes on to the older handlers of the thread unchanged.
 */
#include "main.h"
#include "mmap/mmap.h"

ULONG morvaExceptionHandler(EXCEPTIONREPORTRECORD *report, EXCEPTIONREGISTRATIONRECORD *reg,
                            CONTEXTRECORD *ctx, void *)
{
    return mmap_exception(report, reg, ctx) ? XCPT_CONTINUE_EXECUTION : XCPT_CONTINUE_SEARCH;
}

/* The library's exception handler, which every thread the library starts
 * carries at the head of its handler chain. */
#ifndef MORVA0_SRC_MAIN_H
#define MORVA0_SRC_MAIN_H

#include "os2.h"

ULONG morvaExceptionHandler(EXCEPTIONREPORTRECORD *report, EXCEPTIONREGISTRATIONRECORD *reg,
                            CONTEXTRECORD *ctx, void *dispatcher);

#endif

/*
 * Memory-mapping records.  Only the per-process record exists so far;
 * MemMap and GlobalMemMap stay declared, not defined, until mapping
 * itself is built.
 */
#ifndef MORVA0_SRC_MMAP_MMAP_H
#define MORVA0_SRC_MMAP_MMAP_H

#include <stdint.h>

#include "shared.h"

/* A process's mapping state, behind ProcDesc.mmap.  Mutex rules: global
 * mutex. */
struct ProcMemMap {
    int32_t flush_tid; /* the write-back thread, -1 until it is started */
};

/* Whether an exception on a thread that carries the library's handler is
 * a fault on mapped memory that was served: non-zero when the faulting
 * instruction is to run again. */
int mmap_exception(EXCEPTIONREPORTRECORD *report, EXCEPTIONREGISTRATIONRECORD *reg,
                   CONTEXTRECORD *ctx);

#endif

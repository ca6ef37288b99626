/*
 * The arena's name, and the figures of print_stats in the one form that
 * print_stats and morva0-stats (which reads them from outside the
 * instance) both print.
 */
#ifndef MORVA0_SRC_STATS_H
#define MORVA0_SRC_STATS_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "shared.h"

/* The arena's name, which carries the version of its layout; in upper
 * case, as the kernel keeps names. */
constexpr char ARENA_NAME[] = "\\SHAREMEM\\MORVA_DATA_V8";

inline void stats_print(FILE *to, uint32_t committed, size_t provided, size_t used)
{
    fprintf(to, "Reserved memory size:  %d bytes\n", int(ARENA_SIZE));
    fprintf(to, "Committed memory size: %d bytes\n", int(committed));
    fprintf(to, "Heap size total:       %d bytes\nHeap size used now:    %d bytes\n",
            int(provided), int(used));
}

#endif

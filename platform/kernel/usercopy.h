/*
 * The copy routine for memory a caller handed in (usercopy.S), for the
 * runtime, and what the fault dispatcher must know of it.
 */
#ifndef MORVA0_PLATFORM_KERNEL_USERCOPY_H
#define MORVA0_PLATFORM_KERNEL_USERCOPY_H

#include <stddef.h>

extern "C" {

/* Copy n bytes; 1 when a byte of either side could not be read or
 * written (what was copied before it stays), else 0. */
int kern_copy_user(void *dst, const void *src, size_t n);

/* Where a fault of the routine resumes; its instructions that touch
 * either side all lie between kern_copy_user and this. */
extern const char kern_copy_user_fault[];
}

#endif

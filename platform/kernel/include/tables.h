/*
 * Large zero-initialised tables of which a process's start touches little
 * or nothing.  The shared object's link (src/tables.ld) puts them after
 * every other zero-initialised variable, so that the small ones a start
 * writes share a few pages instead of each lying on a page of its own
 * between two tables: every page a start writes costs it a fault, and its
 * exit the page's release.  Elsewhere (a test program linked with the
 * static libraries) they are ordinary zero-initialised data.
 */
#ifndef MORVA0_PLATFORM_KERNEL_INCLUDE_TABLES_H
#define MORVA0_PLATFORM_KERNEL_INCLUDE_TABLES_H

#define MORVA0_TABLE __attribute__((section(".bss.tables")))

#endif

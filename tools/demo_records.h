/* Several processes update records of one file under record locks. */
#ifndef MORVA0_TOOLS_DEMO_RECORDS_H
#define MORVA0_TOOLS_DEMO_RECORDS_H

/* Runs nprocs processes that each add to every record of one file many
 * times, each update a pread and a pwrite under an F_SETLKW write lock on
 * that record; prints the final records.
 * Returns 0 when no update was lost. */
int demo_records(int nprocs);

#endif

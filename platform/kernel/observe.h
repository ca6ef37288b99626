/*
 * An observer of a system instance: reads the instance's block and one of
 * its shared memory objects from their files, read-only, without attaching
 * and without taking sys_lock.  It changes nothing an attached process
 * could see: no process slot, no process count, no hold of an object.
 *
 * Since it takes no lock, what it reads may be changing as it reads it: a
 * caller reads each figure twice and believes only what stayed the same.
 * Nothing it reads is trusted as a pointer or a size without a bounds
 * check: the files are the user's own, but any process of the user may
 * write into them.
 *
 * No constructor and no part of the kernel's start-up is linked in with
 * it: a program built on it is no process of any instance.
 */
#ifndef MORVA0_PLATFORM_KERNEL_OBSERVE_H
#define MORVA0_PLATFORM_KERNEL_OBSERVE_H

#include <stddef.h>
#include <stdint.h>

namespace kern {

enum class Observed {
    OK,
    NO_INSTANCE,  /* no such instance runs (no file, or its last process has left) */
    BAD_NAME,     /* not an instance name the library accepts */
    NOT_OURS,     /* the directory or block is not this user's alone */
    INCOMPATIBLE, /* made by a build with another layout */
    NO_OBJECT,    /* the instance runs, but holds no object of that name */
    FAILED,       /* a system call failed: errno tells */
};

/* One object of an observed instance: its data bytes are those of the
 * file `fd` (read-only, close-on-exec) from offset 0 up to `size`; in the
 * processes that hold it they lie at address `base`. */
struct ObservedObject {
    int fd = -1;
    uint64_t base = 0;
    uint64_t size = 0;
    int processes = 0;  /* attached to the instance when it was looked at */
    char path[192] = {}; /* the instance's block, for messages */
};

/* Look up the shared memory object `name` ("\SHAREMEM\..." in upper case)
 * in `instance` (null: the default instance) of the calling user and pid
 * namespace, as a process of the same euid would attach it.  On OK the
 * caller closes out->fd. */
Observed observe_object(const char *instance, const char *name, ObservedObject *out);

/* What an Observed other than OK means, in words. */
const char *observed_text(Observed what);

} // namespace kern

#endif

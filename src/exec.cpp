/*
 * The library's part of an exec.  On the host a process keeps its record
 * locks across exec, but for the files of which it has a close-on-exec
 * descriptor: the exec closes that descriptor, and closing any
 * descriptor of a file releases all the process's locks on it.  The
 * process keeps its ProcDesc, and the new image, which attaches with the
 * same pid and start time, takes it over (shared.cpp, attach_proc_desc).
 *
 * Those descriptors close only when the exec succeeds, which the old
 * image never learns.  So it notes the files before the exec, on its
 * ProcDesc, and the new image releases the locks on them; a failed exec
 * throws the note away and has changed nothing.  A new image that never
 * loads the library leaves the note with the rest of the process, for
 * whoever reaps it when it ends.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>

#include "libc.h"
#include "shared.h"

namespace {

/* The files among `held` that this process has a close-on-exec
 * descriptor of, moved to the front, with such a descriptor of each in
 * fds; how many. */
size_t closed_by_exec(FileId *held, int *fds, size_t n)
{
    DIR *dir = opendir("/proc/self/fd");
    if (!dir)
        return 0;
    size_t found = 0;
    const int own = dirfd(dir);
    while (const struct dirent *e = readdir(dir)) {
        if (found == n)
            break;
        char *end;
        const long fd = strtol(e->d_name, &end, 10);
        if (*end || end == e->d_name || fd == own)
            continue;
        const int flags = _std_fcntl(int(fd), F_GETFD, 0);
        if (flags == -1 || !(flags & FD_CLOEXEC))
            continue;
        const __libc_FileHandle *fh = __libc_FH(int(fd));
        if (!fh || (fh->fFlags & O_PATH))
            continue;
        for (size_t i = found; i < n; i++)
            if (__libc_FH_same(&held[i], &fh->id)) {
                FileId t = held[found];
                held[found] = held[i];
                held[i] = t;
                fds[found++] = int(fd);
                break;
            }
    }
    closedir(dir);
    return found;
}

/* Replace the note on this process's record, and say whether an exec is
 * under way. */
void set_note(ExecDrop *drop, bool execing)
{
    ASSERT_GLOBAL_HELD();
    ProcDesc *own = own_proc_desc();
    if (!own) {
        free(drop);
        return;
    }
    if (own->exec_drop)
        free(own->exec_drop);
    ARENA_SAVE(&own->exec_drop);
    ARENA_SAVE(&own->execing);
    own->exec_drop = drop;
    own->execing = execing;
}

} // namespace

extern "C" void __libc_exec_prepare(void)
{
    if (!gpData || gMutex == NULLHANDLE)
        return;
    const int err = errno;
    size_t n = 0;
    FileId *held = fcntl_locking_files_held(&n);
    int *fds = held ? static_cast<int *>(malloc(n * sizeof(int))) : nullptr;
    const size_t closing = fds ? closed_by_exec(held, fds, n) : 0;
    {
        GlobalLock lock;
        ExecDrop *drop = nullptr;
        if (closing) {
            drop = static_cast<ExecDrop *>(
                global_alloc(sizeof(ExecDrop) + closing * sizeof(ExecDropFile)));
            /* no room for the note: the new image keeps those locks too */
            if (drop) {
                drop->count = uint32_t(closing);
                for (size_t i = 0; i < closing; i++)
                    drop->files[i] = {held[i], fds[i], 0};
            }
        }
        set_note(drop, true);
    }
    free(fds);
    free(held);
    errno = err;
}

extern "C" void __libc_exec_failed(void)
{
    if (!gpData || gMutex == NULLHANDLE)
        return;
    const int err = errno;
    {
        GlobalLock lock;
        set_note(nullptr, false);
    }
    errno = err;
}

/*
 * The observer of an instance (observe.h).  It finds the files where
 * system.cpp puts them, under the same checks: the user's directory must
 * be a directory of the user's own that nobody else may write into, and
 * nothing is opened through a symbolic link.  Unlike an attaching
 * process it makes nothing and mends nothing (no directory made, no mode
 * set back): an observer changes no file.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "observe.h"
#include "sysblock.h"

namespace kern {

namespace {

constexpr size_t OBSERVED_PAGE = 4096;
/* The inode the kernel gives the first user namespace (see system.cpp). */
constexpr unsigned long INIT_USER_NAMESPACE = 0xEFFFFFFDul;

/* Tries at a consistent look at an object entry that keeps changing. */
constexpr int TRIES = 50;

bool valid_name(const char *inst)
{
    size_t n = strlen(inst);
    if (n < 1 || n > 64 || strcmp(inst, ".") == 0 || strcmp(inst, "..") == 0)
        return false;
    for (size_t i = 0; i < n; i++) {
        char c = inst[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-'))
            return false;
    }
    return true;
}

bool ns_inode(const char *path, unsigned long *ino)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return false;
    *ino = (unsigned long)st.st_ino;
    return true;
}

/* A file of ours alone: owned by the effective uid, not written by others. */
bool ours(const struct stat &st)
{
    return st.st_uid == geteuid() && !(st.st_mode & 022);
}

/* The object entry's fields, read as one and twice over. */
struct Entry {
    uint32_t id;
    uint64_t base, npages;
};

Entry read_entry(const volatile MemObject &o)
{
    Entry e;
    e.id = o.id;
    e.base = o.base;
    e.npages = o.npages;
    return e;
}

bool same(const Entry &a, const Entry &b)
{
    return a.id == b.id && a.base == b.base && a.npages == b.npages;
}

/* The entry named `name`, or -1. */
int find(const System *s, const char *name)
{
    uint32_t end = __atomic_load_n(&s->mem.objects_end, __ATOMIC_ACQUIRE);
    if (end > uint32_t(MEM_MAX_OBJECTS))
        end = MEM_MAX_OBJECTS;
    size_t n = strlen(name) + 1;
    if (n > size_t(MEM_NAME_MAX))
        return -1;
    for (uint32_t i = 0; i < end; i++) {
        const MemObject &o = s->mem.objects[i];
        if (__atomic_load_n(&o.id, __ATOMIC_ACQUIRE) != 0 && memcmp(o.name, name, n) == 0)
            return int(i);
    }
    return -1;
}

Observed look(int dir, const char *file, const char *name, ObservedObject *out)
{
    char block_name[128];
    snprintf(block_name, sizeof block_name, "%s.sys", file);
    int fd = openat(dir, block_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? Observed::NO_INSTANCE : Observed::FAILED;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return Observed::FAILED;
    }
    if (!S_ISREG(st.st_mode) || !ours(st)) {
        close(fd);
        return Observed::NOT_OURS;
    }
    if (size_t(st.st_size) != BLOCK_SIZE) {
        close(fd);
        return Observed::INCOMPATIBLE;
    }
    /* the host's own mapping, never the library's, whatever process looks */
    const long at = syscall(SYS_mmap, nullptr, BLOCK_SIZE, PROT_READ, MAP_SHARED, fd, off_t(0));
    void *p = at == -1 ? MAP_FAILED : reinterpret_cast<void *>(at);
    close(fd);
    if (p == MAP_FAILED)
        return Observed::FAILED;
    const System *s = static_cast<const System *>(p);
    Observed res = Observed::NO_OBJECT;
    if (s->hdr.magic != SYS_MAGIC || s->hdr.version != SYS_VERSION ||
        s->hdr.size != BLOCK_SIZE) {
        res = Observed::INCOMPATIBLE;
    } else if (__atomic_load_n(&s->hdr.state, __ATOMIC_ACQUIRE) != BLOCK_READY) {
        res = Observed::NO_INSTANCE; /* still being made, or its last process has left */
    } else {
        for (int tries = 0; tries < TRIES && res == Observed::NO_OBJECT; tries++) {
            int i = find(s, name);
            if (i < 0)
                break;
            const volatile MemObject &o = s->mem.objects[i];
            Entry e = read_entry(o);
            if (!same(e, read_entry(o)) || e.id == 0 || e.npages == 0 ||
                e.npages > MEM_RANGE_MAX / OBSERVED_PAGE)
                continue; /* changing under us */
            char obj_name[160];
            snprintf(obj_name, sizeof obj_name, "%s.m%u", file, unsigned(e.id));
            int ofd = openat(dir, obj_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (ofd < 0)
                continue; /* freed between the look and the open */
            struct stat ost;
            /* the entry must still be that object: an id is never reused */
            if (fstat(ofd, &ost) != 0 || !S_ISREG(ost.st_mode) || !ours(ost) ||
                uint64_t(ost.st_size) < e.npages * OBSERVED_PAGE ||
                !same(e, read_entry(o)) || memcmp(const_cast<const char *>(o.name), name,
                                                  strlen(name) + 1) != 0) {
                close(ofd);
                continue;
            }
            out->fd = ofd;
            out->base = e.base;
            out->size = e.npages * OBSERVED_PAGE;
            int live = __atomic_load_n(&s->hdr.live, __ATOMIC_ACQUIRE);
            out->processes = live < 0 ? 0 : live > MAX_PROCS ? MAX_PROCS : live;
            res = Observed::OK;
        }
        if (res == Observed::NO_OBJECT &&
            __atomic_load_n(&s->hdr.state, __ATOMIC_ACQUIRE) != BLOCK_READY)
            res = Observed::NO_INSTANCE;
    }
    syscall(SYS_munmap, p, BLOCK_SIZE);
    return res;
}

} // namespace

Observed observe_object(const char *instance, const char *name, ObservedObject *out)
{
    *out = ObservedObject();
    const char *inst = instance ? instance : "default";
    if (!valid_name(inst))
        return Observed::BAD_NAME;
    unsigned long userns = INIT_USER_NAMESPACE, pidns;
    ns_inode("/proc/self/ns/user", &userns);
    if (!ns_inode("/proc/self/ns/pid", &pidns))
        return Observed::FAILED;
    char dir_path[64];
    if (userns == INIT_USER_NAMESPACE)
        snprintf(dir_path, sizeof dir_path, "/dev/shm/morva0-%u", unsigned(geteuid()));
    else
        snprintf(dir_path, sizeof dir_path, "/dev/shm/morva0-%u.%lu", unsigned(geteuid()),
                 userns);
    char file[96];
    snprintf(file, sizeof file, "%s@%lu", inst, pidns);
    snprintf(out->path, sizeof out->path, "%s/%s.sys", dir_path, file);

    int dir = open(dir_path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0)
        return errno == ENOENT ? Observed::NO_INSTANCE
               : errno == ENOTDIR || errno == ELOOP ? Observed::NOT_OURS
                                                    : Observed::FAILED;
    struct stat st;
    Observed res;
    if (fstat(dir, &st) != 0)
        res = Observed::FAILED;
    else if (!ours(st))
        res = Observed::NOT_OURS;
    else
        res = look(dir, file, name, out);
    int err = errno;
    close(dir);
    errno = err;
    return res;
}

const char *observed_text(Observed what)
{
    switch (what) {
    case Observed::OK:
        return "found";
    case Observed::NO_INSTANCE:
        return "no process runs in this instance";
    case Observed::BAD_NAME:
        return "not a valid instance name (1 to 64 characters of A-Z a-z 0-9 . _ -)";
    case Observed::NOT_OURS:
        return "its directory or block is not this user's alone; it is not read";
    case Observed::INCOMPATIBLE:
        return "the instance was made by another build of the library";
    case Observed::NO_OBJECT:
        return "processes run in this instance, but none has loaded the library";
    case Observed::FAILED:
        return strerror(errno);
    }
    return "?";
}

} // namespace kern

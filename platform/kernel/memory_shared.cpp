/*
 * Shared memory objects.
 *
 * An object is a file of the instance (suffix ".m" and the object's id):
 * its data pages, then one state byte per page.  Each holder maps the
 * data at the object's address in the fixed range and the state bytes
 * wherever the system likes, and closes the file; the entry in MemSys
 * says who holds it, with what access.
 *
 * The page state belongs to the object, whoever changed it last.  A
 * holder's view may lag behind it, but only on the side of less access: a
 * change that adds access touches only the changer's view (the others
 * catch up in mem_fault_fixup when they touch the page), a change that
 * takes access away reaches every view before it returns (views_notify),
 * so that no holder goes on storing into a page that another has just made
 * read-only or decommitted.
 */
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "locks.h"
#include "memory.h"
#include "system.h"
#include "undo.h"

#ifndef FALLOC_FL_KEEP_SIZE
#define FALLOC_FL_KEEP_SIZE 0x01
#endif
#ifndef FALLOC_FL_PUNCH_HOLE
#define FALLOC_FL_PUNCH_HOLE 0x02
#endif

namespace kern {

namespace {

const char SHAREMEM[] = "\\SHAREMEM\\";
constexpr size_t SHAREMEM_LEN = sizeof SHAREMEM - 1;

/* Everything below runs under sys_lock, which guards MemSys. */
MemObject &obj(int i)
{
    return mem_sys()->objects[i];
}

/* "\SHAREMEM\name" in upper case, with either slash, into out. */
APIRET normal_name(PCSZ name, char *out)
{
    size_t n = strnlen(name, MEM_NAME_MAX);
    if (n >= MEM_NAME_MAX || n <= SHAREMEM_LEN)
        return ERROR_INVALID_NAME;
    for (size_t i = 0; i < n; i++) {
        char c = name[i] == '/' ? '\\' : char(toupper((unsigned char)name[i]));
        out[i] = c;
    }
    out[n] = 0;
    if (memcmp(out, SHAREMEM, SHAREMEM_LEN) != 0)
        return ERROR_INVALID_NAME;
    return NO_ERROR;
}

int find_name(const char *name)
{
    ASSERT_HELD(sys_lock_held_by_me());
    MemSys *m = mem_sys();
    for (uint32_t i = 0; i < m->objects_end; i++)
        if (m->objects[i].id && strcmp(m->objects[i].name, name) == 0)
            return int(i);
    return -1;
}

int free_entry()
{
    ASSERT_HELD(sys_lock_held_by_me());
    MemSys *m = mem_sys();
    for (int i = 0; i < MEM_MAX_OBJECTS; i++) {
        if (!m->objects[i].id) {
            if (uint32_t(i) >= m->objects_end) {
                undo_save(&m->objects_end, sizeof m->objects_end);
                m->objects_end = uint32_t(i) + 1;
            }
            return i;
        }
    }
    return -1;
}

void remove_object(int i)
{
    ASSERT_HELD(sys_lock_held_by_me());
    MemObject &o = obj(i);
    object_unlink(o.id);
    range_free(o.base, o.npages * PAGE);
    undo_save(&o, sizeof o);
    memset(&o, 0, sizeof o);
}

void drop_hold(int i, int slot)
{
    ASSERT_HELD(sys_lock_held_by_me());
    MemObject &o = obj(i);
    if (!(o.hold[slot] & HOLD_HELD))
        return;
    undo_save(&o.hold[slot], 1);
    undo_save(&o.holders, sizeof o.holders);
    o.hold[slot] = 0;
    if (--o.holders == 0)
        remove_object(i);
}

/* Take a hold for slot, or widen the one it has; false when it held the
 * object already. */
bool take_hold(int i, int slot, ULONG access)
{
    ASSERT_HELD(sys_lock_held_by_me());
    MemObject &o = obj(i);
    uint8_t &h = o.hold[slot];
    bool fresh = !(h & HOLD_HELD);
    undo_save(&h, 1);
    undo_save(&o.holders, sizeof o.holders);
    if (fresh) {
        h = HOLD_HELD;
        o.holders++;
    }
    h |= uint8_t(access & HOLD_ACCESS);
    return fresh;
}

/* This process takes a hold and maps its view. */
APIRET hold_and_map(int i, ULONG access)
{
    ASSERT_HELD(sys_lock_held_by_me());
    bool fresh = take_hold(i, self_slot(), access);
    if (view_map(i, -1))
        return NO_ERROR;
    if (fresh)
        drop_hold(i, self_slot());
    return ERROR_NOT_ENOUGH_MEMORY;
}

APIRET create(const char *name, size_t cb, ULONG flag, uintptr_t *base)
{
    ASSERT_HELD(sys_lock_held_by_me());
    MemSys *m = mem_sys();
    if (name[0] && find_name(name) >= 0)
        return ERROR_ALREADY_EXISTS;
    int i = free_entry();
    if (i < 0)
        return ERROR_NOT_ENOUGH_MEMORY;
    uint64_t npages = (cb + PAGE - 1) / PAGE;
    uintptr_t at = range_alloc(npages * PAGE);
    if (!at)
        return ERROR_NOT_ENOUGH_MEMORY;
    undo_save(&m->next_id, sizeof m->next_id);
    uint32_t id = ++m->next_id;
    if (id == 0)
        id = ++m->next_id;
    long fd = object_open(id, O_CREAT | O_EXCL);
    if (fd < 0 && errno == EEXIST) {
        /* No entry names this id (the table is the truth, and sys_lock is
         * held): a file a creator left when it died before its entry was
         * made, and its section was undone.  Nobody can find it; it goes. */
        object_unlink(id);
        fd = object_open(id, O_CREAT | O_EXCL);
    }
    /* umask may have taken bits off; nobody else may map it anyway */
    if (fd < 0 || syscall(SYS_fchmod, fd, 0600) != 0 ||
        syscall(SYS_ftruncate, fd, off_t(npages * PAGE + state_bytes(npages))) != 0) {
        if (fd >= 0) {
            object_unlink(id);
            syscall(SYS_close, fd);
        }
        range_free(at, npages * PAGE);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    MemObject &o = obj(i);
    undo_save(&o, sizeof o);
    o.id = id;
    o.flags = flag & (ACCESS_BITS | OBJ_GIVEABLE | OBJ_GETTABLE | OBJ_NOREVOKE);
    o.base = at;
    o.npages = npages;
    memcpy(o.name, name, strlen(name) + 1);
    take_hold(i, self_slot(), flag);
    bool mapped = view_map(i, fd);
    syscall(SYS_close, fd);
    if (!mapped) {
        drop_hold(i, self_slot());
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    if (flag & PAG_COMMIT) {
        memset(g_views[i].state, PAG_COMMIT | (flag & ACCESS_BITS), npages);
        view_apply(i, 0, npages);
    }
    *base = at;
    return NO_ERROR;
}

/* Object i held by this process, with its view mapped: the page range
 * [page, page + n) checked against it.  -1 with *rc set otherwise. */
int held_range(uintptr_t page, size_t n, APIRET *rc)
{
    ASSERT_HELD(sys_lock_held_by_me());
    int i = object_at(page, true);
    if (i < 0) {
        *rc = ERROR_INVALID_ADDRESS;
        return -1;
    }
    MemObject &o = obj(i);
    if (n > o.npages - (page - o.base) / PAGE) {
        *rc = ERROR_INVALID_ADDRESS;
        return -1;
    }
    if (!view_map(i, -1)) {
        *rc = ERROR_NOT_ENOUGH_MEMORY;
        return -1;
    }
    return i;
}

} // namespace

size_t state_bytes(uint64_t npages)
{
    return (npages + PAGE - 1) / PAGE * PAGE;
}

namespace {

/* ".m<id>" */
void object_suffix(char (&buf)[16], uint32_t id)
{
    buf[0] = '.';
    buf[1] = 'm';
    put_decimal(buf + 2, id);
}

} // namespace

long object_open(uint32_t id, int flags)
{
    char suffix[16];
    object_suffix(suffix, id);
    return instance_file_open(suffix, flags | O_RDWR);
}

void object_unlink(uint32_t id)
{
    char suffix[16];
    object_suffix(suffix, id);
    instance_file_unlink(suffix);
}

int object_at(uintptr_t addr, bool held)
{
    ASSERT_HELD(sys_lock_held_by_me());
    MemSys *m = mem_sys();
    int slot = self_slot();
    for (uint32_t i = 0; i < m->objects_end; i++) {
        const MemObject &o = m->objects[i];
        if (o.id && addr - o.base < o.npages * PAGE)
            return !held || (o.hold[slot] & HOLD_HELD) ? int(i) : -1;
    }
    return -1;
}

APIRET shared_free(uintptr_t pb)
{
    ASSERT_HELD(sys_lock_held_by_me());
    int i = object_at(pb, true);
    if (i < 0 || obj(i).base != pb)
        return ERROR_INVALID_ADDRESS;
    view_unmap(i);
    drop_hold(i, self_slot());
    return NO_ERROR;
}

APIRET shared_set(uintptr_t page, size_t n, ULONG flag)
{
    ASSERT_HELD(sys_lock_held_by_me());
    APIRET rc;
    int i = held_range(page, n, &rc);
    if (i < 0)
        return rc;
    MemObject &o = obj(i);
    const PageRun run = {g_views[i].state, (page - o.base) / PAGE, n};
    const size_t first = run.first;
    StateChange c;
    /* its holders' views are never told of a change: none may need it */
    if ((o.flags & OBJ_NOREVOKE) &&
        plan_states(run, flag, o.flags & ACCESS_BITS, &c) == NO_ERROR && c.removes)
        return ERROR_ACCESS_DENIED;
    rc = change_states(run, flag, o.flags & ACCESS_BITS, &c);
    if (rc != NO_ERROR)
        return rc;
    /* who sets an access on the object's pages may use it */
    undo_save(&o.hold[self_slot()], 1);
    o.hold[self_slot()] |= uint8_t(c.access);
    view_apply(i, first, n);
    if (c.removes)
        views_notify(i, first, n);
    if (c.decommits) {
        /* only now that no view can reach the pages: their contents go,
         * and a later commit finds zeros */
        long fd = object_open(o.id, 0);
        if (fd >= 0) {
            syscall(SYS_fallocate, fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                    off_t(first * PAGE), off_t(n * PAGE));
            syscall(SYS_close, fd);
        }
    }
    return NO_ERROR;
}

APIRET shared_query(uintptr_t page, size_t n, size_t *run, ULONG *attr)
{
    ASSERT_HELD(sys_lock_held_by_me());
    int i = object_at(page, true);
    if (i < 0) {
        /* free up to the next object this process holds */
        MemSys *m = mem_sys();
        uintptr_t next = g_range_base + g_range_size;
        for (uint32_t j = 0; j < m->objects_end; j++) {
            const MemObject &o = m->objects[j];
            if (o.id && (o.hold[self_slot()] & HOLD_HELD) && o.base > page && o.base < next)
                next = o.base;
        }
        size_t gap = (next - page) / PAGE;
        *run = gap < n ? gap : n;
        *attr = PAG_FREE;
        return NO_ERROR;
    }
    if (!view_map(i, -1))
        return ERROR_NOT_ENOUGH_MEMORY;
    MemObject &o = obj(i);
    size_t first = (page - o.base) / PAGE;
    size_t limit = o.npages - first < n ? o.npages - first : n;
    uint8_t mask = uint8_t(PAG_COMMIT | (o.hold[self_slot()] & HOLD_ACCESS));
    *run = state_run(g_views[i].state, first, limit, mask);
    *attr = (g_views[i].state[first] & mask) | PAG_SHARED | (first == 0 ? PAG_BASE : 0);
    return NO_ERROR;
}

void mem_instance_init()
{
    ASSERT_HELD(sys_lock_held_by_me());
    memset(mem_sys(), 0, sizeof(MemSys));
}

void mem_instance_teardown()
{
    ASSERT_HELD(sys_lock_held_by_me());
    MemSys *m = mem_sys();
    for (uint32_t i = 0; i < m->objects_end; i++)
        if (m->objects[i].id)
            remove_object(int(i));
    undo_save(&m->objects_end, sizeof m->objects_end);
    m->objects_end = 0;
}

void mem_reap(int slot)
{
    ASSERT_HELD(sys_lock_held_by_me());
    MemSys *m = mem_sys();
    for (uint32_t i = 0; i < m->objects_end; i++)
        if (m->objects[i].id)
            drop_hold(int(i), slot);
    /* a changer may have given up on the dead process half-way */
    undo_save(&m->mail[slot].ack, sizeof m->mail[slot].ack);
    m->mail[slot].ack = m->mail[slot].req;
}

void mem_detach()
{
    ASSERT_HELD(sys_lock_held_by_me());
    MemSys *m = mem_sys();
    int slot = self_slot();
    for (uint32_t i = 0; i < m->objects_end; i++) {
        if (m->objects[i].id && (m->objects[i].hold[slot] & HOLD_HELD)) {
            view_unmap(int(i));
            drop_hold(int(i), slot);
        }
    }
}

void mem_fork_child()
{
    /* The copied views show the parent's objects as the parent last saw
     * them.  All go; those given to this child come back fresh. */
    reserve(g_range_base, g_range_size);
    views_fork_child();
    SysGuard hold;
    MemSys *m = mem_sys();
    int slot = self_slot();
    for (uint32_t i = 0; i < m->objects_end; i++) {
        MemObject &o = m->objects[i];
        if (o.id && (o.hold[slot] & HOLD_HELD)) {
            undo_save(&o.hold[slot], 1);
            o.hold[slot] &= uint8_t(~HOLD_MAPPED);
            view_map(int(i), -1);
        }
    }
}

} // namespace kern

using namespace kern;

APIRET DosAllocSharedMem(PPVOID ppb, PCSZ pszName, size_t cb, ULONG flag)
{
    if (!ppb || cb == 0 || !(flag & ACCESS_BITS) ||
        (flag & ~(ACCESS_BITS | PAG_COMMIT | OBJ_TILE | OBJ_GIVEABLE | OBJ_GETTABLE | OBJ_ANY |
                  OBJ_NOREVOKE)))
        return ERROR_INVALID_PARAMETER;
    char name[MEM_NAME_MAX] = "";
    if (pszName) {
        APIRET rc = normal_name(pszName, name);
        if (rc != NO_ERROR)
            return rc;
    } else if (!(flag & (OBJ_GIVEABLE | OBJ_GETTABLE))) {
        /* nobody else could ever reach it: that is private memory */
        return ERROR_INVALID_PARAMETER;
    }
    if (cb > g_range_size)
        return ERROR_NOT_ENOUGH_MEMORY;
    uintptr_t base = 0;
    APIRET rc;
    {
        SysGuard hold;
        reap_dead_slots();
        rc = create(name, cb, flag, &base);
    }
    if (rc == NO_ERROR)
        *ppb = reinterpret_cast<void *>(base);
    return rc;
}

APIRET DosGetNamedSharedMem(PPVOID ppb, PCSZ pszName, ULONG flag)
{
    if (!ppb || !pszName || !(flag & ACCESS_BITS) || (flag & ~ACCESS_BITS))
        return ERROR_INVALID_PARAMETER;
    char name[MEM_NAME_MAX];
    APIRET rc = normal_name(pszName, name);
    if (rc != NO_ERROR)
        return rc;
    uintptr_t base = 0;
    {
        SysGuard hold;
        reap_dead_slots();
        int i = find_name(name);
        if (i < 0)
            rc = ERROR_FILE_NOT_FOUND;
        else if ((rc = hold_and_map(i, flag)) == NO_ERROR)
            base = obj(i).base;
    }
    if (rc == NO_ERROR)
        *ppb = reinterpret_cast<void *>(base);
    return rc;
}

APIRET DosGetSharedMem(PVOID pb, ULONG flag)
{
    if (!(flag & ACCESS_BITS) || (flag & ~ACCESS_BITS))
        return ERROR_INVALID_PARAMETER;
    uintptr_t a = reinterpret_cast<uintptr_t>(pb);
    if (!in_range(a))
        return ERROR_INVALID_ADDRESS;
    SysGuard hold;
    reap_dead_slots();
    int i = object_at(a, false);
    if (i < 0)
        return ERROR_INVALID_ADDRESS;
    if (!(obj(i).flags & OBJ_GETTABLE) && !(obj(i).hold[self_slot()] & HOLD_HELD))
        return ERROR_ACCESS_DENIED;
    return hold_and_map(i, flag);
}

APIRET DosGiveSharedMem(PVOID pb, PID pid, ULONG flag)
{
    /* No access at all is a hold too: a mapping without protection is
     * passed on so, and the receiver may ask for access with DosSetMem. */
    if (flag & ~ACCESS_BITS)
        return ERROR_INVALID_PARAMETER;
    uintptr_t a = reinterpret_cast<uintptr_t>(pb);
    if (!in_range(a))
        return ERROR_INVALID_ADDRESS;
    SysGuard hold;
    reap_dead_slots();
    int i = object_at(a, true);
    int to = slot_of_pid(pid_t(pid));
    if (i < 0)
        return ERROR_INVALID_ADDRESS;
    if (!(obj(i).flags & OBJ_GIVEABLE))
        return ERROR_ACCESS_DENIED;
    if (to < 0)
        return ERROR_INVALID_PROCID;
    /* The receiver's view starts with this access; it maps the object
     * when it first touches it (or in its fork set-up). */
    take_hold(i, to, flag);
    return NO_ERROR;
}

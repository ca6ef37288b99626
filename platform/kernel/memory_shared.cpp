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

/* Files of the entries this process's section cleared (under sys_lock):
 * they go when the section commits.  Removed first, a death before the
 * entry is cleared would leave an entry that names no file; the table is
 * the truth, so the entry goes first and a death after leaves only a
 * file that nobody names, which mem_sweep finds. */
uint32_t g_doomed[MEM_MAX_OBJECTS];
int g_ndoomed;

void unlink_doomed()
{
    for (int k = 0; k < g_ndoomed; k++)
        object_unlink(g_doomed[k]);
    g_ndoomed = 0;
}

void remove_object(int i)
{
    ASSERT_HELD(sys_lock_held_by_me());
    MemObject &o = obj(i);
    const uint32_t id = o.id;
    const uint64_t base = o.base, npages = o.npages;
    undo_save(&o, sizeof o);
    memset(&o, 0, sizeof o);
    range_free(base, npages * PAGE);
    if (g_ndoomed == MEM_MAX_OBJECTS)
        unlink_doomed(); /* their entries are gone: a death leaves strays only */
    g_doomed[g_ndoomed++] = id;
}

/* A save of page states, which lie in the object's file behind its data:
 * runs of equal states from the page whose state byte is at `at` in the
 * file of object `id`.  The page states are shared records under sys_lock
 * like the table's, so each change is saved first (undo_save_outside);
 * runs keep the save of a large uniform change small. */
struct StateSave {
    uint32_t id;
    uint32_t runs;
    uint64_t at;
};
struct StateRun {
    uint32_t count;
    uint32_t value;
};
/* At most this many runs in one save (2 KB), so that a save always fits
 * a log that undo_checkpoint has left at most half full. */
constexpr uint32_t STATE_SAVE_RUNS = 256;

/* Save the states of object i's pages from `first`, at most `count` of
 * them: the number of pages whose runs fit one save. */
size_t save_states(int i, size_t first, size_t count)
{
    struct {
        StateSave head;
        StateRun run[STATE_SAVE_RUNS];
    } e;
    const uint8_t *st = g_views[i].state;
    size_t p = first;
    const size_t end = first + count;
    uint32_t k = 0;
    while (p < end && k < STATE_SAVE_RUNS) {
        size_t q = p + 1;
        while (q < end && st[q] == st[p] && q - p < UINT32_MAX)
            q++;
        e.run[k++] = {uint32_t(q - p), st[p]};
        p = q;
    }
    e.head = {obj(i).id, k, obj(i).npages * PAGE + first};
    undo_save_outside(&e, sizeof e.head + k * sizeof(StateRun));
    return p - first;
}

/* The id a file's name carries after ".m"; 0 when it is no object file's
 * name. */
uint32_t file_id(const char *rest)
{
    uint64_t v = 0;
    if (!*rest || *rest == '0')
        return 0;
    for (const char *c = rest; *c; c++) {
        if (*c < '0' || *c > '9')
            return 0;
        v = v * 10 + uint64_t(*c - '0');
        if (v > UINT32_MAX)
            return 0;
    }
    return uint32_t(v);
}

bool named(uint32_t id)
{
    const MemSys *m = mem_sys();
    for (uint32_t i = 0; i < m->objects_end && i < uint32_t(MEM_MAX_OBJECTS); i++)
        if (m->objects[i].id == id)
            return true;
    return false;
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

/* Whether object i stays whatever the reaping of the dead does to it:
 * this process holds it, or one live process does.  Stops at the first
 * such holder, so that an object every process holds costs one look. */
bool held_by_the_living(int i)
{
    ASSERT_HELD(sys_lock_held_by_me());
    const MemObject &o = obj(i);
    const int self = self_slot();
    if (self >= 0 && (o.hold[self] & HOLD_HELD))
        return true;
    for (int s = 0; s < MAX_PROCS; s++)
        if ((o.hold[s] & HOLD_HELD) && slot_alive(s))
            return true;
    return false;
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

void undo_outside_replay(const void *entry, size_t n)
{
    StateSave head;
    if (n < sizeof head)
        assert_failed("a save of page states is whole", __FILE__, __LINE__);
    memcpy(&head, entry, sizeof head);
    if (head.runs > STATE_SAVE_RUNS || n != sizeof head + head.runs * sizeof(StateRun))
        assert_failed("a save of page states is whole", __FILE__, __LINE__);
    /* The file goes only after a commit, so within the section that saved
     * it it is there; the states are written through the file, which every
     * holder's mapping of them shows. */
    long fd = object_open(head.id, 0);
    if (fd < 0)
        return;
    const unsigned char *runs = static_cast<const unsigned char *>(entry) + sizeof head;
    uint64_t at = head.at;
    unsigned char buf[512];
    for (uint32_t r = 0; r < head.runs; r++) {
        StateRun run;
        memcpy(&run, runs + r * sizeof run, sizeof run);
        memset(buf, int(run.value), sizeof buf);
        for (uint64_t left = run.count; left > 0;) {
            const size_t chunk = left < sizeof buf ? size_t(left) : sizeof buf;
            if (syscall(SYS_pwrite64, fd, buf, chunk, off_t(at)) != long(chunk)) {
                syscall(SYS_close, fd);
                return;
            }
            at += chunk;
            left -= chunk;
        }
    }
    syscall(SYS_close, fd);
}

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
    /* an object that only the dead hold now goes with them */
    if (obj(i).id && !held_by_the_living(i))
        reap_dead_slots();
    return NO_ERROR;
}

namespace {

/* The object of a change of [page, page + n) and what the change does,
 * or -1 with *rc set: what shared_set would refuse. */
int plan_set(uintptr_t page, size_t n, ULONG flag, StateChange *c, APIRET *rc)
{
    ASSERT_HELD(sys_lock_held_by_me());
    int i = held_range(page, n, rc);
    if (i < 0)
        return -1;
    MemObject &o = obj(i);
    *rc = plan_states({g_views[i].state, (page - o.base) / PAGE, n}, flag, o.flags & ACCESS_BITS, c);
    if (*rc != NO_ERROR)
        return -1;
    /* its holders' views are never told of a change: none may need it */
    if ((o.flags & OBJ_NOREVOKE) && c->removes) {
        *rc = ERROR_ACCESS_DENIED;
        return -1;
    }
    return i;
}

} // namespace

APIRET shared_plan(uintptr_t page, size_t n, ULONG flag)
{
    StateChange c;
    APIRET rc = NO_ERROR;
    return plan_set(page, n, flag, &c, &rc) < 0 ? rc : NO_ERROR;
}

size_t shared_span(uintptr_t page, size_t n, bool *owned)
{
    ASSERT_HELD(sys_lock_held_by_me());
    const MemSys *m = mem_sys();
    const int slot = self_slot();
    uintptr_t next = UINTPTR_MAX;
    for (uint32_t i = 0; i < m->objects_end; i++) {
        const MemObject &o = m->objects[i];
        if (!o.id || !(o.hold[slot] & HOLD_HELD))
            continue;
        if (page - o.base < o.npages * PAGE) {
            const size_t left = size_t(o.npages - (page - o.base) / PAGE);
            *owned = true;
            return left < n ? left : n;
        }
        if (o.base > page && o.base < next)
            next = uintptr_t(o.base);
    }
    const size_t gap = next == UINTPTR_MAX ? SIZE_MAX : (next - page) / PAGE;
    *owned = false;
    return gap < n ? gap : n;
}

APIRET shared_set(uintptr_t page, size_t n, ULONG flag)
{
    ASSERT_HELD(sys_lock_held_by_me());
    APIRET rc;
    StateChange c;
    int i = plan_set(page, n, flag, &c, &rc);
    if (i < 0)
        return rc;
    MemObject &o = obj(i);
    const ULONG dflt = o.flags & ACCESS_BITS;
    const PageRun run = {g_views[i].state, (page - o.base) / PAGE, n};
    /* who sets an access on the object's pages may use it */
    undo_save(&o.hold[self_slot()], 1);
    o.hold[self_slot()] |= uint8_t(c.access);
    /* A piece at a time, each saved before it changes and in every view
     * before the next: a death leaves the pieces done whole and the rest
     * as it was (or, within one piece, as before it). */
    for (size_t done = 0; done < n;) {
        undo_checkpoint();
        const size_t first = run.first + done;
        const size_t k = save_states(i, first, n - done);
        StateChange pc;
        change_states({run.state, first, k}, flag, dflt, &pc);
        view_apply(i, first, k);
        if (pc.removes)
            views_notify(i, first, k);
        if (pc.decommits) {
            /* only now that no view can reach the pages: their contents
             * go, and a later commit finds zeros */
            long fd = object_open(o.id, 0);
            if (fd >= 0) {
                syscall(SYS_fallocate, fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                        off_t(first * PAGE), off_t(k * PAGE));
                syscall(SYS_close, fd);
            }
        }
        done += k;
    }
    return NO_ERROR;
}

/* The contents go in through a mapping of the object's file that only
 * this call has, while the pages are uncommitted: every view of them is
 * inaccessible then, and a holder that touches one faults and waits.
 * Only then does the state commit them, as DosSetMem would.  (A death
 * between the two leaves uncommitted pages with the file's bytes in
 * them, where a later commit of DosSetMem would expect zeros.) */
APIRET shared_fill(uintptr_t page, size_t n, ULONG flag, long fd, int64_t off, ULONG *got)
{
    ASSERT_HELD(sys_lock_held_by_me());
    APIRET rc;
    int i = held_range(page, n, &rc);
    if (i < 0)
        return rc;
    MemObject &o = obj(i);
    const size_t first = (page - o.base) / PAGE, len = n * PAGE;
    StateChange c;
    if ((rc = plan_fill({g_views[i].state, first, n}, flag, o.flags & ACCESS_BITS, &c)) !=
        NO_ERROR)
        return rc;
    long of = object_open(o.id, 0);
    if (of < 0)
        return ERROR_NOT_ENOUGH_MEMORY;
    long w = syscall(SYS_mmap, nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, of,
                     off_t(first * PAGE));
    if (w == -1) {
        syscall(SYS_close, of);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    const long r = read_at(fd, reinterpret_cast<uint8_t *>(w), len, off);
    const int err = errno;
    syscall(SYS_munmap, w, len);
    if (r < 0) {
        /* an uncommitted page holds zeros, for the next commit to find */
        syscall(SYS_fallocate, of, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                off_t(first * PAGE), off_t(len));
        syscall(SYS_close, of);
        return os2_error(err);
    }
    syscall(SYS_close, of);
    if ((rc = shared_set(page, n, PAG_COMMIT | flag)) != NO_ERROR)
        return rc;
    *got = ULONG(r);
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
    /* Nothing to clear: the block is a new file, sized by ftruncate, so
     * every byte reads zero until it is written.  Clearing it would
     * touch (and so allocate) every page of the table at each first
     * start, where the table's end says how far it is ever read. */
}

void mem_instance_teardown()
{
    ASSERT_HELD(sys_lock_held_by_me());
    MemSys *m = mem_sys();
    for (uint32_t i = 0; i < m->objects_end; i++)
        if (m->objects[i].id) {
            remove_object(int(i));
            undo_checkpoint(); /* as mem_reap */
        }
    undo_save(&m->objects_end, sizeof m->objects_end);
    m->objects_end = 0;
    /* Now, before the block's own file goes: an instance of the same name
     * made after that counts its ids from 1 again, and a removal at the
     * commit could meet a file of the new one. */
    unlink_doomed();
}

const char *mem_tables_fault()
{
    const MemSys *m = mem_sys();
    if (m->objects_end > uint32_t(MEM_MAX_OBJECTS))
        return "the memory table's end is out of range";
    uint64_t granules[MEM_RANGE_MAX / MEM_RANGE_STEP] = {};
    const size_t nwords = m->range_size / MEM_RANGE_STEP;
    if (nwords > sizeof granules / sizeof *granules)
        return "the memory range's size is out of range";
    for (uint32_t i = 0; i < m->objects_end; i++) {
        const MemObject &o = m->objects[i];
        uint32_t held = 0;
        for (int s = 0; s < MAX_PROCS; s++) {
            if (!(o.hold[s] & HOLD_HELD)) {
                if (o.hold[s])
                    return "a memory object's hold of a slot that does not hold it";
                continue;
            }
            held++;
            if (!slot_pid(s))
                return "a memory object is held by a free process slot";
        }
        if (!o.id) {
            if (o.holders || held)
                return "a free memory entry has holders";
            continue;
        }
        if (held != o.holders || held == 0)
            return "a memory object's holders do not add up";
        for (uint32_t j = 0; j < i; j++)
            if (m->objects[j].id == o.id)
                return "two memory entries name one file";
        long fd = object_open(o.id, 0);
        if (fd < 0)
            return "a memory entry names a file that does not exist";
        syscall(SYS_close, fd);
        if (o.base < m->range_base || o.npages == 0 || o.base % MEM_GRANULE ||
            (o.base - m->range_base) / PAGE + o.npages > m->range_size / PAGE)
            return "a memory object lies outside the range";
        const size_t first = (o.base - m->range_base) / MEM_GRANULE;
        const size_t n = (o.npages * PAGE + MEM_GRANULE - 1) / MEM_GRANULE;
        for (size_t g = first; g < first + n; g++) {
            const uint64_t bit = uint64_t(1) << (g % 64);
            if (granules[g / 64] & bit)
                return "two memory objects overlap";
            granules[g / 64] |= bit;
        }
    }
    for (size_t w = 0; w < nwords; w++)
        if (granules[w] != m->granules[w])
            return "the range's map does not mark exactly the objects' granules";
    /* A request is answered by the service thread of a process in the
     * table (live, once the dead are reaped); a free slot has none
     * outstanding. */
    for (int s = 0; s < MAX_PROCS; s++) {
        const MemMailbox &mb = m->mail[s];
        if (__atomic_load_n(&mb.req, __ATOMIC_ACQUIRE) == __atomic_load_n(&mb.ack, __ATOMIC_ACQUIRE))
            continue;
        if (!slot_pid(s) || mb.server == 0)
            return "a mailbox has a request that no service thread answers";
    }
    /* every object file is named by an entry */
    bool stray = false;
    if (!instance_files_each(
            ".m",
            [](const char *rest, void *arg) {
                const uint32_t id = file_id(rest);
                if (id && !named(id))
                    *static_cast<bool *>(arg) = true;
            },
            &stray))
        return "the directory of the instance cannot be read";
    if (stray)
        return "an object file that no memory entry names";
    return nullptr;
}

void mem_section_committed()
{
    if (g_ndoomed)
        unlink_doomed();
}

void mem_section_undone()
{
    g_ndoomed = 0;
}

void mem_sweep()
{
    /* a file named by no entry after the section was put back */
    instance_files_each(
        ".m",
        [](const char *rest, void *) {
            const uint32_t id = file_id(rest);
            if (id && !named(id))
                object_unlink(id);
        },
        nullptr);
}

/* A process may hold any number of objects: each one's hold goes in a
 * step of its own, which leaves the table whole, and the section commits
 * between them when its log fills.  A death part-way leaves the slot
 * with fewer holds for the next reaper. */
void mem_reap(int slot)
{
    ASSERT_HELD(sys_lock_held_by_me());
    MemSys *m = mem_sys();
    for (uint32_t i = 0; i < m->objects_end; i++)
        if (m->objects[i].id) {
            drop_hold(int(i), slot);
            undo_checkpoint();
        }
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
            undo_checkpoint(); /* as mem_reap */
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
            undo_checkpoint(); /* as mem_reap */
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
        /* The dead are reaped only where what they held could be in the
         * way (the name, room in the table or the range): a look at every
         * attached process on each call would make every start pay for
         * all the others. */
        rc = create(name, cb, flag, &base);
        if (rc == ERROR_ALREADY_EXISTS ? !held_by_the_living(find_name(name))
                                       : rc == ERROR_NOT_ENOUGH_MEMORY) {
            reap_dead_slots();
            rc = create(name, cb, flag, &base);
        }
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
        int i = find_name(name);
        /* an object that only the dead held is gone */
        if (i >= 0 && !held_by_the_living(i)) {
            reap_dead_slots();
            i = find_name(name);
        }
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
    int i = object_at(a, false);
    if (i >= 0 && !held_by_the_living(i)) {
        reap_dead_slots();
        i = object_at(a, false);
    }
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
    int i = object_at(a, true);
    int to = slot_of_pid(pid_t(pid));
    /* a slot of a dead process that got the pid is not the receiver */
    if (to >= 0 && !slot_alive(to)) {
        reap_dead_slots();
        to = slot_of_pid(pid_t(pid));
    }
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

/*
 * Heaps over memory the caller provides: _ucreate and its companions.
 *
 * A shared heap is used by every process that opens it, at the same
 * address, so everything it needs lives inside its own memory: the header
 * at the start of the first block (with the lock), a header in front of
 * every block, the free list, and the list of regions the grow callback
 * added.  Nothing in it points into a process's private memory.  The one
 * thing that is per process is code: the grow and release callbacks are
 * kept as offsets from the start of the module that holds the runtime, so
 * each process finds them in its own copy of that module, wherever it was
 * loaded.  A callback in another module is kept as a plain address, good
 * only in the process that created the heap.
 *
 * Blocks are first fit from a free list kept in address order, so a freed
 * block merges with free neighbours at once and the heap does not crumble
 * into pieces that no request fits.
 *
 * The lock is a process-shared, robust mutex: a process that dies holding
 * it (killed in the middle of an allocation) does not stop the others.
 * A guarded heap (one made inside a section of a lock that keeps an undo
 * log over it, as the library's global mutex does over the arena) is only
 * ever used inside such a section, and does without its own lock: every
 * store to the heap's records is saved into that log first, so the repair
 * that lock's next owner makes after a death puts the heap back as well.  A block handed out
 * is the caller's, and so are its stores; a free block's bytes past its
 * list link mean nothing, and the new headers a split writes lie there.
 * A block freed inside a section is saved whole (up to the size of the
 * largest record kept there), since the same section may hand the memory
 * out again to a caller who writes it unsaved; of a larger one only the
 * header is, and the rest when the section hands that memory out again.
 */
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>

#include "kcore.h"
#include "heap_record.h"
#include "locks.h"
#include "runtime.h"
#include "undo.h"

namespace {

using heap_record::ALIGN;
using heap_record::Block;
using heap_record::Callback;
using heap_record::FREE;
using heap_record::FreeBlock;
using heap_record::HEAP_MAGIC;
using heap_record::MIN_BLOCK;
using heap_record::Region;
using heap_record::USED;

} // namespace

namespace {

size_t align_up(size_t n)
{
    return (n + ALIGN - 1) & ~(ALIGN - 1);
}

char *align_up(char *p)
{
    return reinterpret_cast<char *>(align_up(reinterpret_cast<uintptr_t>(p)));
}

char *align_down(char *p)
{
    return reinterpret_cast<char *>(reinterpret_cast<uintptr_t>(p) & ~(ALIGN - 1));
}

/* The load address of the module the runtime is part of. */
uintptr_t module_base()
{
    static std::atomic<uintptr_t> base{0};
    uintptr_t b = base.load(std::memory_order_relaxed);
    if (!b) {
        Dl_info info;
        if (dladdr(reinterpret_cast<void *>(&module_base), &info) && info.dli_fbase)
            b = reinterpret_cast<uintptr_t>(info.dli_fbase);
        base.store(b, std::memory_order_relaxed);
    }
    return b;
}

Callback keep_callback(void *fn)
{
    Callback cb{reinterpret_cast<uintptr_t>(fn), false, getpid()};
    Dl_info info;
    uintptr_t base = module_base();
    if (fn && base && dladdr(fn, &info) && reinterpret_cast<uintptr_t>(info.dli_fbase) == base) {
        cb.value -= base;
        cb.in_module = true;
    }
    return cb;
}

void *find_callback(const Callback &cb)
{
    if (cb.in_module)
        return module_base() ? reinterpret_cast<void *>(module_base() + cb.value) : nullptr;
    return cb.creator == getpid() ? reinterpret_cast<void *>(cb.value) : nullptr;
}

bool is_guarded(Heap_t h);

/* A heap's lock (process-shared and robust in a shared heap).  A guarded
 * heap is only ever used inside a section of the lock whose log covers
 * it: that lock already excludes every other thread of every process, so
 * its own lock is not taken at all, and its next owner's repair, which
 * puts the heap back with the rest, leaves nothing of this one to make
 * consistent. */
struct HeapLock {
    Heap_t h;

    void take() const
    {
        if (is_guarded(h)) {
            LIBC_ASSERT(kern::undo_covers(h, sizeof *h));
            return;
        }
        kern::crit_enter();
        kern::robust_lock(&h->lock);
    }
    void give() const
    {
        if (is_guarded(h))
            return;
        pthread_mutex_unlock(&h->lock);
        kern::crit_leave();
    }
    bool held() const
    {
        if (is_guarded(h))
            return kern::undo_covers(h, sizeof *h);
        return kern::mutex_held_by_me(&h->lock);
    }
};
using HeapGuard = kern::Guard<HeapLock>;

/* Save the bytes of *p, in a shared heap, before changing them. */
template <class T> void save(Heap_t h, T *p)
{
    if (is_guarded(h))
        kern::undo_save(p, sizeof *p);
}

/* A guarded heap's freed blocks up to this size are saved whole. */
constexpr size_t SAVED_WHOLE = 4096 + 256;

bool is_guarded(Heap_t h)
{
    return h->guarded;
}

/* What free_locked saves of a block too big to save whole. */
constexpr size_t SAVED_HEADER = sizeof(Block) + sizeof(FreeBlock *);

/* Room kept in the log, when a section hands out memory it freed itself,
 * for the rest of the operation and the caller's own saves after it (a
 * realloc frees the old block after taking the new one). */
constexpr size_t KEPT_ROOM = SAVED_WHOLE + 1024;

/* The log and its length just after this thread last saved only the
 * header of a block it freed.  A log shorter than that has been
 * committed since, and holds no such entry: the look through the log in
 * save_reused is spared.  A longer one may (or may have been committed
 * and refilled: the look then finds nothing, which is only slower). */
thread_local kern::UndoLog *t_header_log __attribute__((tls_model("initial-exec")));
thread_local uint32_t t_header_at __attribute__((tls_model("initial-exec")));

struct Reuse {
    char *start;
    size_t size;
    size_t bytes; /* of the saves needed, entry overhead included */
    bool save;
};

/* An entry of the log: when it is the header of a block freed in this
 * section without its contents, the part of the memory about to change
 * that lies in those contents is counted or saved. */
void reuse_entry(const void *place, const void *saved, size_t n, void *arg)
{
    if (n != SAVED_HEADER)
        return;
    Block was;
    memcpy(&was, saved, sizeof was);
    if (was.state != USED || was.size < SAVED_WHOLE)
        return;
    Reuse *r = static_cast<Reuse *>(arg);
    const char *block = static_cast<const char *>(place);
    char *from = const_cast<char *>(block) + SAVED_HEADER;
    char *to = const_cast<char *>(block) + was.size;
    if (from < r->start)
        from = r->start;
    if (to > r->start + r->size)
        to = r->start + r->size;
    if (from >= to)
        return;
    if (r->save)
        kern::undo_save(from, size_t(to - from));
    else
        r->bytes += kern::undo_entry_size(size_t(to - from));
}

/* Before free memory [start, start + size) of a guarded heap is handed
 * out or written: a block freed earlier in this section may lie there,
 * of which only the header was saved, and a replay must bring its
 * contents back along with it.  Those parts are saved now, while they are
 * still as the block's owner left them.  False, with nothing saved, when
 * they would not fit the log: the memory is then passed over until the
 * section ends. */
bool save_reused(Heap_t h, char *start, size_t size)
{
    if (!is_guarded(h))
        return true;
    kern::UndoLog *log = kern::undo_log();
    if (!log || log != t_header_log || log->used < t_header_at)
        return true;
    Reuse r{start, size, 0, false};
    kern::undo_each(reuse_entry, &r);
    if (r.bytes == 0)
        return true;
    if (r.bytes + KEPT_ROOM > kern::undo_room())
        return false;
    r.save = true;
    kern::undo_each(reuse_entry, &r);
    return true;
}

Block *block_of(void *p)
{
    return reinterpret_cast<Block *>(static_cast<char *>(p) - sizeof(Block));
}

void *user_of(Block *b)
{
    return reinterpret_cast<char *>(b) + sizeof(Block);
}

char *end_of(Block *b)
{
    return reinterpret_cast<char *>(b) + b->size;
}

/* Put [start, start + size) on the free list, merged with the free blocks
 * right before and after it. */
void insert_free(Heap_t h, char *start, size_t size)
{
    ASSERT_HELD(HeapLock{h}.held());
    FreeBlock *prev = nullptr;
    FreeBlock *next = h->free_list;
    while (next && reinterpret_cast<char *>(next) < start) {
        prev = next;
        next = next->next;
    }
    if (next && start + size == reinterpret_cast<char *>(next)) {
        /* its record becomes bytes of the merged block, which the section
         * may hand out and its new owner overwrite; a replay needs it */
        save(h, next);
        size += next->hdr.size;
        next = next->next;
    }
    if (prev && end_of(&prev->hdr) == start) {
        save(h, prev);
        prev->hdr.size += size;
        prev->next = next;
        return;
    }
    FreeBlock *fb = reinterpret_cast<FreeBlock *>(start);
    save(h, fb);
    fb->hdr.size = size;
    fb->hdr.state = FREE;
    fb->next = next;
    if (prev) {
        save(h, &prev->next);
        prev->next = fb;
    } else {
        save(h, &h->free_list);
        h->free_list = fb;
    }
}

/* Take need bytes from the front of free block fb (whose predecessor on
 * the list is prev); the rest, when big enough to be a block, stays free
 * in fb's place. */
Block *take(Heap_t h, FreeBlock *prev, FreeBlock *fb, size_t need)
{
    ASSERT_HELD(HeapLock{h}.held());
    FreeBlock *after = fb->next;
    size_t size = fb->hdr.size;
    if (size - need >= MIN_BLOCK) {
        FreeBlock *rest = reinterpret_cast<FreeBlock *>(reinterpret_cast<char *>(fb) + need);
        rest->hdr.size = size - need;
        rest->hdr.state = FREE;
        rest->next = after;
        after = rest;
        size = need;
    }
    /* the whole free record: the caller clears the block, link and all */
    save(h, fb);
    if (prev) {
        save(h, &prev->next);
        prev->next = after;
    } else {
        save(h, &h->free_list);
        h->free_list = after;
    }
    Block *b = &fb->hdr;
    b->size = size;
    b->state = USED;
    save(h, &h->used);
    h->used += size;
    return b;
}

/* Take need bytes from the back of free block fb, which stays free with
 * the rest in its place. */
Block *take_back(Heap_t h, FreeBlock *fb, size_t need)
{
    ASSERT_HELD(HeapLock{h}.held());
    save(h, &fb->hdr);
    fb->hdr.size -= need;
    Block *b = reinterpret_cast<Block *>(end_of(&fb->hdr));
    b->size = need;
    b->state = USED;
    save(h, &h->used);
    h->used += need;
    return b;
}

/* Ask the grow callback for room for a block of need bytes.  Memory that
 * continues the last region extends it, and merges with the free block at
 * its end; so only what that block lacks is asked for (a grow callback
 * that commits in large steps, as the library's does, would otherwise be
 * made to commit one step too many); unless that block was passed over
 * (see save_reused), when the whole block is asked for.  Other memory becomes a region of its
 * own; when that is still too small for the block, the caller asks again. */
bool grow(Heap_t h, size_t need, bool whole)
{
    ASSERT_HELD(HeapLock{h}.held());
    auto getmore = reinterpret_cast<_GETMORE_FN>(find_callback(h->getmore));
    if (!getmore)
        return false;
    size_t tail = 0;
    for (FreeBlock *fb = h->free_list; fb && !whole; fb = fb->next)
        if (!fb->next && end_of(&fb->hdr) == h->last->end)
            tail = fb->hdr.size;
    size_t size = need > tail ? need - tail : ALIGN;
    int clean = 0;
    char *mem = static_cast<char *>(getmore(h, &size, &clean));
    if (!mem || size == 0)
        return false;
    save(h, &h->provided);
    h->provided += size;
    if (mem == h->last->end) {
        char *end = align_down(mem + size);
        save(h, h->last);
        if (!h->last->granted)
            h->last->grown = mem;
        h->last->granted += size;
        /* read without the lock in contains() */
        __atomic_store_n(&h->last->end, end, __ATOMIC_RELEASE);
        /* a sliver too small for a block's header is of use only when it
         * merges with the free block before it */
        if (tail || size_t(end - mem) >= MIN_BLOCK)
            insert_free(h, mem, size_t(end - mem));
        return true;
    }
    if (size < align_up(sizeof(Region)) + MIN_BLOCK + 2 * ALIGN)
        return false; /* counted as provided, but too small to use */
    Region *r = reinterpret_cast<Region *>(align_up(mem));
    r->start = align_up(reinterpret_cast<char *>(r) + sizeof(Region));
    r->end = align_down(mem + size);
    r->grown = mem;
    r->granted = size;
    __atomic_store_n(&r->next, nullptr, __ATOMIC_RELAXED);
    /* Others look for blocks in the region list without the lock. */
    save(h, &h->last->next);
    __atomic_store_n(&h->last->next, r, __ATOMIC_RELEASE);
    save(h, &h->last);
    h->last = r;
    insert_free(h, r->start, size_t(r->end - r->start));
    return true;
}

/* The block size for a request of n bytes, 0 when no block can be that
 * large. */
size_t block_size(size_t n)
{
    if (n > SIZE_MAX / 2)
        return 0;
    size_t need = align_up(n) + sizeof(Block);
    return need < MIN_BLOCK ? MIN_BLOCK : need;
}

Block *alloc_locked(Heap_t h, size_t need)
{
    ASSERT_HELD(HeapLock{h}.held());
    for (;;) {
        FreeBlock *prev = nullptr;
        bool passed = false;
        for (FreeBlock *fb = h->free_list; fb; prev = fb, fb = fb->next) {
            if (fb->hdr.size < need)
                continue;
            char *at = reinterpret_cast<char *>(fb);
            if (save_reused(h, at, std::min(fb->hdr.size, need + sizeof(FreeBlock))))
                return take(h, prev, fb, need);
            /* its front holds what this section freed and cannot save */
            passed = true;
            if (fb->hdr.size >= need + MIN_BLOCK && save_reused(h, at + fb->hdr.size - need, need))
                return take_back(h, fb, need);
        }
        if (!grow(h, need, passed))
            return nullptr;
    }
}

void free_locked(Heap_t h, Block *b)
{
    ASSERT_HELD(HeapLock{h}.held());
    LIBC_ASSERT(b->state == USED);
    /* The whole block, not just its header: the section may hand the
     * memory out again and its new owner writes it unsaved, while undoing
     * the free needs the record back as it was.  Up to the size of the
     * largest record the library keeps (a file's record with the longest
     * path); the rest of a larger block is saved only if the section
     * hands it out again (save_reused). */
    if (is_guarded(h)) {
        if (b->size < SAVED_WHOLE) {
            kern::undo_save(b, b->size);
        } else {
            kern::undo_save(b, SAVED_HEADER);
            t_header_log = kern::undo_log();
            t_header_at = t_header_log->used;
        }
    }
    /* also when the block disappears into a free neighbour, so that a
     * second free of it is caught */
    b->state = FREE;
    save(h, &h->used);
    h->used -= b->size;
    insert_free(h, reinterpret_cast<char *>(b), b->size);
}

/* ---- the heaps this process has opened -------------------------------- */

/* The runtime's free and realloc tell a heap's blocks from all others by
 * address, looking only at the heaps opened here: a word in front of an
 * ordinary pointer says nothing reliable, and reading it could fault. */
constexpr int MAX_OPEN = 16;

/* heap is plain, with atomic built-ins: heap_of reads it (see there). */
struct Opened {
    Heap_t heap;
    int opens;
};
/* Filled when the library starts (constructor priority 103), long before
 * ordinary constructors run: so it must need none. */
constinit Opened g_open[MAX_OPEN] = {};
/* Plain, with atomic built-ins: read by free before a sanitizer's
 * run-time is ready (see heap_of). */
int g_open_count;
/* Guards the opens counts; the table's heaps and g_open_count are
 * changed under it and read without it. */
pthread_mutex_t g_open_lock = PTHREAD_MUTEX_INITIALIZER;

kern::LocalLock open_lock()
{
    return {&g_open_lock};
}

bool valid(Heap_t h)
{
    return h && h->magic == HEAP_MAGIC;
}

} // namespace

namespace {

/* Part of heap_of (see there): uninstrumented too, and built-ins only, as
 * the compiler inlines no instrumented function into it. */
KERN_NO_SANITIZE bool contains(Heap_t h, const void *p)
{
    const char *c = static_cast<const char *>(p);
    for (Region *r = &h->first; r; r = __atomic_load_n(&r->next, __ATOMIC_ACQUIRE))
        if (c >= r->start && c < __atomic_load_n(&r->end, __ATOMIC_ACQUIRE))
            return true;
    return false;
}

/* Under the heap's lock: grow block b to need bytes by taking in the
 * free block right behind it, when there is one and it is big enough. */
bool grow_in_place(Heap_t h, Block *b, size_t need)
{
    ASSERT_HELD(HeapLock{h}.held());
    FreeBlock *prev = nullptr;
    FreeBlock *fb = h->free_list;
    while (fb && reinterpret_cast<char *>(fb) < end_of(b)) {
        prev = fb;
        fb = fb->next;
    }
    if (!fb || reinterpret_cast<char *>(fb) != end_of(b) || b->size + fb->hdr.size < need ||
        !save_reused(h, reinterpret_cast<char *>(fb), fb->hdr.size))
        return false;
    /* the free record becomes the caller's memory, which it writes */
    save(h, fb);
    if (prev) {
        save(h, &prev->next);
        prev->next = fb->next;
    } else {
        save(h, &h->free_list);
        h->free_list = fb->next;
    }
    save(h, &h->used);
    h->used += fb->hdr.size;
    save(h, b);
    b->size += fb->hdr.size;
    return true;
}

/* Under the heap's lock: give every region's grown part back through the
 * release callback. */
void release_regions(Heap_t h)
{
    ASSERT_HELD(HeapLock{h}.held());
    auto release = reinterpret_cast<_RELEASE_FN>(find_callback(h->release));
    if (!release)
        return;
    Region *r = &h->first;
    while (r) {
        /* the record may lie in the memory it describes */
        Region *next = __atomic_load_n(&r->next, __ATOMIC_RELAXED);
        if (r->granted)
            release(h, r->grown, r->granted);
        r = next;
    }
}

} // namespace

namespace rt {

/* A sanitizer's run-time frees memory while it starts, before its shadow
 * memory exists (ThreadSanitizer: in each new thread, before the thread's
 * own state), and any free goes through here when the runtime is part of
 * the program (as in the tests): so the look is made without the
 * sanitizer's instrumentation.  The compiler inlines no instrumented
 * function into an uninstrumented one, and a call to one would reach the
 * sanitizer: so only atomic built-ins here and in contains. */
KERN_NO_SANITIZE Heap_t heap_of(const void *p)
{
    if (__atomic_load_n(&g_open_count, __ATOMIC_ACQUIRE) == 0)
        return nullptr;
    for (Opened &o : g_open) {
        Heap_t h = __atomic_load_n(&o.heap, __ATOMIC_ACQUIRE);
        if (h && contains(h, p))
            return h;
    }
    return nullptr;
}

void heap_free(Heap_t h, void *p)
{
    HeapGuard hold(HeapLock{h});
    free_locked(h, block_of(p));
}

void *heap_realloc(Heap_t h, void *p, size_t n)
{
    if (n == 0) {
        heap_free(h, p);
        return nullptr;
    }
    size_t need = block_size(n);
    if (!need) {
        errno = ENOMEM;
        return nullptr;
    }
    HeapGuard hold(HeapLock{h});
    Block *b = block_of(p);
    LIBC_ASSERT(b->state == USED);
    if (need > b->size && !grow_in_place(h, b, need)) {
        Block *nb = alloc_locked(h, need);
        if (!nb) {
            errno = ENOMEM;
            return nullptr;
        }
        memcpy(user_of(nb), p, b->size - sizeof(Block));
        free_locked(h, b);
        return user_of(nb);
    }
    /* The tail that a shrink gives back holds the caller's data, which a
     * replay must bring back if the section hands the tail out again: in
     * a guarded heap it is saved whole, or, when too big for that, kept
     * in the block. */
    const size_t rest = b->size - need;
    if (rest >= MIN_BLOCK && (!is_guarded(h) || rest < SAVED_WHOLE)) {
        if (is_guarded(h))
            kern::undo_save(end_of(b) - rest, rest);
        save(h, b);
        b->size = need;
        save(h, &h->used);
        h->used -= rest;
        insert_free(h, end_of(b), rest);
    }
    return p;
}

void heaps_fork_child()
{
    /* The child has not opened any heap yet: what it inherited may not
     * even be mapped in it any more. */
    for (Opened &o : g_open) {
        __atomic_store_n(&o.heap, nullptr, __ATOMIC_RELAXED);
        o.opens = 0;
    }
    __atomic_store_n(&g_open_count, 0, __ATOMIC_RELEASE);
    g_open_lock = PTHREAD_MUTEX_INITIALIZER;
}

} // namespace rt

extern "C" {

Heap_t _ucreate(void *block, size_t size, int clean, int type, _GETMORE_FN getmore,
                _RELEASE_FN release)
{
    /* _ucalloc clears every block itself, so memory that arrives clean
     * (here or from the grow callback) needs no special care. */
    (void)clean;
    char *start = static_cast<char *>(block);
    if (!start || (type & ~(_HEAP_REGULAR | _HEAP_SHARED)) || !(type & _HEAP_REGULAR) ||
        reinterpret_cast<uintptr_t>(start) % alignof(_Heap) != 0 ||
        size < align_up(sizeof(_Heap)) + MIN_BLOCK + ALIGN) {
        errno = EINVAL;
        return nullptr;
    }
    Heap_t h = new (start) _Heap();
    h->guarded = (type & _HEAP_SHARED) && kern::undo_covers(h, sizeof *h);
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    if (type & _HEAP_SHARED) {
        pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
        pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    }
    int rc = pthread_mutex_init(&h->lock, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) {
        errno = rc;
        return nullptr;
    }
    h->getmore = keep_callback(reinterpret_cast<void *>(getmore));
    h->release = keep_callback(reinterpret_cast<void *>(release));
    h->provided = size;
    h->first.start = align_up(start + sizeof(_Heap));
    h->first.end = align_down(start + size);
    h->last = &h->first;
    {
        /* nobody can see the heap yet: the lock is only for the rule */
        HeapGuard hold(HeapLock{h});
        insert_free(h, h->first.start, size_t(h->first.end - h->first.start));
    }
    h->magic = HEAP_MAGIC;
    return h;
}

int _uopen(Heap_t h)
{
    if (!valid(h)) {
        errno = EINVAL;
        return -1;
    }
    module_base(); /* found now, not later inside a grow */
    kern::LocalGuard hold(open_lock());
    Opened *slot = nullptr;
    for (Opened &o : g_open) {
        Heap_t cur = __atomic_load_n(&o.heap, __ATOMIC_RELAXED);
        if (cur == h) {
            slot = &o;
            break;
        }
        if (!cur && !slot)
            slot = &o;
    }
    if (!slot) {
        errno = EMFILE;
        return -1;
    }
    if (slot->opens++ == 0) {
        __atomic_store_n(&slot->heap, h, __ATOMIC_RELEASE);
        __atomic_add_fetch(&g_open_count, 1, __ATOMIC_RELEASE);
    }
    return 0;
}

int _uclose(Heap_t h)
{
    kern::LocalGuard hold(open_lock());
    for (Opened &o : g_open) {
        if (h && __atomic_load_n(&o.heap, __ATOMIC_RELAXED) == h) {
            if (--o.opens == 0) {
                __atomic_store_n(&o.heap, nullptr, __ATOMIC_RELEASE);
                __atomic_sub_fetch(&g_open_count, 1, __ATOMIC_RELEASE);
            }
            return 0;
        }
    }
    errno = EINVAL;
    return -1;
}

int _udestroy(Heap_t h, int force)
{
    if (!valid(h)) {
        errno = EINVAL;
        return -1;
    }
    {
        HeapGuard hold(HeapLock{h});
        if (h->used != 0 && !(force & _FORCE)) {
            errno = EBUSY;
            return -1;
        }
        save(h, &h->magic);
        h->magic = 0;
        release_regions(h);
    }
    pthread_mutex_destroy(&h->lock);
    kern::LocalGuard hold(open_lock());
    for (Opened &o : g_open) {
        if (__atomic_load_n(&o.heap, __ATOMIC_RELAXED) == h) {
            __atomic_store_n(&o.heap, nullptr, __ATOMIC_RELEASE);
            o.opens = 0;
            __atomic_sub_fetch(&g_open_count, 1, __ATOMIC_RELEASE);
        }
    }
    return 0;
}

void *_ucalloc(Heap_t h, size_t num, size_t size)
{
    if (!valid(h)) {
        errno = EINVAL;
        return nullptr;
    }
    size_t n;
    size_t need = __builtin_mul_overflow(num, size, &n) ? 0 : block_size(n);
    if (!need) {
        errno = ENOMEM;
        return nullptr;
    }
    Block *b;
    {
        HeapGuard hold(HeapLock{h});
        b = alloc_locked(h, need);
    }
    if (!b) {
        errno = ENOMEM;
        return nullptr;
    }
    void *p = user_of(b);
    memset(p, 0, b->size - sizeof(Block));
    return p;
}

int _ustats(Heap_t h, _HEAPSTATS *stats)
{
    if (!valid(h) || !stats) {
        errno = EINVAL;
        return -1;
    }
    HeapGuard hold(HeapLock{h});
    stats->_provided = h->provided;
    stats->_used = h->used;
    size_t max_free = 0;
    for (FreeBlock *fb = h->free_list; fb; fb = fb->next)
        if (fb->hdr.size - sizeof(Block) > max_free)
            max_free = fb->hdr.size - sizeof(Block);
    stats->_max_free = max_free;
    return 0;
}

} // extern "C"

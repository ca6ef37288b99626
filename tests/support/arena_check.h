/*
 * A walk of the shared arena that takes no lock, for tests that kill
 * processes inside its sections: every heap block and the free list,
 * every file record with its lock segments and reader lists, every
 * waiting request, every process record and the kept blocks.  The
 * calling process must be attached (the library linked whole) and nobody
 * may change the arena while it walks.  A dead process's leftovers (its
 * locks, records and holds) are whole records like any others.
 */
#ifndef MORVA0_TESTS_SUPPORT_ARENA_CHECK_H
#define MORVA0_TESTS_SUPPORT_ARENA_CHECK_H

#include <string.h>
#include <sys/mman.h>

#include <map>
#include <set>
#include <string>

#include "fcntl/fcntl.h"
#include "heap_record.h"
#include "locks.h"
#include "mmap/mmap.h"
#include "shared.h"
#include "system.h"

namespace ts {

class ArenaCheck {
public:
    /* "" when the arena is consistent, else the first fault found. */
    std::string run()
    {
        const char *base = reinterpret_cast<const char *>(gpData);
        if (!gpData)
            return "no arena";
        if (gpData->undo.used != 0)
            return "the global mutex's undo log is not empty";
        if (gpData->size < ARENA_COMMIT_STEP || gpData->size > ARENA_SIZE ||
            gpData->size % ARENA_COMMIT_STEP)
            return "committed size " + std::to_string(gpData->size);
        end_ = base + gpData->size;
        std::string f = heap();
        if (f.empty())
            f = registries();
        if (f.empty())
            f = leaks();
        return f;
    }

private:
    using FreeBlock = heap_record::FreeBlock;
    using Block = heap_record::Block;

    const char *end_ = nullptr;
    /* user address of every used block, with its usable size */
    std::map<const void *, size_t> used_;
    /* used blocks some record points at */
    std::set<const void *> owned_;

    static std::string hex(const void *p)
    {
        char buf[32];
        snprintf(buf, sizeof buf, "%p", p);
        return buf;
    }

    std::string heap()
    {
        const _Heap *h = gpData->heap;
        if (!h || h->magic != heap_record::HEAP_MAGIC)
            return "no heap";
        std::set<const void *> free_blocks;
        size_t used_bytes = 0;
        for (const heap_record::Region *r = &h->first; r; r = r->next) {
            if (r->start > r->end || r->end > end_)
                return "region outside the committed arena";
            const char *p = r->start;
            bool prev_free = false;
            while (p < r->end) {
                const Block *b = reinterpret_cast<const Block *>(p);
                if (b->size < heap_record::MIN_BLOCK || b->size % heap_record::ALIGN ||
                    b->size > size_t(r->end - p))
                    return "block " + hex(b) + " has size " + std::to_string(b->size);
                if (b->state == heap_record::USED) {
                    used_[p + sizeof(Block)] = b->size - sizeof(Block);
                    used_bytes += b->size;
                    prev_free = false;
                } else if (b->state == heap_record::FREE) {
                    if (prev_free)
                        return "two free blocks side by side at " + hex(b);
                    free_blocks.insert(b);
                    prev_free = true;
                } else {
                    return "block " + hex(b) + " is neither used nor free";
                }
                p += b->size;
            }
            if (p != r->end)
                return "blocks overrun their region";
        }
        /* the kept room's blocks handed out so far are records or kept
         * blocks, as used heap blocks are */
        if (gpData->room_next > PROC_ROOM_BLOCKS)
            return "the kept room hands out " + std::to_string(gpData->room_next) + " blocks of " +
                   std::to_string(PROC_ROOM_BLOCKS);
        for (uint32_t i = 0; i < gpData->room_next; i++)
            used_[proc_room() + size_t(i) * PROC_RECORD_SIZE] = PROC_RECORD_SIZE;
        if (used_bytes != h->used)
            return "used bytes " + std::to_string(used_bytes) + ", heap says " +
                   std::to_string(h->used);
        size_t listed = 0;
        const FreeBlock *prev = nullptr;
        for (const FreeBlock *fb = h->free_list; fb; fb = fb->next) {
            if (!free_blocks.count(fb))
                return "free list names " + hex(fb) + ", not a free block";
            if (prev && prev >= fb)
                return "free list out of address order";
            if (++listed > free_blocks.size())
                return "free list loops";
            prev = fb;
        }
        if (listed != free_blocks.size())
            return "free blocks missing from the free list: " +
                   std::to_string(free_blocks.size() - listed);
        return "";
    }

    /* p is a used block of at least n bytes that nothing else owns. */
    std::string own(const void *p, size_t n, const char *what)
    {
        auto it = used_.find(p);
        if (it == used_.end())
            return std::string(what) + " at " + hex(p) + " is not a used block";
        if (it->second < n)
            return std::string(what) + " at " + hex(p) + " is in a block too small";
        if (!owned_.insert(p).second)
            return std::string(what) + " at " + hex(p) + " is named twice";
        return "";
    }

    /* the registry's bucket hash of a file's identity */
    static uint32_t id_hash(const FileId *id)
    {
        uint64_t h = (id->ino ^ (id->dev << 29 | id->dev >> 35)) * 0x9e3779b97f4a7c15ull;
        return uint32_t(h >> 32);
    }

    std::string segments(const FileDesc *d)
    {
        const FcntlLock *l = d->fcntl_locks;
        if (!l)
            return "file without a lock list";
        if (l->start != 0)
            return "lock list does not start at 0";
        size_t n = 0;
        for (; l; l = l->next) {
            std::string f = own(l, sizeof *l, "lock segment");
            if (!f.empty())
                return f;
            if (++n > used_.size())
                return "lock list loops";
            if (l->next && l->next->start <= l->start)
                return "lock segments out of order";
            switch (l->type) {
            case 0:
                if (l->pid != 0)
                    return "free segment with a pid";
                break;
            case 'R':
            case 'W':
                if (l->pid <= 0)
                    return "held segment without a holder";
                break;
            case 'r': {
                const PidList *pl = l->pids;
                f = own(pl, sizeof(PidList), "reader list");
                if (!f.empty())
                    return f;
                if (used_[pl] < sizeof(PidList) + pl->size * sizeof(pid_t))
                    return "reader list of " + std::to_string(pl->size) + " slots at " + hex(pl) +
                           " in a block of " + std::to_string(used_[pl]) + " bytes";
                if (pl->size == 0 || pl->size % PIDLIST_STEP)
                    return "reader list of " + std::to_string(pl->size) + " slots";
                std::set<pid_t> readers;
                for (uint32_t i = 0; i < pl->size; i++)
                    if (pl->list[i] && !readers.insert(pl->list[i]).second)
                        return "a reader listed twice";
                if (readers.size() != pl->used || pl->used < 2)
                    return "reader list counts " + std::to_string(pl->used) + " of " +
                           std::to_string(readers.size());
                break;
            }
            default:
                return "segment of type " + std::to_string(l->type);
            }
        }
        return "";
    }

    /* A list of mapping records: private ones on a process record, shared
     * ones on the arena's list. */
    std::string mappings(const MemMap *m, bool shared)
    {
        std::string f;
        size_t n = 0;
        for (; m; m = m->next) {
            if (++n > used_.size())
                return "mapping list loops";
            if (!(f = own(m, sizeof *m + (shared ? sizeof(Shared) : 0), "mapping record")).empty())
                return f;
            if (bool(m->flags & MAP_SHARED) != shared || m->start == 0 || m->start % 4096 ||
                m->end <= m->start || m->file_end < m->start || m->file_end > m->end)
                return "mapping record out of shape";
            if (shared && const_cast<MemMap *>(m)->sh()->refcnt <= 0)
                return "shared mapping record without a holder";
        }
        return "";
    }

    std::string mapping_state()
    {
        std::string f;
        if (!(f = mappings(gpData->mmaps, true)).empty())
            return f;
        const GlobalMemMap *g = gpData->mmap;
        if (!g || !(f = own(g, sizeof *g, "mapping state")).empty())
            return g ? f : "no mapping state";
        /* every hold names a listed shared record, and a record's count
         * is the number of holds that name it */
        std::map<const MemMap *, int32_t> holds;
        for (const MemMap *m = gpData->mmaps; m; m = m->next)
            holds[m] = 0;
        auto count = [&](const MapHold *h) -> std::string {
            std::string e;
            for (size_t n = 0; h; h = h->next) {
                if (++n > used_.size())
                    return "hold list loops";
                if (!(e = own(h, sizeof *h, "mapping hold")).empty())
                    return e;
                auto it = holds.find(h->m);
                if (it == holds.end())
                    return "a mapping hold names no shared record";
                it->second++;
            }
            return "";
        };
        for (const ForkGift *k = g->gifts; k; k = k->next)
            if (!(f = own(k, sizeof *k, "fork gift")).empty() ||
                !(f = mappings(k->mmaps, false)).empty() || !(f = count(k->holds)).empty())
                return f;
        for (int i = 0; i < PROC_BUCKET_COUNT; i++)
            for (const ProcDesc *p = gpData->procs[i]; p; p = p->next)
                if (p->mmap && !(f = count(p->mmap->holds)).empty())
                    return f;
        for (auto &h : holds)
            if (const_cast<MemMap *>(h.first)->sh()->refcnt != h.second)
                return "a shared record counts " +
                       std::to_string(const_cast<MemMap *>(h.first)->sh()->refcnt) +
                       " holders and " + std::to_string(h.second) + " holds name it";
        for (const MemPin *p = g->pins; p; p = p->next)
            if (!(f = own(p, sizeof *p, "pin")).empty())
                return f;
        return "";
    }

    std::string registries()
    {
        std::string f;
        if (!gpData->procs || !gpData->files)
            return "no registries";
        if (!(f = own(gpData->procs, PROC_BUCKET_COUNT * sizeof(ProcDesc *), "process buckets"))
                 .empty() ||
            !(f = own(gpData->files, FILE_BUCKET_COUNT * sizeof(FileDesc *), "file buckets"))
                 .empty())
            return f;
        std::set<pid_t> pids;
        for (int i = 0; i < PROC_BUCKET_COUNT; i++)
            for (const ProcDesc *p = gpData->procs[i]; p; p = p->next) {
                if (!(f = own(p, sizeof *p, "process record")).empty())
                    return f;
                if (p->pid <= 0 || uint32_t(p->pid) % PROC_BUCKET_COUNT != uint32_t(i))
                    return "process record in the wrong bucket";
                if (!pids.insert(p->pid).second)
                    return "two records of one process";
                if (p->mmap && !(f = own(p->mmap, 1, "process mapping record")).empty())
                    return f;
                if (!(f = mappings(p->mmaps, false)).empty())
                    return f;
                size_t holds = 0;
                for (const FileHold *h = p->files; h; h = h->next) {
                    if (!(f = own(h, sizeof *h, "file hold")).empty())
                        return f;
                    if (++holds > used_.size())
                        return "file hold list loops";
                }
                if (const ExecDrop *x = p->exec_drop)
                    if (!(f = own(x, sizeof *x + x->count * sizeof(ExecDropFile), "exec note")).empty())
                        return f;
            }
        if (!(f = mapping_state()).empty())
            return f;
        std::set<const FileDesc *> files;
        for (int i = 0; i < FILE_BUCKET_COUNT; i++)
            for (const FileDesc *d = gpData->files[i]; d; d = d->next) {
                if (!(f = own(d, sizeof *d + strlen(d->path) + 1, "file record")).empty())
                    return f;
                if (id_hash(&d->id) % FILE_BUCKET_COUNT != uint32_t(i))
                    return "file record in the wrong bucket";
                if (!(f = segments(d)).empty())
                    return f;
                size_t spares = 0;
                for (const FcntlLock *l = d->fcntl_spare; l; l = l->next) {
                    if (!(f = own(l, sizeof *l, "spare segment")).empty())
                        return f;
                    if (l->type != 0 || l->pid != 0)
                        return "spare segment in use";
                    if (++spares > 2)
                        return "more spare segments than a record keeps";
                }
                files.insert(d);
            }
        const FcntlLocking *lk = gpData->fcntl_locking;
        if (!lk || !(f = own(lk, sizeof *lk, "locking state")).empty())
            return lk ? f : "no locking state";
        uint32_t spare = 0;
        for (const ProcBlock *b = lk->spare.head; b; b = b->next) {
            if (!(f = own(b, sizeof *b, "kept waiting record")).empty())
                return f;
            if (++spare > lk->spare.count)
                return "more kept waiting records than counted";
        }
        if (spare != lk->spare.count)
            return "fewer kept waiting records than counted";
        std::set<const ProcBlock *> waiting;
        for (const ProcBlock *b = lk->blocked; b; b = b->next) {
            if (!(f = own(b, sizeof *b, "waiting request")).empty())
                return f;
            if (!files.count(b->desc))
                return "waiting request names no file record";
            if (b->desc->users == 0)
                return "waiting request holds a file record nobody holds";
            if ((b->type != 'R' && b->type != 'W') || b->start > b->end || b->pid <= 0 ||
                b->wake > 1)
                return "waiting request out of shape";
            waiting.insert(b);
        }
        if (!(f = chains(lk, waiting)).empty())
            return f;
        uint32_t spares = 0;
        for (const void *s = gpData->spare; s; s = *static_cast<void *const *>(s)) {
            if (!(f = own(s, PROC_RECORD_SIZE, "kept block")).empty())
                return f;
            spares++;
        }
        if (spares != gpData->spares)
            return "kept blocks counted " + std::to_string(gpData->spares) + " of " +
                   std::to_string(spares);
        return "";
    }

    /* Every waiting request is in the chain of its blocker and file, in
     * the order of first waits, and in the chain of its process, each
     * linked both ways; the chains hold nothing else. */
    static std::string chains(const FcntlLocking *lk, const std::set<const ProcBlock *> &waiting)
    {
        size_t chained = 0;
        for (unsigned i = 0; i < BLOCKER_CHAINS; i++) {
            ProcBlock *const *link = &lk->by_blocker[i];
            const ProcBlock *last = nullptr;
            for (const ProcBlock *b = *link; b; b = b->bnext) {
                if (!waiting.count(b) || ++chained > waiting.size())
                    return "a chain of waiters by blocker holds a record that does not wait";
                if (b->bpprev != link || blocker_chain_index(b->blocker, b->desc) != i ||
                    (last && int32_t(last->seq - b->seq) >= 0))
                    return "a chain of waiters by blocker is broken";
                last = b;
                link = &b->bnext;
            }
            if (lk->by_blocker_last[i] != last)
                return "a chain of waiters by blocker notes another last record";
        }
        if (chained != waiting.size())
            return "a waiting request is in no chain by blocker";
        chained = 0;
        for (unsigned i = 0; i < OWNER_CHAINS; i++) {
            ProcBlock *const *link = &lk->by_owner[i];
            for (const ProcBlock *b = *link; b; b = b->onext) {
                if (!waiting.count(b) || ++chained > waiting.size())
                    return "a chain of waiters by process holds a record that does not wait";
                if (b->opprev != link || uint32_t(b->pid) % OWNER_CHAINS != i)
                    return "a chain of waiters by process is broken";
                link = &b->onext;
            }
        }
        if (chained != waiting.size())
            return "a waiting request is in no chain by process";
        return "";
    }

    /* Every used block is some record's: a block a dead section took and
     * never linked would be lost for good. */
    std::string leaks()
    {
        for (auto &u : used_)
            if (!owned_.count(u.first)) {
                std::string bytes;
                const unsigned char *c = static_cast<const unsigned char *>(u.first);
                for (size_t i = 0; i < u.second && i < 32; i++) {
                    char b[4];
                    snprintf(b, sizeof b, " %02x", c[i]);
                    bytes += b;
                }
                return "used block " + hex(u.first) + " of " + std::to_string(u.second) +
                       " bytes belongs to no record:" + bytes;
            }
        return "";
    }
};

/* Takes both mutexes and every event's lock as the next owner after a
 * death does, which repairs what a dead holder left, then walks the arena
 * and the instance's tables (memory objects and their files, mailboxes,
 * event queues):
 * "" when all is whole, else the first fault found. */
inline std::string fault_after_repair()
{
    global_lock();
    global_unlock();
    kern::events_take_each();
    std::string fault;
    {
        /* What the repair left is whole before the dead are reaped too:
         * reaping a dead holder's records would hide what it left half
         * done in them. */
        kern::SysGuard hold;
        if (const char *tables = kern::sys_tables_fault())
            fault = std::string(tables) + ", before the dead were reaped";
        kern::reap_dead_slots();
    }
    if (fault.empty()) {
        /* Under the global mutex: another live process may change the
         * arena at any moment (one that exits gives back its records),
         * and a walk beside it reads the heap half changed. */
        global_lock();
        fault = ArenaCheck().run();
        global_unlock();
    }
    if (fault.empty())
        if (const char *tables = kern::sys_tables_fault())
            fault = tables;
    return fault;
}

} // namespace ts

#endif

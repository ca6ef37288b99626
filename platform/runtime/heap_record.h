/*
 * The record at the start of a heap, for the heap code (heap.cpp) and for
 * an observer that reads a shared heap's figures from the memory of an
 * arena it has not attached (morva0-stats): the record lies inside the
 * heap's own memory, so whoever can read that memory can read it.  The
 * blocks' headers too, for the tests' walk of a shared heap.
 */
#ifndef MORVA0_PLATFORM_RUNTIME_HEAP_RECORD_H
#define MORVA0_PLATFORM_RUNTIME_HEAP_RECORD_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

namespace heap_record {

constexpr uint32_t HEAP_MAGIC = 0x70616568; /* "heap" */
constexpr size_t USED = 0x55534544;         /* "USED" */
constexpr size_t FREE = 0x46524545;         /* "FREE" */
constexpr size_t ALIGN = 16;

/* In front of every block; the caller's memory follows it. */
struct Block {
    size_t size; /* the whole block, header included; a multiple of ALIGN */
    size_t state;
};
static_assert(sizeof(Block) == ALIGN);

/* A free block's memory holds the link of the free list. */
struct FreeBlock {
    Block hdr;
    FreeBlock *next;
};
constexpr size_t MIN_BLOCK = (sizeof(FreeBlock) + ALIGN - 1) & ~(ALIGN - 1);

/* A stretch of memory the heap owns; the first lies in the block given to
 * _ucreate, each further one starts with its own Region record. */
struct Region {
    char *start; /* first block */
    char *end;
    /* the part the grow callback gave, which goes back through the
     * release callback: [grown, grown + granted) */
    char *grown;
    size_t granted;
    /* Plain, with atomic built-ins, as heap.cpp's table of opened heaps */
    Region *next;
};

/* Where a callback is: an offset into the runtime's module, or an address
 * that is good in the creating process only. */
struct Callback {
    uintptr_t value;
    bool in_module;
    pid_t creator;
};

} // namespace heap_record

/* Under the heap's lock: everything but magic, which is set last at
 * creation, and the region list, which grows at its end only. */
struct _Heap {
    uint32_t magic;
    /* made inside a section whose undo log covers it (the library's
     * arena): then it is only ever used inside one, and its stores are
     * saved there.  Set at creation, never changed. */
    bool guarded;
    pthread_mutex_t lock;
    heap_record::Callback getmore;
    heap_record::Callback release;
    size_t provided;
    size_t used;
    heap_record::FreeBlock *free_list;
    heap_record::Region first;
    heap_record::Region *last;
};

#endif

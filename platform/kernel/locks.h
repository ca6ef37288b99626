/*
 * The locks that the kernel and the runtime take for themselves, and the
 * one way to hold them: a Guard takes its lock when it is made and lets
 * go when it goes out of scope (or at release()).  A lock that must
 * outlive the call that took it travels in its Guard, moved to whoever
 * lets go of it (sem_create hands sys_lock to its caller, fork_prepare
 * to fork_parent or fork_child).  Nothing takes or releases these locks
 * by hand.
 *
 * Lock order.  A thread that holds a lock may take the ones to its right,
 * never one to its left, and none twice:
 *
 *   fork lock (runtime/fork.cpp) -> exit list lock -> timer lock
 *                                -> view service lock (memory_view.cpp)
 *   fork lock -> sys_lock -> view service lock
 *   a heap's lock (runtime/heap.cpp; a guarded heap takes none) ->
 *       sys_lock (a grow or release callback commits or frees memory)
 *   sys_lock -> an event's lock (event.cpp)
 *   heap open list lock (runtime/heap.cpp), no-inherit list lock
 *   (file.cpp), disposition lock (sigaction.cpp, taken with every
 *   signal blocked): nothing is taken while one of these is held
 *
 * Mutex semaphores are their callers' locks, not the kernel's: a caller
 * may hold one when it calls into the kernel, but the kernel never waits
 * for one while it holds any lock above (a semaphore created owned is
 * taken under sys_lock by a try, which cannot fail, as nobody can reach
 * it yet).  A waiter record's lock (event.cpp) is taken the same way, by
 * its own thread only, and marks it alive: neither has a place in the
 * order.
 *
 * A function that expects a lock held says so ("Under sys_lock") and, in
 * a debug build, checks it first: ASSERT_HELD(sys_lock_held_by_me()).
 */
#ifndef MORVA0_PLATFORM_KERNEL_LOCKS_H
#define MORVA0_PLATFORM_KERNEL_LOCKS_H

#include <pthread.h>

#include "system.h"

#ifdef NDEBUG
/* not evaluated, but still compiled */
#define ASSERT_HELD(held) ((void)sizeof(held))
#else
#define ASSERT_HELD(held) ((held) ? (void)0 : ::kern::assert_failed(#held, __FILE__, __LINE__))
#endif

/* KERN_TSAN: built with ThreadSanitizer, which is told of what it cannot
 * see (synchronisation across processes, an uncaught lock call). */
#if defined(__SANITIZE_THREAD__)
#define KERN_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KERN_TSAN 1
#endif
#endif
#if defined(KERN_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

/* For the few functions of ours that a sanitizer's run-time calls before
 * it is ready: it frees memory while it starts (ThreadSanitizer: in every
 * new thread, before the thread's own state) and asks for the alternate
 * signal stack.  No instrumentation in them, and nothing instrumented
 * called from them: the compiler inlines no instrumented function into an
 * uninstrumented one, so they use atomic built-ins, not std::atomic. */
#define KERN_NO_SANITIZE __attribute__((no_sanitize("address", "thread")))

namespace kern {

/* Holds one lock of the kind Lock (a small record with take(), give()
 * and held(), the last telling whether the calling thread holds it). */
template <class Lock> class Guard {
public:
    explicit Guard(Lock lock = {}) : lock_(lock), owns_(true)
    {
        lock_.take();
    }
    Guard(Guard &&other) noexcept : lock_(other.lock_), owns_(other.owns_)
    {
        other.owns_ = false;
    }
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;
    Guard &operator=(Guard &&) = delete;
    ~Guard()
    {
        release();
    }

    /* A guard that holds nothing (a failed hand-over). */
    static Guard none(Lock lock = {})
    {
        return Guard(lock, false);
    }
    /* For a path that may be entered from inside a locked section (a
     * fault): take the lock unless this thread holds it already, and let
     * go only of what was taken here. */
    static Guard unless_held(Lock lock = {})
    {
        if (lock.held())
            return Guard(lock, false);
        return Guard(lock);
    }
    /* For the end of the process: the lock is taken unless this thread
     * holds it already, and let go of in either case. */
    static Guard take_over(Lock lock = {})
    {
        if (lock.held())
            return Guard(lock, true);
        return Guard(lock);
    }

    void release()
    {
        if (owns_) {
            owns_ = false;
            lock_.give();
        }
    }
    const Lock &lock() const
    {
        return lock_;
    }

private:
    Guard(Lock lock, bool owns) : lock_(lock), owns_(owns) {}

    Lock lock_;
    bool owns_;
};

/* The kernel-wide lock of the instance (system.cpp): robust (a holder
 * that dies frees it, and the next owner puts the block back from the
 * lock's undo log, undo.h), not recursive, never held across a wait of a
 * caller, and a kernel critical section (signals.cpp). */
struct SysLock {
    void take() const;
    void give() const;
    bool held() const;
};
using SysGuard = Guard<SysLock>;

/* The view service thread works for another process that holds sys_lock
 * until the thread has answered, so what the thread touches is ordered by
 * that lock as if the thread held it.  ThreadSanitizer follows no lock
 * across processes; these two tell it (and are nothing in other builds). */
void sys_lock_lent();
void sys_lock_returned();

/* Whether the calling thread holds sys_lock (safe in a signal handler: a
 * fault inside a locked section must not take it again). */
inline bool sys_lock_held_by_me()
{
    return SysLock{}.held();
}

/* A mutex of this process only (signals.cpp); its holder is in a
 * locked section (kcore.h). */
struct LocalLock {
    pthread_mutex_t *mutex;

    void take() const;
    void give() const;
    bool held() const;
};
using LocalGuard = Guard<LocalLock>;

/* Whether the calling thread holds the pthread mutex m (glibc keeps the
 * owner's thread id beside the lock word, for every kind of mutex). */
bool mutex_held_by_me(const pthread_mutex_t *m);

} // namespace kern

#endif

/*
 * One-shot timers.  Each process has one timer thread, started when the
 * first timer is set (again in a forked child, which has none of the
 * parent's threads).  It sleeps until the nearest due time and posts the
 * event; no signals are involved, so no call of the program is ever
 * interrupted by a timer.
 */
#include <pthread.h>
#include <signal.h>
#include <string.h>

#include "kcore.h"
#include "locks.h"
#include "sem.h"
#include "semsys.h"
#include "system.h"
#include "threads.h"

namespace kern {

namespace {

constexpr int MAX_TIMERS = 64;

struct Timer {
    HTIMER id; /* 0: free */
    HEV hev;
    timespec due;
};

/* All of these under the timer lock. */
Timer g_timers[MAX_TIMERS];
HTIMER g_next_id;
pthread_cond_t g_timer_cond;
bool g_thread_running;

pthread_mutex_t g_timer_lock = PTHREAD_MUTEX_INITIALIZER;

LocalLock timer_lock()
{
    return {&g_timer_lock};
}

bool before(const timespec &a, const timespec &b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

void init_cond()
{
    pthread_condattr_t a;
    pthread_condattr_init(&a);
    pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
    pthread_cond_init(&g_timer_cond, &a);
    pthread_condattr_destroy(&a);
}

/* Wait for the next timer to come due, take it off and return its
 * event.  The wait lets go of the lock meanwhile, as a condition wait
 * does, and has it again when it returns. */
HEV next_due()
{
    LocalGuard hold(timer_lock());
    for (;;) {
        Timer *next = nullptr;
        for (Timer &t : g_timers)
            if (t.id && (!next || before(t.due, next->due)))
                next = &t;
        if (!next) {
            pthread_cond_wait(&g_timer_cond, hold.lock().mutex);
            continue;
        }
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (before(now, next->due)) {
            pthread_cond_timedwait(&g_timer_cond, hold.lock().mutex, &next->due);
            continue;
        }
        next->id = 0;
        return next->hev;
    }
}

void *timer_thread(void *)
{
    /* the event may be closed by now: nothing to tell anyone */
    for (;;)
        DosPostEventSem(next_due());
    return nullptr;
}

/* Under the timer lock. */
bool start_thread()
{
    ASSERT_HELD(timer_lock().held());
    if (g_thread_running)
        return true;
    static bool cond_ready;
    if (!cond_ready) {
        init_cond();
        cond_ready = true;
    }
    /* The thread takes no signals: process-ending signals go to the
     * program's threads, whose exit list is the one to run. */
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_attr_t a;
    pthread_attr_init(&a);
    pthread_attr_setdetachstate(&a, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    g_thread_running = platform_pthread_create(&t, &a, timer_thread, nullptr) == 0;
    pthread_attr_destroy(&a);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return g_thread_running;
}

} // namespace

LocalGuard timers_fork_prepare()
{
    return LocalGuard(timer_lock());
}

void timers_fork_child()
{
    init_cond();
    memset(g_timers, 0, sizeof g_timers);
    g_thread_running = false;
}

} // namespace kern

using namespace kern;

APIRET DosAsyncTimer(ULONG msec, HSEM hsem, PHTIMER phtimer)
{
    if (in_shared_memory_child())
        return ERROR_ACCESS_DENIED;
    if (!sem_lookup(hsem, SEM_EVENT))
        return ERROR_INVALID_HANDLE;
    APIRET r = NO_ERROR;
    HTIMER id = 0;
    LocalGuard hold(timer_lock());
    Timer *slot = nullptr;
    for (Timer &t : g_timers)
        if (!t.id) {
            slot = &t;
            break;
        }
    if (!slot) {
        r = ERROR_TOO_MANY_HANDLES;
    } else if (!start_thread()) {
        r = ERROR_NOT_ENOUGH_MEMORY;
    } else {
        if (++g_next_id == 0)
            g_next_id = 1;
        slot->id = g_next_id;
        slot->hev = hsem;
        slot->due = deadline_after(msec);
        id = slot->id;
        pthread_cond_signal(&g_timer_cond);
    }
    hold.release();
    /* after the lock: a fault on the caller's memory may set a timer */
    if (r == NO_ERROR && phtimer)
        *phtimer = id;
    return r;
}

APIRET DosStopTimer(HTIMER htimer)
{
    if (in_shared_memory_child())
        return ERROR_ACCESS_DENIED;
    APIRET r = ERROR_INVALID_HANDLE;
    LocalGuard hold(timer_lock());
    for (Timer &t : g_timers)
        if (htimer && t.id == htimer) {
            t.id = 0;
            r = NO_ERROR;
        }
    return r;
}

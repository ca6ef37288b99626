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
#include "sem.h"
#include "semsys.h"
#include "system.h"

namespace kern {

namespace {

constexpr int MAX_TIMERS = 64;

struct Timer {
    HTIMER id; /* 0: free */
    HEV hev;
    timespec due;
};

Timer g_timers[MAX_TIMERS];
HTIMER g_next_id;
pthread_mutex_t g_timer_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_timer_cond;
bool g_thread_running;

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

void *timer_thread(void *)
{
    pthread_mutex_lock(&g_timer_lock);
    for (;;) {
        Timer *next = nullptr;
        for (Timer &t : g_timers)
            if (t.id && (!next || before(t.due, next->due)))
                next = &t;
        if (!next) {
            pthread_cond_wait(&g_timer_cond, &g_timer_lock);
            continue;
        }
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (before(now, next->due)) {
            pthread_cond_timedwait(&g_timer_cond, &g_timer_lock, &next->due);
            continue;
        }
        HEV hev = next->hev;
        next->id = 0;
        pthread_mutex_unlock(&g_timer_lock);
        /* the event may be closed by now: nothing to tell anyone */
        DosPostEventSem(hev);
        pthread_mutex_lock(&g_timer_lock);
    }
    return nullptr;
}

/* Under g_timer_lock. */
bool start_thread()
{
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
    g_thread_running = pthread_create(&t, &a, timer_thread, nullptr) == 0;
    pthread_attr_destroy(&a);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return g_thread_running;
}

} // namespace

void timers_fork_prepare()
{
    pthread_mutex_lock(&g_timer_lock);
}

void timers_fork_parent()
{
    pthread_mutex_unlock(&g_timer_lock);
}

void timers_fork_child()
{
    pthread_mutex_init(&g_timer_lock, nullptr);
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
    pthread_mutex_lock(&g_timer_lock);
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
    pthread_mutex_unlock(&g_timer_lock);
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
    pthread_mutex_lock(&g_timer_lock);
    for (Timer &t : g_timers)
        if (htimer && t.id == htimer) {
            t.id = 0;
            r = NO_ERROR;
        }
    pthread_mutex_unlock(&g_timer_lock);
    return r;
}

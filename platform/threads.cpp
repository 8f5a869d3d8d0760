// Threads that serve one task after another, the same on every platform: a
// thread that has finished its task parks on a condition of its own, and
// the next task is handed to the thread that parked last. One lock guards
// the parked threads; nothing here waits for a task, so a task never queues:
// it has a parked thread or a new one at once.
#include "platform/platform.h"

#include <stdlib.h>

namespace {

// One parked thread. The record lives on its thread's stack: whoever hands
// it a task does so, and wakes it, with the lock held, since the thread may
// end as soon as the lock is let go once its wait has timed out.
struct parked_thread {
    plat_cond wake;
    plat_thread_fn fn; // the task handed over; null while parked
    void* arg;
    parked_thread* below; // parked earlier
    parked_thread* above; // parked later
};

// One who waits for a thread to park (plat_thread_wait_parked).
struct park_waiter {
    plat_cond wake;
    park_waiter* next;
};

// A task as it is passed on.
struct task_call {
    plat_thread_fn fn;
    void* arg;
};

// A new thread's first task. The thread that creates it allocates it and
// also frees it, once the new thread has read it: a thread that never
// touches the heap costs no heap of its own (the C library's cache of
// freed blocks is set up per thread on its first free).
struct first_task {
    task_call task;
    int taken; // read by the new thread
    first_task* next;
};

} // namespace

static plat_mutex g_lock = PLAT_MUTEX_INIT;
static parked_thread* g_top; // the thread that parked last
static int g_parked;
static park_waiter* g_waiters;
static first_task* g_starting; // first tasks of threads being created
static int g_max_parked = PLAT_PARKED_MAX;
static int g_idle_ms = PLAT_PARKED_IDLE_MS;

static void Unlink(parked_thread* t) {
    if (t->above != nullptr)
        t->above->below = t->below;
    else
        g_top = t->below;
    if (t->below != nullptr)
        t->below->above = t->above;
    g_parked--;
}

// With the lock held: gives the task to the thread that parked last.
// Returns 0 when none is parked.
static int HandToParked(plat_thread_fn fn, void* arg) {
    parked_thread* t = g_top;
    if (t == nullptr)
        return 0;
    Unlink(t);
    t->fn = fn;
    t->arg = arg;
    plat_cond_signal(&t->wake);
    return 1;
}

// With the lock held: parks the calling thread until a task is handed to
// it or its idle time is over. Returns the task, or a null fn.
static task_call Park(parked_thread* me) {
    task_call next = {nullptr, nullptr};
    if (g_parked >= g_max_parked)
        return next;
    me->fn = nullptr;
    me->arg = nullptr;
    me->above = nullptr;
    me->below = g_top;
    if (g_top != nullptr)
        g_top->above = me;
    g_top = me;
    g_parked++;
    for (park_waiter* w = g_waiters; w != nullptr; w = w->next)
        plat_cond_signal(&w->wake);
    unsigned long long deadline = plat_monotonic_ms() + (unsigned long long)g_idle_ms;
    while (me->fn == nullptr) {
        // A task handed over at the moment the wait timed out is served:
        // only a thread still parked may leave.
        if (plat_cond_wait_until(&me->wake, &g_lock, deadline) && me->fn == nullptr) {
            Unlink(me);
            return next;
        }
    }
    next.fn = me->fn;
    next.arg = me->arg;
    return next;
}

static plat_thread_result PLAT_THREAD_API Worker(void* arg) {
    first_task* first = static_cast<first_task*>(arg);
    plat_mutex_lock(&g_lock);
    task_call task = first->task;
    first->taken = 1;
    plat_mutex_unlock(&g_lock);
    parked_thread me;
    plat_cond_init(&me.wake);
    while (task.fn != nullptr) {
        task.fn(task.arg);
        plat_mutex_lock(&g_lock);
        task = Park(&me);
        plat_mutex_unlock(&g_lock);
    }
    plat_cond_destroy(&me.wake);
    return 0;
}

int plat_thread_run(plat_thread_fn fn, void* arg) {
    plat_mutex_lock(&g_lock);
    int handed = HandToParked(fn, arg);
    plat_mutex_unlock(&g_lock);
    if (handed)
        return 0;

    // The first tasks that new threads have read are freed here, by the
    // thread that allocated them.
    first_task* done = nullptr;
    plat_mutex_lock(&g_lock);
    for (first_task** p = &g_starting; *p != nullptr;) {
        first_task* f = *p;
        if (f->taken) {
            *p = f->next;
            f->next = done;
            done = f;
        } else {
            p = &f->next;
        }
    }
    plat_mutex_unlock(&g_lock);
    while (done != nullptr) {
        first_task* f = done;
        done = f->next;
        free(f);
    }

    int err = PLAT_ERROR_NO_MEMORY;
    first_task* first = static_cast<first_task*>(malloc(sizeof *first));
    if (first != nullptr) {
        first->task.fn = fn;
        first->task.arg = arg;
        first->taken = 0;
        plat_mutex_lock(&g_lock);
        first->next = g_starting;
        g_starting = first;
        plat_mutex_unlock(&g_lock);
        err = plat_thread_start(Worker, first);
        if (err == 0)
            return 0;
        plat_mutex_lock(&g_lock);
        first_task** p = &g_starting;
        while (*p != first)
            p = &(*p)->next;
        *p = first->next;
        plat_mutex_unlock(&g_lock);
        free(first);
    }
    // Out of threads, a thread that has parked meanwhile is as good as a
    // new one.
    plat_mutex_lock(&g_lock);
    handed = HandToParked(fn, arg);
    plat_mutex_unlock(&g_lock);
    return handed ? 0 : err;
}

int plat_thread_wait_parked(int ms) {
    unsigned long long deadline = plat_monotonic_ms() + (unsigned long long)(ms > 0 ? ms : 0);
    plat_mutex_lock(&g_lock);
    if (g_parked == 0) {
        park_waiter me;
        plat_cond_init(&me.wake);
        me.next = g_waiters;
        g_waiters = &me;
        while (g_parked == 0 && !plat_cond_wait_until(&me.wake, &g_lock, deadline)) {
        }
        park_waiter** p = &g_waiters;
        while (*p != &me)
            p = &(*p)->next;
        *p = me.next;
        plat_cond_destroy(&me.wake);
    }
    int parked = g_parked > 0;
    plat_mutex_unlock(&g_lock);
    return parked;
}

int plat_threads_parked(void) {
    plat_mutex_lock(&g_lock);
    int n = g_parked;
    plat_mutex_unlock(&g_lock);
    return n;
}

void plat_thread_park_limits(int max_parked, int idle_ms) {
    plat_mutex_lock(&g_lock);
    g_max_parked = max_parked;
    g_idle_ms = idle_ms;
    plat_mutex_unlock(&g_lock);
}

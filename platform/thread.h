// Threads, locks and time: starting threads, the parked threads that serve
// one task after another, a lock and its condition, sleeping and a clock.
#ifndef PLATFORM_THREAD_H
#define PLATFORM_THREAD_H

#include "platform/os.h"

#ifdef _WIN32
typedef DWORD plat_thread_result; // what a thread's start routine returns
#define PLAT_THREAD_API WINAPI    // its calling convention
// A lock that the threads of one process share, and what a thread waits on
// under it.
typedef SRWLOCK plat_mutex;
typedef CONDITION_VARIABLE plat_cond;
#define PLAT_MUTEX_INIT SRWLOCK_INIT
#define PLAT_ERROR_NO_MEMORY ERROR_NOT_ENOUGH_MEMORY
#else
typedef void* plat_thread_result;
typedef pthread_mutex_t plat_mutex;
typedef pthread_cond_t plat_cond;
#define PLAT_MUTEX_INIT PTHREAD_MUTEX_INITIALIZER
#define PLAT_ERROR_NO_MEMORY ENOMEM
#define PLAT_THREAD_API
#endif

typedef plat_thread_result(PLAT_THREAD_API* plat_thread_fn)(void*);

// Sleeps the calling thread for ms milliseconds.
void plat_sleep_ms(int ms);

// Milliseconds on a clock that only moves forward, from an arbitrary start.
unsigned long long plat_monotonic_ms(void);

// Starts a thread running fn(arg) with the default stack size and lets it
// run on its own: nobody joins it and no handle is kept. Returns 0, or the
// system's error code when no thread could be created.
int plat_thread_start(plat_thread_fn fn, void* arg);

// A lock and the condition a thread waits for under it. A plat_mutex is set
// up by PLAT_MUTEX_INIT and never torn down; a plat_cond by plat_cond_init,
// and released by plat_cond_destroy once nobody waits on it.
void plat_mutex_lock(plat_mutex* m);
void plat_mutex_unlock(plat_mutex* m);
void plat_cond_init(plat_cond* c);
void plat_cond_destroy(plat_cond* c);
// Wakes the thread that waits on c, if one does.
void plat_cond_signal(plat_cond* c);
// With m held: releases it, waits on c until signalled or until the
// deadline on plat_monotonic_ms's clock, and takes m again. Returns 1 when
// the deadline has passed, else 0; a wait may also end for no reason, so
// the caller looks at what it waits for either way.
int plat_cond_wait_until(plat_cond* c, plat_mutex* m, unsigned long long deadline_ms);

// Threads that serve one task after another. A thread that has finished its
// task parks; the next task goes to the thread that parked last (its stack
// and caches are the warmest), and a thread is created only when none is
// parked. At most PLAT_PARKED_MAX threads park at once: one that finishes
// while that many are parked ends, and so does one parked for
// PLAT_PARKED_IDLE_MS with no task.
#define PLAT_PARKED_MAX 256
#define PLAT_PARKED_IDLE_MS 5000

// Runs fn(arg) on a thread of its own: a parked one, else a new one. The
// result of fn is not looked at. Returns 0, or the system's error code when
// no thread was parked and none could be created; a thread that parked while
// the creation failed is taken before that is reported.
int plat_thread_run(plat_thread_fn fn, void* arg);

// Waits at most ms milliseconds for a thread to park. Returns 1 as soon as
// one is parked (at once when one is), 0 when the time ran out.
int plat_thread_wait_parked(int ms);

// How many threads are parked now.
int plat_threads_parked(void);

// Changes the two bounds above (for tests). A thread already parked keeps
// the deadline it parked with.
void plat_thread_park_limits(int max_parked, int idle_ms);

#endif

/* Reference server: a thread for each client, as ref_threads, but a thread
 * that has finished its exchange parks (at most PARKED_MAX at once, each for
 * at most PARKED_IDLE_S) and the next client goes to the thread that parked
 * last. See ref.h. */
#define _GNU_SOURCE
#include "ref.h"

#include <pthread.h>
#include <stdint.h>
#include <time.h>

#define PARKED_MAX 256
#define PARKED_IDLE_S 5

struct parked {
    pthread_cond_t wake;
    int fd; /* the next client's, -1 while there is none */
};

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static struct parked* stack[PARKED_MAX];
static int parked;

/* Parks the calling thread; returns its next client, or -1 when it waited
 * PARKED_IDLE_S for none or no room was left. */
static int park(void) {
    struct parked self;
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    pthread_cond_init(&self.wake, &ca);
    pthread_condattr_destroy(&ca);
    self.fd = -1;
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += PARKED_IDLE_S;

    pthread_mutex_lock(&lock);
    if (parked == PARKED_MAX) {
        pthread_mutex_unlock(&lock);
        pthread_cond_destroy(&self.wake);
        return -1;
    }
    stack[parked++] = &self;
    while (self.fd < 0) {
        if (pthread_cond_timedwait(&self.wake, &lock, &until) == ETIMEDOUT && self.fd < 0) {
            /* Still on the stack, somewhere: taken off where it is. */
            for (int i = 0; i < parked; i++) {
                if (stack[i] == &self) {
                    memmove(&stack[i], &stack[i + 1], (size_t)(parked - i - 1) * sizeof stack[0]);
                    parked--;
                    break;
                }
            }
            break;
        }
    }
    pthread_mutex_unlock(&lock);
    pthread_cond_destroy(&self.wake);
    return self.fd;
}

/* Hands fd to the thread that parked last; false when none is parked. */
static int hand_over(int fd) {
    pthread_mutex_lock(&lock);
    if (parked == 0) {
        pthread_mutex_unlock(&lock);
        return 0;
    }
    struct parked* p = stack[--parked];
    p->fd = fd;
    pthread_cond_signal(&p->wake);
    pthread_mutex_unlock(&lock);
    return 1;
}

static void* client(void* arg) {
    int fd = (int)(intptr_t)arg;
    while (fd >= 0) {
        ref_exchange(fd);
        fd = park();
    }
    return NULL;
}

int main(int argc, char** argv) {
    int listener = ref_listen(argc, argv, 0);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    for (;;) {
        int fd = ref_accept(listener, 0);
        if (fd < 0 || hand_over(fd))
            continue;
        pthread_t t;
        if (pthread_create(&t, &attr, client, (void*)(intptr_t)fd) != 0) {
            close(fd);
            usleep(10000);
        }
    }
}

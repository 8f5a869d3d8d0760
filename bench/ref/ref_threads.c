/* Reference server: a new thread for each client, ended after its
 * exchange. See ref.h. */
#define _GNU_SOURCE
#include "ref.h"

#include <pthread.h>
#include <stdint.h>

static void* client(void* arg) {
    ref_exchange((int)(intptr_t)arg);
    return NULL;
}

int main(int argc, char** argv) {
    int listener = ref_listen(argc, argv, 0);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    for (;;) {
        int fd = ref_accept(listener, 0);
        if (fd < 0)
            continue;
        pthread_t t;
        if (pthread_create(&t, &attr, client, (void*)(intptr_t)fd) != 0) {
            close(fd);
            usleep(10000);
        }
    }
}

/* Reference server: one thread serves every client, driven by epoll. Each
 * connection waits for its first read, then for its second; the sends are
 * 4 and 24 bytes on an empty socket buffer and always fit. See ref.h. */
#define _GNU_SOURCE
#include "ref.h"

#include <sys/epoll.h>

/* A connection's step: waiting for the first read, or for the second.
 * Kept in the epoll event's data beside the descriptor. */
#define KEY(fd, step) ((uint64_t)(unsigned)(fd) | (uint64_t)(step) << 32)

static void watch(int ep, int op, int fd, int step) {
    struct epoll_event ev;
    ev.events = EPOLLIN;
    ev.data.u64 = KEY(fd, step);
    if (epoll_ctl(ep, op, fd, &ev) != 0)
        close(fd);
}

int main(int argc, char** argv) {
    int listener = ref_listen(argc, argv, SOCK_NONBLOCK);
    int ep = epoll_create1(0);
    if (ep < 0) {
        perror("epoll_create1");
        return 1;
    }
    watch(ep, EPOLL_CTL_ADD, listener, -1);
    struct epoll_event events[256];
    char buf[REF_READ_MAX];
    for (;;) {
        int n = epoll_wait(ep, events, 256, -1);
        for (int i = 0; i < n; i++) {
            int fd = (int)(events[i].data.u64 & 0xffffffffu);
            int step = (int)(events[i].data.u64 >> 32);
            if (fd == listener) {
                int client;
                while ((client = ref_accept(listener, SOCK_NONBLOCK)) >= 0) {
                    int one = 1;
                    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    send(client, REF_PAYLOAD, REF_PAYLOAD_LEN, MSG_NOSIGNAL);
                    ref_say("send()");
                    watch(ep, EPOLL_CTL_ADD, client, 0);
                }
                continue;
            }
            ssize_t got = recv(fd, buf, REF_READ_MAX, 0);
            if (got < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            ref_say("read()");
            ref_print_text(buf, got);
            if (step == 0) {
                ref_send_six(fd);
                watch(ep, EPOLL_CTL_MOD, fd, 1);
            } else {
                close(fd);
                ref_say("closesocket()");
            }
        }
    }
}

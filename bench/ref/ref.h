/* What the three reference servers share: the command line, the listener,
 * the console and the exchange's steps. Each server serves the exchange of
 * docs/server.md with the same console lines as build/server, and differs
 * only in how it runs its clients:
 *
 *   ref_threads  a new thread for each client, ended after its exchange
 *   ref_tcache   the same, with finished threads parked for the next client
 *                (at most 256 parked, each for at most 5 s)
 *   ref_epoll    one thread for every client, driven by epoll
 *
 * Usage: ref_NAME [-p PORT] [-i ADDRESS] [-b BACKLOG]
 * (defaults 5150, 127.0.0.1, 4096). Linux only; benchmark programs, not
 * installed. */
#ifndef BENCH_REF_H
#define BENCH_REF_H

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#define REF_PAYLOAD "test"
#define REF_PAYLOAD_LEN 4
#define REF_READ_MAX 100

/* One console line, written at once in one piece. */
static inline void ref_line(const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(STDOUT_FILENO, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        p += w;
        n -= (size_t)w;
    }
}

static inline void ref_say(const char* text) {
    char buf[64];
    size_t n = strlen(text);
    memcpy(buf, text, n);
    buf[n] = '\n';
    ref_line(buf, n + 1);
}

/* The text of one read as its console line: up to the first zero byte,
 * with backslash, tab, line feed and carriage return as \\ \t \n \r and
 * every other control byte and every byte from 80 (hex) up as \xhh. (The
 * server lets well-formed UTF-8 through; the exchanges measured here send
 * ASCII, where the two renderings do the same work.) */
static inline void ref_print_text(const char* buf, ssize_t got) {
    static const char hex[] = "0123456789abcdef";
    char out[4 * REF_READ_MAX + 1];
    size_t o = 0;
    for (ssize_t i = 0; i < got && buf[i] != '\0'; i++) {
        unsigned char b = (unsigned char)buf[i];
        if (b == '\\' || b == '\t' || b == '\n' || b == '\r') {
            out[o++] = '\\';
            out[o++] = b == '\\' ? '\\' : b == '\t' ? 't' : b == '\n' ? 'n' : 'r';
        } else if (b < 0x20 || b >= 0x7f) {
            out[o++] = '\\';
            out[o++] = 'x';
            out[o++] = hex[b >> 4];
            out[o++] = hex[b & 15];
        } else {
            out[o++] = (char)b;
        }
    }
    out[o++] = '\n';
    ref_line(out, o);
}

static inline void ref_print_accepted(const struct sockaddr_in* peer) {
    char addr[INET_ADDRSTRLEN];
    char line[96];
    inet_ntop(AF_INET, &peer->sin_addr, addr, sizeof addr);
    int n = snprintf(line, sizeof line, "Accepted client: %s:%u\n", addr,
                     (unsigned)ntohs(peer->sin_port));
    ref_line(line, (size_t)n);
}

/* The six answers, to go out in one segment. */
static inline void ref_send_six(int fd) {
    for (int i = 0; i < 6; i++) {
        ref_say("send()");
        send(fd, REF_PAYLOAD, REF_PAYLOAD_LEN, MSG_NOSIGNAL | (i < 5 ? MSG_MORE : 0));
    }
}

/* The exchange on a blocking socket, from the first send to the close. */
static inline void ref_exchange(int fd) {
    char buf[REF_READ_MAX];
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    send(fd, REF_PAYLOAD, REF_PAYLOAD_LEN, MSG_NOSIGNAL);
    ref_say("send()");
    ssize_t got = recv(fd, buf, REF_READ_MAX, 0);
    ref_say("read()");
    ref_print_text(buf, got);
    ref_send_six(fd);
    got = recv(fd, buf, REF_READ_MAX, 0);
    ref_say("read()");
    ref_print_text(buf, got);
    close(fd);
    ref_say("closesocket()");
}

static inline void ref_usage(const char* name) {
    fprintf(stderr, "usage: %s [-p PORT] [-i ADDRESS] [-b BACKLOG]\n", name);
    exit(2);
}

/* Reads the command line, makes the listener and returns it. */
static inline int ref_listen(int argc, char** argv, int flags) {
    int port = 5150, backlog = 4096;
    const char* address = "127.0.0.1";
    for (int i = 1; i < argc; i++) {
        if (i + 1 >= argc || argv[i][0] != '-' || argv[i][1] == '\0' || argv[i][2] != '\0')
            ref_usage(argv[0]);
        const char* value = argv[++i];
        char* end;
        long v = strtol(value, &end, 10);
        switch (argv[i - 1][1]) {
        case 'p':
            if (*end != '\0' || v < 0 || v > 65535)
                ref_usage(argv[0]);
            port = (int)v;
            break;
        case 'b':
            if (*end != '\0' || v < 1 || v > 1 << 20)
                ref_usage(argv[0]);
            backlog = (int)v;
            break;
        case 'i':
            address = value;
            break;
        default:
            ref_usage(argv[0]);
        }
    }
    signal(SIGPIPE, SIG_IGN);
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    struct sockaddr_in local;
    memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    local.sin_port = htons((unsigned short)port);
    if (inet_pton(AF_INET, address, &local.sin_addr) != 1)
        ref_usage(argv[0]);
    int fd = socket(AF_INET, SOCK_STREAM | flags, 0);
    int one = 1;
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(fd, (struct sockaddr*)&local, sizeof local) != 0 || listen(fd, backlog) != 0) {
        fprintf(stderr, "%s: %s:%d: %s\n", argv[0], address, port, strerror(errno));
        exit(1);
    }
    return fd;
}

/* Accepts the next client and prints its line; -1 when the accept failed
 * (a shortage is waited out briefly, whatever it was). */
static inline int ref_accept(int listener, int flags) {
    struct sockaddr_in peer;
    socklen_t len = sizeof peer;
    int fd = accept4(listener, (struct sockaddr*)&peer, &len, flags);
    if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
            usleep(10000);
        return -1;
    }
    ref_print_accepted(&peer);
    return fd;
}

#endif

// What an accept loop does while the system is short of descriptors,
// memory or threads, the same on every platform: it pauses, reports now and
// then, and turns away the clients it cannot take instead of leaving them
// connected to nobody.
#include "platform/platform.h"

static const int kFirstWaitMs = 10;
static const int kLongestWaitMs = 1000;
static const unsigned long long kReportEveryMs = 1000;

// Connections turned away in one pause at most, so that a steady stream of
// them cannot keep the loop from pausing.
static const int kShedAtMost = 4096;

static plat_socket OpenSpare(void) {
    // Any descriptor will do; a datagram socket is the cheapest the socket
    // layer gives on both platforms.
    return plat_socket_open(AF_INET, SOCK_DGRAM, 0);
}

void plat_accept_guard_init(plat_accept_guard* g) {
    g->spare = OpenSpare();
    g->wait_ms = 0;
    g->reported = 0;
    g->report_ms = 0;
}

void plat_accept_guard_release(plat_accept_guard* g) {
    if (g->spare != PLAT_INVALID_SOCKET)
        plat_close_socket(g->spare);
    g->spare = PLAT_INVALID_SOCKET;
}

int plat_shortage_report(plat_accept_guard* g) {
    unsigned long long now = plat_monotonic_ms();
    if (g->reported && now - g->report_ms < kReportEveryMs)
        return 0;
    g->reported = 1;
    g->report_ms = now;
    return 1;
}

// With the spare given back, takes every connection that waits now and
// closes it: its client reads an end instead of waiting for a server that
// cannot take it. The listener does not block meanwhile, so that a
// connection that is gone again before it is taken (the BSDs drop it from
// the queue) cannot hold the loop here with the spare closed.
static void ShedWaiting(plat_accept_guard* g, plat_socket listener) {
    if (g->spare != PLAT_INVALID_SOCKET)
        plat_close_socket(g->spare);
    g->spare = PLAT_INVALID_SOCKET;
    if (plat_set_nonblocking(listener, 1) == 0) {
        for (int i = 0; i < kShedAtMost; i++) {
            plat_socket c = plat_accept(listener, NULL, NULL);
            if (c != PLAT_INVALID_SOCKET)
                plat_close_socket(c);
            else if (plat_accept_action(plat_socket_error()) != PLAT_ACCEPT_PASS)
                break; // nothing waits (EAGAIN), or still no descriptor
        }
        plat_set_nonblocking(listener, 0);
    }
    g->spare = OpenSpare();
}

void plat_shortage_pause(plat_accept_guard* g, plat_socket listener, int code) {
    if (plat_error_is_out_of_descriptors(code))
        ShedWaiting(g, listener);
    else if (g->spare == PLAT_INVALID_SOCKET)
        g->spare = OpenSpare();
    g->wait_ms = g->wait_ms == 0 ? kFirstWaitMs : g->wait_ms * 2;
    if (g->wait_ms > kLongestWaitMs)
        g->wait_ms = kLongestWaitMs;
    if (code == 0)
        plat_thread_wait_parked(g->wait_ms); // over as soon as a thread is free
    else
        plat_sleep_ms(g->wait_ms);
}

void plat_shortage_over(plat_accept_guard* g) {
    g->wait_ms = 0;
    g->reported = 0;
}

plat_socket plat_accept_next(plat_socket listener, plat_accept_guard* g,
                             struct sockaddr_storage* peer) {
    for (;;) {
        plat_socklen peer_len = sizeof *peer;
        plat_socket client = plat_accept(listener, (struct sockaddr*)peer, &peer_len);
        if (client != PLAT_INVALID_SOCKET)
            return client;
        int err = plat_socket_error();
        int action = plat_accept_action(err);
        if (action == PLAT_ACCEPT_PASS)
            continue;
        if (action == PLAT_ACCEPT_END || plat_shortage_report(g))
            plat_printf("accept() failed: %d\n", err);
        if (action == PLAT_ACCEPT_END)
            return PLAT_INVALID_SOCKET;
        plat_shortage_pause(g, listener, err);
    }
}

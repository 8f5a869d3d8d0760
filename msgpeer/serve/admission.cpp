// serve's door: each new connection is taken on a thread of its own, or
// turned away.
#include "msgpeer/serve/admission.h"

#include "msgpeer/net.h"
#include "msgpeer/serve/requests.h"

#include "platform/accept.h"
#include "platform/console.h"
#include "platform/thread.h"

#include <string>

namespace {

// At most this many connections wait for their login at once; more are
// turned away. With the delay of a denial, this bounds how fast passwords
// can be guessed, however many connections a peer opens.
const int kMaxWaitingForLogin = 256;
// How long a new connection may wait for a place among those when they are
// all taken, before it is turned away: clients that connect and log in at
// once, a few hundred together, all get in.
const int kWaitingGraceMs = 500;
// Why a new connection cannot be taken now, or an empty text when it can.
// While every place for a login is taken, the first connection to find them
// so waits a moment for one to come free; those after it, until a place is
// free again, are turned away at once.
std::string Refusal(const ServeOptions& opts, bool* overflowing) {
    int open = g_open.load();
    if (open >= opts.max_connections)
        return std::to_string(open) + " connections open, the most --max-connections allows";
    if (g_waiting.load() >= kMaxWaitingForLogin && !*overflowing) {
        const unsigned long long until = plat_monotonic_ms() + kWaitingGraceMs;
        while (g_waiting.load() >= kMaxWaitingForLogin && plat_monotonic_ms() < until)
            plat_sleep_ms(5);
    }
    *overflowing = g_waiting.load() >= kMaxWaitingForLogin;
    if (*overflowing)
        return std::to_string(kMaxWaitingForLogin) + " connections waiting for their login";
    return std::string();
}

// Closes a connection that is not taken, with a console line no more than
// once a second; the line counts those closed since the last one in silence.
struct TurnAwayLines {
    bool printed = false;
    unsigned long long last_ms = 0;
    unsigned long unreported = 0;
};

void TurnAway(plat_socket client, const std::string& peer, const std::string& why,
              TurnAwayLines* lines) {
    plat_close_socket(client);
    unsigned long long now = plat_monotonic_ms();
    if (lines->printed && now - lines->last_ms < 1000) {
        lines->unreported++;
        return;
    }
    if (lines->unreported > 0)
        plat_printf("connection from %s turned away: %s (and %lu more since the last such line)\n",
                    peer.c_str(), why.c_str(), lines->unreported);
    else
        plat_printf("connection from %s turned away: %s\n", peer.c_str(), why.c_str());
    lines->printed = true;
    lines->last_ms = now;
    lines->unreported = 0;
}

} // namespace

void AcceptLoop(plat_socket listener, const ServeConfig& cfg) {
    plat_accept_guard guard;
    plat_accept_guard_init(&guard);
    TurnAwayLines turned;
    bool overflowing = false;
    for (;;) {
        struct sockaddr_storage peer;
        plat_socket client = plat_accept_next(listener, &guard, &peer);
        if (client == PLAT_INVALID_SOCKET)
            break;
        std::string why = Refusal(cfg.opts, &overflowing);
        if (!why.empty()) {
            TurnAway(client, AddressText(peer), why, &turned);
            continue;
        }
        int one = 1;
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, (const char*)&one, sizeof one);
        // A peer that stops reading holds a send no longer than a silent one
        // holds a receive.
        plat_set_timeouts(client, cfg.opts.idle_timeout * 1000);
        const std::string text = AddressText(peer);
        const unsigned long long accepted_ms = plat_monotonic_ms();
        g_open++;
        g_waiting++;
        plat_printf("connection from %s\n", text.c_str());
        int err = StartConnection(client, text, cfg, accepted_ms);
        if (err != 0) {
            plat_printf("CreateThread() failed: %d\n", err);
            plat_close_socket(client);
            g_waiting--;
            g_open--;
            plat_printf("connection from %s closed: no thread for it\n", text.c_str());
            plat_shortage_pause(&guard, listener, 0);
            continue;
        }
        plat_shortage_over(&guard);
    }
    plat_accept_guard_release(&guard);
}

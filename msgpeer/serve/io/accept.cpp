// serve's accepting thread, and each connection's way past the door onto
// the loop.
#include "msgpeer/serve/io/event_loop.h"

#include "msgpeer/common/net.h"

#include "platform/accept.h"

namespace serve_loop {

// The accepting thread: each connection goes to the loop.
void Loop::Accept(plat_socket listener) {
    plat_accept_guard guard;
    plat_accept_guard_init(&guard);
    for (;;) {
        struct sockaddr_storage peer;
        plat_socket client = plat_accept_next(listener, &guard, &peer);
        if (client == PLAT_INVALID_SOCKET)
            break;
        int one = 1;
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, (const char*)&one, sizeof one);
        {
            // The loop sees each connection before the door counts it:
            // while it is behind, the next ones wait in the listener's
            // backlog rather than hold descriptors here.
            std::unique_lock<std::mutex> lock(unseen_mu_);
            unseen_room_.wait(lock, [this] { return unseen_ < kUnseenMax; });
            unseen_++;
        }
        asio::post(io_, [this, client, peer] {
            {
                std::lock_guard<std::mutex> lock(unseen_mu_);
                unseen_--;
            }
            unseen_room_.notify_one();
            Arrived(client, peer);
        });
        plat_shortage_over(&guard);
    }
    plat_accept_guard_release(&guard);
    asio::post(io_, [this] { io_.stop(); });
}

void Loop::Arrived(plat_socket client, const struct sockaddr_storage& peer) {
    const std::string text = AddressText(peer);
    ConnPtr c = std::make_shared<Conn>(io_);
    asio::error_code ec;
    c->sock.assign(peer.ss_family == AF_INET6 ? Tcp::v6() : Tcp::v4(), client, ec);
    if (!ec)
        c->sock.non_blocking(true, ec);
    if (ec) {
        TurnAway(c, client, text, ec.message());
        return;
    }
    c->id = next_id_++;
    c->key = PeerKeyOf(peer);
    c->peer = text;
    // In a burst, a login may have arrived on the connection that would
    // make room, and not been read yet: it is read before the eviction.
    // Each read that finds a login does work that was due anyway; the
    // first that finds none ends the search.
    for (int tries = 0; tries < kMaxWaitingForLogin; tries++) {
        uint64_t victim = door_.Victim(c->key);
        auto it = conns_.find(victim);
        if (victim == 0 || it == conns_.end())
            break;
        ConnPtr v = it->second;
        ReadReady(v);
        Settle(v);
        if (door_.Victim(c->key) == victim)
            break;
    }
    DoorVerdict verdict = door_.Arrive(c->id, c->key);
    if (!verdict.admitted) {
        TurnAway(c, client, text, verdict.why);
        return;
    }
    if (verdict.evict != 0) {
        auto it = conns_.find(verdict.evict);
        if (it != conns_.end())
            Feed(it->second, [](Connection* l, uint64_t, Actions* out) { l->Evict(out); });
    }
    conns_[c->id] = c;
    Actions out;
    c->logic.reset(new Connection(&settings_, c->id, text, Now(), &out));
    Apply(c, out);
    Settle(c);
}

void Loop::TurnAway(const ConnPtr& c, plat_socket client, const std::string& peer,
                    const std::string& why) {
    asio::error_code ec;
    if (c->sock.is_open())
        c->sock.close(ec);
    else
        plat_close_socket(client);
    Limited(kConnectionFrom + peer + " turned away: " + why);
}

} // namespace serve_loop

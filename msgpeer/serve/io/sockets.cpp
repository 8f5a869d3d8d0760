// A connection's socket on serve's loop: its reads, its writes, its close.
#include "msgpeer/serve/io/event_loop.h"

namespace serve_loop {

// After a call: the connection's deadline, and its wait for bytes.
void Loop::Settle(const ConnPtr& c) {
    if (c->logic->Closed())
        return;
    Schedule(c, c->logic->Deadline());
    if (c->logic->state() != Connection::State::kChecking) {
        if (c->socket_wait == SocketWait::kPeeked)
            c->socket_wait = SocketWait::kNone;
    } else if (c->socket_wait == SocketWait::kNone && !c->in_read) {
        WatchEnd(c);
    }
    if (c->socket_wait == SocketWait::kReadable || c->in_read || c->logic->Wanted() == 0)
        return;
    c->socket_wait = SocketWait::kReadable;
    c->sock.async_wait(Tcp::socket::wait_read, [this, c](const asio::error_code& ec) {
        c->socket_wait = SocketWait::kNone;
        if (c->logic->Closed() || ec == asio::error::operation_aborted)
            return;
        ReadReady(c);
        Settle(c);
    });
}

// A login that waits for its turn reads nothing more, but its client's
// end is seen: it leaves the queue, and holds no place for nothing.
void Loop::WatchEnd(const ConnPtr& c) {
    c->socket_wait = SocketWait::kReadable;
    c->sock.async_wait(Tcp::socket::wait_read, [this, c](const asio::error_code& ec) {
        c->socket_wait = SocketWait::kNone;
        if (c->logic->Closed() || ec == asio::error::operation_aborted)
            return;
        if (c->logic->state() == Connection::State::kChecking) {
            char byte;
            asio::error_code rec;
            size_t n =
                c->sock.receive(asio::buffer(&byte, 1), asio::socket_base::message_peek, rec);
            if (rec == asio::error::would_block || rec == asio::error::try_again) {
                // nothing after all: the wait is armed again
            } else if (rec || n == 0) {
                PeerEnd how = !rec || rec == asio::error::eof ? PeerEnd::kClosed : PeerEnd::kFailed;
                Feed(c,
                     [how](Connection* l, uint64_t now, Actions* out) { l->Ended(how, now, out); });
                return;
            } else {
                c->socket_wait = SocketWait::kPeeked;
            }
        } else {
            ReadReady(c); // its check is over: the wait served as the next read's
        }
        Settle(c);
    });
}

// Reads what the socket holds, as much as the connection wants.
// The caller settles the connection afterwards: its wait for bytes is
// armed once, after the reads, not within them.
void Loop::ReadReady(const ConnPtr& c) {
    c->in_read = true;
    for (int i = 0; i < kReadsPerTurn && !c->logic->Closed(); i++) {
        size_t want = c->logic->Wanted();
        if (want == 0)
            break;
        asio::error_code ec;
        size_t n = c->sock.read_some(asio::buffer(c->logic->Space(), want), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again)
            break;
        if (ec) {
            PeerEnd how = ec == asio::error::eof ? PeerEnd::kClosed : PeerEnd::kFailed;
            Feed(c, [how](Connection* l, uint64_t now, Actions* out) { l->Ended(how, now, out); });
            break;
        }
        Feed(c, [n](Connection* l, uint64_t now, Actions* out) { l->Received(n, now, out); });
        // A record that began a login's check or a request: what comes
        // next (the client's end, most often nothing) is left to the
        // wait, which tells when there is something, without a read
        // that finds nothing.
        const Connection::State s = c->logic->state();
        if (s == Connection::State::kChecking || s == Connection::State::kRunning)
            break;
    }
    c->in_read = false;
}

void Loop::Write(const ConnPtr& c, const std::string& record) {
    c->out = record;
    asio::async_write(c->sock, asio::buffer(c->out), [this, c](const asio::error_code& ec, size_t) {
        bool ok = !ec;
        Feed(c, [ok](Connection* l, uint64_t now, Actions* out) { l->Sent(ok, now, out); });
    });
}

void Loop::Close(const ConnPtr& c) {
    asio::error_code ec;
    c->sock.close(ec);
    Schedule(c, 0);
    door_.Left(c->id);
    share_.Cancel(c->id);
    if (c->pipe)
        StopRequest(c);
    if (pools_ != nullptr) {
        PoolActions acts;
        const bool login_waited = c->login != nullptr;
        if (login_waited) {
            // Its check never began: the door counts it out.
            pools_->LoginGone(c->id, &acts);
            door_.Checked(c->id, false, Now());
        }
        c->login.reset();
        if (c->waits == Waits::kSession)
            pools_->RequestGone(c->id);
        if (c->waits == Waits::kSession || c->waits == Waits::kLoginSlot)
            Await(c, Waits::kNothing);
        if (c->pooled)
            pools_->Leave(c->pool, &acts);
        c->pooled = false;
        conns_.erase(c->id);
        Carry(&acts);
        if (login_waited)
            PumpLogins();
        return;
    }
    conns_.erase(c->id);
}

} // namespace serve_loop

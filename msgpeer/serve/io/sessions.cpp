// PostgreSQL's requests on serve's loop: what the pools ask carried out,
// each request run on a borrowed session (see serve/core/dispatch.h), the
// waits on that session's socket, and each end handed back (see
// serve/core/handback.h).
#include "msgpeer/serve/io/event_loop.h"

#include "msgpeer/serve/core/handback.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

namespace serve_loop {

// Carries out what the pools ask.
void Loop::Carry(PoolActions* acts) {
    acts->close.clear(); // each session closes as it goes
    for (PoolRun& run : acts->run) {
        ConnPtr c = Find(run.conn);
        if (c == nullptr) { // never: a connection leaves its queue as it closes
            PoolActions back;
            pools_->Returned(run.key, std::move(run.db), Now(), &back);
            Carry(&back);
            continue;
        }
        Await(c, Waits::kNothing);
        RunPooled(c, run.key, std::move(run.db));
    }
    // Requests that get no session, answered with why; lost: their
    // connections' sessions are gone for good.
    auto answer_all = [this](const std::vector<uint64_t>& ids, const Answer& answer, bool lost) {
        for (uint64_t id : ids) {
            ConnPtr c = Find(id);
            if (c == nullptr)
                continue;
            Await(c, Waits::kNothing);
            Feed(c, [&answer, lost](Connection* l, uint64_t t, Actions* out) {
                l->Answered(answer, lost, t, out);
            });
        }
    };
    answer_all(acts->busy, ErrorAnswer(kBusy), false);
    answer_all(acts->lost, ErrorAnswer(kSessionLost), true);
    for (uint64_t id : acts->logins) {
        ConnPtr c = Find(id);
        if (c != nullptr && c->login)
            OpenLogin(c);
    }
    for (const std::string& key : acts->open)
        OpenForPool(key);
    // No slot came for the login whose turn it was: it is denied, as no
    // password's fault (the door counts no guess), and says why.
    for (uint64_t id : acts->denied) {
        ConnPtr c = Find(id);
        if (c == nullptr)
            continue;
        c->login.reset();
        Await(c, Waits::kNothing);
        door_.Checked(c->id, false, Now());
        const std::string why = "no PostgreSQL session could open within " +
                                std::to_string(kPoolWaitMs / 1000) + " s: --pool-max (" +
                                std::to_string(cfg_.opts.pool_max) +
                                ") are held by the last sessions of pools with clients";
        Feed(c, [&why](Connection* l, uint64_t now, Actions* out) {
            l->LoginChecked(false, why, now, out);
        });
    }
    // A slot granted to the login that waited, or its wait given up,
    // lets the next one go.
    if (!acts->logins.empty() || !acts->denied.empty())
        PumpLogins();
    ArmTimer();
}

// A session of its pool for a request, run on the loop; the session
// goes back to its pool once no request is left on it, or is closed
// there when it was lost.
void Loop::RunPooled(const ConnPtr& c, const std::string& key, std::unique_ptr<Database> session) {
    PipePtr p = std::make_shared<Pipe>();
    dispatch_.Borrow(p, key, std::move(session));
    Join(c, p);
}

// A request joins the session p, behind those in flight on it.
void Loop::Join(const ConnPtr& c, const PipePtr& p) {
    c->pipe = p;
    Await(c, Waits::kOnSession);
    dispatch_.Join(p.get(), c->id, c->sql, c->program);
    // Resumed from a turn of its own: what it answers may run the pools
    // again, which may be in the middle of Carry here.
    PostDrive(p);
}

void Loop::PostDrive(const PipePtr& p) {
    if (p->driving)
        return;
    p->driving = true;
    asio::post(io_, [this, p] {
        p->driving = false;
        Drive(p);
    });
}

// Goes on with a session's requests, hands out the answers it has, and
// waits for what it asks.
void Loop::Drive(const PipePtr& p) {
    if (p->state() != BorrowedState::kRunning)
        return;
    std::vector<Finished> done;
    Progress progress = p->db->Resume(&done);
    // Whose they are, before the session may go back to its pool.
    std::vector<std::pair<uint64_t, Finished>> answers = Claim(&p->on, &done);
    bool stranded = false;
    if (progress == Progress::kDone)
        stranded = GiveBack(p);
    else if (progress == Progress::kOffLoop)
        RunOffLoop(p);
    else
        Watch(p);
    for (auto& a : answers) {
        ConnPtr c = Find(a.first);
        if (c != nullptr)
            Deliver(c, &a.second, stranded);
    }
    Fill(p);
}

// Requests that wait in the pool join the session while it has room,
// the first in the queue first.
void Loop::Fill(const PipePtr& p) {
    dispatch_.Fill(p.get(), pools_, [this, &p](uint64_t id) {
        ConnPtr c = Find(id);
        if (c != nullptr)
            Join(c, p);
    });
}

// One request's end on its session: its answer, or it goes to another
// session (its own was lost or stopped before any of it was written, or
// it was held behind a long one); held, it waits in its pool's queue
// rather than behind another.
void Loop::Deliver(const ConnPtr& c, Finished* f, bool stranded) {
    c->pipe.reset();
    Await(c, Waits::kNothing);
    switch (After(*f, c->logic->Closed() || c->watch.gone, c->resent)) {
    case AfterEnd::kSendAgain:
        c->resent++;
        Submit(c, true);
        return;
    case AfterEnd::kWaitForOwn:
        Submit(c, false);
        return;
    case AfterEnd::kAnswer:
        break;
    }
    c->resent = 0;
    c->sql.clear();
    Answer answer = AnswerOf(*f);
    Feed(c, [&answer, stranded](Connection* l, uint64_t now, Actions* out) {
        l->Answered(answer, stranded, now, out);
    });
}

// The blocking backstop of a session, on a thread, the session handed
// over.
void Loop::RunOffLoop(const PipePtr& p) {
    dispatch_.OffLoop(p.get());
    SchedulePipe(p, 0);
    Database* db = p->db.get();
    postgres_->Post([this, p, db] {
        db->RunOffLoop();
        asio::post(io_, [this, p] {
            dispatch_.BackOnLoop(p.get());
            Drive(p);
        });
    });
}

// Waits for what the session asks: its socket and its deadline.
void Loop::Watch(const PipePtr& p) {
    uint64_t due = 0;
    const Database::Time deadline = p->db->Deadline();
    if (deadline != Database::Time::max()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        due = Now() + (uint64_t)std::max<long long>(left, 0);
    }
    const int fd = p->db->Socket();
    if (fd >= 0 && p->watch == nullptr && !p->db->watch) {
        std::unique_ptr<SessionSocket> watch(new SessionSocket(io_));
        // Only waited on, never read or written here: its address family
        // (TCP or a Unix socket) plays no part.
        asio::error_code ec;
        watch->sock.assign(asio::generic::stream_protocol(AF_UNSPEC, SOCK_STREAM),
                           (asio::generic::stream_protocol::socket::native_handle_type)fd, ec);
        if (ec)
            plat_printf("a PostgreSQL session's socket cannot be watched (%s): its request "
                        "is looked at every %d ms\n",
                        ec.message().c_str(), kUnwatchedLookMs);
        else
            p->db->watch = std::move(watch);
    }
    if (fd >= 0 && p->db->watch)
        p->watch = static_cast<SessionSocket*>(p->db->watch.get());
    if (fd >= 0 && p->watch == nullptr) {
        uint64_t soon = Now() + kUnwatchedLookMs;
        due = due == 0 ? soon : std::min(due, soon);
    }
    SchedulePipe(p, due);
    if (fd < 0 || p->watch == nullptr)
        return;
    // Bytes are waited for even while the requests go out: the server
    // may answer the first meanwhile.
    if (!p->reading)
        WaitOn(p, asio::socket_base::wait_read, &Pipe::reading);
    if (p->db->WantsWrite() && !p->writing)
        WaitOn(p, asio::socket_base::wait_write, &Pipe::writing);
}

// One wait on the session's socket, its flag set while it is pending;
// its end drives the session.
void Loop::WaitOn(const PipePtr& p, asio::socket_base::wait_type which, bool Pipe::*pending) {
    (*p).*pending = true;
    p->watch->sock.async_wait(which, [this, p, pending](const asio::error_code& ec) {
        (*p).*pending = false;
        if (ec != asio::error::operation_aborted)
            Drive(p);
    });
}

// The client of a running request went: its session is told, and
// resumed at once, to stop it.
void Loop::StopRequest(const ConnPtr& c) {
    PipePtr p = c->pipe;
    p->db->Gone(c->id);
    PostDrive(p);
}

// No request is left on the session: it goes back to its pool. Returns
// whether the pool has no session left and can open none.
bool Loop::GiveBack(const PipePtr& p) {
    // The session stays watched while it waits in its pool, with no
    // wait pending: a wait's end no longer concerns this pipe.
    asio::error_code ec;
    if (p->watch != nullptr && (p->reading || p->writing))
        p->watch->sock.cancel(ec);
    std::unique_ptr<Database> db = dispatch_.GiveBack(p.get());
    PoolActions acts;
    bool stranded = pools_->Returned(p->key, std::move(db), Now(), &acts);
    Carry(&acts);
    return stranded;
}

// A request for a session of the connection's pool: an idle one, or one
// that opens; else it waits in the pool's queue, and when a running
// session has room for one more, the queue's first joins it at once,
// which is the newcomer when no one waited before it. One taken back
// from behind a long request (join false) waits for a session of its
// own, and no one passes it.
void Loop::Submit(const ConnPtr& c, bool join) {
    Await(c, Waits::kSession);
    PoolActions acts;
    pools_->Request(c->id, c->pool, Now(), &acts, join);
    Carry(&acts);
    if (!join || c->waits != Waits::kSession || !pools_->Saturated(c->pool))
        return;
    std::shared_ptr<Borrowed> b = dispatch_.WithRoom(c->pool);
    if (b != nullptr)
        Fill(std::static_pointer_cast<Pipe>(b));
}

} // namespace serve_loop

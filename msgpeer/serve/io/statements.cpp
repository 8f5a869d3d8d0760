// A statement's start and stop on serve's loop, whatever runs it: a
// PostgreSQL session (see sessions.cpp), an SQLite worker, or --sql-reply.
#include "msgpeer/serve/io/event_loop.h"

#include <utility>

namespace serve_loop {

void Loop::RunStatement(const ConnPtr& c, const std::string& sql) {
    c->watch.gone = false;
    if (postgres_ != nullptr) {
        c->sql = sql;
        c->resent = 0;
        Submit(c);
    } else if (sqlite_ != nullptr) {
        c->sql = sql;
        Await(c, Waits::kWorker);
        share_.Wait(c->id, c->key, Now());
        DispatchSqlite();
    } else {
        const Answer answer = ReadAnswer(cfg_.opts.sql_reply);
        Feed(c, [&answer](Connection* l, uint64_t now, Actions* out) {
            l->Answered(answer, false, now, out);
        });
    }
}

// The client went while its statement ran or waited for a worker: one
// that waits is taken out of the queue at once.
void Loop::Stop(const ConnPtr& c) {
    c->watch.gone = true;
    if (c->pipe) {
        StopRequest(c);
        return;
    }
    if (c->waits == Waits::kSession) {
        Await(c, Waits::kNothing);
        pools_->RequestGone(c->id);
        Answered(c, Answer(), false);
        return;
    }
    if (c->waits != Waits::kWorker)
        return;
    Await(c, Waits::kNothing);
    share_.Cancel(c->id);
    Answered(c, Answer(), false);
}

// From a statement's thread: its answer goes to the loop.
void Loop::Answered(const ConnPtr& c, Answer answer, bool lost) {
    asio::post(io_, [this, c, answer, lost] {
        Feed(c, [&answer, lost](Connection* l, uint64_t now, Actions* out) {
            l->Answered(answer, lost, now, out);
        });
    });
}

// Hands free SQLite workers to the statements that wait, in their fair
// order.
void Loop::DispatchSqlite() {
    while (free_workers_ > 0) {
        uint64_t id = share_.Next();
        if (id == 0)
            break;
        ConnPtr c = Find(id);
        if (c == nullptr) { // never: a connection leaves the queue as it closes
            share_.Done(id);
            continue;
        }
        free_workers_--;
        Await(c, Waits::kOnWorker);
        std::string sql = std::move(c->sql);
        sqlite_->Post([this, c, sql] {
            Answer answer = backends::RunSqliteStatement(sql, &c->watch);
            asio::post(io_, [this, c, answer] {
                free_workers_++;
                share_.Done(c->id);
                if (c->waits == Waits::kOnWorker)
                    Await(c, Waits::kNothing);
                Feed(c, [&answer](Connection* l, uint64_t now, Actions* out) {
                    l->Answered(answer, false, now, out);
                });
                DispatchSqlite();
            });
        });
    }
    ArmTimer();
}

} // namespace serve_loop

// The reset of a session between requests: DISCARD ALL and the links of
// extensions after each request's rollback, a round trip of its own when
// that failed, and the rollback of a transaction that a request prepared
// for two phases, run off the loop.
#include "msgpeer/postgres/pipeline.h"

#include <string>

// What a request may have left on the session goes: DISCARD ALL drops what
// outlives a rollback (advisory locks, prepared statements, cursors,
// temporary tables, settings, channels, sequences' values), and links the
// connections that extensions hold beyond it.
bool PostgresSession::SendReset() {
    Push(RESET);
    if (!Send("DISCARD ALL"))
        return false;
    if (links_.empty())
        return true;
    Push(RESET);
    return Send(links_.c_str());
}

// Rolls back what a request prepared for two phases (PREPARE TRANSACTION),
// which would outlive it: the prepared transactions of this role and
// database from the time of the request. A backstop: such a request is
// refused before it is sent.
void PostgresSession::RollBackPrepared(Clock::time_point since) {
    if (PQexitPipelineMode(conn_) != 1) {
        GiveUp();
        return;
    }
    RollBackPreparedWithin(
        conn_,
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count() +
            kPreparedSlackMs,
        note_);
    if (PQenterPipelineMode(conn_) != 1)
        GiveUp();
}

// A backstop that blocks: on a thread of its own, the session handed over.
void PostgresSession::RunOffLoop() {
    PQsetnonblocking(conn_, 0);
    RollBackPrepared(prepared_since_);
    prepared_ = false;
    if (PQsetnonblocking(conn_, 1) != 0)
        GiveUp();
    off_loop_ = false;
}

// The session is rolled back and reset in a round trip of its own; when
// that fails too, the next request tries again first.
void PostgresSession::SendResetRound() {
    reset_needed_ = false;
    requests_.emplace_back();
    Request& r = requests_.back();
    Move(&r, PhaseEvent::kResetRound); // a new one: always queued
    r.start = Clock::now();
    AtHead(r.start);
    bool sent = SendEnd(RESET, "ROLLBACK", true);
    flushing_ = true;
    if (!sent) {
        requests_.clear();
        sent_.clear();
        flushing_ = false;
        lost_ = true;
    }
}

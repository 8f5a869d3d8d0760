// One database session with the PostgreSQL server, shared by the clients
// of its pool: each request runs in a transaction of its own that is rolled
// back unless the server was started --writable, sent through libpq's
// pipeline in as few round trips as it takes, within a deadline. Read-only
// requests may follow each other on the session before the first is
// answered. A statement given up has its backend ended. A request never
// blocks the thread that drives it, but for one seldom step that it asks
// to run off its loop (RollBackPrepared).
//
// This file takes requests in and drives them; the rest of the class is
// send.cpp (the round trips written), results.cpp (what comes back),
// hand_back.cpp (answers, and requests given to another session), reset.cpp
// (the reset between requests) and give_up.cpp (cancel, and the end of a
// session).
#include "msgpeer/postgres/session.h"

#include "msgpeer/common/answer.h"
#include "msgpeer/common/statement_time.h"
#include "msgpeer/postgres/pipeline.h"
#include "msgpeer/sql/request.h"
#include "msgpeer/sql/statement_words.h"

#include <algorithm>
#include <string>
#include <vector>

void PostgresSession::Start(uint64_t tag, const std::string& sql, const std::string& program) {
    const Clock::time_point now = Clock::now();
    requests_.emplace_back();
    Request& r = requests_.back();
    r.tag = tag;
    r.start = now;
    r.seconds = StatementSeconds();
    if (lost_) {
        Emit(&r, ErrorAnswer(kSessionLost), true); // nothing of it was sent
        requests_.pop_back();
        return;
    }
    // Several statements run only --writable, in the one transaction; none
    // may control it (a prepared transaction would outlive the request).
    std::vector<std::string> statements;
    std::string why;
    if (!ReadRequest(sql, SqlReading::kPostgres, writable_, &statements, &why)) {
        Emit(&r, ErrorAnswer(why));
        requests_.pop_back();
        return;
    }
    r.count = statements.size();
    for (const std::string& s : statements) {
        if (CopiesToClient(s)) {
            Emit(&r, ErrorAnswer("COPY to the client is not supported"));
            requests_.pop_back();
            return;
        }
    }
    CountingLibpqReads counting(&reads_); // a send that cannot go out at once reads
    if (requests_.size() == 1) {
        AtHead(now);
        Write(&r, statements, program);
        return;
    }
    // Behind others: written once nothing ahead of it may run long
    // (WriteNext).
    r.statements = std::move(statements);
    r.program = program;
    WriteNext();
}

bool PostgresSession::Accepts(int depth) const {
    if (writable_ || lost_ || requests_.empty() || (int)requests_.size() >= depth || cancel_ ||
        prepared_ || reset_needed_ || off_loop_)
        return false;
    for (const Request& r : requests_) {
        if (r.dropped || r.canceled || !InRequestRound(r.phase))
            return false;
    }
    return Clock::now() - requests_.front().at_head < std::chrono::milliseconds(kJoinBehindMs);
}

void PostgresSession::Gone(uint64_t tag) {
    for (auto it = requests_.begin(); it != requests_.end(); ++it) {
        if (it->tag != tag || it->phase == Phase::kResetting)
            continue;
        if (it->phase == Phase::kQueued) {
            // Never sent: it goes at once, and those after it keep their
            // order.
            const bool head = it == requests_.begin();
            Emit(&*it, Answer());
            requests_.erase(it);
            if (head && !requests_.empty())
                AtHead(Clock::now());
            return;
        }
        it->gone = true;
    }
}

// The request at the head: its results are read from now on, within its
// time.
void PostgresSession::AtHead(Clock::time_point now) {
    Request& r = requests_.front();
    r.at_head = now;
    // The server stops each statement at its time; serve stops a request of
    // several at the time of all of them.
    r.deadline = now + std::chrono::seconds(r.seconds) +
                 std::chrono::milliseconds(r.count > 1 ? 0 : kGraceMs);
    mark_ = -1;
    notices_seen_ = notices_;
}

// Every change of a request's phase: one that does not fit the phase means
// that the session's results and its requests are out of step, and nothing
// it reads can be trusted any more, so the session is given up.
bool PostgresSession::Move(Request* r, PhaseEvent event) {
    if (NextPhase(r->phase, event, &r->phase))
        return true;
    note_(std::string("a PostgreSQL session lost step with its requests (") +
          PhaseEventName(event) + " while " + PhaseName(r->phase) + "): it is given up");
    GiveUp();
    return false;
}

// The request at the head has all its results.
void PostgresSession::EndRequest() {
    Request& r = requests_.front();
    const Phase was = r.phase;
    if (!Move(&r, PhaseEvent::kLastStep))
        return;
    if (was == Phase::kEnding && r.keep && !r.end_error.empty())
        r.answer = ErrorAnswer(r.end_error);
    if (!r.dropped && was != Phase::kResetting)
        Emit(&r, r.answer);
    requests_.pop_front();
    if (!requests_.empty())
        AtHead(Clock::now());
}

Progress PostgresSession::Resume(std::vector<Finished>* done) {
    CountingLibpqReads counting(&reads_);
    for (;;) {
        if (off_loop_)
            return Progress::kOffLoop;
        const Clock::time_point now = Clock::now();
        // Just sent, and nothing left from the last read: nothing can have
        // come back yet worth a read that finds none.
        bool sent_now = false;
        if (!lost_ && flushing_) {
            Flush();
            sent_now = !flushing_;
        }
        if (!lost_ && !(sent_now && need_input_))
            Read(now);
        if (lost_)
            Fail();
        if (!sent_.empty() || flushing_) {
            done->insert(done->end(), std::make_move_iterator(finished_.begin()),
                         std::make_move_iterator(finished_.end()));
            finished_.clear();
            return Progress::kWait;
        }
        // Nothing in flight: what the session does before it is free.
        bool again = false;
        if (cancel_) {
            if (!Settle(now)) {
                done->insert(done->end(), std::make_move_iterator(finished_.begin()),
                             std::make_move_iterator(finished_.end()));
                finished_.clear();
                return Progress::kWait;
            }
            again = true;
        } else if (!lost_ && prepared_) {
            off_loop_ = true;
            again = true;
        } else if (!lost_ && !requests_.empty() && requests_.front().phase == Phase::kQueued) {
            if (!WriteNext())
                GiveUp(); // the connection is gone: what is not written goes elsewhere
            again = true;
        } else if (!lost_ && !requests_.empty()) {
            SendEnding(); // --writable: the commit or rollback
            again = true;
        } else if (!lost_ && reset_needed_) {
            SendResetRound();
            again = true;
        }
        if (again)
            continue;
        done->insert(done->end(), std::make_move_iterator(finished_.begin()),
                     std::make_move_iterator(finished_.end()));
        finished_.clear();
        return Progress::kDone;
    }
}

Database::Time PostgresSession::Deadline() const {
    Time due = Time::max();
    if (!requests_.empty())
        due = requests_.front().deadline;
    if (Unwritten())
        due = std::min(due, requests_.front().at_head + std::chrono::milliseconds(kHoldBehindMs));
    if (cancel_ && sent_.empty())
        due = std::min(due, Clock::now() + std::chrono::milliseconds(kCancelLookMs));
    if (more_)
        due = std::min(due, Clock::now());
    return due;
}

std::unique_ptr<Database> NewPostgresSession(PGconn* conn, const std::string& backend_start,
                                             const std::string& links, bool writable,
                                             PostgresNoteSink note) {
    return std::unique_ptr<Database>(
        new PostgresSession(conn, backend_start, links, writable, std::move(note)));
}

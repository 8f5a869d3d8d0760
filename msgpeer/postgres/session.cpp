// One database session with the PostgreSQL server, shared by the clients
// of its pool: each request runs in a transaction of its own that is rolled
// back unless the server was started --writable, sent through libpq's
// pipeline in as few round trips as it takes, within a deadline. Read-only
// requests may follow each other on the session before the first is
// answered. A statement given up has its backend ended. A request never
// blocks the thread that drives it, but for one seldom step that it asks
// to run off its loop (RollBackPrepared).
#include "msgpeer/postgres/session.h"

#include "msgpeer/common/answer.h"
#include "msgpeer/common/limits.h"
#include "msgpeer/postgres/keywords.h"
#include "msgpeer/postgres/messages.h"
#include "msgpeer/postgres/pipeline.h"
#include "msgpeer/sql/statement_words.h"

#include "platform/console.h"
#include "platform/secret.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <sys/random.h>
#endif

#include <algorithm>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// The statements' texts whose last time is kept (kTextsKept), across
// sessions.
struct Times {
    std::mutex mu;
    std::unordered_map<size_t, int> took_ms;
};
Times& StatementTimes() {
    static Times* times = new Times; // never freed: sessions may outlive main
    return *times;
}

// A seed for random() in [-1, 1], from the system's own random source: the
// server takes all of a double's bits as its generator's state.
std::string FreshSeed() {
    uint64_t bits = 0;
    if (getentropy(&bits, sizeof bits) != 0) {
        std::random_device device;
        bits = ((uint64_t)device() << 32) ^ device();
    }
    double seed = (double)(bits >> 11) / (double)(1ULL << 52) - 1.0;
    char text[32];
    snprintf(text, sizeof text, "%.17g", seed);
    return text;
}

} // namespace

bool PostgresSession::Send(const char* sql) {
    return PQsendQueryParams(conn_, sql, 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
}

// A sync point. libpq 15's also sends what it holds; where libpq can hold
// it, only the request's last one does, so a request goes out in one send.
bool PostgresSession::SendSync(bool last) {
    sent_.push_back(Sent{SYNC, last});
#ifdef LIBPQ_HAS_SEND_PIPELINE_SYNC
    if (!last)
        return PQsendPipelineSync(conn_) == 1;
#endif
    return PQpipelineSync(conn_) == 1;
}

// The client's program as the server's application_name, for this
// transaction alone, and random()'s seed drawn afresh: DISCARD ALL keeps
// the seed, so a setseed() would tell the next client what random() draws.
bool PostgresSession::SendProgram(const std::string& program) {
    Push(BEGIN);
    std::string seed = FreshSeed();
    const char* values[] = {seed.c_str(), program.c_str()};
    if (program.empty())
        return PQsendQueryParams(conn_, "select pg_catalog.setseed($1::pg_catalog.float8)", 1,
                                 nullptr, values, nullptr, nullptr, 0) == 1;
    return PQsendQueryParams(conn_,
                             "select pg_catalog.setseed($1::pg_catalog.float8), "
                             "pg_catalog.set_config('application_name', $2, true)",
                             2, nullptr, values, nullptr, nullptr, 0) == 1;
}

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

// The transaction ended (how: COMMIT or ROLLBACK) as step, the session
// reset, and a sync point; last: the request ends with it.
bool PostgresSession::SendEnd(Step step, const char* how, bool last) {
    Push(step);
    return Send(how) && SendReset() && SendSync(last);
}

void PostgresSession::Cancel() {
    Request& head = requests_.front();
    if (head.canceled)
        return;
    head.canceled = true;
    // What is not written yet goes to another session; what was written
    // (see WriteNext) keeps its place, and the cancel may hit it instead
    // (see EndStatement).
    HandBack(false);
    if (cancel_ && !DoneBy(cancel_.get(), Clock::time_point::min()))
        return; // one on its way already stops what runs
    PGcancel* cancel = PQgetCancel(conn_);
    if (cancel == nullptr)
        return;
    cancel_sent_ = Clock::now();
    cancel_ = OffThread([cancel] {
        char err[256];
        PQcancel(cancel, err, (int)sizeof err);
        PQfreeCancel(cancel);
    });
}

// Gives the session up for good: the statement may still run on the
// server, so its backend is ended off this thread, and the connection
// closes after the answer.
void PostgresSession::GiveUp() {
    lost_ = true;
    if (given_up_)
        return;
    given_up_ = true;
    // A request in flight may have prepared its transaction, which outlives
    // the backend (its end, read or not, may be the backend's own): the
    // backstop runs once that is ended.
    bool unsure = prepared_;
    Clock::time_point since = prepared_since_;
    for (const Request& r : requests_) {
        if (r.round == RESETTING || !r.written)
            continue;
        since = unsure ? std::min(since, r.start) : r.start;
        unsure = true;
    }
    int pid = PQbackendPID(conn_);
    const bool named = pid > 0 && !backend_start_.empty();
    if (!named) {
        plat_printf("a statement given up: its backend could not be named, so it is left to "
                    "stop once it finds serve gone\n");
        if (!unsure)
            return;
    }
    // The session's own login, as libpq used it.
    std::shared_ptr<Keywords> k = std::make_shared<Keywords>();
    PQconninfoOption* opts = PQconninfo(conn_);
    for (PQconninfoOption* o = opts; o != nullptr && o->keyword != nullptr; o++) {
        if (o->val != nullptr && o->val[0] != '\0')
            k->Set(o->keyword, o->val);
    }
    if (opts != nullptr) {
        for (PQconninfoOption* o = opts; o->keyword != nullptr; o++) {
            if (o->val != nullptr)
                plat_wipe(o->val, strlen(o->val));
        }
        PQconninfoFree(opts);
    }
    k->Set("connect_timeout", kEndBackendConnectTimeout);
    k->Set("application_name", "msgpeer");
    std::string started = backend_start_;
    if (!named) {
        // libpq may have closed the socket already.
        backstop_ = [k, since] { RollBackPreparedAfter(*k, 0, std::string(), since); };
        return;
    }
    OffThread([k, pid, started, unsure, since] {
        EndBackend(*k, pid, started);
        if (unsure)
            RollBackPreparedAfter(*k, pid, started, since);
    });
}

// The answer for a request whose session broke: libpq's own message, and
// that the request was sent, so it may have run.
Answer PostgresSession::Broken(const Request& r) {
    if (r.timed_out)
        return ErrorAnswer(kInterrupted);
    if (r.too_long)
        return ErrorAnswer(kTooLong);
    return ErrorAnswer(FirstLine(PQerrorMessage(conn_)) + kMayHaveRun);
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
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count() + 1000);
    if (PQenterPipelineMode(conn_) != 1)
        GiveUp();
}

// Hands a request's answer out, once. again: none of it was written, and
// it may go to another session; held: behind one that runs long, nothing
// failed.
void PostgresSession::Emit(Request* r, const Answer& answer, bool again, bool held) {
    if (r->answered)
        return;
    r->answered = true;
    Finished f;
    f.tag = r->tag;
    f.answer = answer;
    f.again = again;
    f.held = held;
    finished_.push_back(std::move(f));
}

// The requests behind the head that are not written yet (the last ones)
// are given back, to be sent on another session.
void PostgresSession::HandBack(bool held) {
    while (requests_.size() > 1 && !requests_.back().written) {
        Emit(&requests_.back(), Answer(), true, held);
        requests_.pop_back();
    }
}

// The requests behind the head: those not written are given back; those
// written run here all the same, but what they bring can no longer be
// trusted, so they are answered now with why, and it is read and dropped.
void PostgresSession::FailBehind(const char* why) {
    HandBack(false);
    for (size_t i = 1; i < requests_.size(); i++) {
        Request& r = requests_[i];
        if (r.round == RESETTING || r.dropped)
            continue;
        r.dropped = true;
        Emit(&r, ErrorAnswer(why));
    }
}

// The session broke, or was given up: the request at the head is answered
// with why, the others that were written with the session's loss, those
// not written are given back, and nothing more is read.
void PostgresSession::Fail() {
    GiveUp();
    for (size_t i = 0; i < requests_.size(); i++) {
        Request& r = requests_[i];
        if (r.round == RESETTING)
            continue;
        if (!r.written)
            Emit(&r, Answer(), true);
        else if (i == 0 && !r.dropped)
            Emit(&r, r.round == ENDING && !r.keep ? r.answer : Broken(r));
        else
            Emit(&r, ErrorAnswer(kLostMayHaveRun));
    }
    requests_.clear();
    sent_.clear();
    flushing_ = false;
}

void PostgresSession::Start(uint64_t tag, const std::string& sql, const std::string& program) {
    const Clock::time_point now = Clock::now();
    requests_.emplace_back();
    Request& r = requests_.back();
    r.tag = tag;
    r.start = now;
    if (lost_) {
        Emit(&r, ErrorAnswer(kSessionLost), true); // nothing of it was sent
        requests_.pop_back();
        return;
    }
    if (PreparesTransaction(sql)) {
        Emit(&r, ErrorAnswer("PREPARE TRANSACTION is refused: a prepared transaction outlives "
                             "the request"));
        requests_.pop_back();
        return;
    }
    if (CopiesToClient(sql)) {
        Emit(&r, ErrorAnswer("COPY to the client is not supported"));
        requests_.pop_back();
        return;
    }
    CountingLibpqReads counting(&reads_); // a send that cannot go out at once reads
    if (requests_.size() == 1) {
        AtHead(now);
        Write(&r, sql, program);
        return;
    }
    // Behind others: written once nothing ahead of it may run long
    // (WriteNext).
    r.sql = sql;
    r.program = program;
    WriteNext();
}

// Sends a request's round trip.
void PostgresSession::Write(Request* r, const std::string& sql, const std::string& program) {
    r->written = true;
    r->text = std::hash<std::string>()(sql) ^ (scope_ * 0x9e3779b97f4a7c15ULL);
    // A request before that left a transaction open or a reset undone: that
    // goes first, in the same round trip.
    bool sent = true;
    if (sent_.empty() && (reset_needed_ || PQtransactionStatus(conn_) != PQTRANS_IDLE)) {
        reset_needed_ = false;
        sent = SendEnd(RESET, "ROLLBACK", false);
    }
    Push(BEGIN);
    sent = sent && Send(writable_ ? "BEGIN READ WRITE" : "BEGIN READ ONLY");
    sent = sent && SendProgram(program);
    Push(STATEMENT);
    sent = sent && Send(sql.c_str());
    if (writable_) {
        // The answer decides between commit and rollback (SendEnding).
        sent = sent && SendSync(false);
    } else {
        // Never a commit: lo_import or set_config take effect even in a
        // read-only transaction. DISCARD ALL drops what outlives a
        // rollback (advisory locks, prepared statements, settings). A sync
        // point after the statement: when it fails, the server skips the
        // rest up to it, and the rollback and reset after it still run.
        sent = sent && SendSync(false);
        sent = sent && SendEnd(END, "ROLLBACK", true);
    }
    flushing_ = true;
    if (!sent)
        Fail();
}

// Whether a request may be written behind the one at i: once written, it
// cannot be taken back (it may have run), so only behind a statement that
// has its results, or is expected to end soon: its text ran in less than
// kJoinBehindMs the last time, on any session of the same role and
// database, and it has not run longer now.
bool PostgresSession::QuickAhead(size_t i, Clock::time_point now) const {
    const Request& r = requests_[i];
    if (r.statement_done)
        return !r.backend_ends;
    if (r.canceled || !r.written)
        return false;
    int took = LastTook(r.text);
    if (took < 0 || took >= kJoinBehindMs)
        return false;
    return i > 0 || now - r.at_head < std::chrono::milliseconds(kJoinBehindMs);
}

int PostgresSession::LastTook(size_t text) {
    Times& t = StatementTimes();
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.took_ms.find(text);
    return it == t.took_ms.end() ? -1 : it->second;
}

void PostgresSession::Took(size_t text, int ms) {
    Times& t = StatementTimes();
    std::lock_guard<std::mutex> lock(t.mu);
    if (t.took_ms.size() >= kTextsKept && t.took_ms.count(text) == 0)
        t.took_ms.clear();
    t.took_ms[text] = ms;
}

// Writes the requests not written yet, as soon as nothing is expected to
// keep them waiting long: behind statements that end soon (QuickAhead),
// else once the one before has its statement's results, so that a request
// is never written behind one that runs long, and can be handed back from
// there; never where a cancel meant for one before is still on its way. At
// the head, once nothing else is in flight. Returns whether it wrote one.
bool PostgresSession::WriteNext() {
    const Clock::time_point now = Clock::now();
    bool wrote = false;
    for (size_t i = 0; i < requests_.size(); i++) {
        if (requests_[i].written)
            continue;
        if (lost_ || off_loop_ || prepared_ || cancel_ || PQstatus(conn_) != CONNECTION_OK)
            break;
        if (i == 0 ? !sent_.empty() : reset_needed_ || !QuickAhead(i - 1, now))
            break;
        bool ahead = true;
        for (size_t j = 0; j + 1 < i && ahead; j++)
            ahead = QuickAhead(j, now);
        if (!ahead)
            break;
        Request& r = requests_[i];
        const std::string sql = std::move(r.sql);
        const std::string program = std::move(r.program);
        r.sql.clear();
        r.program.clear();
        Write(&r, sql, program);
        wrote = true;
    }
    if (wrote && !lost_)
        Flush();
    return wrote;
}

bool PostgresSession::Accepts(int depth) const {
    if (writable_ || lost_ || requests_.empty() || (int)requests_.size() >= depth || cancel_ ||
        prepared_ || reset_needed_ || off_loop_)
        return false;
    for (const Request& r : requests_) {
        if (r.dropped || r.canceled || r.round != REQUEST)
            return false;
    }
    return Clock::now() - requests_.front().at_head < std::chrono::milliseconds(kJoinBehindMs);
}

void PostgresSession::Gone(uint64_t tag) {
    for (auto it = requests_.begin(); it != requests_.end(); ++it) {
        if (it->tag != tag || it->round == RESETTING)
            continue;
        if (!it->written) {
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
    r.deadline = now + std::chrono::milliseconds(kSessionStatementMs + kGraceMs);
    mark_ = -1;
    notices_seen_ = notices_;
}

// The request at the head has all its results.
void PostgresSession::EndRequest() {
    Request& r = requests_.front();
    if (r.round == ENDING && r.keep && !r.end_error.empty())
        r.answer = ErrorAnswer(r.end_error);
    if (!r.dropped && r.round != RESETTING)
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
        } else if (!lost_ && !requests_.empty() && !requests_.front().written) {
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

// Whether the cancel that a request sent has reached the server: one still
// on its way could hit a later statement instead, and the session is given
// up then. False while it waits.
bool PostgresSession::Settle(Clock::time_point now) {
    const Clock::time_point by = cancel_sent_ + std::chrono::milliseconds(kCancelWaitMs);
    bool done = DoneBy(cancel_.get(), Clock::time_point::min());
    if (!done && now < by)
        return false;
    cancel_.reset();
    if (!done)
        GiveUp();
    return true;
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

// --writable: the answer decides between commit and rollback, so this
// takes a second round trip. A write whose rows do not fit is undone.
void PostgresSession::SendEnding() {
    Request& r = requests_.front();
    r.round = ENDING;
    r.keep = !r.answer.error && !r.gone;
    r.canceled = r.timed_out = false;
    r.step_ok = true;
    AtHead(Clock::now());
    bool sent = SendEnd(END, r.keep ? "COMMIT" : "ROLLBACK", true);
    flushing_ = true;
    if (!sent)
        Fail();
}

// The session is rolled back and reset in a round trip of its own; when
// that fails too, the next request tries again first.
void PostgresSession::SendResetRound() {
    reset_needed_ = false;
    requests_.emplace_back();
    Request& r = requests_.back();
    r.round = RESETTING;
    r.written = true;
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

std::unique_ptr<Database> NewPostgresSession(PGconn* conn, const std::string& backend_start,
                                             const std::string& links, bool writable) {
    return std::unique_ptr<Database>(new PostgresSession(conn, backend_start, links, writable));
}

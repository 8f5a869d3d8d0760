// Sending a request: its round trips, written to libpq's pipeline without
// waiting, and when a request queued behind others may join them (only
// behind statements expected to end soon, judged by how long the same text
// took the last time).
#include "msgpeer/postgres/pipeline.h"

#include "msgpeer/common/limits.h"
#include "msgpeer/postgres/session.h"

#include <stdio.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <sys/random.h>
#endif

#include <mutex>
#include <random>
#include <string>
#include <unordered_map>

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
// The statement_timeout of the request's time goes with them, in the same
// message: a time changed since the session opened holds at once, at no
// cost of a round trip.
bool PostgresSession::SendProgram(const std::string& program, int seconds) {
    Push(BEGIN);
    std::string seed = FreshSeed();
    std::string timeout = std::to_string(seconds * 1000);
    const char* values[] = {seed.c_str(), timeout.c_str(), program.c_str()};
    if (program.empty())
        return PQsendQueryParams(conn_,
                                 "select pg_catalog.setseed($1::pg_catalog.float8), "
                                 "pg_catalog.set_config('statement_timeout', $2, true)",
                                 2, nullptr, values, nullptr, nullptr, 0) == 1;
    return PQsendQueryParams(conn_,
                             "select pg_catalog.setseed($1::pg_catalog.float8), "
                             "pg_catalog.set_config('statement_timeout', $2, true), "
                             "pg_catalog.set_config('application_name', $3, true)",
                             3, nullptr, values, nullptr, nullptr, 0) == 1;
}

// The transaction ended (how: COMMIT or ROLLBACK) as step, the session
// reset, and a sync point; last: the request ends with it.
bool PostgresSession::SendEnd(Step step, const char* how, bool last) {
    Push(step);
    return Send(how) && SendReset() && SendSync(last);
}

// Sends a request's round trip.
void PostgresSession::Write(Request* r, const std::vector<std::string>& statements,
                            const std::string& program) {
    if (!Move(r, PhaseEvent::kWrite))
        return;
    std::string all;
    for (const std::string& s : statements)
        all += s + ';';
    r->text = std::hash<std::string>()(all) ^ (scope_ * 0x9e3779b97f4a7c15ULL);
    // A request before that left a transaction open or a reset undone: that
    // goes first, in the same round trip.
    bool sent = true;
    if (sent_.empty() && (reset_needed_ || PQtransactionStatus(conn_) != PQTRANS_IDLE)) {
        reset_needed_ = false;
        sent = SendEnd(RESET, "ROLLBACK", false);
    }
    Push(BEGIN);
    sent = sent && Send(writable_ ? "BEGIN READ WRITE" : "BEGIN READ ONLY");
    sent = sent && SendProgram(program, r->seconds);
    // Each statement on its own: one Parse takes one command. When one
    // fails, the server skips the rest up to the sync point.
    for (size_t i = 0; i < statements.size(); i++) {
        Push(i + 1 < statements.size() ? EARLIER : STATEMENT);
        sent = sent && Send(statements[i].c_str());
    }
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
    if (StatementDone(r.phase))
        return !r.backend_ends;
    if (r.canceled || r.phase == Phase::kQueued)
        return false;
    int took = 0;
    if (!LastTook(r.text, &took) || took >= kJoinBehindMs)
        return false;
    return i > 0 || now - r.at_head < std::chrono::milliseconds(kJoinBehindMs);
}

bool PostgresSession::LastTook(size_t text, int* ms) {
    Times& t = StatementTimes();
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.took_ms.find(text);
    if (it == t.took_ms.end())
        return false;
    *ms = it->second;
    return true;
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
        if (requests_[i].phase != Phase::kQueued)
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
        const std::vector<std::string> statements = std::move(r.statements);
        const std::string program = std::move(r.program);
        r.statements.clear();
        r.program.clear();
        Write(&r, statements, program);
        wrote = true;
    }
    if (wrote && !lost_)
        Flush();
    return wrote;
}

// --writable: the answer decides between commit and rollback, so this
// takes a second round trip. A write whose rows do not fit is undone.
void PostgresSession::SendEnding() {
    Request& r = requests_.front();
    if (!Move(&r, PhaseEvent::kEnd))
        return;
    r.keep = !r.answer.error && !r.gone;
    r.canceled = r.timed_out = false;
    r.step_ok = true;
    AtHead(Clock::now());
    bool sent = SendEnd(END, r.keep ? "COMMIT" : "ROLLBACK", true);
    flushing_ = true;
    if (!sent)
        Fail();
}

// Sends what libpq holds of the requests; what the server answered
// meanwhile is read too (a non-blocking PQconsumeInput sends as well), and
// looked at by the next read.
void PostgresSession::Flush() {
    const long long received = reads_.received;
    HoldReads();
    int rc = PQflush(conn_);
    if (rc == 0)
        flushing_ = false;
    else if (rc < 0 || PQconsumeInput(conn_) != 1)
        GiveUp();
    if (reads_.received != received)
        need_input_ = false;
}

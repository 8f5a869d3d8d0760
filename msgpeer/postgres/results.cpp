// What a session's pipeline brings back, read as it comes: the results of
// each step, the rows of the statement within the length of an answer, and
// a deadline on all of it. Nothing here waits: what has not come yet is
// waited for by the loop that resumes the request.
#include "msgpeer/postgres/pipeline.h"

#include "msgpeer/common/answer.h"
#include "msgpeer/common/limits.h"
#include "msgpeer/common/statement_time.h"
#include "msgpeer/postgres/messages.h"
#include "msgpeer/postgres/session.h"

#include <string.h>

#include <algorithm>
#include <string>

namespace {

// libpq's type oid of bytea.
const Oid kByteaOid = 17;
// The query-canceled SQLSTATE: a statement_timeout and a cancel alike.
const char kQueryCanceled[] = "57014";

void AppendBytea(std::string* out, const char* text, int len) {
    *out += "X'";
    for (int i = 2; i < len; i++) {
        char c = text[i];
        *out += (c >= 'a' && c <= 'f') ? (char)(c - 'a' + 'A') : c;
    }
    *out += '\'';
}

} // namespace

std::string ReadsUncountedNote() {
    return "libpq's reads cannot be counted in this build: a message from the PostgreSQL server "
           "is not held to " +
           std::to_string(kMessageMax) + " bytes";
}

// Before libpq reads: it may read no further than a message too big to
// hold. The wait for the next message whole begins at the first read after
// the last one came.
void PostgresSession::HoldReads() {
    if (mark_ < 0)
        mark_ = reads_.received;
    reads_.limit = mark_ + kMessageMax + 1;
}

// Reads the results of the requests in flight as far as they have come,
// within a bound of steps: each statement's make its answer. The
// statement at the head that outruns its time is canceled, and the session
// given up when it is broken, silent past its cancel, sending a message
// too big to hold, or has no one to answer, or when libpq fails.
void PostgresSession::Read(Clock::time_point now) {
    Turn turn;
    need_input_ = false;
    more_ = false;
    while (!lost_ && !sent_.empty()) {
        if (turn.steps++ == kSessionStepsPerTurn) {
            more_ = true;
            break;
        }
        Request& r = requests_.front();
        if (sent_.front().step == STATEMENT && r.phase != Phase::kStatement && !BeginStatement(&r))
            continue;
        if (sent_.front().step == EARLIER && !sent_.front().begun) {
            // Its rows are dropped one by one, never held whole.
            sent_.front().begun = true;
            PQsetSingleRowMode(conn_);
            r.statement++;
        }
        if (copy_out_) {
            if (DropCopyData())
                continue;
        } else if (PQisBusy(conn_) == 0) {
            TakeNextResult(&turn);
            continue;
        }
        if (TooBigToHold(&r))
            continue;
        if (!ReadMore(&turn))
            break;
    }
    if (lost_ || sent_.empty())
        return;
    WatchHead(now);
}

// The statement's step begins: its rows come one by one. False when the
// request was not at that stage (the session is given up).
bool PostgresSession::BeginStatement(Request* r) {
    if (!Move(r, PhaseEvent::kStatementBegins))
        return false;
    PQsetSingleRowMode(conn_);
    copy_out_ = r->empty_query = false;
    r->statement++;
    if (r->failed_at == 0) { // else the error of the one that failed stays
        r->error.clear();
        r->state.clear();
    }
    return true;
}

// A COPY to the client is read and dropped until it ends. Whether it took
// something (a row, the end, or a failure that gives the session up);
// false while the next row has not come whole.
bool PostgresSession::DropCopyData() {
    char* buf = nullptr;
    int n = PQgetCopyData(conn_, &buf, 1);
    if (buf != nullptr)
        PQfreemem(buf);
    if (n > 0) {
        mark_ = -1; // a whole message
        return true;
    }
    if (n == -1) {
        copy_out_ = false; // the end: the results follow
        return true;
    }
    if (n < 0) {
        // libpq could not hand the row over (out of memory), and would fail
        // on it again at every call.
        GiveUp();
        return true;
    }
    return false;
}

// A result that libpq holds whole: the wait for the next message begins
// again.
void PostgresSession::TakeNextResult(Turn* turn) {
    PGresult* res = PQgetResult(conn_);
    mark_ = -1;
    notices_seen_ = notices_;
    turn->fresh = false;
    TakeResult(res);
}

// Whether what libpq holds of the next message has grown too big to hold:
// libpq keeps all of it before it hands over anything. libpq reads no
// further, and the session is given up.
bool PostgresSession::TooBigToHold(Request* r) {
    // Every notice starts the count again: it was a whole message.
    if (notices_ != notices_seen_) {
        mark_ = -1;
        notices_seen_ = notices_;
    }
    if (mark_ < 0 || reads_.received - mark_ <= kMessageMax)
        return false;
    r->too_long = true;
    GiveUp();
    return true;
}

// More is read while the last read left some behind, up to a bound: a
// stream of notices or dropped rows yields no result. Whether it read
// (the turn goes on); false once the turn stops here.
bool PostgresSession::ReadMore(Turn* turn) {
    const bool more_input = !turn->fresh || BytesWaiting(fd_) > 0;
    if (more_input && turn->reads < kSessionReadsPerTurn) {
        turn->reads++;
        turn->fresh = true;
        HoldReads();
        if (PQconsumeInput(conn_) != 1)
            GiveUp();
        return true;
    }
    more_ = more_input;
    need_input_ = !more_;
    return false;
}

// What the time and the client ask of the request at the head, once its
// results are read as far as they have come.
void PostgresSession::WatchHead(Clock::time_point now) {
    Request& r = requests_.front();
    // A statement that no one waits for: its backend is ended rather than
    // left to run, or, with requests written behind it, which run here all
    // the same, it is canceled.
    if (r.gone && !r.answered && requests_.size() == 1) {
        GiveUp();
        return;
    }
    if (r.gone && !r.answered && InRequestRound(r.phase))
        Cancel();
    if (Unwritten() && now - r.at_head >= std::chrono::milliseconds(kHoldBehindMs))
        HandBack(true);
    if (now >= r.deadline) {
        if (r.canceled || r.dropped || r.phase == Phase::kResetting) {
            GiveUp();
            return;
        }
        r.timed_out = true;
        Cancel();
        r.deadline = now + std::chrono::milliseconds(kCancelWaitMs);
    }
}

// One result of the request at the head, or the null that ends a step.
void PostgresSession::TakeResult(PGresult* res) {
    Request& r = requests_.front();
    const Step step = sent_.front().step;
    if (res == nullptr) {
        if (step == STATEMENT)
            EndStatement();
        else
            EndStep();
        return;
    }
    const ExecStatusType st = PQresultStatus(res);
    if (step == STATEMENT || step == EARLIER) {
        TakeStatementResult(&r, step, res);
        return;
    }
    if (st != PGRES_COMMAND_OK && st != PGRES_PIPELINE_SYNC && r.step_ok) {
        r.step_ok = false;
        if (step == END) {
            const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
            r.end_error = primary != nullptr ? primary : FirstLine(PQresultErrorMessage(res));
        }
    }
    PQclear(res);
    if (st == PGRES_PIPELINE_SYNC)
        EndStep(); // no null follows a sync
}

// One result of a statement of the request at the head: the last one's
// (STATEMENT) make its answer, an earlier one's only its error.
void PostgresSession::TakeStatementResult(Request* request, Step step, PGresult* res) {
    Request& r = *request;
    const ExecStatusType st = PQresultStatus(res);
    switch (st) {
    case PGRES_SINGLE_TUPLE:
        if (step == STATEMENT && !r.dropped && !r.too_long && !AppendRow(&r, res)) {
            r.too_long = true;
            Cancel(); // the rest is never fetched
        }
        break;
    case PGRES_EMPTY_QUERY:
        r.empty_query = step == STATEMENT;
        break;
    case PGRES_COPY_IN:
        // Never at a client's command: no data comes from serve. Read-only,
        // the server refuses it before it asks; were it to, the sync point
        // that the copy swallows would leave the pipeline out of step.
        PQputCopyEnd(conn_, "msgpeer sends no COPY data");
        if (!writable_)
            GiveUp();
        break;
    case PGRES_COPY_OUT:
        if (r.error.empty()) {
            r.error = "COPY to the client is not supported";
            r.failed_at = r.statement;
        }
        if (!r.dropped)
            Cancel();
        copy_out_ = true;
        break;
    case PGRES_FATAL_ERROR:
    case PGRES_NONFATAL_ERROR:
        if (r.error.empty()) {
            const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
            r.error = primary != nullptr ? primary : FirstLine(PQresultErrorMessage(res));
            const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
            r.state = state != nullptr ? state : "";
            r.failed_at = r.statement;
        }
        {
            // The backend ends after it (terminated, shut down): nothing
            // more is written to it.
            const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
            if (severity != nullptr &&
                (strcmp(severity, "FATAL") == 0 || strcmp(severity, "PANIC") == 0))
                r.backend_ends = true;
        }
        break;
    case PGRES_PIPELINE_ABORTED:
        if (r.error.empty())
            r.error = "the transaction around the statement failed";
        break;
    case PGRES_COMMAND_OK:
        if (strcmp(PQcmdStatus(res), "PREPARE TRANSACTION") == 0 && !prepared_) {
            // Rolled back off the loop once nothing else is in flight.
            prepared_ = true;
            prepared_since_ = r.start;
            HandBack(false);
        }
        break;
    default:
        break;
    }
    PQclear(res);
}

// A step other than the statement has all its results.
void PostgresSession::EndStep() {
    Request& r = requests_.front();
    const Sent sent = sent_.front();
    if (PQstatus(conn_) == CONNECTION_BAD) {
        GiveUp();
        return;
    }
    if ((sent.step == RESET || sent.step == END) && !r.step_ok) {
        // Nothing else runs on the session until it is reset; what was
        // written behind runs on a session that may hold another's state.
        reset_needed_ = true;
        FailBehind(kUnresetMayHaveRun);
    }
    if (sent.step == END && !r.step_ok && r.end_error.empty())
        r.end_error = "the transaction could not be ended";
    sent_.pop_front();
    r.step_ok = true;
    // Read-only, the answer is whole at the statement's sync point: it goes
    // out while the rollback and reset run.
    if (sent.step == SYNC && !writable_ && StatementDone(r.phase) && !r.dropped && !r.canceled)
        Emit(&r, r.answer);
    if (sent.last)
        EndRequest();
}

// The statement's results are in: its rows, or its error, make the answer.
void PostgresSession::EndStatement() {
    Request& r = requests_.front();
    if (r.too_long)
        r.answer = ErrorAnswer(kTooLong);
    else if (!r.error.empty() && r.state == kQueryCanceled && cancel_ && !r.canceled)
        r.answer = ErrorAnswer(kCanceledMayHaveRun); // a cancel meant for one before it
    else if (!r.error.empty() && (r.timed_out || r.state == kQueryCanceled))
        r.answer = ErrorAnswer(StatementTimedOut(r.seconds)); // the server's, or serve's own
    else if (!r.error.empty() && r.count > 1 && r.failed_at > 0)
        r.answer = ErrorAnswer("statement " + std::to_string(r.failed_at) + ": " + r.error);
    else if (!r.error.empty())
        r.answer = ErrorAnswer(r.error);
    else if (r.empty_query)
        r.answer = ErrorAnswer(kNoStatement);
    else
        r.answer = RowsAnswer(r.rows);
    if (!Move(&r, PhaseEvent::kStatementEnds))
        return;
    const Clock::time_point now = Clock::now();
    // One that serve had to stop counts as long, however soon it stopped.
    Took(r.text,
         r.canceled || r.timed_out
             ? r.seconds * 1000
             : (int)std::min<long long>(
                   std::chrono::duration_cast<std::chrono::milliseconds>(now - r.at_head).count(),
                   r.seconds * 1000));
    r.deadline = now + std::chrono::seconds(r.seconds) + std::chrono::milliseconds(kGraceMs);
    sent_.pop_front();
    r.step_ok = true;
    WriteNext(); // the one behind, while the rollback and reset run
}

// Adds one row to the answer; false once the rows no longer fit.
bool PostgresSession::AppendRow(Request* r, const PGresult* res) {
    std::string& rows = r->rows;
    if (!r->first_row)
        rows += '\n';
    r->first_row = false;
    int columns = PQnfields(res);
    for (int i = 0; i < columns; i++) {
        if (i > 0)
            rows += '\t';
        if (rows.size() > kAnswerMax)
            return false;
        if (PQgetisnull(res, 0, i))
            continue;
        const char* value = PQgetvalue(res, 0, i);
        int len = PQgetlength(res, 0, i);
        // Rendering never makes a value shorter, nor does X'...' a bytea.
        if (rows.size() + (size_t)len > kAnswerMax)
            return false;
        if (PQftype(res, i) == kByteaOid && len >= 2 && value[0] == '\\' && value[1] == 'x')
            AppendBytea(&rows, value, len);
        else
            rows += Rendered(std::string(value, (size_t)len), 0);
    }
    return rows.size() <= kAnswerMax;
}

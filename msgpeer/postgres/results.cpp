// What a session's pipeline brings back, read as it comes: the results of
// each step, the rows of the statement within the length of an answer, and
// a deadline on all of it.
#include "msgpeer/postgres/pipeline.h"

#include "msgpeer/answer.h"
#include "msgpeer/postgres/messages.h"
#include "msgpeer/postgres/session.h"
#include "msgpeer/postgres/tcp_bytes.h"

#include <errno.h>
#include <poll.h>
#include <string.h>

#include <algorithm>
#include <string>

namespace {

// The most a single message from the server may carry before serve has
// seen it whole: libpq would hold all of it in memory at once.
const long long kMessageMax = 4 << 20;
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

// Waits until libpq has a result to hand over, reading what comes.
PostgresSession::Wait PostgresSession::AwaitResult(Clock::time_point deadline) {
    long long mark = -1;
    unsigned long long notices_seen = notices_;
    while (PQisBusy(conn_)) {
        long long ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (ms <= 0)
            return LATE;
        // The client's end is looked at now and then beside the server.
        struct pollfd p;
        p.fd = fd_;
        p.events = POLLIN;
        p.revents = 0;
        int rc =
            poll(&p, 1, (int)std::min<long long>(ms, client_ != nullptr ? kClientLookMs : 1000));
        if (rc < 0 && errno != EINTR)
            return BROKEN;
        if (client_ != nullptr && client_->gone)
            return CLIENT_GONE;
        if (rc <= 0 || p.revents == 0)
            continue;
        if (PQconsumeInput(conn_) != 1)
            return BROKEN;
        // A message too big to hold: libpq keeps all of it before it hands
        // over anything. Only a result that takes more than one read is
        // looked at. (A server that sends faster than serve reads, as one
        // on the same machine may, can still fill one read with a whole
        // value, up to its own limit of 1 GB.)
        // Every notice starts the count again: it was a whole message.
        if (PQisBusy(conn_)) {
            long long got = BytesReceived(fd_);
            if (mark < 0 || notices_ != notices_seen)
                mark = got;
            else if (got - mark > kMessageMax)
                return OVERSIZED;
            notices_seen = notices_;
        }
    }
    return READY;
}

// The next result of the request; null when the pipeline has none left to
// give at this point (the end of a step), or when the session broke (then
// lost_ is set). Cancels a statement that outruns its time.
PGresult* PostgresSession::NextResult(Clock::time_point* deadline) {
    for (;;) {
        Wait w = AwaitResult(*deadline);
        if (w == READY)
            return PQgetResult(conn_);
        if (w == LATE && !canceled_) {
            timed_out_ = true;
            Cancel();
            *deadline = Clock::now() + std::chrono::milliseconds(kCancelWaitMs);
            continue;
        }
        // The session is given up: broken, silent past its cancel, sending
        // a message too big to hold, or with no one to answer.
        too_long_ = too_long_ || w == OVERSIZED;
        GiveUp();
        return nullptr;
    }
}

// Adds one row to the answer; false once the rows no longer fit.
bool PostgresSession::AppendRow(const PGresult* r) {
    if (!first_row_)
        rows_ += '\n';
    first_row_ = false;
    int columns = PQnfields(r);
    for (int i = 0; i < columns; i++) {
        if (i > 0)
            rows_ += '\t';
        if (rows_.size() > kAnswerMax)
            return false;
        if (PQgetisnull(r, 0, i))
            continue;
        const char* value = PQgetvalue(r, 0, i);
        int len = PQgetlength(r, 0, i);
        // Rendering never makes a value shorter, nor does X'...' a bytea.
        if (rows_.size() + (size_t)len > kAnswerMax)
            return false;
        if (PQftype(r, i) == kByteaOid && len >= 2 && value[0] == '\\' && value[1] == 'x')
            AppendBytea(&rows_, value, len);
        else
            rows_ += Rendered(std::string(value, (size_t)len), 0);
    }
    return rows_.size() <= kAnswerMax;
}

// Reads and drops what a COPY to the client sends until it ends, within the
// deadline.
void PostgresSession::DropCopyData(Clock::time_point deadline) {
    for (;;) {
        char* buf = nullptr;
        int n = PQgetCopyData(conn_, &buf, 1);
        if (buf != nullptr)
            PQfreemem(buf);
        if (n > 0)
            continue;
        if (n < 0)
            return; // the end of the copy, or a failure that the results show
        long long ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        struct pollfd p;
        p.fd = fd_;
        p.events = POLLIN;
        p.revents = 0;
        if (ms <= 0 || poll(&p, 1, (int)std::min<long long>(ms, 1000)) < 0 ||
            PQconsumeInput(conn_) != 1) {
            GiveUp();
            return;
        }
    }
}

// The statement's results: its rows, one at a time, or its error.
void PostgresSession::TakeStatement(Answer* answer) {
    Clock::time_point deadline =
        started_ + std::chrono::milliseconds(kSessionStatementMs + kGraceMs);
    PQsetSingleRowMode(conn_);
    bool empty_query = false;
    std::string error;
    const char* state = nullptr;
    std::string state_text;
    for (;;) {
        PGresult* r = NextResult(&deadline);
        if (r == nullptr)
            break;
        switch (PQresultStatus(r)) {
        case PGRES_SINGLE_TUPLE:
            if (!too_long_ && !AppendRow(r)) {
                too_long_ = true;
                Cancel(); // the rest is never fetched
            }
            break;
        case PGRES_EMPTY_QUERY:
            empty_query = true;
            break;
        case PGRES_COPY_IN:
            // Never at a client's command: no data comes from serve.
            PQputCopyEnd(conn_, "msgpeer sends no COPY data");
            break;
        case PGRES_COPY_OUT:
            error = "COPY to the client is not supported";
            Cancel();
            DropCopyData(deadline);
            break;
        case PGRES_FATAL_ERROR:
        case PGRES_NONFATAL_ERROR:
            if (error.empty()) {
                const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
                error = primary != nullptr ? primary : FirstLine(PQresultErrorMessage(r));
                state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
                state_text = state != nullptr ? state : "";
            }
            break;
        case PGRES_PIPELINE_ABORTED:
            if (error.empty())
                error = "the transaction around the statement failed";
            break;
        case PGRES_COMMAND_OK:
            if (strcmp(PQcmdStatus(r), "PREPARE TRANSACTION") == 0)
                prepared_ = true;
            break;
        default:
            break;
        }
        PQclear(r);
    }
    if (lost_)
        *answer = Broken();
    else if (too_long_)
        *answer = ErrorAnswer(kTooLong);
    else if (!error.empty() && (timed_out_ || state_text == kQueryCanceled))
        *answer = ErrorAnswer(kInterrupted); // the statement limit, or serve's own cancel past it
    else if (!error.empty())
        *answer = ErrorAnswer(error);
    else if (empty_query)
        *answer = ErrorAnswer("no SQL statement in the request");
    else
        *answer = RowsAnswer(rows_);
}

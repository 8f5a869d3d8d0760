// What a session's pipeline brings back, read as it comes: the results of
// each step, the rows of the statement within the length of an answer, and
// a deadline on all of it. Nothing here waits: what has not come yet is
// waited for by the loop that resumes the request.
#include "msgpeer/postgres/pipeline.h"

#include "msgpeer/answer.h"
#include "msgpeer/postgres/messages.h"
#include "msgpeer/postgres/session.h"
#include "msgpeer/postgres/tcp_bytes.h"

#include <string.h>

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

// Sends what libpq holds of the round trip; false while it waits, for room
// to send the rest or, once all is sent, for the answer.
bool PostgresSession::Flush(Clock::time_point now) {
    int rc = PQflush(conn_);
    if (rc == 0) {
        // Sent: nothing can have come back yet worth a read that finds
        // none, so the request waits for the answer's first bytes.
        phase_ = READING;
        return false;
    }
    // The server may answer the first steps while the rest goes: that is
    // read too (a non-blocking PQconsumeInput sends as well).
    if (rc < 0 || PQconsumeInput(conn_) != 1) {
        GiveUp();
        EndRound(true);
        return true;
    }
    if (now >= deadline_) {
        timed_out_ = true;
        GiveUp();
        EndRound(true);
        return true;
    }
    return false;
}

// Reads the round's results as far as they have come: the statement's make
// the answer. False while it waits for more. A statement that outruns its
// time is canceled, and the session given up when it is broken, silent
// past its cancel, sending a message too big to hold, or has no one to
// answer.
bool PostgresSession::Read(Clock::time_point now) {
    int reads = 0;
    bool fresh = false; // input read since the last result
    for (;;) {
        if (lost_) {
            EndRound(true);
            return true;
        }
        if (step_ == steps_.size()) {
            EndRound(false);
            return true;
        }
        if (steps_[step_] == STATEMENT && !statement_begun_) {
            statement_begun_ = true;
            PQsetSingleRowMode(conn_);
            deadline_ = started_ + std::chrono::milliseconds(kSessionStatementMs + kGraceMs);
            copy_out_ = empty_query_ = false;
            error_.clear();
            state_.clear();
        }
        bool waiting;
        if (copy_out_) {
            // Read and dropped until the copy ends.
            char* buf = nullptr;
            int n = PQgetCopyData(conn_, &buf, 1);
            if (buf != nullptr)
                PQfreemem(buf);
            if (n != 0) {
                copy_out_ = copy_out_ && n > 0; // the end, or a failure that the results show
                continue;
            }
            waiting = true;
        } else {
            waiting = PQisBusy(conn_) != 0;
        }
        if (!waiting) {
            PGresult* r = PQgetResult(conn_);
            mark_ = -1;
            notices_seen_ = notices_;
            fresh = false;
            TakeResult(r);
            continue;
        }
        // More is read while the last read left some behind, up to a
        // bound: a stream of notices or dropped rows yields no result.
        if ((!fresh || BytesWaiting(fd_) > 0) && reads < kSessionReadsPerTurn) {
            reads++;
            fresh = true;
            if (PQconsumeInput(conn_) != 1) {
                GiveUp();
                continue;
            }
            // A message too big to hold: libpq keeps all of it before it
            // hands over anything. Only a result that takes more than one
            // read is looked at. (A server that sends faster than serve
            // reads, as one on the same machine may, can still fill one
            // read with a whole value, up to its own limit of 1 GB.) Every
            // notice starts the count again: it was a whole message.
            if (!copy_out_ && PQisBusy(conn_)) {
                long long got = BytesReceived(fd_);
                if (mark_ < 0 || notices_ != notices_seen_) {
                    mark_ = got;
                } else if (got - mark_ > kMessageMax) {
                    too_long_ = true;
                    GiveUp();
                }
                notices_seen_ = notices_;
            }
            continue;
        }
        if (client_gone_) {
            GiveUp();
            continue;
        }
        if (now >= deadline_) {
            if (canceled_) {
                GiveUp();
                continue;
            }
            timed_out_ = true;
            Cancel();
            deadline_ = now + std::chrono::milliseconds(kCancelWaitMs);
        }
        return false;
    }
}

// One result of the round, or the null that ends a step.
void PostgresSession::TakeResult(PGresult* r) {
    const Step step = steps_[step_];
    if (r == nullptr) {
        if (step == STATEMENT)
            EndStatement();
        else
            EndStep();
        return;
    }
    const ExecStatusType st = PQresultStatus(r);
    if (step != STATEMENT) {
        if (st != PGRES_COMMAND_OK && st != PGRES_PIPELINE_SYNC && step_ok_) {
            step_ok_ = false;
            if (step == END) {
                const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
                end_error_ = primary != nullptr ? primary : FirstLine(PQresultErrorMessage(r));
            }
        }
        PQclear(r);
        if (st == PGRES_PIPELINE_SYNC)
            EndStep(); // no null follows a sync
        return;
    }
    switch (st) {
    case PGRES_SINGLE_TUPLE:
        if (!too_long_ && !AppendRow(r)) {
            too_long_ = true;
            Cancel(); // the rest is never fetched
        }
        break;
    case PGRES_EMPTY_QUERY:
        empty_query_ = true;
        break;
    case PGRES_COPY_IN:
        // Never at a client's command: no data comes from serve.
        PQputCopyEnd(conn_, "msgpeer sends no COPY data");
        break;
    case PGRES_COPY_OUT:
        error_ = "COPY to the client is not supported";
        Cancel();
        copy_out_ = true;
        break;
    case PGRES_FATAL_ERROR:
    case PGRES_NONFATAL_ERROR:
        if (error_.empty()) {
            const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
            error_ = primary != nullptr ? primary : FirstLine(PQresultErrorMessage(r));
            const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
            state_ = state != nullptr ? state : "";
        }
        break;
    case PGRES_PIPELINE_ABORTED:
        if (error_.empty())
            error_ = "the transaction around the statement failed";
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

// A step other than the statement has all its results.
void PostgresSession::EndStep() {
    const Step step = steps_[step_];
    if (PQstatus(conn_) == CONNECTION_BAD) {
        GiveUp();
        return;
    }
    if ((step == RESET || step == END) && !step_ok_)
        reset_needed_ = true;
    if (step == END && !step_ok_ && end_error_.empty())
        end_error_ = "the transaction could not be ended";
    step_++;
    step_ok_ = true;
}

// The statement's results are in: its rows, or its error, make the answer.
void PostgresSession::EndStatement() {
    if (too_long_)
        answer_ = ErrorAnswer(kTooLong);
    else if (!error_.empty() && (timed_out_ || state_ == kQueryCanceled))
        answer_ = ErrorAnswer(kInterrupted); // the statement limit, or serve's own cancel past it
    else if (!error_.empty())
        answer_ = ErrorAnswer(error_);
    else if (empty_query_)
        answer_ = ErrorAnswer("no SQL statement in the request");
    else
        answer_ = RowsAnswer(rows_);
    deadline_ = Clock::now() + std::chrono::milliseconds(kSessionStatementMs + kGraceMs);
    step_++;
    step_ok_ = true;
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

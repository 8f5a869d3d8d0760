// One database session with the PostgreSQL server, for one protocol
// connection: each request runs in a transaction of its own that is rolled
// back unless the server was started --writable, sent through libpq's
// pipeline in as few round trips as it takes, within a deadline. A
// statement given up has its backend ended. A request never blocks the
// thread that drives it, but for one seldom step that it asks to run off
// its loop (RollBackPrepared).
#include "msgpeer/postgres/session.h"

#include "msgpeer/answer.h"
#include "msgpeer/postgres/keywords.h"
#include "msgpeer/postgres/messages.h"
#include "msgpeer/postgres/pipeline.h"
#include "msgpeer/postgres/statement_words.h"

#include "platform/console.h"
#include "platform/secret.h"

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// How long one try at ending a given-up statement's backend may take to
// connect.
const char kEndBackendConnectTimeout[] = "5";

} // namespace

bool PostgresSession::Send(const char* sql) {
    return PQsendQueryParams(conn_, sql, 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
}

bool PostgresSession::SendSync() { return PQpipelineSync(conn_) == 1; }

// The client's program as the server's application_name, for this
// transaction alone.
bool PostgresSession::SendProgram() {
    const char* values[] = {program_.c_str()};
    return PQsendQueryParams(conn_, "select pg_catalog.set_config('application_name', $1, true)", 1,
                             nullptr, values, nullptr, nullptr, 0) == 1;
}

// What a request may have left on the session goes: DISCARD ALL drops what
// outlives a rollback (advisory locks, prepared statements, cursors,
// temporary tables, settings, channels, sequences' values), and links the
// connections that extensions hold beyond it.
bool PostgresSession::SendReset() {
    steps_.push_back(RESET);
    if (!Send("DISCARD ALL"))
        return false;
    if (links_.empty())
        return true;
    steps_.push_back(RESET);
    return Send(links_.c_str());
}

void PostgresSession::Cancel() {
    if (canceled_)
        return;
    canceled_ = true;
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
    int pid = PQbackendPID(conn_);
    if (pid <= 0 || backend_start_.empty()) {
        plat_printf("a statement given up: its backend could not be named, so it is left to "
                    "stop once it finds serve gone\n");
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
    OffThread([k, pid, started] { EndBackend(*k, pid, started); });
}

// The answer for a session that broke: libpq's own message.
Answer PostgresSession::Broken() {
    GiveUp();
    if (timed_out_)
        return ErrorAnswer(kInterrupted);
    if (too_long_)
        return ErrorAnswer(kTooLong);
    return ErrorAnswer(FirstLine(PQerrorMessage(conn_)));
}

// Rolls back what a request prepared for two phases (PREPARE TRANSACTION),
// which would outlive it: the prepared transactions of this role and
// database from the time of the request. A backstop: such a request is
// refused before it is sent.
void PostgresSession::RollBackPrepared(Clock::time_point since) {
    prepared_ = false;
    if (PQexitPipelineMode(conn_) != 1) {
        GiveUp();
        return;
    }
    long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count() + 1000;
    std::string window = std::to_string(ms) + " milliseconds";
    const char* values[] = {window.c_str()};
    PGresult* r = PQexecParams(conn_,
                               "select gid from pg_catalog.pg_prepared_xacts "
                               "where owner = current_user "
                               "and database = pg_catalog.current_database() "
                               "and prepared >= pg_catalog.now() - $1::pg_catalog.interval",
                               1, nullptr, values, nullptr, nullptr, 0);
    for (int row = 0; PQresultStatus(r) == PGRES_TUPLES_OK && row < PQntuples(r); row++) {
        std::string gid = PQgetvalue(r, row, 0);
        char* literal = PQescapeLiteral(conn_, gid.c_str(), gid.size());
        if (literal == nullptr)
            continue;
        PGresult* done = PQexec(conn_, ("ROLLBACK PREPARED " + std::string(literal)).c_str());
        PQfreemem(literal);
        bool ok = PQresultStatus(done) == PGRES_COMMAND_OK;
        plat_printf("a request prepared its transaction %s: %s\n", Rendered(gid, 0).c_str(),
                    ok ? "rolled back" : "could not be rolled back");
        PQclear(done);
    }
    PQclear(r);
    if (PQenterPipelineMode(conn_) != 1)
        GiveUp();
}

void PostgresSession::Finish(const Answer& answer) {
    answer_ = answer;
    phase_ = DONE;
}

// Starts reading a round trip's results once it is sent.
void PostgresSession::BeginRound(Round round) {
    round_ = round;
    step_ = 0;
    step_ok_ = true;
    mark_ = -1;
    notices_seen_ = notices_;
    deadline_ = started_ + std::chrono::milliseconds(kSessionStatementMs + kGraceMs);
    phase_ = SENDING;
}

void PostgresSession::Start(const std::string& sql) {
    client_gone_ = false;
    answer_ = Answer();
    if (lost_) {
        Finish(ErrorAnswer("the database session was lost"));
        return;
    }
    if (PreparesTransaction(sql)) {
        Finish(ErrorAnswer("PREPARE TRANSACTION is refused: a prepared transaction outlives "
                           "the request"));
        return;
    }
    request_start_ = started_ = Clock::now();
    prepared_ = false;
    canceled_ = too_long_ = timed_out_ = false;
    rows_.clear();
    end_error_.clear();
    first_row_ = true;
    statement_begun_ = false;
    steps_.clear();

    // A request before that left a transaction open or a reset undone: that
    // goes first, in the same round trip.
    bool sent = true;
    if (reset_needed_ || PQtransactionStatus(conn_) != PQTRANS_IDLE) {
        reset_needed_ = false;
        steps_.push_back(RESET);
        sent = Send("ROLLBACK") && SendReset() && SendSync();
        steps_.push_back(SYNC);
    }
    const char* begin = writable_ ? "BEGIN READ WRITE" : "BEGIN READ ONLY";
    sent = sent && Send(begin);
    steps_.push_back(BEGIN);
    if (!program_.empty()) {
        sent = sent && SendProgram();
        steps_.push_back(BEGIN);
    }
    sent = sent && Send(sql.c_str());
    steps_.push_back(STATEMENT);
    if (!writable_) {
        // Never a commit: lo_import or set_config take effect even in a
        // read-only transaction. DISCARD ALL drops what outlives a
        // rollback (advisory locks, prepared statements, settings). All in
        // one round trip; when the statement fails, the server skips the
        // rest and the reset takes a second one.
        steps_.push_back(END);
        sent = sent && Send("ROLLBACK") && SendReset();
    }
    sent = sent && SendSync();
    steps_.push_back(SYNC);
    if (!sent) {
        Finish(Broken());
        return;
    }
    BeginRound(REQUEST);
}

Progress PostgresSession::Resume(bool client_gone, Answer* answer) {
    client_gone_ = client_gone_ || client_gone;
    for (;;) {
        const Clock::time_point now = Clock::now();
        switch (phase_) {
        case SENDING:
            if (!Flush(now))
                return Progress::kWait;
            break;
        case READING:
            if (!Read(now))
                return Progress::kWait;
            break;
        case SETTLING:
            if (!Settle(now))
                return Progress::kWait;
            break;
        case OFF_LOOP:
            return Progress::kOffLoop;
        case IDLE: // never: a request is resumed only once started
        case DONE:
            phase_ = IDLE;
            *answer = std::move(answer_);
            return Progress::kDone;
        }
    }
}

// The round's results are read: broken when the session broke on the way
// (it is given up then).
void PostgresSession::EndRound(bool broken) {
    switch (round_) {
    case REQUEST:
        if (broken) {
            Finish(Broken());
            return;
        }
        break;
    case ENDING:
        if (broken) {
            Finish(keep_ ? Broken() : answer_);
            return;
        }
        if (keep_ && !end_error_.empty())
            answer_ = ErrorAnswer(end_error_);
        break;
    case RESETTING:
        break;
    }
    phase_ = SETTLING;
}

// Whether the request's cancel, if it sent one, has reached the server: one
// still on its way could hit the next statement instead, and the session is
// given up then. False while it waits.
bool PostgresSession::Settle(Clock::time_point now) {
    bool settled = true;
    if (cancel_) {
        const Clock::time_point by = cancel_sent_ + std::chrono::milliseconds(kCancelWaitMs);
        bool done = DoneBy(cancel_.get(), Clock::time_point::min());
        if (!done && now < by) {
            deadline_ = std::min(by, now + std::chrono::milliseconds(kCancelLookMs));
            return false;
        }
        cancel_.reset();
        if (!done)
            GiveUp();
        settled = done;
    }
    if (!settled && round_ != RESETTING)
        Finish(ErrorAnswer(kInterrupted));
    else if (round_ == REQUEST && prepared_)
        phase_ = OFF_LOOP; // RunOffLoop goes on
    else
        AfterRound(round_);
    return true;
}

// A backstop that blocks: on a thread of its own, the session handed over.
void PostgresSession::RunOffLoop() {
    PQsetnonblocking(conn_, 0);
    RollBackPrepared(request_start_);
    if (PQsetnonblocking(conn_, 1) != 0)
        GiveUp();
    AfterRound(REQUEST);
}

// What follows a round that ended well (and settled its cancel).
void PostgresSession::AfterRound(Round round) {
    if (round == REQUEST) {
        if (lost_) {
            Finish(ErrorAnswer("the database session was lost"));
            return;
        }
        if (writable_) {
            // The answer decides between commit and rollback, so this
            // takes a second round trip. A write whose rows do not fit is
            // undone.
            keep_ = !answer_.error;
            started_ = Clock::now();
            canceled_ = timed_out_ = false;
            steps_.assign(1, END);
            bool sent = Send(keep_ ? "COMMIT" : "ROLLBACK") && SendReset() && SendSync();
            steps_.push_back(SYNC);
            if (!sent) {
                Finish(Broken());
                return;
            }
            BeginRound(ENDING);
            return;
        }
    }
    if (round != RESETTING && reset_needed_) {
        // The session is rolled back and reset in a round trip of its own;
        // when that fails too, the next request tries again first.
        reset_needed_ = false;
        started_ = Clock::now();
        canceled_ = timed_out_ = false;
        steps_.assign(1, RESET);
        bool sent = Send("ROLLBACK") && SendReset() && SendSync();
        steps_.push_back(SYNC);
        if (!sent) {
            lost_ = true;
            phase_ = DONE;
            return;
        }
        BeginRound(RESETTING);
        return;
    }
    phase_ = DONE;
}

std::unique_ptr<Database> NewPostgresSession(PGconn* conn, const std::string& backend_start,
                                             const std::string& links, bool writable) {
    return std::unique_ptr<Database>(new PostgresSession(conn, backend_start, links, writable));
}

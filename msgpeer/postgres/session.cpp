// One database session with the PostgreSQL server, for one protocol
// connection: each request runs in a transaction of its own that is rolled
// back unless the server was started --writable, sent through libpq's
// pipeline in as few round trips as it takes, within a deadline. A
// statement given up has its backend ended.
#include "msgpeer/postgres/session.h"

#include "msgpeer/answer.h"
#include "msgpeer/postgres/keywords.h"
#include "msgpeer/postgres/messages.h"
#include "msgpeer/postgres/pipeline.h"
#include "msgpeer/postgres/statement_words.h"

#include "platform/console.h"
#include "platform/secret.h"

#include <string.h>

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
bool PostgresSession::SendReset(std::vector<Step>* steps) {
    steps->push_back(RESET);
    if (!Send("DISCARD ALL"))
        return false;
    if (links_.empty())
        return true;
    steps->push_back(RESET);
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

// Whether the request's cancel, if it sent one, has reached the server: one
// still on its way could hit the next statement instead, and the session is
// given up then.
bool PostgresSession::CancelSettled() {
    if (!cancel_)
        return true;
    bool done = DoneBy(cancel_.get(), cancel_sent_ + std::chrono::milliseconds(kCancelWaitMs));
    cancel_.reset();
    if (!done)
        GiveUp();
    return done;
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

// Reads the results of the steps sent; the statement's make the answer.
// False when the session broke (the answer then says why).
bool PostgresSession::Collect(const std::vector<Step>& steps, Answer* answer) {
    Clock::time_point deadline =
        started_ + std::chrono::milliseconds(kSessionStatementMs + kGraceMs);
    for (Step step : steps) {
        if (step == STATEMENT) {
            TakeStatement(answer);
            if (lost_)
                return false;
            deadline = Clock::now() + std::chrono::milliseconds(kSessionStatementMs + kGraceMs);
            continue;
        }
        bool ok = true;
        for (;;) {
            PGresult* r = NextResult(&deadline);
            if (r == nullptr)
                break;
            ExecStatusType st = PQresultStatus(r);
            if (st != PGRES_COMMAND_OK && st != PGRES_PIPELINE_SYNC && ok) {
                ok = false;
                if (step == END) {
                    const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
                    end_error_ = primary != nullptr ? primary : FirstLine(PQresultErrorMessage(r));
                }
            }
            PQclear(r);
            if (st == PGRES_PIPELINE_SYNC)
                break; // no null follows a sync
        }
        if (lost_ || PQstatus(conn_) == CONNECTION_BAD) {
            *answer = Broken();
            return false;
        }
        if ((step == RESET || step == END) && !ok)
            reset_needed_ = true;
        if (step == END && !ok && end_error_.empty())
            end_error_ = "the transaction could not be ended";
    }
    return true;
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

// Rolls the session back and resets it, in a round trip of its own; when
// that fails too, the next request tries again first.
void PostgresSession::Reset() {
    reset_needed_ = false;
    started_ = Clock::now();
    canceled_ = timed_out_ = false;
    Answer broken;
    std::vector<Step> steps = {RESET};
    if (!(Send("ROLLBACK") && SendReset(&steps) && SendSync()))
        lost_ = true;
    steps.push_back(SYNC);
    if (!lost_)
        Collect(steps, &broken);
}

Answer PostgresSession::Run(const std::string& sql, ClientWatch* client) {
    struct Watching {
        ClientWatch** slot;
        ~Watching() { *slot = nullptr; }
    } watching{&client_};
    client_ = client;
    if (lost_)
        return ErrorAnswer("the database session was lost");
    if (PreparesTransaction(sql))
        return ErrorAnswer("PREPARE TRANSACTION is refused: a prepared transaction outlives "
                           "the request");
    const Clock::time_point request_start = Clock::now();
    started_ = request_start;
    prepared_ = false;
    canceled_ = too_long_ = timed_out_ = false;
    rows_.clear();
    end_error_.clear();
    first_row_ = true;

    // A request before that left a transaction open or a reset undone: that
    // goes first, in the same round trip.
    std::vector<Step> steps;
    bool sent = true;
    if (reset_needed_ || PQtransactionStatus(conn_) != PQTRANS_IDLE) {
        reset_needed_ = false;
        steps.push_back(RESET);
        sent = Send("ROLLBACK") && SendReset(&steps) && SendSync();
        steps.push_back(SYNC);
    }
    const char* begin = writable_ ? "BEGIN READ WRITE" : "BEGIN READ ONLY";
    sent = sent && Send(begin);
    steps.push_back(BEGIN);
    if (!program_.empty()) {
        sent = sent && SendProgram();
        steps.push_back(BEGIN);
    }
    sent = sent && Send(sql.c_str());
    steps.push_back(STATEMENT);
    if (!writable_) {
        // Never a commit: lo_import or set_config take effect even in a
        // read-only transaction. DISCARD ALL drops what outlives a
        // rollback (advisory locks, prepared statements, settings). All in
        // one round trip; when the statement fails, the server skips the
        // rest and the reset takes a second one.
        steps.push_back(END);
        sent = sent && Send("ROLLBACK") && SendReset(&steps);
    }
    sent = sent && SendSync();
    steps.push_back(SYNC);
    if (!sent)
        return Broken();

    Answer answer;
    if (!Collect(steps, &answer))
        return answer;
    if (!CancelSettled())
        return ErrorAnswer(kInterrupted);
    if (prepared_)
        RollBackPrepared(request_start);
    if (lost_)
        return ErrorAnswer("the database session was lost");
    if (writable_) {
        // The answer decides between commit and rollback, so this takes a
        // second round trip. A write whose rows do not fit is undone.
        bool keep = !answer.error;
        started_ = Clock::now();
        canceled_ = timed_out_ = false;
        std::vector<Step> end = {END};
        if (!(Send(keep ? "COMMIT" : "ROLLBACK") && SendReset(&end) && SendSync()))
            return Broken();
        end.push_back(SYNC);
        Answer broken;
        if (!Collect(end, &broken))
            return keep ? broken : answer;
        if (keep && !end_error_.empty())
            answer = ErrorAnswer(end_error_);
        if (!CancelSettled())
            return ErrorAnswer(kInterrupted);
    }
    if (reset_needed_) {
        Reset();
        CancelSettled();
    }
    return answer;
}

std::unique_ptr<Database> NewPostgresSession(PGconn* conn, const std::string& backend_start,
                                             const std::string& links, bool writable) {
    return std::unique_ptr<Database>(new PostgresSession(conn, backend_start, links, writable));
}

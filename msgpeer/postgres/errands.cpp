// What a session does off the thread that waits for its answer.
#include "msgpeer/postgres/errands.h"

#include "msgpeer/common/answer.h"
#include "msgpeer/common/limits.h"
#include "msgpeer/postgres/messages.h"

#include <string.h>

#include <system_error>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// A connection of k's login, tried again while no slot is free (the
// given-up backends may hold them all) until until; null when none opened.
PGconn* ConnectBy(const Keywords& k, Clock::time_point until, std::string* why) {
    // The first attempt is made whatever the deadline; until only decides whether another follows.
    // An open connection passes to the caller, who must finish it.
    for (;;) {
        PGconn* conn = Connect(k);
        if (conn != nullptr && PQstatus(conn) == CONNECTION_OK) {
            // Without a processor of its own, libpq prints the server's notices to stderr.
            PQsetNoticeProcessor(conn, DropNotice, nullptr);
            return conn;
        }
        *why = conn != nullptr ? ConsoleText(PQerrorMessage(conn)) : kOutOfMemory;
        // Comes after the message is read, since that text belongs to the connection; a null conn
        // is allowed.
        PQfinish(conn);
        if (Clock::now() + std::chrono::milliseconds(kEndBackendRetryMs) > until)
            return nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(kEndBackendRetryMs));
    }
}

} // namespace

std::shared_ptr<Errand> OffThread(std::function<void()> job) {
    std::shared_ptr<Errand> errand = std::make_shared<Errand>();
    // The lambda holds a reference of its own, so the errand outlives a caller that drops the
    // returned pointer while the detached thread still runs.
    auto run = [errand, job] {
        job();
        // Taken only after the job, so that DoneBy can look at the flag while the job still
        // blocks.
        std::lock_guard<std::mutex> lock(errand->mu);
        errand->done = true;
        errand->cv.notify_all();
    };
    try {
        std::thread(run).detach();
    } catch (const std::system_error&) {
        // Here the caller waits for the whole job, and the errand it gets back is already done.
        run();
    }
    return errand;
}

bool DoneBy(Errand* errand, Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(errand->mu);
    // The flag is tested before any waiting, so a deadline already past, such as
    // time_point::min(), makes this a plain poll.
    return errand->cv.wait_until(lock, deadline, [errand] { return errand->done; });
}

void EndBackend(const Keywords& k, int pid, const std::string& started,
                const PostgresNoteSink& note) {
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(kEndBackendMs);
    std::string pid_text = std::to_string(pid);
    // These point into pid_text and started, which must stay unchanged until the query has run.
    const char* values[] = {pid_text.c_str(), started.c_str()};
    std::string outcome;
    for (;;) {
        PGconn* conn = Connect(k);
        if (conn != nullptr && PQstatus(conn) == CONNECTION_OK) {
            PQsetNoticeProcessor(conn, DropNotice, nullptr);
            // Matching the pid and the start time in the same statement that terminates leaves a
            // later backend with that pid unmatched: no row comes back.
            PGresult* r = PQexecParams(
                conn,
                "select pg_catalog.pg_terminate_backend(a.pid) from pg_catalog.pg_stat_activity a "
                "where a.pid = $1::pg_catalog.int4 "
                "and extract(epoch from a.backend_start) = $2::pg_catalog.numeric",
                2, nullptr, values, nullptr, nullptr, 0);
            // Only a failed connection is tried again; once the query has been sent, its result is
            // final, error or not.
            if (PQresultStatus(r) != PGRES_TUPLES_OK)
                outcome = "could not be ended: " + ConsoleText(PQresultErrorMessage(r));
            else if (PQntuples(r) == 0)
                outcome = "had ended already";
            else if (strcmp(PQgetvalue(r, 0, 0), "t") == 0)
                outcome = "was ended";
            else
                outcome = "could not be ended";
            PQclear(r);
            PQfinish(conn);
            break;
        }
        outcome = "could not be ended: " +
                  (conn != nullptr ? ConsoleText(PQerrorMessage(conn)) : kOutOfMemory);
        PQfinish(conn);
        // Stops when the pause itself would pass the deadline: with 100 ms left and a pause of,
        // say, 250 ms, it gives up now.
        if (Clock::now() + std::chrono::milliseconds(kEndBackendRetryMs) > until)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(kEndBackendRetryMs));
    }
    note("a statement given up: its backend (pid " + pid_text + ") " + outcome);
}

void RollBackPreparedWithin(PGconn* conn, long long window_ms, const PostgresNoteSink& note) {
    // Sent as interval text, such as "5000 milliseconds", and subtracted from the server's own
    // now(), so the two machines' clocks need not agree.
    std::string window = std::to_string(window_ms) + " milliseconds";
    const char* values[] = {window.c_str()};
    PGresult* r = PQexecParams(conn,
                               "select gid from pg_catalog.pg_prepared_xacts "
                               "where owner = current_user "
                               "and database = pg_catalog.current_database() "
                               "and prepared >= pg_catalog.now() - $1::pg_catalog.interval",
                               1, nullptr, values, nullptr, nullptr, 0);
    // A failed query yields no rounds, and nothing is noted.
    for (int row = 0; PQresultStatus(r) == PGRES_TUPLES_OK && row < PQntuples(r); row++) {
        std::string gid = PQgetvalue(r, row, 0);
        // ROLLBACK PREPARED takes no parameters, so the gid has to be quoted into the statement
        // text.
        char* literal = PQescapeLiteral(conn, gid.c_str(), gid.size());
        if (literal == nullptr)
            continue;
        PGresult* done = PQexec(conn, ("ROLLBACK PREPARED " + std::string(literal)).c_str());
        PQfreemem(literal);
        bool ok = PQresultStatus(done) == PGRES_COMMAND_OK;
        note("a request prepared its transaction " + Rendered(gid, 0) + ": " +
             (ok ? "rolled back" : "could not be rolled back"));
        PQclear(done);
    }
    PQclear(r);
}

void RollBackPreparedAfter(const Keywords& k, int pid, const std::string& started,
                           Clock::time_point since, const PostgresNoteSink& note) {
    // One deadline covers both the connecting and the wait for the backend to go.
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(kEndBackendMs);
    std::string why;
    PGconn* conn = ConnectBy(k, until, &why);
    if (conn == nullptr) {
        note("a given-up request's prepared transaction could not be looked for: " + why);
        return;
    }
    // A PREPARE TRANSACTION under way finishes before its backend ends: only
    // then does it show.
    std::string pid_text = std::to_string(pid);
    const char* values[] = {pid_text.c_str(), started.c_str()};
    // A pid of 0 skips the wait. When time runs out with the backend still there, the rollback is
    // tried all the same.
    while (pid > 0 && Clock::now() < until) {
        PGresult* r = PQexecParams(
            conn,
            "select 1 from pg_catalog.pg_stat_activity a where a.pid = $1::pg_catalog.int4 "
            "and extract(epoch from a.backend_start) = $2::pg_catalog.numeric",
            2, nullptr, values, nullptr, nullptr, 0);
        bool there = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0;
        PQclear(r);
        if (!there)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(kGoneLookMs));
    }
    // Measured after the wait, so the window still reaches back to since: if that was 4200 ms ago,
    // it is 4200 plus kPreparedSlackMs.
    long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count() +
        kPreparedSlackMs;
    RollBackPreparedWithin(conn, ms, note);
    PQfinish(conn);
}

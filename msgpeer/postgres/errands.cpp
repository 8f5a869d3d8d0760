// What a session does off the thread that waits for its answer.
#include "msgpeer/postgres/errands.h"

#include "msgpeer/postgres/messages.h"

#include "platform/console.h"

#include <string.h>

#include <system_error>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// How long ending a given-up statement's backend goes on trying when no
// connection slot is free, and the pause between tries.
const int kEndBackendMs = 2000;
const int kEndBackendRetryMs = 100;

} // namespace

std::shared_ptr<Errand> OffThread(std::function<void()> job) {
    std::shared_ptr<Errand> errand = std::make_shared<Errand>();
    // The thread holds its own reference to the errand, so a caller may drop its pointer while the
    // job still runs.
    auto run = [errand, job] {
        job();
        // The job runs before the lock is taken, so DoneBy can time out meanwhile; setting done
        // under it keeps a waiter from missing the wake-up.
        std::lock_guard<std::mutex> lock(errand->mu);
        errand->done = true;
        errand->cv.notify_all();
    };
    try {
        std::thread(run).detach();
    } catch (const std::system_error&) {
        // The caller blocks here for the whole job and gets back an errand already done.
        run();
    }
    return errand;
}

bool DoneBy(Errand* errand, Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(errand->mu);
    // The predicate covers spurious wake-ups and a job finished before the wait; false means only
    // that the job still runs.
    return errand->cv.wait_until(lock, deadline, [errand] { return errand->done; });
}

void EndBackend(const Keywords& k, int pid, const std::string& started) {
    // Checked between tries only, so a slow connect can run past it.
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(kEndBackendMs);
    std::string pid_text = std::to_string(pid);
    const char* values[] = {pid_text.c_str(), started.c_str()};
    std::string outcome;
    for (;;) {
        PGconn* conn = Connect(k);
        if (conn != nullptr && PQstatus(conn) == CONNECTION_OK) {
            PQsetNoticeProcessor(conn, DropNotice, nullptr);
            PGresult* r = PQexecParams(
                conn,
                "select pg_catalog.pg_terminate_backend(a.pid) from pg_catalog.pg_stat_activity a "
                "where a.pid = $1::pg_catalog.int4 "
                "and extract(epoch from a.backend_start) = $2::pg_catalog.numeric",
                2, nullptr, values, nullptr, nullptr, 0);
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
        // The text is copied before PQfinish frees the connection that holds it.
        outcome = "could not be ended: " +
                  (conn != nullptr ? ConsoleText(PQerrorMessage(conn)) : "out of memory");
        PQfinish(conn);
        // A pause that would end past the limit is not begun: at 1950 ms, 2050 exceeds 2000 and
        // the last outcome stands.
        if (Clock::now() + std::chrono::milliseconds(kEndBackendRetryMs) > until)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(kEndBackendRetryMs));
    }
    plat_printf("a statement given up: its backend (pid %d) %s\n", pid, outcome.c_str());
}

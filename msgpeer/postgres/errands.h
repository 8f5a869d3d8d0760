// What a session does off the thread that waits for its answer: libpq's
// cancel, and the ending of a given-up statement's backend.
#ifndef MSGPEER_POSTGRES_ERRANDS_H
#define MSGPEER_POSTGRES_ERRANDS_H

#include "msgpeer/postgres/keywords.h"
#include "msgpeer/postgres/postgres.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

// Something done off the thread that waits for the answer: libpq's cancel
// and the ending of a backend connect to the server and block, with no time
// limit of their own, while that thread must go on reading.
struct Errand {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
};

// Runs job on a thread of its own, or here when no thread can start.
std::shared_ptr<Errand> OffThread(std::function<void()> job);

// Whether the errand is done by the deadline.
bool DoneBy(Errand* errand, std::chrono::steady_clock::time_point deadline);

// Ends the backend of a statement that serve has given up, over a short
// connection of the session's own login: a role may end its own backends.
// The backend must still be the one that started at started, so that a pid
// taken again is never hit. With no connection slot free (the given-up
// backends may hold them all), it tries again for up to kEndBackendMs.
// Tells note the outcome.
void EndBackend(const Keywords& k, int pid, const std::string& started,
                const PostgresNoteSink& note);

// Rolls back (ROLLBACK PREPARED) the prepared transactions of conn's role
// and database prepared within the last window_ms, and tells note. Blocks.
void RollBackPreparedWithin(PGconn* conn, long long window_ms, const PostgresNoteSink& note);

// The backstop of a given-up session whose request may have prepared its
// transaction (PREPARE TRANSACTION): once its backend (pid, started at
// started; pid 0 when unnamed) is gone, over a short connection of the
// session's own login, what was prepared since since is rolled back.
void RollBackPreparedAfter(const Keywords& k, int pid, const std::string& started,
                           std::chrono::steady_clock::time_point since,
                           const PostgresNoteSink& note);

#endif

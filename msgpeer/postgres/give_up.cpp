// Stopping a statement: serve's own cancel, the wait until it has reached
// the server, and giving the session up, with its backend ended off the
// loop.
#include "msgpeer/postgres/pipeline.h"

#include "msgpeer/common/limits.h"
#include "msgpeer/postgres/keywords.h"

#include "platform/secret.h"

#include <string.h>

#include <algorithm>
#include <memory>
#include <string>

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
        if (r.phase == Phase::kResetting || r.phase == Phase::kQueued)
            continue;
        since = unsure ? std::min(since, r.start) : r.start;
        unsure = true;
    }
    int pid = PQbackendPID(conn_);
    const bool named = pid > 0 && !backend_start_.empty();
    if (!named) {
        note_("a statement given up: its backend could not be named, so it is left to stop once "
              "it finds serve gone");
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
        PostgresNoteSink note = note_;
        backstop_ = [k, since, note] { RollBackPreparedAfter(*k, 0, std::string(), since, note); };
        return;
    }
    PostgresNoteSink note = note_;
    OffThread([k, pid, started, unsure, since, note] {
        EndBackend(*k, pid, started, note);
        if (unsure)
            RollBackPreparedAfter(*k, pid, started, since, note);
    });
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

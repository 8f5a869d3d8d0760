// Handing requests back: the answers a session gives out, the requests not
// written yet that go to another session, and the rule that a request once
// written may have run, so it is never sent again: when the session fails,
// it is answered so.
#include "msgpeer/postgres/pipeline.h"

#include "msgpeer/common/answer.h"
#include "msgpeer/common/statement_time.h"
#include "msgpeer/postgres/messages.h"

#include <string>

// The answer for a request whose session broke: libpq's own message, and
// that the request was sent, so it may have run.
Answer PostgresSession::Broken(const Request& r) {
    if (r.timed_out)
        return ErrorAnswer(StatementTimedOut(r.seconds));
    if (r.too_long)
        return ErrorAnswer(kTooLong);
    return ErrorAnswer(FirstLine(PQerrorMessage(conn_)) + kMayHaveRun);
}

// Hands a request's answer out, once. again: none of it was written, and
// it may go to another session; held: behind one that runs long, nothing
// failed.
void PostgresSession::Emit(Request* r, const Answer& answer, bool again, bool held) {
    if (r->answered)
        return;
    r->answered = true;
    Finished f;
    f.tag = r->tag;
    f.answer = answer;
    f.again = again;
    f.held = held;
    finished_.push_back(std::move(f));
}

// The requests behind the head that are not written yet (the last ones)
// are given back, to be sent on another session.
void PostgresSession::HandBack(bool held) {
    while (requests_.size() > 1 && requests_.back().phase == Phase::kQueued) {
        Emit(&requests_.back(), Answer(), true, held);
        requests_.pop_back();
    }
}

// The requests behind the head: those not written are given back; those
// written run here all the same, but what they bring can no longer be
// trusted, so they are answered now with why, and it is read and dropped.
void PostgresSession::FailBehind(const char* why) {
    HandBack(false);
    for (size_t i = 1; i < requests_.size(); i++) {
        Request& r = requests_[i];
        if (r.phase == Phase::kResetting || r.dropped)
            continue;
        r.dropped = true;
        Emit(&r, ErrorAnswer(why));
    }
}

// The session broke, or was given up: the request at the head is answered
// with why, the others that were written with the session's loss, those
// not written are given back, and nothing more is read.
void PostgresSession::Fail() {
    GiveUp();
    for (size_t i = 0; i < requests_.size(); i++) {
        Request& r = requests_[i];
        if (r.phase == Phase::kResetting)
            continue;
        if (r.phase == Phase::kQueued)
            Emit(&r, Answer(), true);
        else if (i == 0 && !r.dropped)
            Emit(&r, r.phase == Phase::kEnding && !r.keep ? r.answer : Broken(r));
        else
            Emit(&r, ErrorAnswer(kLostMayHaveRun));
    }
    requests_.clear();
    sent_.clear();
    flushing_ = false;
}

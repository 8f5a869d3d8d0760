// The stages of a request on a session, in the order it goes through them,
// and the one function that moves a request from one to the next: a step
// that does not fit the request's stage is caught there, not acted on.
#ifndef MSGPEER_POSTGRES_PHASE_H
#define MSGPEER_POSTGRES_PHASE_H

enum class Phase {
    kQueued,    // not written: its SQL waits, and it may still go to another session
    kWritten,   // its round trip is with libpq: it may have run, and is never sent again
    kStatement, // its statement's results are being read
    kFinishing, // its statement's results are in; the steps after it are read
    kEnding,    // --writable: its commit or rollback, a round trip of its own
    kResetting, // no client's: the session's own rollback and reset after one failed
    kDone,      // all its results are read: it leaves the session
};

// What happens to a request.
enum class PhaseEvent {
    kWrite,           // its round trip is handed to libpq
    kResetRound,      // it is the session's own reset round
    kStatementBegins, // the first result of its statement is due
    kStatementEnds,   // its statement has all its results
    kEnd,             // --writable: its commit or rollback is sent
    kLastStep,        // its last step has all its results
};

// The stage that event takes a request in phase from to. False when the
// event does not fit that stage: *to is left alone.
bool NextPhase(Phase from, PhaseEvent event, Phase* to);

// The names, for a message about a step out of place.
const char* PhaseName(Phase phase);
const char* PhaseEventName(PhaseEvent event);

// Whether it is a client's request, on its first round trip.
inline bool InRequestRound(Phase phase) {
    return phase == Phase::kQueued || phase == Phase::kWritten || phase == Phase::kStatement ||
           phase == Phase::kFinishing;
}

// Whether its statement has all its results.
inline bool StatementDone(Phase phase) {
    return phase == Phase::kFinishing || phase == Phase::kEnding;
}

#endif

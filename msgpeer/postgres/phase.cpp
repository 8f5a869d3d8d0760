// The stages of a request on a session: the one place where a request
// moves from one to the next.
#include "msgpeer/postgres/phase.h"

// The switch lists, for each event, the stages it may come from; all others return false before
// *to is written. A read-only request goes kQueued, kWritten, kStatement, kFinishing, kDone, while
// kStatementEnds in kWritten is refused.
bool NextPhase(Phase from, PhaseEvent event, Phase* to) {
    Phase next = from;
    switch (event) {
    case PhaseEvent::kWrite:
        if (from != Phase::kQueued)
            return false;
        next = Phase::kWritten;
        break;
    case PhaseEvent::kResetRound:
        if (from != Phase::kQueued)
            return false;
        // A reset round skips kWritten and kStatement: from here only kLastStep is accepted, and
        // InRequestRound and StatementDone are both false.
        next = Phase::kResetting;
        break;
    case PhaseEvent::kStatementBegins:
        if (from != Phase::kWritten)
            return false;
        // Accepted once per request: a second kStatementBegins finds kStatement and is refused,
        // however many statements the request holds.
        next = Phase::kStatement;
        break;
    case PhaseEvent::kStatementEnds:
        if (from != Phase::kStatement)
            return false;
        next = Phase::kFinishing;
        break;
    case PhaseEvent::kEnd:
        if (from != Phase::kFinishing)
            return false;
        next = Phase::kEnding;
        break;
    case PhaseEvent::kLastStep:
        // A request's last step comes after its statement, or is the
        // session's own reset.
        if (from != Phase::kFinishing && from != Phase::kEnding && from != Phase::kResetting)
            return false;
        // No event accepts kDone as its starting stage, so nothing moves a request on from here.
        next = Phase::kDone;
        break;
    }
    *to = next;
    return true;
}

const char* PhaseName(Phase phase) {
    switch (phase) {
    case Phase::kQueued:
        return "queued";
    case Phase::kWritten:
        return "written";
    case Phase::kStatement:
        return "reading its statement";
    case Phase::kFinishing:
        return "finishing";
    case Phase::kEnding:
        return "ending";
    case Phase::kResetting:
        return "resetting";
    case Phase::kDone:
        return "done";
    }
    // Reached only by a value outside the enum. Without a default case, compilers can warn when a
    // new stage has no name here.
    return "unknown";
}

const char* PhaseEventName(PhaseEvent event) {
    switch (event) {
    case PhaseEvent::kWrite:
        return "written";
    case PhaseEvent::kResetRound:
        return "a reset round";
    case PhaseEvent::kStatementBegins:
        return "its statement begins";
    case PhaseEvent::kStatementEnds:
        return "its statement ends";
    case PhaseEvent::kEnd:
        return "its commit or rollback";
    case PhaseEvent::kLastStep:
        return "its last step";
    }
    return "unknown";
}

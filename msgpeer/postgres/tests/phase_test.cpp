// A request's phases: every path a request really takes, and every step
// out of place refused with the phase left as it was.
#include "msgpeer/postgres/phase.h"

#include <gtest/gtest.h>

#include <map>
#include <utility>
#include <vector>

namespace {

// Checks NextPhase against a transition table written out by hand. One test crosses kPhases with
// kEvents: a pair found in kAllowed must lead to the phase given there, and a pair missing from it
// must be refused. The other runs whole lists of events through Walk, where each phase reached is
// the start of the next step. Both arrays are kept by hand, so a new phase or event is covered by
// the cross only once it is added here too.
const Phase kPhases[] = {Phase::kQueued, Phase::kWritten,   Phase::kStatement, Phase::kFinishing,
                         Phase::kEnding, Phase::kResetting, Phase::kDone};
const PhaseEvent kEvents[] = {
    PhaseEvent::kWrite,         PhaseEvent::kResetRound, PhaseEvent::kStatementBegins,
    PhaseEvent::kStatementEnds, PhaseEvent::kEnd,        PhaseEvent::kLastStep};

// The only steps that fit, and where each leads.
const std::map<std::pair<Phase, PhaseEvent>, Phase> kAllowed = {
    {{Phase::kQueued, PhaseEvent::kWrite}, Phase::kWritten},
    {{Phase::kQueued, PhaseEvent::kResetRound}, Phase::kResetting},
    {{Phase::kWritten, PhaseEvent::kStatementBegins}, Phase::kStatement},
    {{Phase::kStatement, PhaseEvent::kStatementEnds}, Phase::kFinishing},
    {{Phase::kFinishing, PhaseEvent::kEnd}, Phase::kEnding},
    {{Phase::kFinishing, PhaseEvent::kLastStep}, Phase::kDone},
    {{Phase::kEnding, PhaseEvent::kLastStep}, Phase::kDone},
    {{Phase::kResetting, PhaseEvent::kLastStep}, Phase::kDone},
};

TEST(RequestPhase, EveryStepOfEveryPhaseIsAllowedOrRefused) {
    for (Phase from : kPhases) {
        for (PhaseEvent event : kEvents) {
            // The expectations below do not stop the loops, so a failure has to name its pair
            // among the 42 (7 phases by 6 events, 8 of them allowed).
            SCOPED_TRACE(std::string(PhaseName(from)) + " + " + PhaseEventName(event));
            // A marker that no transition yields: a refusal must not touch it.
            Phase to = Phase::kQueued == from ? Phase::kDone : Phase::kQueued;
            const Phase before = to;
            auto it = kAllowed.find({from, event});
            if (it == kAllowed.end()) {
                EXPECT_FALSE(NextPhase(from, event, &to));
                EXPECT_EQ(before, to);
            } else {
                // The marker differs from the expected phase here too: kFinishing with kLastStep
                // starts from kQueued and must become kDone, so a true result that leaves the
                // output unwritten still fails.
                EXPECT_TRUE(NextPhase(from, event, &to));
                EXPECT_EQ(it->second, to);
            }
        }
    }
}

// Walks events from kQueued; returns the phases passed through, or stops
// at the first refusal.
std::vector<Phase> Walk(const std::vector<PhaseEvent>& events, bool* all_fit) {
    std::vector<Phase> seen;
    Phase p = Phase::kQueued;
    *all_fit = true;
    for (PhaseEvent e : events) {
        // p is both the start and the output, which carries the phase from one event to the next.
        if (!NextPhase(p, e, &p)) {
            *all_fit = false;
            break;
        }
        // Holds one phase per accepted event, without the initial kQueued: a write sent twice
        // gives just kWritten.
        seen.push_back(p);
    }
    return seen;
}

TEST(RequestPhase, TheRealPathsEndDone) {
    struct Case {
        const char* name;
        std::vector<PhaseEvent> events;
        bool fits;
    };
    // In each case that does not fit, only the last event is out of place.
    const Case cases[] = {
        {"read-only: answered at its sync, then rollback and reset",
         {PhaseEvent::kWrite, PhaseEvent::kStatementBegins, PhaseEvent::kStatementEnds,
          PhaseEvent::kLastStep},
         true},
        {"--writable: a second round trip commits or rolls back",
         {PhaseEvent::kWrite, PhaseEvent::kStatementBegins, PhaseEvent::kStatementEnds,
          PhaseEvent::kEnd, PhaseEvent::kLastStep},
         true},
        {"the session's own reset round", {PhaseEvent::kResetRound, PhaseEvent::kLastStep}, true},
        {"written twice: a request is never sent again",
         {PhaseEvent::kWrite, PhaseEvent::kWrite},
         false},
        {"a last step before its statement's results",
         {PhaseEvent::kWrite, PhaseEvent::kStatementBegins, PhaseEvent::kLastStep},
         false},
        {"ended twice",
         {PhaseEvent::kWrite, PhaseEvent::kStatementBegins, PhaseEvent::kStatementEnds,
          PhaseEvent::kEnd, PhaseEvent::kEnd},
         false},
        {"anything after done",
         {PhaseEvent::kResetRound, PhaseEvent::kLastStep, PhaseEvent::kLastStep},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool fits = false;
        std::vector<Phase> seen = Walk(c.events, &fits);
        EXPECT_EQ(c.fits, fits);
        // The final phase is checked only for paths that fit, as a refused one may have reached
        // kDone already: the last case does so before its extra step.
        if (c.fits) {
            // Stops the test here, since back() on an empty vector is undefined.
            ASSERT_FALSE(seen.empty());
            EXPECT_EQ(Phase::kDone, seen.back());
        }
    }
}

} // namespace

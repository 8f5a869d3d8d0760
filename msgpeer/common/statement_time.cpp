// How long a request's statements may take.
#include "msgpeer/common/statement_time.h"

#include "msgpeer/common/limits.h"

#include <atomic>

namespace {

// Holds the statement time limit as one number for the whole process. SetStatementSeconds brings a
// value within the bounds before storing it, so readers see no other; StatementMs derives from
// StatementSeconds. The atomic lets one thread set it while others read.
std::atomic<int> g_seconds{kDefaultStatementSeconds};

} // namespace

void SetStatementSeconds(int seconds) {
    if (seconds < kStatementSecondsMin)
        seconds = kStatementSecondsMin;
    if (seconds > kStatementSecondsMax)
        seconds = kStatementSecondsMax;
    // Relaxed order is enough, as no other data is published with the number.
    g_seconds.store(seconds, std::memory_order_relaxed);
}

int StatementSeconds() { return g_seconds.load(std::memory_order_relaxed); }

int StatementMs() { return StatementSeconds() * 1000; }

std::string StatementTimedOut(int seconds) {
    return "statement cancelled after " + std::to_string(seconds) + " s (--statement-timeout)";
}

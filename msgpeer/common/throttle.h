// Lines that would repeat at every login, said once and then at most once
// a period: a warning stays on the console without flooding it.
#ifndef MSGPEER_COMMON_THROTTLE_H
#define MSGPEER_COMMON_THROTTLE_H

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>

// Remembers when each text was last said. Not thread-safe: its owner holds
// a lock. Time is a number of milliseconds from any fixed start.
class LineThrottle {
  public:
    // period_ms between two sayings of one text; at most `texts` remembered
    // (past that the one said longest ago is forgotten, and may come again
    // early).
    LineThrottle(uint64_t period_ms, size_t texts) : period_ms_(period_ms), texts_(texts) {}

    // Whether text is due at now_ms: never said, or last said a period ago
    // or more. A due text counts as said now.
    bool Due(const std::string& text, uint64_t now_ms);

  private:
    uint64_t period_ms_;
    size_t texts_;
    std::map<std::string, uint64_t> said_;
};

#endif

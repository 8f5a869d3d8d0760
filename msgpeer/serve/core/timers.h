// serve's deadlines, as times in milliseconds of a monotonic clock that the
// caller reads: a set of them, each named by an id (a connection, a borrowed
// session), and the one timer that the event loop sets for the first of
// every set and every other part's.
#ifndef MSGPEER_SERVE_TIMERS_H
#define MSGPEER_SERVE_TIMERS_H

#include <stdint.h>

#include <initializer_list>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

// One deadline for each id at most; 0 is no deadline.
class Deadlines {
  public:
    // Moves id's deadline to when (0: none). Returns whether it changed.
    bool Set(uint64_t id, uint64_t when);
    // id's deadline, 0 when it has none.
    uint64_t At(uint64_t id) const;
    // The first deadline, 0 when there is none.
    uint64_t Next() const { return by_time_.empty() ? 0 : by_time_.begin()->first; }
    // The ids whose deadline has come by now, the earliest first; their
    // deadlines stay until each is set again.
    std::vector<uint64_t> Due(uint64_t now) const;
    bool Empty() const { return by_time_.empty(); }

  private:
    std::set<std::pair<uint64_t, uint64_t>> by_time_; // (when, id)
    std::unordered_map<uint64_t, uint64_t> of_id_;    // id -> when
};

// The earliest of some deadlines, 0 (none) left out; 0 when all are 0.
uint64_t Earliest(std::initializer_list<uint64_t> deadlines);

// The event loop's one timer: when it is set for, and whether a deadline
// asks for it to be set again. A timer set for a time at or before the next
// deadline stays; when it fires, it looks at every set anew.
class Alarm {
  public:
    // Whether the timer must be set for next (0: nothing waits); if so it
    // counts as set for it.
    bool Arm(uint64_t next);
    // The timer fired: it is set for nothing.
    void Fired() { at_ = 0; }
    uint64_t At() const { return at_; }

    // How long the timer waits from now for a deadline at when, a
    // millisecond more than the difference: the loop's clock and the
    // timer's may differ by a little, and an early wake-up would find
    // nothing due. 0 for a deadline that has come.
    static uint64_t Wait(uint64_t when, uint64_t now) { return when > now ? when - now + 1 : 0; }

  private:
    uint64_t at_ = 0; // 0: not set
};

#endif

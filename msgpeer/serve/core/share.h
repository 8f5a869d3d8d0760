// Fair shares of the SQLite workers. While statements wait for a worker,
// the next free one goes to the peer address (IPv6 by its /64) that holds
// the fewest workers, and within an address to its connections in turn: no
// address holds more than its share while others wait, however many
// connections it opens. A wait has a bound of its own; a statement's time
// runs from when a worker takes it.
#ifndef MSGPEER_SERVE_SHARE_H
#define MSGPEER_SERVE_SHARE_H

#include "msgpeer/common/limits.h"
#include "msgpeer/serve/core/door.h"

#include <stdint.h>

#include <deque>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

class WorkerShare {
  public:
    explicit WorkerShare(int wait_ms = kWorkerWaitMs) : wait_ms_(wait_ms) {}
    // Connection id has a statement that waits for a worker (one at a
    // time per connection).
    void Wait(uint64_t id, const PeerKey& key, uint64_t now_ms);
    // A worker is free: the connection whose statement takes it, or 0 when
    // none waits. It holds the worker until Done.
    uint64_t Next();
    // Its statement is over: the worker it held is free.
    void Done(uint64_t id);
    // The connection went while its statement waited (a statement that
    // holds a worker ends with Done, once the worker is free).
    void Cancel(uint64_t id);
    // The statements that have waited past the bound, taken out of the
    // queue: each is answered "error: busy".
    void Expired(uint64_t now_ms, std::vector<uint64_t>* out);
    // When Expired is due next (0: nothing waits).
    uint64_t Deadline() const;

    int held_by(const PeerKey& key) const;
    int waiting() const { return (int)waits_.size(); }

  private:
    struct Address {
        int held = 0;
        uint64_t served = 0;        // when a worker was last given to it, as served_ counts
        std::deque<uint64_t> queue; // connection ids, the first waited longest
    };
    struct Waiting {
        PeerKey key;
        uint64_t since_ms;
        uint64_t seq;
    };
    int wait_ms_;
    uint64_t next_seq_ = 1;
    uint64_t served_ = 0; // the workers given so far
    std::map<PeerKey, Address> addresses_;
    std::unordered_map<uint64_t, Waiting> waits_;
    std::set<std::pair<uint64_t, uint64_t>> by_age_; // (seq, id): all that wait
    std::unordered_map<uint64_t, PeerKey> holders_;
};

#endif

// Where a request is scheduled onto a database session: the sessions that
// serve has borrowed from their pools while requests run on them, which
// pool each serves, which connections' requests each carries, and which
// one takes another request beside those in flight. The bookkeeping alone:
// the event loop does the waits, on its own part of each session.
#ifndef MSGPEER_SERVE_DISPATCH_H
#define MSGPEER_SERVE_DISPATCH_H

#include "msgpeer/backend/backend.h"
#include "msgpeer/serve/core/pools.h"
#include "msgpeer/serve/core/timers.h"

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

// Where a borrowed session is.
enum class BorrowedState {
    kRunning, // on the loop: its requests go on as what it waits for comes
    kOffLoop, // a blocking step has it, on a thread of its own
    kReturned // back in its pool (or closed there): nothing waits on it
};

// A session borrowed from its pool; the event loop derives its own record
// of the waits on it.
struct Borrowed {
    virtual ~Borrowed() = default;
    uint64_t serial = 0; // its name among the borrowed
    std::unique_ptr<Database> db;
    std::string key;          // its pool
    std::vector<uint64_t> on; // the connections whose requests it carries, in their order
    BorrowedState state() const { return state_; }

  private:
    friend class Dispatch;
    BorrowedState state_ = BorrowedState::kRunning;
};

class Dispatch {
  public:
    // depth: the most requests in flight on one session at once.
    explicit Dispatch(int depth) : depth_(depth) {}

    // Session db of pool key is borrowed for a request, as p: p is named,
    // and runs.
    void Borrow(const std::shared_ptr<Borrowed>& p, const std::string& key,
                std::unique_ptr<Database> db);
    // The request of connection conn joins p behind those in flight on it,
    // and starts.
    void Join(Borrowed* p, uint64_t conn, const std::string& sql, const std::string& program);
    // Whether p takes another request now.
    bool Takes(const Borrowed& p) const;
    // A running session of pool key that takes another request beside those
    // in flight: the one that carries fewest; null when a session carries
    // one at a time.
    std::shared_ptr<Borrowed> WithRoom(const std::string& key) const;
    // Requests that wait in p's pool join p while it takes them, the first
    // in the queue first: join is called with each connection's id, and
    // joins it to p when it is still open.
    void Fill(Borrowed* p, SessionPools* pools, const std::function<void(uint64_t conn)>& join);
    // The one change of a session's state but its return.
    void OffLoop(Borrowed* p);
    void BackOnLoop(Borrowed* p);
    // No request is left on p: it leaves the borrowed, with no deadline,
    // and its session goes back to its pool (null when it is lost for good:
    // its pool closes it).
    std::unique_ptr<Database> GiveBack(Borrowed* p);

    // A borrowed session by its serial; null once it is back.
    std::shared_ptr<Borrowed> Find(uint64_t serial) const;
    // The deadline by which p is resumed (0: none). Returns whether it
    // changed.
    bool Schedule(const Borrowed& p, uint64_t when) { return deadlines_.Set(p.serial, when); }
    const Deadlines& deadlines() const { return deadlines_; }
    int depth() const { return depth_; }

  private:
    void Change(Borrowed* p, BorrowedState to);

    int depth_;
    uint64_t next_serial_ = 1;
    std::unordered_map<uint64_t, std::shared_ptr<Borrowed>> borrowed_;
    Deadlines deadlines_; // by serial
};

#endif

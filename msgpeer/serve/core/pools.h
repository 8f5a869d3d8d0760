// serve's pools of PostgreSQL sessions: one per role and database (the
// client's own in pass-through, one pool with --user), shared by every
// client logged in to it. A request borrows a session for its one
// transaction and the reset after it. This is the bookkeeping alone, fed
// by the event loop and the time: it holds no socket, no clock and no
// thread, and tells the loop what to do in PoolActions.
#ifndef MSGPEER_SERVE_POOLS_H
#define MSGPEER_SERVE_POOLS_H

#include "msgpeer/backend/backend.h"
#include "msgpeer/common/limits.h"

#include <stdint.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

struct PoolLimits {
    int size = kPoolPerCpu;    // --pool-size: sessions of one pool
    int max = kDefaultPoolMax; // --pool-max: sessions open or opening, login checks included
    // --pool-idle: an idle session closes after this long
    int idle_ms = kDefaultPoolIdleSeconds * 1000;
    bool reopen = false; // --user: a pool opens sessions itself; else only logins bring them
    // --login-cache: a pool's idle sessions stay after its last client
    // leaves, until --pool-idle, for the logins that the cache lets in.
    bool linger = false;
};

// A request's turn: connection conn runs it on session db of pool key,
// then calls Returned.
struct PoolRun {
    uint64_t conn;
    std::string key;
    std::unique_ptr<Database> db;
};

// What the loop is asked to do.
struct PoolActions {
    std::vector<PoolRun> run;
    // Connection ids whose request waited past kPoolWaitMs: "error: busy".
    std::vector<uint64_t> busy;
    // Connection ids whose pool has no session left and can open none: the
    // request is answered with an error and the connection ends.
    std::vector<uint64_t> lost;
    // Connection ids whose login may open its session now (its slot is
    // taken): Opened follows.
    std::vector<uint64_t> logins;
    // Connection ids whose login waited past kPoolWaitMs for a slot.
    std::vector<uint64_t> denied;
    // Pools (by key) that open a session now (--user; its slot is taken):
    // Opened follows.
    std::vector<std::string> open;
    // Sessions to close.
    std::vector<std::unique_ptr<Database>> close;
};

class SessionPools {
  public:
    explicit SessionPools(const PoolLimits& limits) : limits_(limits) {}

    // A login (pass-through) asks for a slot to open the session that
    // checks it: granted at once, through another pool's idle session
    // closed, or queued.
    void Login(uint64_t conn, uint64_t now_ms, PoolActions* out);
    // A queued login that went away.
    void LoginGone(uint64_t conn, PoolActions* out);
    // A client logged in to pool key, or left it (closed, or logged in
    // again). A pool keeps no more sessions than it has clients.
    void Join(const std::string& key);
    void Leave(const std::string& key, PoolActions* out);
    // A session opened for key on a slot taken by Login (for_login) or
    // asked for in open: db, or null when it could not open. It joins its
    // pool, or is closed.
    void Opened(const std::string& key, std::unique_ptr<Database> db, bool for_login,
                uint64_t now_ms, PoolActions* out);
    // Connection conn of pool key has a request: run at once or queued.
    // joins false: it was sent behind a request that ran long and taken
    // back, and waits for a session of its own (see TakeWaiter).
    void Request(uint64_t conn, const std::string& key, uint64_t now_ms, PoolActions* out,
                 bool joins = true);
    // A queued request whose client went.
    void RequestGone(uint64_t conn);
    // Whether pool key has no idle session and opens none for a request that
    // comes now: a session that runs others may take the queue's first
    // beside them (see Database::Accepts, TakeWaiter).
    bool Saturated(const std::string& key) const;
    // The request of pool key that has waited longest, out of the queue to
    // join a running session; 0 when none waits, or when that one waits for
    // a session of its own: none passes it.
    uint64_t TakeWaiter(const std::string& key);
    // The session of a request is back: db, or null when it was lost.
    // Returns whether the pool has no session left and can open none (the
    // request's connection then ends, as the queued ones do).
    bool Returned(const std::string& key, std::unique_ptr<Database> db, uint64_t now_ms,
                  PoolActions* out);
    // Lowers --pool-max (to what the server takes).
    void Lower(int max);

    // When Tick is due (0: nothing to wait for), and Tick itself: waits
    // past their bound, and sessions idle past --pool-idle.
    uint64_t Deadline() const;
    void Tick(uint64_t now_ms, PoolActions* out);

    // Whether pool key has a session, or one opening, for a client that
    // joins it without bringing one.
    bool Serves(const std::string& key) const;

    // Sessions open or opening, across the pools.
    int Open() const { return open_; }
    // Logins that wait for a slot.
    int LoginsWaiting() const { return (int)logins_.size(); }

  private:
    struct Idle {
        std::unique_ptr<Database> db;
        uint64_t since;
    };
    struct Waiter {
        uint64_t conn;
        uint64_t since;
        bool joins; // may join a running session (TakeWaiter)
    };
    struct Pool {
        std::vector<Idle> idle; // the latest returned last: taken first, its caches warm
        int busy = 0;
        int opening = 0;
        int clients = 0;
        std::deque<Waiter> waiting;
        int Sessions() const { return (int)idle.size() + busy; }
    };

    bool TakeSlot(const std::string& key, PoolActions* out);
    void FreeSlot(PoolActions* out);
    void GrantSlots(PoolActions* out);
    void Place(const std::string& key, std::unique_ptr<Database> db, uint64_t now_ms,
               PoolActions* out);
    void Grow(const std::string& key, PoolActions* out);
    bool Stranded(const Pool& pool) const;
    bool Keeps(const Pool& pool, size_t idle_index) const;
    void Forget(const std::string& key);

    PoolLimits limits_;
    int open_ = 0;
    std::map<std::string, Pool> pools_;
    std::unordered_map<uint64_t, std::string> queued_; // connection -> pool, while it waits
    std::deque<Waiter> logins_;                        // logins that wait for a slot
};

#endif

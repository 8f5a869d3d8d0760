// serve's pools of PostgreSQL sessions: the bookkeeping.
#include "msgpeer/serve/core/pools.h"

#include <algorithm>

void SessionPools::Login(uint64_t conn, uint64_t now_ms, PoolActions* out) {
    if (TakeSlot(std::string(), out))
        out->logins.push_back(conn);
    else
        logins_.push_back(Waiter{conn, now_ms, true});
}

void SessionPools::LoginGone(uint64_t conn, PoolActions*) {
    for (auto it = logins_.begin(); it != logins_.end(); ++it) {
        if (it->conn == conn) {
            logins_.erase(it);
            return;
        }
    }
}

void SessionPools::Join(const std::string& key) { pools_[key].clients++; }

void SessionPools::Leave(const std::string& key, PoolActions* out) {
    auto it = pools_.find(key);
    if (it == pools_.end())
        return;
    Pool& pool = it->second;
    pool.clients--;
    // The session idle longest goes first.
    while (!limits_.linger && pool.Sessions() > pool.clients && !pool.idle.empty()) {
        out->close.push_back(std::move(pool.idle.front().db));
        pool.idle.erase(pool.idle.begin());
        FreeSlot(out);
    }
    Forget(key);
}

void SessionPools::Opened(const std::string& key, std::unique_ptr<Database> db, bool for_login,
                          uint64_t now_ms, PoolActions* out) {
    Pool& pool = pools_[key];
    if (!for_login)
        pool.opening--;
    if (db) {
        Place(key, std::move(db), now_ms, out);
    } else {
        FreeSlot(out);
        if (pool.Sessions() + pool.opening == 0) {
            for (const Waiter& w : pool.waiting) {
                queued_.erase(w.conn);
                out->lost.push_back(w.conn);
            }
            pool.waiting.clear();
        }
    }
    Forget(key);
}

void SessionPools::Request(uint64_t conn, const std::string& key, uint64_t now_ms, PoolActions* out,
                           bool joins) {
    Pool& pool = pools_[key];
    if (!pool.idle.empty()) {
        pool.busy++;
        out->run.push_back(PoolRun{conn, key, std::move(pool.idle.back().db)});
        pool.idle.pop_back();
        return;
    }
    if (Stranded(pool)) {
        out->lost.push_back(conn);
        return;
    }
    pool.waiting.push_back(Waiter{conn, now_ms, joins});
    queued_[conn] = key;
    Grow(key, out);
}

void SessionPools::RequestGone(uint64_t conn) {
    auto q = queued_.find(conn);
    if (q == queued_.end())
        return;
    std::string key = q->second;
    queued_.erase(q);
    auto it = pools_.find(key);
    if (it == pools_.end())
        return;
    std::deque<Waiter>& waiting = it->second.waiting;
    for (auto w = waiting.begin(); w != waiting.end(); ++w) {
        if (w->conn == conn) {
            waiting.erase(w);
            break;
        }
    }
    Forget(key);
}

bool SessionPools::Saturated(const std::string& key) const {
    auto it = pools_.find(key);
    if (it == pools_.end())
        return false;
    const Pool& pool = it->second;
    bool grows = limits_.reopen && open_ < limits_.max &&
                 pool.Sessions() + pool.opening < std::min(limits_.size, pool.clients);
    return pool.idle.empty() && !grows;
}

uint64_t SessionPools::TakeWaiter(const std::string& key) {
    auto it = pools_.find(key);
    if (it == pools_.end())
        return 0;
    std::deque<Waiter>& waiting = it->second.waiting;
    if (waiting.empty() || !waiting.front().joins)
        return 0;
    uint64_t conn = waiting.front().conn;
    waiting.pop_front();
    queued_.erase(conn);
    return conn;
}

bool SessionPools::Returned(const std::string& key, std::unique_ptr<Database> db, uint64_t now_ms,
                            PoolActions* out) {
    Pool& pool = pools_[key];
    pool.busy--;
    if (db) {
        Place(key, std::move(db), now_ms, out);
        Forget(key);
        return false;
    }
    FreeSlot(out);
    Grow(key, out);
    bool stranded = Stranded(pool);
    if (stranded) {
        for (const Waiter& w : pool.waiting) {
            queued_.erase(w.conn);
            out->lost.push_back(w.conn);
        }
        pool.waiting.clear();
    }
    Forget(key);
    return stranded;
}

void SessionPools::Lower(int max) { limits_.max = max; }

bool SessionPools::Serves(const std::string& key) const {
    auto it = pools_.find(key);
    return it != pools_.end() && !Stranded(it->second);
}

uint64_t SessionPools::Deadline() const {
    uint64_t next = 0;
    auto consider = [&next](uint64_t when) {
        if (next == 0 || when < next)
            next = when;
    };
    if (!logins_.empty())
        consider(logins_.front().since + kPoolWaitMs);
    for (const auto& kv : pools_) {
        const Pool& pool = kv.second;
        if (!pool.waiting.empty())
            consider(pool.waiting.front().since + kPoolWaitMs);
        for (size_t i = 0; i < pool.idle.size(); i++) {
            if (!Keeps(pool, i))
                consider(pool.idle[i].since + (uint64_t)limits_.idle_ms);
        }
    }
    return next;
}

void SessionPools::Tick(uint64_t now_ms, PoolActions* out) {
    while (!logins_.empty() && logins_.front().since + kPoolWaitMs <= now_ms) {
        out->denied.push_back(logins_.front().conn);
        logins_.pop_front();
    }
    std::vector<std::string> keys;
    for (auto& kv : pools_) {
        Pool& pool = kv.second;
        while (!pool.waiting.empty() && pool.waiting.front().since + kPoolWaitMs <= now_ms) {
            queued_.erase(pool.waiting.front().conn);
            out->busy.push_back(pool.waiting.front().conn);
            pool.waiting.pop_front();
        }
        for (size_t i = 0; i < pool.idle.size();) {
            if (!Keeps(pool, i) && pool.idle[i].since + (uint64_t)limits_.idle_ms <= now_ms) {
                out->close.push_back(std::move(pool.idle[i].db));
                pool.idle.erase(pool.idle.begin() + (long)i);
                open_--;
            } else {
                i++;
            }
        }
        keys.push_back(kv.first);
    }
    for (const std::string& key : keys)
        Forget(key);
    GrantSlots(out);
}

// A slot for a session to open, for pool key: free, or made by closing the
// session idle longest in another pool, never one that pool needs.
bool SessionPools::TakeSlot(const std::string& key, PoolActions* out) {
    if (open_ < limits_.max) {
        open_++;
        return true;
    }
    Pool* oldest = nullptr;
    std::string oldest_key;
    for (auto& kv : pools_) {
        Pool& pool = kv.second;
        if (kv.first == key || pool.idle.empty() || Keeps(pool, 0))
            continue;
        if (oldest == nullptr || pool.idle.front().since < oldest->idle.front().since) {
            oldest = &pool;
            oldest_key = kv.first;
        }
    }
    if (oldest == nullptr)
        return false;
    out->close.push_back(std::move(oldest->idle.front().db));
    oldest->idle.erase(oldest->idle.begin());
    Forget(oldest_key);
    return true;
}

// A session closed, or failed to open: its slot goes to the login that has
// waited longest, if any.
void SessionPools::FreeSlot(PoolActions* out) {
    open_--;
    GrantSlots(out);
}

void SessionPools::GrantSlots(PoolActions* out) {
    while (!logins_.empty() && open_ < limits_.max) {
        open_++;
        out->logins.push_back(logins_.front().conn);
        logins_.pop_front();
    }
}

// A session for pool key, opened or given back: to the request that has
// waited longest while the pool has room for it, else kept idle while the
// pool has room and no login waits for a slot, else closed. A pool whose
// requests keep coming would otherwise hold its sessions for good, and a
// login that waits for a slot would wait as long: a login that has waited
// half of kPoolWaitMs takes the slot of any session of a pool that keeps
// another.
void SessionPools::Place(const std::string& key, std::unique_ptr<Database> db, uint64_t now_ms,
                         PoolActions* out) {
    Pool& pool = pools_[key];
    int room = limits_.linger ? limits_.size : std::min(limits_.size, pool.clients);
    bool login_due = !logins_.empty() && pool.Sessions() > 0 &&
                     logins_.front().since + kPoolWaitMs / 2 <= now_ms;
    if (!pool.waiting.empty() && (pool.Sessions() == 0 || (pool.Sessions() < room && !login_due))) {
        uint64_t conn = pool.waiting.front().conn;
        pool.waiting.pop_front();
        queued_.erase(conn);
        pool.busy++;
        out->run.push_back(PoolRun{conn, key, std::move(db)});
        return;
    }
    if (pool.Sessions() >= room || (!logins_.empty() && pool.Sessions() > 0)) {
        out->close.push_back(std::move(db));
        FreeSlot(out);
        return;
    }
    pool.idle.push_back(Idle{std::move(db), now_ms});
}

// With --user, a pool whose requests wait opens another session while it
// has room and a slot is free.
void SessionPools::Grow(const std::string& key, PoolActions* out) {
    Pool& pool = pools_[key];
    if (!limits_.reopen || pool.waiting.size() <= (size_t)pool.opening ||
        pool.Sessions() + pool.opening >= std::min(limits_.size, pool.clients))
        return;
    if (!TakeSlot(key, out))
        return;
    pool.opening++;
    out->open.push_back(key);
}

// In pass-through a pool has no password to open a session with: once its
// last session is gone, its clients must log in again.
bool SessionPools::Stranded(const Pool& pool) const {
    return !limits_.reopen && pool.Sessions() + pool.opening == 0;
}

// Whether the idle session at idle_index stays whatever its age: in
// pass-through, the last session of a pool with clients.
bool SessionPools::Keeps(const Pool& pool, size_t idle_index) const {
    (void)idle_index;
    return !limits_.reopen && pool.clients > 0 && pool.Sessions() == 1;
}

void SessionPools::Forget(const std::string& key) {
    auto it = pools_.find(key);
    if (it == pools_.end())
        return;
    const Pool& pool = it->second;
    if (pool.clients <= 0 && pool.Sessions() == 0 && pool.opening == 0 && pool.waiting.empty())
        pools_.erase(it);
}

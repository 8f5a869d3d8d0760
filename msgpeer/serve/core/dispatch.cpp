// Where a request is scheduled onto a database session.
#include "msgpeer/serve/core/dispatch.h"

#include <utility>

void Dispatch::Borrow(const std::shared_ptr<Borrowed>& p, const std::string& key,
                      std::unique_ptr<Database> db) {
    // Serials start at 1 and are not used twice, so a late event that still holds an old serial
    // finds nothing in Find rather than another session.
    p->serial = next_serial_++;
    p->key = key;
    p->db = std::move(db);
    p->state_ = BorrowedState::kRunning;
    borrowed_[p->serial] = p;
}

void Dispatch::Join(Borrowed* p, uint64_t conn, const std::string& sql,
                    const std::string& program) {
    p->on.push_back(conn);
    p->db->Start(conn, sql, program);
}

bool Dispatch::Takes(const Borrowed& p) const {
    return p.state_ == BorrowedState::kRunning && p.db->Accepts(depth_);
}

std::shared_ptr<Borrowed> Dispatch::WithRoom(const std::string& key) const {
    std::shared_ptr<Borrowed> best;
    // At a depth of 1 no session is shared, so there is no need to look through the borrowed ones.
    if (depth_ <= 1)
        return best;
    for (auto& kv : borrowed_) {
        const std::shared_ptr<Borrowed>& p = kv.second;
        if (p->key == key && Takes(*p) && (best == nullptr || p->on.size() < best->on.size()))
            best = p;
    }
    return best;
}

void Dispatch::Fill(Borrowed* p, SessionPools* pools,
                    const std::function<void(uint64_t conn)>& join) {
    // Takes is asked again after each join, since a request that has just started may use up the
    // session's room. An id whose connection has closed joins nothing, and the loop goes on to the
    // next waiter.
    while (Takes(*p)) {
        uint64_t id = pools->TakeWaiter(p->key);
        if (id == 0)
            break;
        join(id);
    }
}

void Dispatch::OffLoop(Borrowed* p) { Change(p, BorrowedState::kOffLoop); }

void Dispatch::BackOnLoop(Borrowed* p) { Change(p, BorrowedState::kRunning); }

std::unique_ptr<Database> Dispatch::GiveBack(Borrowed* p) {
    Change(p, BorrowedState::kReturned);
    deadlines_.Set(p->serial, 0);
    // This drops the map's reference to p, and p->db is read right after, so the caller must hold
    // a shared_ptr of its own. Call this once per borrow: db is null afterwards.
    borrowed_.erase(p->serial);
    std::unique_ptr<Database> db = std::move(p->db);
    if (db->Lost())
        db.reset();
    return db;
}

std::shared_ptr<Borrowed> Dispatch::Find(uint64_t serial) const {
    auto it = borrowed_.find(serial);
    return it == borrowed_.end() ? nullptr : it->second;
}

void Dispatch::Change(Borrowed* p, BorrowedState to) {
    // A returned session stays returned: a wait's end that comes after
    // concerns no one.
    if (p->state_ == BorrowedState::kReturned)
        return;
    p->state_ = to;
}

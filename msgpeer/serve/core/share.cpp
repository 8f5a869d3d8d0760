// The workers' shares: a queue per address, and who holds a worker.
#include "msgpeer/serve/core/share.h"

#include <algorithm>

void WorkerShare::Wait(uint64_t id, const PeerKey& key, uint64_t now_ms) {
    if (waits_.count(id) != 0)
        return;
    Waiting w{key, now_ms, next_seq_++};
    waits_[id] = w;
    by_age_.insert(std::make_pair(w.seq, id));
    addresses_[key].queue.push_back(id);
}

uint64_t WorkerShare::Next() {
    // The fewest held first; between equals, the address served longest
    // ago (a waiting address that was never served goes before one that
    // was), then the one whose statement waited longest: addresses take
    // their turns, however many statements one of them queues.
    Address* best = nullptr;
    uint64_t best_seq = 0;
    for (auto& entry : addresses_) {
        Address& a = entry.second;
        if (a.queue.empty())
            continue;
        uint64_t seq = waits_[a.queue.front()].seq;
        if (best == nullptr || a.held < best->held ||
            (a.held == best->held &&
             (a.served < best->served || (a.served == best->served && seq < best_seq)))) {
            best = &a;
            best_seq = seq;
        }
    }
    if (best == nullptr)
        return 0;
    uint64_t id = best->queue.front();
    best->queue.pop_front();
    best->held++;
    best->served = ++served_;
    Waiting w = waits_[id];
    by_age_.erase(std::make_pair(w.seq, id));
    waits_.erase(id);
    holders_[id] = w.key;
    return id;
}

void WorkerShare::Done(uint64_t id) {
    auto it = holders_.find(id);
    if (it == holders_.end())
        return;
    auto addr = addresses_.find(it->second);
    holders_.erase(it);
    if (addr == addresses_.end())
        return;
    addr->second.held--;
    if (addr->second.held == 0 && addr->second.queue.empty())
        addresses_.erase(addr);
}

void WorkerShare::Cancel(uint64_t id) {
    auto it = waits_.find(id);
    if (it == waits_.end())
        return;
    by_age_.erase(std::make_pair(it->second.seq, id));
    auto addr = addresses_.find(it->second.key);
    waits_.erase(it);
    std::deque<uint64_t>& q = addr->second.queue;
    q.erase(std::find(q.begin(), q.end(), id));
    if (addr->second.held == 0 && q.empty())
        addresses_.erase(addr);
}

void WorkerShare::Expired(uint64_t now_ms, std::vector<uint64_t>* out) {
    while (!by_age_.empty()) {
        uint64_t id = by_age_.begin()->second;
        if (now_ms < waits_[id].since_ms + (uint64_t)wait_ms_)
            break;
        Cancel(id);
        out->push_back(id);
    }
}

uint64_t WorkerShare::Deadline() const {
    if (by_age_.empty())
        return 0;
    return waits_.at(by_age_.begin()->second).since_ms + (uint64_t)wait_ms_;
}

int WorkerShare::held_by(const PeerKey& key) const {
    auto it = addresses_.find(key);
    return it == addresses_.end() ? 0 : it->second.held;
}

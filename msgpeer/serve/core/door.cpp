// The door's books: every open connection, and of those waiting for their
// login, the ones that may still be evicted, in the order they came; the
// queue of whole logins by address, and the denials of the last second.
#include "msgpeer/serve/core/door.h"

#include <string.h>

// The whole array is compared, so two keys of one peer are equal only if their unused bytes are
// equal too; PeerKeyOf zeroes them first for that reason.
bool PeerKey::operator<(const PeerKey& o) const { return memcmp(bytes, o.bytes, sizeof bytes) < 0; }

bool PeerKey::operator==(const PeerKey& o) const {
    return memcmp(bytes, o.bytes, sizeof bytes) == 0;
}

PeerKey PeerKeyOf(const struct sockaddr_storage& addr) {
    PeerKey key;
    memset(key.bytes, 0, sizeof key.bytes);
    if (addr.ss_family == AF_INET) {
        struct sockaddr_in in;
        memcpy(&in, &addr, sizeof in);
        key.bytes[0] = 4;
        memcpy(key.bytes + 1, &in.sin_addr, 4);
    } else if (addr.ss_family == AF_INET6) {
        struct sockaddr_in6 in6;
        memcpy(&in6, &addr, sizeof in6);
        const unsigned char* a = reinterpret_cast<const unsigned char*>(&in6.sin6_addr);
        static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (memcmp(a, kMapped, sizeof kMapped) == 0) {
            // An IPv4 peer seen through an IPv6 socket is that IPv4 address.
            key.bytes[0] = 4;
            // The family byte is 4 here as well, so a peer cannot get a second set of limits by
            // coming in over the other kind of socket.
            memcpy(key.bytes + 1, a + 12, 4);
        } else {
            key.bytes[0] = 6;
            // Only the first 8 of the 16 bytes are kept: all hosts of one /64 network count as one
            // address against the per-address limits.
            memcpy(key.bytes + 1, a, 8);
        }
    }
    return key;
}

namespace {

std::string Count(size_t n) { return std::to_string(n); }

} // namespace

// Looks up with find, not with [], so that asking about an unknown address adds no entry for it.
int Door::waiting_from(const PeerKey& key) const {
    auto it = addresses_.find(key);
    return it == addresses_.end() ? 0 : it->second.waiting;
}

int Door::open_from(const PeerKey& key) const {
    auto it = addresses_.find(key);
    return it == addresses_.end() ? 0 : it->second.open;
}

int Door::queued_from(const PeerKey& key) const {
    auto it = addresses_.find(key);
    return it == addresses_.end() ? 0 : (int)it->second.queue.size();
}

// Has three outcomes: 0 with *why untouched means there is room; a seq means that this connection
// must go first; 0 with *why filled means refusal. Arrive tells the first from the last by *why
// alone, so it must be empty on entry.
uint64_t Door::VictimSeq(const PeerKey& key, std::string* why) const {
    // One eviction frees a place of each kind it must: among those open,
    // those waiting, and those of its address.
    auto it = addresses_.find(key);
    const Address* a = it == addresses_.end() ? nullptr : &it->second;
    const bool address_waiting = a != nullptr && a->waiting >= limits_.max_per_address;
    const bool address_open = a != nullptr && a->open >= limits_.max_open_per_address;
    const bool all_waiting = waiting_ >= limits_.max_waiting;
    const bool all_open = open() >= limits_.max_open;
    if (!address_waiting && !address_open && !all_waiting && !all_open)
        return 0;
    // Only one without a whole login frees a place among those waiting; a
    // draining one, whose answer is out, goes first where it will do.
    const bool needs_waiting = address_waiting || all_waiting;
    // When a limit of the address is reached, the victim must come from the same address: evicting
    // a stranger would not lower this address's count. Such a victim also frees a place in the
    // totals, so one eviction is enough.
    if (address_waiting || address_open) {
        if (!needs_waiting && !a->draining.empty())
            return *a->draining.begin();
        if (!a->evictable.empty())
            return *a->evictable.begin();
    } else {
        if (!needs_waiting && !draining_.empty())
            return draining_.begin()->first;
        if (!evictable_.empty())
            return evictable_.begin()->first;
    }
    // Nobody can be evicted. The address's own limits are named before the totals, as they are
    // what this peer can act on.
    if (address_waiting)
        *why = Count(a->waiting) + " connections from its address waiting for their login";
    else if (address_open)
        *why = Count(a->open) +
               " connections open from its address, the most --max-open-per-address allows";
    else if (all_waiting)
        *why = Count(waiting_) + " connections waiting for their login";
    else
        *why = Count(open()) + " connections open, the most --max-connections allows";
    return 0;
}

uint64_t Door::IdOfSeq(uint64_t seq) const {
    // A seq is in at most one of the two maps, because Unstage takes it out of one before Draining
    // adds it to the other.
    auto it = evictable_.find(seq);
    if (it != evictable_.end())
        return it->second;
    auto d = draining_.find(seq);
    return d == draining_.end() ? 0 : d->second;
}

// Tells whom Arrive would evict, without changing the books. 0 stands both for room and for a
// refusal, so it does not say that a newcomer would be admitted.
uint64_t Door::Victim(const PeerKey& key) const {
    std::string why;
    uint64_t seq = VictimSeq(key, &why);
    return seq == 0 ? 0 : IdOfSeq(seq);
}

DoorVerdict Door::Arrive(uint64_t id, const PeerKey& key) {
    DoorVerdict v;
    uint64_t victim_seq = VictimSeq(key, &v.why);
    if (!v.why.empty())
        return v;
    if (victim_seq != 0) {
        // The victim leaves the books before the newcomer is counted, so the totals do not pass
        // their limits. The caller still has to close it; a later Left for the same id finds no
        // entry and does nothing.
        v.evict = IdOfSeq(victim_seq);
        Remove(v.evict);
    }
    Entry e{key, next_seq_++, Stage::kWaiting};
    // The id must not be in the books yet: overwriting an entry would leave the old one's counts
    // behind for good.
    entries_[id] = e;
    Address& a = addresses_[key];
    a.open++;
    a.waiting++;
    a.evictable.insert(e.seq);
    evictable_[e.seq] = id;
    waiting_++;
    v.admitted = true;
    return v;
}

// Out of the books of its stage; the caller gives it its next one.
void Door::Unstage(Entry* e, uint64_t id) {
    // The address is there already, since Forget keeps it while it has an open connection.
    Address& a = addresses_[e->key];
    switch (e->stage) {
    case Stage::kWaiting:
        waiting_--;
        a.waiting--;
        a.evictable.erase(e->seq);
        evictable_.erase(e->seq);
        break;
    case Stage::kQueued:
        queued_--;
        for (auto q = a.queue.begin(); q != a.queue.end(); ++q) {
            if (*q == id) {
                a.queue.erase(q);
                break;
            }
        }
        break;
    case Stage::kDraining:
        a.draining.erase(e->seq);
        draining_.erase(e->seq);
        break;
    case Stage::kChecking: // counted until Checked
    case Stage::kIn:
        break;
    }
    // kIn has no books of its own, so taking a connection out of its stage twice changes no count.
    e->stage = Stage::kIn;
}

// The connection stops being evictable and counting as waiting, but stays among the open ones. Any
// later call for it finds another stage and is ignored.
void Door::LoginWhole(uint64_t id) {
    auto it = entries_.find(id);
    if (it != entries_.end() && it->second.stage == Stage::kWaiting)
        Unstage(&it->second, id);
}

bool Door::Queue(uint64_t id, std::string* why) {
    auto it = entries_.find(id);
    if (it == entries_.end())
        return false;
    Entry& e = it->second;
    // Asking again for a login already queued or being checked succeeds without queueing it twice.
    if (e.stage == Stage::kQueued || e.stage == Stage::kChecking)
        return true;
    auto addr = addresses_.find(e.key);
    Address& a = addr->second;
    // Both limits are tested before Unstage, so a refused login leaves the books as they were.
    if ((int)a.queue.size() >= limits_.queue_per_address) {
        *why = Count(a.queue.size()) + " logins from its address wait for their check, the most "
                                       "--login-queue-per-address allows";
        return false;
    }
    if (queued_ >= limits_.queue) {
        *why = Count(queued_) + " logins wait for their check, the most --login-queue allows";
        return false;
    }
    Unstage(&e, id);
    e.stage = Stage::kQueued;
    a.queue.push_back(id);
    queued_++;
    Enlist(addr);
    return true;
}

void Door::Enlist(AddressIt it) {
    Address& a = it->second;
    // An address stands in one line at most once, however many logins it has queued; otherwise a
    // long queue would buy it more turns. A held address is listed again when its hold ends.
    if (a.in_turn || a.held_until != 0 || a.queue.empty())
        return;
    a.in_turn = true;
    (a.last_denial == 0 ? fresh_ : turns_).push_back(it->first);
}

void Door::PruneAddress(Address* a, uint64_t now_ms) {
    // A denial at time t counts while now_ms is below t + kDenialWindowMs. Stopping at the first
    // that still counts relies on denials being added in time order.
    while (!a->denials.empty() && a->denials.front() + kDenialWindowMs <= now_ms)
        a->denials.pop_front();
}

void Door::Prune(uint64_t now_ms) {
    while (!recent_.empty() && recent_.front().first + kRecentDenialMs <= now_ms) {
        auto it = addresses_.find(recent_.front().second);
        // Only the latest denial may clear the mark: after denials at 1000 and 1500, the expiry of
        // the first finds last_denial at 1500 and leaves it.
        if (it != addresses_.end() && it->second.last_denial == recent_.front().first)
            it->second.last_denial = 0;
        recent_.pop_front();
        if (it != addresses_.end())
            Forget(it);
    }
    while (!denied_.empty() && denied_.front().first + kDenialWindowMs <= now_ms) {
        auto it = addresses_.find(denied_.front().second);
        denied_.pop_front();
        if (it != addresses_.end()) {
            PruneAddress(&it->second, now_ms);
            Forget(it);
        }
    }
    while (!held_.empty() && held_.begin()->first <= now_ms) {
        auto it = addresses_.find(held_.begin()->second);
        held_.erase(held_.begin());
        if (it != addresses_.end()) {
            // The hold is cleared before Enlist, which passes over held addresses, and Forget
            // comes last because it may erase the entry.
            it->second.held_until = 0;
            PruneAddress(&it->second, now_ms);
            Enlist(it);
            Forget(it);
        }
    }
}

uint64_t Door::Next(uint64_t now_ms) {
    Prune(now_ms);
    all_held_until_ = 0;
    // A check under way counts as if it will be denied, so the limit holds even if all of them
    // fail. With a limit of 20 and 5 kept for new addresses, 16 used would leave checks to the
    // fresh line alone, and 20 would stop both.
    const int used = (int)denied_.size() + checking_;
    uint64_t id = 0;
    if (used < limits_.denials)
        id = TakeFrom(&fresh_, true, now_ms);
    if (id == 0 && used < limits_.denials - kDenialsKeptForNew)
        id = TakeFrom(&turns_, false, now_ms);
    // The time at which the oldest denial leaves the window and room may appear. With no denials,
    // only checks fill the limit, and the end of one is the event to wait for, not a time.
    if (id == 0 && used >= limits_.denials - kDenialsKeptForNew && !denied_.empty())
        all_held_until_ = denied_.front().first + kDenialWindowMs;
    return id;
}

// Returns the login to check next, or 0. The length is taken once at the start, so a call looks at
// each place in the line no more than once.
uint64_t Door::TakeFrom(std::deque<PeerKey>* line, bool fresh, uint64_t now_ms) {
    // The addresses take turns: each gives its first login, then goes to
    // the back of its line.
    for (size_t turn = 0, n = line->size(); turn < n; turn++) {
        auto it = addresses_.find(line->front());
        line->pop_front();
        if (it == addresses_.end())
            continue;
        Address& a = it->second;
        // Cleared as soon as the address is off the line, or Enlist would refuse to put it back.
        a.in_turn = false;
        // Its logins may have left through Remove while it waited for its turn.
        if (a.queue.empty()) {
            Forget(it);
            continue;
        }
        PruneAddress(&a, now_ms);
        if (fresh && a.last_denial != 0) {
            Enlist(it); // denied since it came: among the others
            continue;
        }
        // With a limit of 3, two denials and one check under way already hold the address. Without
        // any denial no time is set: Checked lists it again.
        if ((int)a.denials.size() + a.checking >= limits_.denials_per_address) {
            // Held until its oldest denial leaves the window, or, when only
            // its checks under way hold it, until one of them is over.
            if (!a.denials.empty()) {
                a.held_until = a.denials.front() + kDenialWindowMs;
                held_.insert(std::make_pair(a.held_until, it->first));
            }
            continue;
        }
        const uint64_t id = a.queue.front();
        a.queue.pop_front();
        queued_--;
        a.checking++;
        checking_++;
        // The stage is set directly, not through Unstage, because the id has just been taken off
        // the queue here.
        entries_[id].stage = Stage::kChecking;
        Enlist(it);
        return id;
    }
    return 0;
}

// Must be called once for each id that Next gave out, even if its connection has left since: until
// then the check uses up part of both denial limits. An id with no check under way is ignored.
void Door::Checked(uint64_t id, bool denied, uint64_t now_ms) {
    PeerKey key;
    auto e = entries_.find(id);
    if (e != entries_.end() && e->second.stage == Stage::kChecking) {
        key = e->second.key;
        e->second.stage = Stage::kIn;
    } else {
        auto gone = gone_checks_.find(id);
        if (gone == gone_checks_.end())
            return;
        key = gone->second;
        gone_checks_.erase(gone);
    }
    auto it = addresses_.find(key);
    if (it == addresses_.end()) // never: a check under way keeps its address
        return;
    Address& a = it->second;
    a.checking--;
    checking_--;
    if (denied) {
        a.denials.push_back(now_ms);
        denied_.push_back(std::make_pair(now_ms, key));
        // From here Enlist puts the address among the turns and not the fresh, until Prune clears
        // the mark. 0 means no recent denial.
        a.last_denial = now_ms;
        recent_.push_back(std::make_pair(now_ms, key));
    }
    // Looked at again at once: the check it waited for is over.
    if (a.held_until != 0) {
        // The set is keyed by time and address, so held_until is needed to find the pair and is
        // reset only afterwards. If the address is still at its limit, TakeFrom holds it again.
        held_.erase(std::make_pair(a.held_until, key));
        a.held_until = 0;
    }
    Enlist(it);
    Forget(it);
}

// The earlier of the first address hold and the hold on all, or 0 for neither. The latter is
// worked out by Next, so ask after calling it.
uint64_t Door::WakeAt() const {
    uint64_t next = held_.empty() ? 0 : held_.begin()->first;
    if (all_held_until_ != 0 && (next == 0 || all_held_until_ < next))
        next = all_held_until_;
    return next;
}

void Door::Draining(uint64_t id) {
    auto it = entries_.find(id);
    if (it == entries_.end())
        return;
    Entry& e = it->second;
    // A login queued or being checked keeps its stage, so that its count is still settled by Next
    // or Checked.
    if (e.stage == Stage::kQueued || e.stage == Stage::kChecking || e.stage == Stage::kDraining)
        return;
    Unstage(&e, id);
    e.stage = Stage::kDraining;
    // The seq is still the one from arrival, so among draining connections the one that arrived
    // first is evicted first, not the one that began to drain first.
    addresses_[e.key].draining.insert(e.seq);
    draining_[e.seq] = id;
}

void Door::Remove(uint64_t id) {
    auto it = entries_.find(id);
    if (it == entries_.end())
        return;
    Entry& e = it->second;
    // A copy, because e goes with the entry while the key is still needed.
    const PeerKey key = e.key;
    // A check already handed out cannot be taken back: its key is kept for Checked, and the count
    // stays, so hanging up early does not free room for another try.
    if (e.stage == Stage::kChecking)
        gone_checks_[id] = key;
    else
        Unstage(&e, id);
    entries_.erase(it);
    auto addr = addresses_.find(key);
    addr->second.open--;
    Forget(addr);
}

void Door::Forget(AddressIt it) {
    const Address& a = it->second;
    // The entry goes only when no count, line, hold or recent denial needs it. The iterator may be
    // invalid after this call, so callers make it their last use.
    if (a.open == 0 && a.checking == 0 && a.queue.empty() && a.denials.empty() && !a.in_turn &&
        a.held_until == 0 && a.last_denial == 0)
        addresses_.erase(it);
}

void Door::Left(uint64_t id) { Remove(id); }

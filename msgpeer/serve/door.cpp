// The door's books: every open connection, and of those waiting for their
// login, the ones that may still be evicted, in the order they came.
#include "msgpeer/serve/door.h"

#include <string.h>

// Keeps three linked indexes of the open connections: by id, by address and by arrival number. A
// newcomer is judged against the caps, the connection it displaces is counted out, and it is
// entered in all three; later calls take it out step by step, first from the evictable, then from
// the waiting, then from the open. The indexes must change together, since a victim found in one
// is looked up in the others.
bool PeerKey::operator<(const PeerKey& o) const { return memcmp(bytes, o.bytes, sizeof bytes) < 0; }

bool PeerKey::operator==(const PeerKey& o) const {
    return memcmp(bytes, o.bytes, sizeof bytes) == 0;
}

PeerKey PeerKeyOf(const struct sockaddr_storage& addr) {
    PeerKey key;
    // Keys are compared over all 9 bytes, so the unused tail must be zero: an IPv4 key fills bytes
    // 0 to 4 and leaves 5 to 8.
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
            memcpy(key.bytes + 1, a + 12, 4);
        } else {
            key.bytes[0] = 6;
            memcpy(key.bytes + 1, a, 8);
        }
    }
    return key;
}

int Door::waiting_from(const PeerKey& key) const {
    auto it = addresses_.find(key);
    return it == addresses_.end() ? 0 : it->second.waiting;
}

uint64_t Door::VictimSeq(const PeerKey& key, std::string* why) const {
    // One eviction frees a place of each kind: among those open, those
    // waiting, and those of its address.
    auto addr = addresses_.find(key);
    // The address's own cap comes first, so an address at its limit displaces its own oldest
    // connection, even when another address has an older one. With a cap of 64 and 64 waiting, the
    // lowest seq of those 64 goes.
    if (addr != addresses_.end() && addr->second.waiting >= limits_.max_per_address) {
        if (addr->second.evictable.empty()) {
            *why = std::to_string(addr->second.waiting) +
                   " connections from its address waiting for their login";
            return 0;
        }
        return *addr->second.evictable.begin();
    }
    if (waiting_ >= limits_.max_waiting || open() >= limits_.max_open) {
        // Connections past their whole login record still count but are not listed here, so a full
        // door may have no victim.
        if (evictable_.empty()) {
            *why = waiting_ >= limits_.max_waiting
                       ? std::to_string(waiting_) + " connections waiting for their login"
                       : std::to_string(open()) +
                             " connections open, the most --max-connections allows";
            return 0;
        }
        return evictable_.begin()->first;
    }
    return 0;
}

uint64_t Door::Victim(const PeerKey& key) const {
    std::string why;
    uint64_t seq = VictimSeq(key, &why);
    // 0 stands both for room and for a refusal; the reason is dropped here.
    return seq == 0 ? 0 : evictable_.at(seq);
}

DoorVerdict Door::Arrive(uint64_t id, const PeerKey& key) {
    DoorVerdict v;
    uint64_t victim_seq = VictimSeq(key, &v.why);
    if (!v.why.empty())
        return v;
    if (victim_seq != 0) {
        v.evict = evictable_[victim_seq];
        Remove(v.evict);
    }
    Entry e{key, next_seq_++, true, true};
    entries_[id] = e;
    // Looked up only after the eviction, which may have erased this address's entry.
    Address& a = addresses_[key];
    a.waiting++;
    a.evictable.insert(e.seq);
    evictable_[e.seq] = id;
    waiting_++;
    v.admitted = true;
    return v;
}

void Door::NoLongerEvictable(Entry* e) {
    if (!e->evictable)
        return;
    e->evictable = false;
    evictable_.erase(e->seq);
    addresses_[e->key].evictable.erase(e->seq);
}

void Door::LoginWhole(uint64_t id) {
    auto it = entries_.find(id);
    if (it != entries_.end())
        NoLongerEvictable(&it->second);
}

void Door::LoggedIn(uint64_t id) {
    auto it = entries_.find(id);
    if (it == entries_.end() || !it->second.waiting)
        return;
    Entry& e = it->second;
    // Must precede the erase below: it reaches the address through operator[], which would create
    // an erased entry anew.
    NoLongerEvictable(&e);
    e.waiting = false;
    waiting_--;
    auto addr = addresses_.find(e.key);
    if (--addr->second.waiting == 0)
        addresses_.erase(addr);
}

void Door::Remove(uint64_t id) {
    // Needs the entry still in place to find its key and seq, so the erase comes second. For an
    // unknown id both do nothing.
    LoggedIn(id); // counted out of those waiting, if it was
    entries_.erase(id);
}

void Door::Left(uint64_t id) { Remove(id); }

// The door of msgpeer serve: how many connections are open, how many wait
// for their login, and from which address. At a cap the newcomer is not the
// one refused: the connection that has waited longest without a whole login
// record makes room, so a flood must outpace a real login's round trip
// rather than fill the places once. A connection whose login is being
// checked or denied is never evicted, and stays counted until it closes:
// an eviction must not tell a guesser early that a password was wrong.
#ifndef MSGPEER_SERVE_DOOR_H
#define MSGPEER_SERVE_DOOR_H

#include "platform/platform.h"

#include <stdint.h>

#include <map>
#include <set>
#include <string>
#include <unordered_map>

// The default of --max-connections, where the descriptor limit allows it.
const int kMaxConnections = 10000;
// At most this many connections wait for their login at once. With the
// delay of a denial, this bounds how fast passwords can be guessed, however
// many connections a peer opens.
const int kMaxWaitingForLogin = 256;
// The default of --max-per-address: connections from one address that wait
// for their login. An office behind one NAT address logs in a few at a time,
// each within a round trip; a quarter of the door is left to any one address.
const int kDefaultMaxPerAddress = 64;

// A peer address as the door and the workers' shares count it: IPv4 whole,
// IPv6 by its /64, where one host or site may hold any number of addresses.
struct PeerKey {
    unsigned char bytes[9]; // the family (4 or 6), then the address's counted bytes
    bool operator<(const PeerKey& o) const;
    bool operator==(const PeerKey& o) const;
};
PeerKey PeerKeyOf(const struct sockaddr_storage& addr);

struct DoorLimits {
    int max_open = kMaxConnections;              // --max-connections
    int max_waiting = kMaxWaitingForLogin;       // waiting for their login
    int max_per_address = kDefaultMaxPerAddress; // --max-per-address
};

// What the door says to a new connection.
struct DoorVerdict {
    bool admitted = false;
    // When not 0: the connection to close to make room. The door has
    // already counted it out.
    uint64_t evict = 0;
    // Why a connection is turned away.
    std::string why;
};

class Door {
  public:
    explicit Door(const DoorLimits& limits) : limits_(limits) {}
    // A new connection, id never 0 and never used before.
    DoorVerdict Arrive(uint64_t id, const PeerKey& key);
    // The connection that a newcomer from key would evict now, or 0.
    uint64_t Victim(const PeerKey& key) const;
    // Its whole login record came: it may no longer be evicted.
    void LoginWhole(uint64_t id);
    // Logged in: it no longer waits.
    void LoggedIn(uint64_t id);
    // Closed (once more for an evicted one does nothing).
    void Left(uint64_t id);

    int open() const { return (int)entries_.size(); }
    int waiting() const { return waiting_; }
    int waiting_from(const PeerKey& key) const;

  private:
    struct Entry {
        PeerKey key;
        uint64_t seq;
        bool waiting;
        bool evictable;
    };
    struct Address {
        int waiting = 0;
        std::set<uint64_t> evictable; // by seq: the first waited longest
    };
    void Remove(uint64_t id);
    // The seq of the connection to evict for a newcomer from key; 0 with
    // *why empty when there is room, 0 with *why set when there is none.
    uint64_t VictimSeq(const PeerKey& key, std::string* why) const;
    void NoLongerEvictable(Entry* e);

    DoorLimits limits_;
    uint64_t next_seq_ = 1;
    int waiting_ = 0;
    std::unordered_map<uint64_t, Entry> entries_;
    std::map<PeerKey, Address> addresses_;   // those with a waiting connection
    std::map<uint64_t, uint64_t> evictable_; // seq to id: the first waited longest
};

#endif

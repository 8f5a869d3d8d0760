// The door of msgpeer serve: how many connections are open, how many wait
// for their login, and from which address; the queue of whole logins that
// wait for their check; and how fast one address, and all together, may be
// told that a password was wrong.
//
// At a cap the newcomer is not the one refused: the connection that has
// waited longest without a whole login record makes room (or one whose
// last answer is already out and only drains), so a flood must outpace a
// real login's round trip rather than fill the places once. A connection
// whose login is queued, being checked or denied is never evicted: an
// eviction must not tell a guesser early that a password was wrong.
//
// A whole login record, first or later on a connection, leaves the places
// of those waiting and joins the queue, where each address has its own
// line and the lines take turns. A check goes only while its address's
// denials of the last second and its checks under way are fewer than
// kDenialsPerAddress, and all addresses' fewer than kDenials: a check
// under way counts as the denial it may become, so no second ever sees
// more denials than that, however many connections a peer holds. An
// address with no denial in the last kRecentDenialMs is checked at once:
// such addresses go first, and the last kDenialsKeptForNew of everyone's
// bound are theirs alone, so that guessers on many addresses do not hold a
// client back.
#ifndef MSGPEER_SERVE_DOOR_H
#define MSGPEER_SERVE_DOOR_H

#include "msgpeer/common/limits.h"

#include "platform/platform.h"

#include <stdint.h>

#include <deque>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

// A peer address as the door and the workers' shares count it: IPv4 whole,
// IPv6 by its /64, where one host or site may hold any number of addresses.
struct PeerKey {
    unsigned char bytes[9]; // the family (4 or 6), then the address's counted bytes
    bool operator<(const PeerKey& o) const;
    bool operator==(const PeerKey& o) const;
};
PeerKey PeerKeyOf(const struct sockaddr_storage& addr);

struct DoorLimits {
    int max_open = kMaxConnections;                       // --max-connections
    int max_waiting = kMaxWaitingForLogin;                // without a whole login record
    int max_per_address = kDefaultMaxPerAddress;          // --max-per-address
    int max_open_per_address = kDefaultMaxOpenPerAddress; // --max-open-per-address
    int queue = kDefaultLoginQueue;                       // --login-queue
    int queue_per_address = kDefaultLoginQueuePerAddress; // --login-queue-per-address
    int denials_per_address = kDenialsPerAddress;
    int denials = kDenials;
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
    // Its first whole login record came: it no longer waits for one, and
    // may no longer be evicted.
    void LoginWhole(uint64_t id);
    // A whole login record, the first or a later one, waits for its check.
    // False, with *why, when the queue has no room for it: it is not
    // checked, and the connection is to be closed.
    bool Queue(uint64_t id, std::string* why);
    // The queued login to check now, out of the queue and counted as under
    // way until Checked; 0 when none may go now (see WakeAt).
    uint64_t Next(uint64_t now_ms);
    // The check of a login that Next gave is over; denied or not. Called
    // for every login that Next gave, its connection closed or not.
    void Checked(uint64_t id, bool denied, uint64_t now_ms);
    // When a login held back by its address's or everyone's denials may go
    // (0: none is held back by time).
    uint64_t WakeAt() const;
    // Its last answer is out and only what the peer sent is read: it may be
    // closed to make room.
    void Draining(uint64_t id);
    // Closed (once more for an evicted one does nothing).
    void Left(uint64_t id);

    int open() const { return (int)entries_.size(); }
    int waiting() const { return waiting_; }
    int waiting_from(const PeerKey& key) const;
    int open_from(const PeerKey& key) const;
    int queued() const { return queued_; }
    int queued_from(const PeerKey& key) const;

  private:
    enum class Stage { kWaiting, kIn, kQueued, kChecking, kDraining };
    struct Entry {
        PeerKey key;
        uint64_t seq;
        Stage stage;
    };
    struct Address {
        int open = 0;
        int waiting = 0;
        int checking = 0;
        std::set<uint64_t> evictable; // by seq: the first waited longest
        std::set<uint64_t> draining;  // by seq
        std::deque<uint64_t> queue;   // ids, the first queued first
        std::deque<uint64_t> denials; // when, the first oldest, within the window
        uint64_t last_denial = 0;     // when; 0: none within kRecentDenialMs
        bool in_turn = false;         // in fresh_ or turns_
        uint64_t held_until = 0;      // in held_ until then; 0: not
    };
    typedef std::map<PeerKey, Address>::iterator AddressIt;
    void Remove(uint64_t id);
    void Unstage(Entry* e, uint64_t id);
    // The seq of the connection to make room for a newcomer from key; 0 with
    // *why empty when there is room, 0 with *why set when there is none.
    uint64_t VictimSeq(const PeerKey& key, std::string* why) const;
    uint64_t IdOfSeq(uint64_t seq) const;
    void Prune(uint64_t now_ms);
    void PruneAddress(Address* a, uint64_t now_ms);
    // Back in turn, where it has a queue and is neither in turn nor held:
    // among the fresh when it has no recent denial.
    void Enlist(AddressIt it);
    // The first login of the first address of *line that may go now.
    uint64_t TakeFrom(std::deque<PeerKey>* line, bool fresh, uint64_t now_ms);
    void Forget(AddressIt it);

    DoorLimits limits_;
    uint64_t next_seq_ = 1;
    int waiting_ = 0;
    int queued_ = 0;
    int checking_ = 0;
    std::unordered_map<uint64_t, Entry> entries_;
    std::map<PeerKey, Address> addresses_;   // those with anything counted
    std::map<uint64_t, uint64_t> evictable_; // seq to id: the first waited longest
    std::map<uint64_t, uint64_t> draining_;  // seq to id
    // Checks under way whose connection closed: id to its address.
    std::unordered_map<uint64_t, PeerKey> gone_checks_;
    std::deque<PeerKey> fresh_;                       // those with no recent denial, first
    std::deque<PeerKey> turns_;                       // addresses whose queue may go
    std::set<std::pair<uint64_t, PeerKey>> held_;     // (until, address) held by denials
    std::deque<std::pair<uint64_t, PeerKey>> denied_; // every denial in the window, oldest first
    std::deque<std::pair<uint64_t, PeerKey>> recent_; // every denial within kRecentDenialMs
    uint64_t all_held_until_ = 0; // every check waits for everyone's denials until then
};

#endif

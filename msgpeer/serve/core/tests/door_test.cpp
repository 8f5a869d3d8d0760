// The door at its caps: who is evicted to make room, who is never, and who
// is turned away.
#include "msgpeer/serve/core/door.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

PeerKey V4(const char* text) {
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof ss);
    struct sockaddr_in in;
    memset(&in, 0, sizeof in);
    in.sin_family = AF_INET;
    EXPECT_EQ(inet_pton(AF_INET, text, &in.sin_addr), 1) << text;
    memcpy(&ss, &in, sizeof in);
    return PeerKeyOf(ss);
}

PeerKey V6(const char* text) {
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof ss);
    struct sockaddr_in6 in6;
    memset(&in6, 0, sizeof in6);
    in6.sin6_family = AF_INET6;
    EXPECT_EQ(inet_pton(AF_INET6, text, &in6.sin6_addr), 1) << text;
    memcpy(&ss, &in6, sizeof in6);
    return PeerKeyOf(ss);
}

TEST(PeerKey, CountsIPv4WholeAndIPv6ByItsSlash64) {
    struct {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.2", false},
        {"2001:db8:1:2::1", "2001:db8:1:2:ffff::9", true},
        {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
        {"::ffff:127.0.0.2", "127.0.0.2", true},
        {"::1", "127.0.0.1", false},
    };
    for (const auto& c : cases) {
        PeerKey a = strchr(c.a, ':') ? V6(c.a) : V4(c.a);
        PeerKey b = strchr(c.b, ':') ? V6(c.b) : V4(c.b);
        EXPECT_EQ(a == b, c.same) << c.a << " " << c.b;
        EXPECT_EQ(!(a < b) && !(b < a), c.same) << c.a << " " << c.b;
    }
}

DoorLimits Limits(int open, int waiting, int per_address) {
    DoorLimits l;
    l.max_open = open;
    l.max_waiting = waiting;
    l.max_per_address = per_address;
    return l;
}

// At its address's cap a newcomer takes the place of that address's
// connection that has waited longest without a whole login; one whose
// login came no longer counts among the waiting. Other addresses are not
// touched.
TEST(Door, AtAnAddressCapTheOldestWithoutALoginMakesRoom) {
    Door door(Limits(100, 100, 3));
    PeerKey a = V4("127.0.0.2"), b = V4("127.0.0.1");
    for (uint64_t id = 1; id <= 3; id++)
        EXPECT_TRUE(door.Arrive(id, a).admitted);
    DoorVerdict v = door.Arrive(4, a);
    EXPECT_TRUE(v.admitted);
    EXPECT_EQ(v.evict, 1u);
    door.LoginWhole(2); // queued, being checked, or in its denial: out of the places
    EXPECT_EQ(door.waiting_from(a), 2);
    v = door.Arrive(5, a);
    EXPECT_EQ(v.evict, 0u);
    v = door.Arrive(6, a);
    EXPECT_EQ(v.evict, 3u);
    v = door.Arrive(7, b);
    EXPECT_TRUE(v.admitted);
    EXPECT_EQ(v.evict, 0u);
    EXPECT_EQ(door.waiting_from(a), 3);
    EXPECT_EQ(door.waiting(), 4);
    EXPECT_EQ(door.open(), 5);
    // Closed, the connections counted out already change nothing.
    door.Left(1);
    door.Left(3);
    EXPECT_EQ(door.open(), 5);
    door.Left(4);
    EXPECT_EQ(door.waiting_from(a), 2);
    EXPECT_EQ(door.Arrive(8, a).evict, 0u);
}

// At the cap of all waiting connections, the oldest without a whole login
// makes room, wherever it came from; those with a whole login are not
// counted.
TEST(Door, AtTheWaitingCapTheOldestWithoutALoginMakesRoom) {
    Door door(Limits(100, 4, 4));
    PeerKey a = V4("127.0.0.2"), b = V4("127.0.0.3"), c = V4("127.0.0.1");
    door.Arrive(1, a);
    door.Arrive(2, b);
    door.Arrive(3, a);
    door.Arrive(4, b);
    door.LoginWhole(1);
    DoorVerdict v = door.Arrive(5, c);
    EXPECT_TRUE(v.admitted);
    EXPECT_EQ(v.evict, 0u);
    v = door.Arrive(6, c);
    EXPECT_EQ(v.evict, 2u);
    EXPECT_EQ(door.waiting(), 4);
    EXPECT_EQ(door.open(), 5);
}

// At --max-connections a waiting connection without a login, or one that
// only drains after its last answer, makes room; only logged-in, queued and
// checked ones turn the newcomer away.
TEST(Door, AtTheOpenCapOnlyAWaitingOrDrainingConnectionMakesRoom) {
    Door door(Limits(3, 10, 10));
    PeerKey a = V4("127.0.0.1");
    for (uint64_t id = 1; id <= 3; id++)
        door.Arrive(id, a);
    door.LoginWhole(1);
    door.LoginWhole(2);
    DoorVerdict v = door.Arrive(4, a);
    EXPECT_EQ(v.evict, 3u);
    door.LoginWhole(4);
    v = door.Arrive(5, a);
    EXPECT_FALSE(v.admitted);
    EXPECT_EQ(v.why, "3 connections open, the most --max-connections allows");
    door.Draining(2); // denied: its answer is out
    v = door.Arrive(5, a);
    EXPECT_TRUE(v.admitted);
    EXPECT_EQ(v.evict, 2u);
    door.Left(1);
    EXPECT_TRUE(door.Arrive(6, a).admitted);
}

// --max-open-per-address: one address holds no more connections, logged in
// or not; at its cap its own draining or waiting ones make room (the
// draining first), never another address's, and others still come in.
TEST(Door, OneAddressHoldsAtMostItsOpenCap) {
    DoorLimits l = Limits(200, 256, 64);
    l.max_open_per_address = 50;
    Door door(l);
    PeerKey a = V4("127.0.0.2"), b = V4("127.0.0.1");
    uint64_t id = 1;
    for (; id <= 50; id++) {
        ASSERT_TRUE(door.Arrive(id, a).admitted);
        door.LoginWhole(id);
    }
    DoorVerdict v = door.Arrive(id++, a);
    EXPECT_FALSE(v.admitted);
    EXPECT_EQ(v.why, "50 connections open from its address, the most --max-open-per-address "
                     "allows");
    const uint64_t other = id++;
    EXPECT_TRUE(door.Arrive(other, b).admitted);
    door.Draining(7);
    door.Left(9);
    const uint64_t waits = id++;
    EXPECT_EQ(door.Arrive(waits, a).evict, 0u); // the place of the one that left
    v = door.Arrive(id++, a);
    EXPECT_EQ(v.evict, 7u); // draining before waiting
    v = door.Arrive(id++, a);
    EXPECT_EQ(v.evict, waits);
    EXPECT_EQ(door.open_from(a), 50);
    EXPECT_EQ(door.open_from(b), 1);
}

// Checks a door's queue as serve's loop does, in steps of time: every login
// that Next gives is answered at once, denied unless it is one of *right;
// a denied connection closes after its delay and drain, and a guesser opens
// another at once. Records every denial's time by address.
struct Guessers {
    Guessers(Door* d, int per) : door(d), per_address(per) {}
    Door* door;
    std::vector<PeerKey> addresses;
    int per_address;
    uint64_t next_id = 1;
    std::map<uint64_t, PeerKey> of;
    std::map<uint64_t, uint64_t> closes; // id to when
    std::map<PeerKey, std::vector<uint64_t>> denials;
    std::set<uint64_t> right;
    std::map<uint64_t, uint64_t> checked_at;

    uint64_t Login(const PeerKey& key, uint64_t now, bool is_right) {
        uint64_t id = next_id++;
        EXPECT_TRUE(door->Arrive(id, key).admitted);
        door->LoginWhole(id);
        std::string why;
        EXPECT_TRUE(door->Queue(id, &why)) << why;
        of[id] = key;
        if (is_right)
            right.insert(id);
        (void)now;
        return id;
    }
    void Start(uint64_t now) {
        for (const PeerKey& key : addresses)
            for (int i = 0; i < per_address; i++)
                Login(key, now, false);
    }
    void Step(uint64_t now) {
        for (auto it = closes.begin(); it != closes.end();) {
            if (it->second > now) {
                ++it;
                continue;
            }
            door->Left(it->first);
            Login(of[it->first], now, false);
            it = closes.erase(it);
        }
        for (uint64_t id = door->Next(now); id != 0; id = door->Next(now)) {
            checked_at[id] = now;
            const bool denied = right.count(id) == 0;
            door->Checked(id, denied, now);
            if (denied) {
                denials[of[id]].push_back(now);
                closes[id] = now + 1000 + 2000;
            }
        }
    }
    // The most denials of key within any one second.
    int MostInASecond(const std::vector<uint64_t>& times) const {
        int most = 0;
        for (size_t i = 0, j = 0; i < times.size(); i++) {
            while (times[i] - times[j] >= (uint64_t)kDenialWindowMs)
                j++;
            most = std::max(most, (int)(i - j + 1));
        }
        return most;
    }
};

// Guessers on four addresses, 64 connections each, that reopen each one as
// it closes: a client on a fifth address is checked the moment its login
// comes, every time, and each guesser gets no more denials in a second than
// kDenialsPerAddress; with 300 addresses, all together get kDenials (less
// those kept for addresses not denied of late, once those have been).
TEST(Door, GuessersGetTheirBoundAndAClientOnAnotherAddressIsCheckedAtOnce) {
    struct {
        const char* name;
        int addresses;
        int per_address;
        int most_each;
        int most_in_all;
    } cases[] = {
        {"four addresses", 4, 64, kDenialsPerAddress, 4 * kDenialsPerAddress},
        {"three hundred addresses", 300, 2, 2, kDenials - kDenialsKeptForNew},
    };
    for (const auto& k : cases) {
        DoorLimits l;
        Door door(l);
        Guessers g(&door, k.per_address);
        for (int i = 0; i < k.addresses; i++) {
            char text[32];
            snprintf(text, sizeof text, "127.0.%d.%d", 1 + i / 250, 2 + i % 250);
            g.addresses.push_back(V4(text));
        }
        const PeerKey client = V4("127.0.0.1");
        g.Start(0);
        int clients = 0;
        for (uint64_t now = 0; now < 10000; now += 10) {
            g.Step(now);
            // In their first second the guessers' addresses are new too,
            // and may take the whole bound.
            if (now >= 2000 && now % 100 == 50) {
                const uint64_t id = g.Login(client, now, true);
                g.Step(now);
                EXPECT_EQ(g.checked_at.count(id), 1u) << k.name << " at " << now;
                door.Left(id);
                clients++;
            }
        }
        EXPECT_EQ(clients, 80);
        std::vector<uint64_t> all;
        for (auto& kv : g.denials) {
            EXPECT_LE(g.MostInASecond(kv.second), k.most_each) << k.name;
            all.insert(all.end(), kv.second.begin(), kv.second.end());
        }
        std::sort(all.begin(), all.end());
        EXPECT_LE(g.MostInASecond(all), kDenials) << k.name;
        std::vector<uint64_t> later(std::lower_bound(all.begin(), all.end(), 2000), all.end());
        EXPECT_LE(g.MostInASecond(later), k.most_in_all) << k.name;
        // The bounds are reached: the guessers are slowed, not stopped.
        EXPECT_GE(g.MostInASecond(later), k.most_in_all) << k.name;
        EXPECT_GT(door.WakeAt(), 0u) << k.name;
    }
}

// A later login on a logged-in connection is held to the same bound as a
// first one: a hundred logged-in connections of one address that each
// guess again get kDenialsPerAddress denials in a second, not a hundred.
TEST(Door, ALaterLoginOnALoggedInConnectionCountsAsALogin) {
    DoorLimits l;
    Door door(l);
    const PeerKey a = V4("127.0.0.2");
    std::string why;
    for (uint64_t id = 1; id <= 100; id++) {
        door.Arrive(id, a);
        door.LoginWhole(id);
        ASSERT_TRUE(door.Queue(id, &why));
        ASSERT_EQ(door.Next(0), id); // no denial yet: at once
        door.Checked(id, false, 0);
    }
    for (uint64_t id = 1; id <= 100; id++)
        ASSERT_TRUE(door.Queue(id, &why));
    EXPECT_EQ(door.queued_from(a), 100);
    int given = 0;
    for (uint64_t id = door.Next(10); id != 0; id = door.Next(10)) {
        door.Checked(id, true, 10);
        given++;
    }
    EXPECT_EQ(given, kDenialsPerAddress);
    EXPECT_EQ(door.WakeAt(), 10u + kDenialWindowMs);
    EXPECT_EQ(door.Next(10 + kDenialWindowMs - 1), 0u);
    EXPECT_NE(door.Next(10 + kDenialWindowMs), 0u);
}

// An address with no recent denial is checked at once, a thousand logins
// together; checks under way count as the denials they may become, and a
// check whose client went still counts until it is over.
TEST(Door, ChecksUnderWayCountUntilTheyAreOver) {
    DoorLimits l;
    l.max_open_per_address = 2000;
    Door door(l);
    const PeerKey a = V4("127.0.0.1");
    std::string why;
    for (uint64_t id = 1; id <= 1000; id++) {
        door.Arrive(id, a);
        door.LoginWhole(id);
        ASSERT_TRUE(door.Queue(id, &why));
    }
    // Checked on the spot (--user): all of them now.
    for (uint64_t id = 1; id <= 1000; id++) {
        ASSERT_EQ(door.Next(5), id);
        door.Checked(id, false, 5);
    }
    // Checked elsewhere (pass-through): kDenialsPerAddress at once.
    for (uint64_t id = 1001; id <= 1020; id++) {
        door.Arrive(id, a);
        door.LoginWhole(id);
        ASSERT_TRUE(door.Queue(id, &why));
    }
    std::vector<uint64_t> under_way;
    for (uint64_t id = door.Next(6); id != 0; id = door.Next(6))
        under_way.push_back(id);
    ASSERT_EQ((int)under_way.size(), kDenialsPerAddress);
    EXPECT_EQ(door.WakeAt(), 0u); // held by the checks, not by time
    door.Left(under_way[0]);      // its client went
    EXPECT_EQ(door.Next(7), 0u);
    door.Checked(under_way[0], true, 7);
    EXPECT_EQ(door.Next(7), 0u); // that denial fills the place
    door.Checked(under_way[1], false, 8);
    EXPECT_NE(door.Next(8), 0u);
}

// All addresses together get kDenials in a second: fresh ones (no denial
// yet) take the whole bound at once; the rest wait for the window.
TEST(Door, AllAddressesTogetherGetTheirBound) {
    DoorLimits l;
    Door door(l);
    std::string why;
    for (uint64_t id = 1; id <= 300; id++) {
        char text[32];
        snprintf(text, sizeof text, "127.0.%d.%d", 1 + (int)id / 250, 2 + (int)id % 250);
        door.Arrive(id, V4(text));
        door.LoginWhole(id);
        ASSERT_TRUE(door.Queue(id, &why));
    }
    int given = 0;
    for (uint64_t id = door.Next(0); id != 0; id = door.Next(0)) {
        door.Checked(id, true, 0);
        given++;
    }
    EXPECT_EQ(given, kDenials);
    EXPECT_EQ(door.WakeAt(), (uint64_t)kDenialWindowMs);
    EXPECT_EQ(door.Next(kDenialWindowMs - 1), 0u);
    for (uint64_t id = door.Next(kDenialWindowMs); id != 0; id = door.Next(kDenialWindowMs)) {
        door.Checked(id, true, kDenialWindowMs);
        given++;
    }
    EXPECT_EQ(given, 300);
}

// The addresses take turns: one with a long queue does not hold back a
// login of another by more than one check.
TEST(Door, TheQueueTakesTurnsByAddress) {
    DoorLimits l;
    Door door(l);
    const PeerKey a = V4("127.0.0.2"), b = V4("127.0.0.3");
    std::string why;
    for (uint64_t id = 1; id <= 100; id++) {
        door.Arrive(id, a);
        door.LoginWhole(id);
        door.Queue(id, &why);
    }
    door.Arrive(500, b);
    door.LoginWhole(500);
    door.Queue(500, &why);
    std::vector<uint64_t> order;
    for (int i = 0; i < 4; i++) {
        order.push_back(door.Next(0));
        door.Checked(order.back(), false, 0);
    }
    EXPECT_EQ(order, (std::vector<uint64_t>{1, 500, 2, 3}));
}

// The queue's bounds: per address and in all; a login past them is not
// queued (and so never checked), and a queued one whose client goes leaves
// its place.
TEST(Door, TheQueueIsBounded) {
    DoorLimits l;
    l.queue = 5;
    l.queue_per_address = 3;
    l.denials_per_address = 1; // one denial holds an address back, so that its queue fills
    Door held(l);
    const PeerKey a = V4("127.0.0.2"), b = V4("127.0.0.3");
    std::string why;
    for (uint64_t id = 1; id <= 9; id++) {
        held.Arrive(id, id <= 4 || id == 8 ? a : b);
        held.LoginWhole(id);
    }
    ASSERT_TRUE(held.Queue(1, &why));
    ASSERT_EQ(held.Next(0), 1u);
    held.Checked(1, true, 0); // a is held for a second
    for (uint64_t id = 2; id <= 4; id++)
        EXPECT_TRUE(held.Queue(id, &why));
    ASSERT_TRUE(held.Queue(5, &why));
    ASSERT_EQ(held.Next(0), 5u);
    held.Checked(5, true, 0); // and b
    EXPECT_TRUE(held.Queue(6, &why));
    EXPECT_TRUE(held.Queue(7, &why));
    EXPECT_EQ(held.queued(), 5);
    EXPECT_FALSE(held.Queue(8, &why));
    EXPECT_EQ(why, "3 logins from its address wait for their check, the most "
                   "--login-queue-per-address allows");
    EXPECT_FALSE(held.Queue(9, &why));
    EXPECT_EQ(why, "5 logins wait for their check, the most --login-queue allows");
    held.Left(2);
    held.Left(6);
    EXPECT_TRUE(held.Queue(8, &why));
    EXPECT_EQ(held.queued_from(a), 3);
    // Once the second is over, the queue goes on: a's oldest first.
    EXPECT_EQ(held.Next(999), 0u);
    EXPECT_EQ(held.WakeAt(), (uint64_t)kDenialWindowMs);
    EXPECT_EQ(held.Next(kDenialWindowMs), 3u);
}

// A flood of connections that never log in, from one address or many,
// never keeps out a client that sends its login within the time the flood
// takes to cycle through the places before it.
TEST(Door, AFloodCannotHoldTheDoorAgainstAPromptLogin) {
    struct {
        const char* name;
        int per_address;
        bool same_address;
        int rounds_before_login; // flood arrivals between the client's arrival and its login
        bool gets_in;
    } cases[] = {
        {"from another address, however fast", 64, false, 1000, true},
        {"from the same address, slower than the login", 64, true, 63, true},
        {"from the same address, faster than the login", 64, true, 64, false},
    };
    for (const auto& k : cases) {
        Door door(Limits(10000, 256, k.per_address));
        PeerKey attacker = V4("127.0.0.2");
        PeerKey client = k.same_address ? attacker : V4("127.0.0.1");
        uint64_t id = 1;
        for (int i = 0; i < 300; i++) // the flood fills its places first
            door.Arrive(id++, attacker);
        const uint64_t mine = id++;
        bool evicted = false;
        EXPECT_TRUE(door.Arrive(mine, client).admitted) << k.name;
        for (int i = 0; i < k.rounds_before_login; i++) {
            DoorVerdict v = door.Arrive(id++, attacker);
            evicted = evicted || v.evict == mine;
        }
        if (!evicted)
            door.LoginWhole(mine);
        EXPECT_EQ(!evicted, k.gets_in) << k.name;
        EXPECT_LE(door.waiting(), 256) << k.name;
        EXPECT_LE(door.waiting_from(attacker), k.per_address) << k.name;
    }
}

} // namespace

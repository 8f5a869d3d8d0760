// The door at its caps: who is evicted to make room, who is never, and who
// is turned away.
#include "msgpeer/serve/door.h"

#include <gtest/gtest.h>

#include <string.h>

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
// login came is passed over, and when none is left the newcomer is turned
// away. Other addresses are not touched.
TEST(Door, AtAnAddressCapTheOldestWithoutALoginMakesRoom) {
    Door door(Limits(100, 100, 3));
    PeerKey a = V4("127.0.0.2"), b = V4("127.0.0.1");
    for (uint64_t id = 1; id <= 3; id++)
        EXPECT_TRUE(door.Arrive(id, a).admitted);
    DoorVerdict v = door.Arrive(4, a);
    EXPECT_TRUE(v.admitted);
    EXPECT_EQ(v.evict, 1u);
    door.LoginWhole(2); // being checked, or in its denial
    v = door.Arrive(5, a);
    EXPECT_EQ(v.evict, 3u);
    door.LoginWhole(4);
    door.LoginWhole(5);
    v = door.Arrive(6, a);
    EXPECT_FALSE(v.admitted);
    EXPECT_EQ(v.why, "3 connections from its address waiting for their login");
    v = door.Arrive(7, b);
    EXPECT_TRUE(v.admitted);
    EXPECT_EQ(v.evict, 0u);
    EXPECT_EQ(door.waiting_from(a), 3);
    EXPECT_EQ(door.waiting(), 4);
    EXPECT_EQ(door.open(), 4);
    // Closed, the connections counted out already change nothing.
    door.Left(1);
    door.Left(3);
    EXPECT_EQ(door.open(), 4);
    door.Left(2);
    EXPECT_EQ(door.waiting_from(a), 2);
    EXPECT_TRUE(door.Arrive(8, a).admitted);
}

// At the cap of all waiting connections, the oldest without a whole login
// makes room, wherever it came from; those being denied stay counted.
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
    EXPECT_EQ(v.evict, 2u);
    EXPECT_EQ(door.waiting(), 4);
    door.LoginWhole(3);
    door.LoginWhole(4);
    door.LoginWhole(5);
    v = door.Arrive(6, c);
    EXPECT_FALSE(v.admitted);
    EXPECT_EQ(v.why, "4 connections waiting for their login");
    // A login that is accepted leaves the waiting.
    door.LoggedIn(5);
    EXPECT_EQ(door.waiting(), 3);
    EXPECT_TRUE(door.Arrive(6, c).admitted);
}

// At --max-connections a waiting connection without a login still makes
// room; only logged-in and checked ones turn the newcomer away.
TEST(Door, AtTheOpenCapOnlyAWaitingConnectionMakesRoom) {
    Door door(Limits(3, 10, 10));
    PeerKey a = V4("127.0.0.1");
    for (uint64_t id = 1; id <= 3; id++)
        door.Arrive(id, a);
    door.LoggedIn(1);
    door.LoggedIn(2);
    DoorVerdict v = door.Arrive(4, a);
    EXPECT_EQ(v.evict, 3u);
    door.LoggedIn(4);
    v = door.Arrive(5, a);
    EXPECT_FALSE(v.admitted);
    EXPECT_EQ(v.why, "3 connections open, the most --max-connections allows");
    door.Left(1);
    EXPECT_TRUE(door.Arrive(5, a).admitted);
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

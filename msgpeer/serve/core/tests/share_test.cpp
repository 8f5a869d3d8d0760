// The workers' shares: who takes the next free worker, and how long a
// statement may wait for one.
#include "msgpeer/serve/core/share.h"

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <vector>

namespace {

PeerKey Address(unsigned char last) {
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof ss);
    struct sockaddr_in in;
    memset(&in, 0, sizeof in);
    in.sin_family = AF_INET;
    unsigned char a[4] = {127, 0, 0, last};
    memcpy(&in.sin_addr, a, 4);
    memcpy(&ss, &in, sizeof in);
    return PeerKeyOf(ss);
}

// The address that holds the fewest workers goes first, then the one that
// has waited longest; within an address its connections take turns.
TEST(WorkerShare, TheAddressHoldingFewestGoesFirstThenItsConnectionsInTurn) {
    WorkerShare share;
    PeerKey a = Address(2), b = Address(1);
    for (uint64_t id = 1; id <= 4; id++)
        share.Wait(id, a, 0);
    EXPECT_EQ(share.Next(), 1u);
    EXPECT_EQ(share.Next(), 2u);
    share.Wait(10, b, 5); // came later, holds none
    EXPECT_EQ(share.Next(), 10u);
    EXPECT_EQ(share.held_by(a), 2);
    EXPECT_EQ(share.held_by(b), 1);
    EXPECT_EQ(share.Next(), 3u);
    EXPECT_EQ(share.Next(), 4u);
    EXPECT_EQ(share.Next(), 0u);
    // Round its connections: one that asks again goes behind the others.
    share.Done(1);
    share.Wait(1, a, 6);
    share.Done(2);
    share.Wait(2, a, 7);
    share.Done(3);
    share.Wait(3, a, 8);
    EXPECT_EQ(share.Next(), 1u);
    share.Wait(11, b, 9);
    share.Done(10);
    share.Wait(12, Address(3), 9);
    // b and 127.0.0.3 hold none; b was served before, 127.0.0.3 never.
    EXPECT_EQ(share.Next(), 12u);
    EXPECT_EQ(share.Next(), 11u);
    EXPECT_EQ(share.Next(), 2u);
}

// With one worker, an address that queues many statements does not keep it
// from one that queues a single statement later: the addresses take turns.
TEST(WorkerShare, AddressesTakeTurnsAtASingleWorker) {
    WorkerShare share;
    PeerKey a = Address(2), b = Address(1);
    for (uint64_t id = 1; id <= 9; id++)
        share.Wait(id, a, 0);
    EXPECT_EQ(share.Next(), 1u);
    for (uint64_t held = 1; held <= 3; held++) {
        share.Wait(100, b, 10 * held);
        share.Done(held); // the worker is free: b's turn, though a waited longer
        EXPECT_EQ(share.Next(), 100u);
        share.Done(100);
        EXPECT_EQ(share.Next(), held + 1);
    }
}

TEST(WorkerShare, AWaitPastItsBoundIsTakenOut) {
    WorkerShare share(10000);
    PeerKey a = Address(2);
    share.Wait(1, a, 100);
    share.Wait(2, a, 200);
    share.Wait(3, a, 300);
    share.Cancel(2);
    EXPECT_EQ(share.Deadline(), 10100u);
    std::vector<uint64_t> expired;
    share.Expired(10099, &expired);
    EXPECT_TRUE(expired.empty());
    share.Expired(10300, &expired);
    EXPECT_EQ(expired, (std::vector<uint64_t>{1, 3}));
    EXPECT_EQ(share.Deadline(), 0u);
    EXPECT_EQ(share.Next(), 0u);
    EXPECT_EQ(share.waiting(), 0);
}

// Ten connections of one address loop statements that run to their 5
// seconds on 2 workers; a client of another address sends "select 1" ten
// times, each as soon as the last is answered. Every one of its requests
// gets a worker within 5 seconds: the time that one deadline-long
// statement takes to end.
TEST(WorkerShare, DeadlineLongStatementsOfOneAddressDoNotStarveAnother) {
    const uint64_t kRunMs = 5000, kQuickMs = 1;
    WorkerShare share;
    PeerKey flood = Address(2), client = Address(1);
    struct Worker {
        uint64_t id = 0;
        uint64_t until = 0;
    } workers[2];
    uint64_t now = 0;
    for (uint64_t id = 1; id <= 10; id++)
        share.Wait(id, flood, now);
    const uint64_t kClient = 100;
    int answered = 0;
    uint64_t asked_at = 0, longest = 0;
    bool asked = false;
    while (answered < 10 && now < 600000) {
        // Workers that are done take the next statement.
        for (Worker& w : workers) {
            if (w.id != 0 && w.until <= now) {
                share.Done(w.id);
                if (w.id == kClient) {
                    answered++;
                    asked = false;
                } else {
                    share.Wait(w.id, flood, now); // it loops
                }
                w.id = 0;
            }
        }
        if (!asked && answered < 10) {
            share.Wait(kClient, client, now);
            asked = true;
            asked_at = now;
        }
        for (Worker& w : workers) {
            if (w.id == 0) {
                w.id = share.Next();
                if (w.id == kClient)
                    longest = std::max(longest, now - asked_at);
                w.until = now + (w.id == kClient ? kQuickMs : kRunMs);
            }
        }
        // On to the next end of a statement.
        uint64_t next = UINT64_MAX;
        for (const Worker& w : workers)
            next = std::min(next, w.until);
        now = std::max(now + 1, next);
    }
    EXPECT_EQ(answered, 10);
    EXPECT_LE(longest, kRunMs);
}

} // namespace

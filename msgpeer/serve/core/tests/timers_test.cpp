// serve's deadlines and its one timer, time as a number.
#include "msgpeer/serve/core/timers.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(Deadlines, EachIdHoldsOneDeadlineAndTheEarliestComesFirst) {
    Deadlines d;
    EXPECT_EQ(d.Next(), 0u);
    EXPECT_TRUE(d.Set(1, 500));
    EXPECT_TRUE(d.Set(2, 300));
    EXPECT_TRUE(d.Set(3, 300));
    EXPECT_FALSE(d.Set(2, 300)); // unchanged
    EXPECT_EQ(d.Next(), 300u);
    EXPECT_EQ(d.Due(299), std::vector<uint64_t>());
    EXPECT_EQ(d.Due(300), (std::vector<uint64_t>{2, 3}));
    EXPECT_EQ(d.Due(1000), (std::vector<uint64_t>{2, 3, 1}));

    // A deadline moved later is no longer due at its old time, and one
    // cleared is gone; neither leaves a trace at its old place.
    EXPECT_TRUE(d.Set(2, 800));
    EXPECT_TRUE(d.Set(3, 0));
    EXPECT_FALSE(d.Set(3, 0));
    EXPECT_EQ(d.At(3), 0u);
    EXPECT_EQ(d.Due(500), std::vector<uint64_t>{1});
    EXPECT_EQ(d.Next(), 500u);
    EXPECT_TRUE(d.Set(1, 0));
    EXPECT_TRUE(d.Set(2, 0));
    EXPECT_TRUE(d.Empty());
    EXPECT_EQ(d.Next(), 0u);
}

TEST(Deadlines, TheTimerIsSetForTheFirstOfEveryPartAndOnlyMovesEarlier) {
    Deadlines conns, sessions;
    conns.Set(7, 60000);                    // an idle connection's limit
    sessions.Set(1, 5000);                  // a statement's limit
    const uint64_t pools = 10000, door = 0; // a pool's wait; the door waits for nothing
    Alarm alarm;
    uint64_t next = Earliest({conns.Next(), sessions.Next(), pools, door});
    EXPECT_EQ(next, 5000u);
    EXPECT_TRUE(alarm.Arm(next));
    EXPECT_EQ(alarm.At(), 5000u);
    // A later deadline leaves the timer where it is; an earlier one moves it.
    conns.Set(8, 7000);
    EXPECT_FALSE(alarm.Arm(Earliest({conns.Next(), sessions.Next(), pools, door})));
    conns.Set(9, 2000);
    EXPECT_TRUE(alarm.Arm(Earliest({conns.Next(), sessions.Next(), pools, door})));
    EXPECT_EQ(alarm.At(), 2000u);
    // Nothing waits: nothing to set.
    EXPECT_FALSE(alarm.Arm(Earliest({0, 0, 0})));
    // Once it fired, the next deadline sets it again, even a later one.
    alarm.Fired();
    EXPECT_TRUE(alarm.Arm(7000));
    // The wait is a millisecond longer than the difference, and none for a
    // deadline already past.
    EXPECT_EQ(Alarm::Wait(7000, 6000), 1001u);
    EXPECT_EQ(Alarm::Wait(7000, 7000), 0u);
    EXPECT_EQ(Alarm::Wait(7000, 9000), 0u);
}

} // namespace

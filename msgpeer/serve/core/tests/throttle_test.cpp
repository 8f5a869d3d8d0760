// The throttle of lines that each login would repeat: said at once, then at
// most once a period for each text, and never lost for good.
#include "msgpeer/common/throttle.h"

#include <gtest/gtest.h>

#include <string>

TEST(LineThrottle, OncePerPeriodForEachText) {
    LineThrottle t(60000, 8);
    // 500 logins within the first minute: the first says it.
    int said = 0;
    for (uint64_t now = 1000; now < 61000; now += 120)
        said += t.Due("advice", now) ? 1 : 0;
    EXPECT_EQ(said, 1);
    // A minute after it was said, it is due again, and then held again.
    EXPECT_TRUE(t.Due("advice", 61000));
    EXPECT_FALSE(t.Due("advice", 120999));
    EXPECT_TRUE(t.Due("advice", 121000));
    // Another text is its own.
    EXPECT_TRUE(t.Due("other", 121000));
    EXPECT_FALSE(t.Due("other", 121001));
    // A clock that went back holds nothing longer than a period.
    EXPECT_TRUE(t.Due("other", 5));
}

TEST(LineThrottle, BoundedTextsForgetTheOldest) {
    LineThrottle t(60000, 3);
    EXPECT_TRUE(t.Due("a", 0));
    EXPECT_TRUE(t.Due("b", 10));
    EXPECT_TRUE(t.Due("c", 20));
    // A fourth text forgets "a", the one said longest ago: "a" may then come
    // early, the others stay held.
    EXPECT_TRUE(t.Due("d", 30));
    EXPECT_FALSE(t.Due("c", 40));
    EXPECT_FALSE(t.Due("d", 40));
    EXPECT_TRUE(t.Due("a", 50));
    for (int i = 0; i < 1000; i++)
        t.Due("text " + std::to_string(i), 100 + (uint64_t)i);
    EXPECT_TRUE(t.Due("d", 2000)); // forgotten among a thousand
}

// The packets between serve and a worker, over a real socket pair: what a
// receive comes to, and which answers are taken.
#include "msgpeer/sqlite/exchange.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

class Pair : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fd), 0); }
    void TearDown() override {
        for (int f : fd) {
            if (f >= 0)
                close(f);
        }
    }
    int fd[2] = {-1, -1};
};

TEST_F(Pair, APacketComesWholeAndAlone) {
    ASSERT_TRUE(SendPacket(fd[0], "Afirst"));
    ASSERT_TRUE(SendPacket(fd[0], "Esecond"));
    char buf[64];
    size_t got = 0;
    ASSERT_EQ(ReceivePacket(fd[1], buf, sizeof buf, 0, &got), Receipt::kPacket);
    EXPECT_EQ(std::string(buf, got), "Afirst");
    ASSERT_EQ(ReceivePacket(fd[1], buf, sizeof buf, 0, &got), Receipt::kPacket);
    EXPECT_EQ(std::string(buf, got), "Esecond");
}

// A packet longer than the buffer is cut by the system: it is never taken
// for a shorter one, and the next packet is read whole.
TEST_F(Pair, APacketTooLongIsCutAndNeverTaken) {
    ASSERT_TRUE(SendPacket(fd[0], std::string(100, 'x')));
    ASSERT_TRUE(SendPacket(fd[0], "Aok"));
    char buf[16];
    size_t got = 99;
    EXPECT_EQ(ReceivePacket(fd[1], buf, sizeof buf, 0, &got), Receipt::kCut);
    EXPECT_EQ(got, 99u);
    ASSERT_EQ(ReceivePacket(fd[1], buf, sizeof buf, 0, &got), Receipt::kPacket);
    EXPECT_EQ(std::string(buf, got), "Aok");
}

TEST_F(Pair, TheEndOfThePeerIsNoPacket) {
    close(fd[0]);
    fd[0] = -1;
    char buf[16];
    size_t got = 0;
    EXPECT_EQ(ReceivePacket(fd[1], buf, sizeof buf, 0, &got), Receipt::kClosed);
    EXPECT_EQ(ReceivePacket(fd[1], buf, sizeof buf, MSG_DONTWAIT, &got), Receipt::kClosed);
    EXPECT_FALSE(SendPacket(fd[1], "Agone"));
}

// Only an answer that is whole, of a known kind, without a zero byte, and
// fitting an SQL response is taken from a worker.
TEST(AnswerPackets, OnlyAWellFormedAnswerIsTaken) {
    const std::string longest(kAnswerMax, 'r');
    struct Case {
        std::string packet;
        bool taken, error;
    } cases[] = {
        {"A", true, false},
        {"Arows", true, false},
        {"Ewhy", true, true},
        {"A" + longest, true, false},
        {"A" + longest + "r", false, false},
        {"E" + std::string(kAnswerMax, 'e'), false, true}, // "error: " does not fit beside it
        {"", false, false},
        {"Xrows", false, false},
        {std::string("Aa\0b", 4), false, false},
    };
    for (const Case& c : cases) {
        Answer answer;
        EXPECT_EQ(ReadAnswerPacket(c.packet.data(), c.packet.size(), &answer), c.taken)
            << c.packet.substr(0, 8);
        if (c.taken) {
            EXPECT_EQ(answer.error, c.error);
            EXPECT_EQ(AnswerPacket(answer), c.packet);
        }
    }
}

} // namespace

// The accept loop's choices in the platform seam, with real sockets on
// 127.0.0.1, and how a 32-bit handle becomes a socket.
#include "accept_codes.h"

#include "platform/platform.h"

#include <gtest/gtest.h>

#include <string.h>

#include <vector>

namespace {

// Checks how accept failures are handled, partly by table and partly on live loopback sockets. The
// table test runs the platform's list of codes through the classifier and compares names instead
// of numbers, so a mismatch prints readable words. The fixture leaves three connected clients
// untaken on a listener; its two tests then call the shortage pause with different codes and look
// at what became of the queue. The remaining tests cover handle widening and how often a shortage
// is reported.
const char* ActionName(int action) {
    switch (action) {
    case PLAT_ACCEPT_PASS:
        return "pass over";
    case PLAT_ACCEPT_WAIT:
        return "wait";
    case PLAT_ACCEPT_END:
        return "end";
    default:
        return "unknown";
    }
}

TEST(AcceptCodes, EachFailureIsPassedOverWaitedOutOrEndsTheLoop) {
    for (int i = 0; i < kAcceptCodeCount; i++) {
        const AcceptCode& c = kAcceptCodes[i];
        EXPECT_STREQ(ActionName(plat_accept_action(c.code)), ActionName(c.action)) << c.name;
        EXPECT_EQ(plat_error_is_out_of_descriptors(c.code) != 0, c.no_descriptors) << c.name;
    }
}

TEST(Handles, A32BitHandleWidensBySignExtension) {
    EXPECT_EQ(plat_socket_from_32(-1), PLAT_INVALID_SOCKET);
    EXPECT_EQ(plat_socket_from_32(0x1234), (plat_socket)0x1234);
    // With a 64-bit handle type, 0x80000000 must become 0xFFFFFFFF80000000; zero extension would
    // leave the upper half clear.
    EXPECT_EQ(plat_socket_from_32(INT32_MIN), (plat_socket)(intptr_t)INT32_MIN);
}

// A listener on 127.0.0.1 with clients queued on it that it has not taken.
class QueuedClients : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(plat_socket_startup(), 0);
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_NE(listener_, PLAT_INVALID_SOCKET);
        struct sockaddr_in addr;
        memset(&addr, 0, sizeof addr);
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        plat_socklen len = sizeof addr;
        ASSERT_EQ(plat_listener_options(listener_), 0);
        ASSERT_EQ(bind(listener_, (struct sockaddr*)&addr, sizeof addr), 0);
        ASSERT_EQ(listen(listener_, plat_listen_backlog()), 0);
        // The bind asked for port 0, so the system chose one; this writes it back into addr, which
        // the clients connect to below.
        ASSERT_EQ(getsockname(listener_, (struct sockaddr*)&addr, &len), 0);
        for (int i = 0; i < 3; i++) {
            plat_socket c = socket(AF_INET, SOCK_STREAM, 0);
            ASSERT_NE(c, PLAT_INVALID_SOCKET);
            clients_.push_back(c);
            ASSERT_EQ(plat_set_timeouts(c, 10000), 0);
            // Completes from the listen backlog without an accept, so one thread can play both
            // sides.
            ASSERT_EQ(connect(c, (struct sockaddr*)&addr, sizeof addr), 0);
        }
        ASSERT_EQ(plat_wait_readable(listener_, 10000), 1);
        plat_accept_guard_init(&guard_);
        ASSERT_NE(guard_.spare, PLAT_INVALID_SOCKET);
    }
    void TearDown() override {
        plat_accept_guard_release(&guard_);
        for (plat_socket c : clients_)
            plat_close_socket(c);
        if (listener_ != PLAT_INVALID_SOCKET)
            plat_close_socket(listener_);
        plat_socket_cleanup();
    }
    plat_socket listener_ = PLAT_INVALID_SOCKET;
    std::vector<plat_socket> clients_;
    plat_accept_guard guard_;
};

// Out of descriptors, the clients that wait are told at once: their
// connection ends, and the spare is held again for the next time.
TEST_F(QueuedClients, OutOfDescriptorsClosesEveryWaitingConnection) {
    plat_shortage_pause(&guard_, listener_, kOutOfDescriptors);
    for (plat_socket c : clients_) {
        char byte;
        int n = (int)recv(c, &byte, 1, 0);
        // Either an orderly end or a reset counts as closed. On POSIX a receive that runs into the
        // 10 second timeout gives EAGAIN, which is classed as END, so a client left waiting fails
        // here.
        EXPECT_TRUE(n == 0 || (n < 0 && plat_accept_action(plat_socket_error()) != PLAT_ACCEPT_END))
            << "recv gave " << n << ", error " << plat_socket_error();
    }
    EXPECT_EQ(plat_wait_readable(listener_, 0), 0);
    EXPECT_NE(guard_.spare, PLAT_INVALID_SOCKET);
}

// Any other shortage leaves the waiting clients queued for when it is over.
TEST_F(QueuedClients, OtherShortagesKeepTheQueue) {
    // Code 0 stands for a failure that is not about descriptors.
    plat_shortage_pause(&guard_, listener_, 0);
    EXPECT_EQ(plat_wait_readable(listener_, 0), 1);
    for (size_t i = 0; i < clients_.size(); i++) {
        plat_socket taken = accept(listener_, NULL, NULL);
        ASSERT_NE(taken, PLAT_INVALID_SOCKET);
        plat_close_socket(taken);
    }
}

TEST(Shortage, ReportedWhenItBeginsThenAtMostOnceASecond) {
    plat_accept_guard g;
    plat_accept_guard_init(&g);
    EXPECT_TRUE(plat_shortage_report(&g));
    unsigned long long reported = plat_monotonic_ms();
    int again = plat_shortage_report(&g);
    // On a stalled machine a second may already have passed, and a further report would then be
    // right.
    if (plat_monotonic_ms() - reported < 1000) {
        EXPECT_FALSE(again);
    }
    plat_sleep_ms(1100);
    EXPECT_TRUE(plat_shortage_report(&g));
    plat_shortage_over(&g);
    // Less than a second after the previous report, so only the call that ended the shortage can
    // make this one true.
    EXPECT_TRUE(plat_shortage_report(&g)); // a new shortage
    plat_accept_guard_release(&g);
}

} // namespace

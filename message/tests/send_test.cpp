// fnSEND_AUTH_RES, fnSEND_SQL_RES and fnIoctlSocket over a real connection.
#include "message/message.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <thread>

namespace {

enum Sender { kAuth, kSql };

int Send(Sender which, int s, const std::string& text) {
    std::vector<char> copy(text.begin(), text.end());
    copy.push_back('\0');
    return which == kAuth ? fnSEND_AUTH_RES(s, copy.data()) : fnSEND_SQL_RES(s, copy.data());
}

// The wire image of a response, written out byte by byte.
std::string AuthResponseBytes(const std::string& text) {
    std::string rec(261, '\0');
    rec[0] = '\x02';
    rec[2] = (char)(text.size() & 0xff);
    rec[3] = (char)(text.size() >> 8);
    rec.replace(4, text.size(), text);
    return rec;
}

std::string SqlResponseBytes(const std::string& text) {
    std::string rec(1033, '\0');
    rec[0] = '\x04';
    rec[2] = (char)(text.size() & 0xff);
    rec[3] = (char)(text.size() >> 8);
    rec.replace(6, text.size(), text);
    rec[1031] = '\x7b';
    return rec;
}

struct SendCase {
    const char* name;
    Sender sender;
    std::string text;
    std::string wire; // what the peer receives; empty when nothing may be sent
    std::vector<std::string> lines;
    int result;
};

// Test names and failure messages show the case by its name.
void PrintTo(const SendCase& c, std::ostream* os) { *os << c.name; }

std::vector<SendCase> SendCases() {
    const std::string a256(256, 'a'), a257(257, 'a'), s1024(1024, 's'), s1025(1025, 's');
    return {
        {"AuthTwoChars",
         kAuth,
         "ok",
         std::string("\x02\x00\x02\x00ok", 6) + std::string(255, '\0'),
         {"send return       261"},
         1},
        {"AuthFiveChars", kAuth, "hello", AuthResponseBytes("hello"), {"send return       261"}, 1},
        {"AuthEmpty", kAuth, "", AuthResponseBytes(""), {"send return       261"}, 1},
        {"AuthFullCapacity", kAuth, a256, AuthResponseBytes(a256), {"send return       261"}, 1},
        {"AuthTooLong", kAuth, a257, "", {"send fail"}, -1},
        {"SqlTwoChars",
         kSql,
         "ok",
         std::string("\x04\x00\x02\x00\x00\x00ok", 8) + std::string(1023, '\0') + "\x7b" +
             std::string(1, '\0'),
         {"send return       1033"},
         1},
        {"SqlFiveChars", kSql, "hello", SqlResponseBytes("hello"), {"send return       1033"}, 1},
        {"SqlEmpty", kSql, "", SqlResponseBytes(""), {"send return       1033"}, 1},
        {"SqlFullCapacity", kSql, s1024, SqlResponseBytes(s1024), {"send return       1033"}, 1},
        {"SqlTooLong", kSql, s1025, "", {"send fail"}, -1},
    };
}

class SendTest : public SocketPairTest, public testing::WithParamInterface<SendCase> {};

TEST_P(SendTest, SendsOneWholeRecord) {
    const SendCase& c = GetParam();
    StartCapture(&out_, 1);
    int result = Send(c.sender, (int)mine_, c.text);
    std::vector<std::string> lines = Lines(StopCapture(&out_));
    ShutdownSend(mine_);

    EXPECT_EQ(result, c.result);
    EXPECT_EQ(lines, c.lines);
    // Exactly the record, then the end of the stream.
    std::string got = RecvUpTo(peer_, 2000);
    ASSERT_EQ(got.size(), c.wire.size());
    for (size_t i = 0; i < got.size(); i++)
        ASSERT_EQ((unsigned char)got[i], (unsigned char)c.wire[i]) << "byte " << i;
}

INSTANTIATE_TEST_SUITE_P(Responses, SendTest, testing::ValuesIn(SendCases()),
                         [](const testing::TestParamInfo<SendCase>& info) {
                             return std::string(info.param.name);
                         });

struct FailedSendCase {
    const char* name;
    Sender sender;
    bool bad_handle; // else a socket whose sending side is shut down
};

// Test names and failure messages show the case by its name.
void PrintTo(const FailedSendCase& c, std::ostream* os) { *os << c.name; }

class FailedSendTest : public SocketPairTest, public testing::WithParamInterface<FailedSendCase> {};

// A socket that can no longer send (on POSIX the failure would raise SIGPIPE
// if the send let it) must give -1 and the two lines, and nothing else.
TEST_P(FailedSendTest, ReportsFailure) {
    const FailedSendCase& c = GetParam();
    int handle = -1;
    if (!c.bad_handle) {
        ShutdownSend(mine_);
        handle = (int)mine_;
    }
    StartCapture(&out_, 1);
    int result = Send(c.sender, handle, "ok");
    std::vector<std::string> lines = Lines(StopCapture(&out_));

    EXPECT_EQ(result, -1);
    EXPECT_EQ(lines, std::vector<std::string>({"send return       -1", "send fail"}));
#ifdef SIGPIPE
    // The library keeps the signal away by itself, never by changing how the
    // whole process handles it.
    struct sigaction now;
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
#endif
}

INSTANTIATE_TEST_SUITE_P(Responses, FailedSendTest,
                         testing::Values(FailedSendCase{"AuthBadHandle", kAuth, true},
                                         FailedSendCase{"AuthShutDown", kAuth, false},
                                         FailedSendCase{"SqlBadHandle", kSql, true},
                                         FailedSendCase{"SqlShutDown", kSql, false}),
                         [](const testing::TestParamInfo<FailedSendCase>& info) {
                             return std::string(info.param.name);
                         });

class IoctlSocketTest : public SocketPairTest {};

TEST_F(IoctlSocketTest, RefusedChangeIsPrintedWithTheCallsResult) {
    ConsoleCapture out;
    StartCapture(&out, 1);
    fnIoctlSocket((unsigned int)-1);
    std::vector<std::string> lines = Lines(StopCapture(&out));
    EXPECT_EQ(lines, std::vector<std::string>({"ioctlsocket failed with error: -1"}));
}

// After the switch a receive waits for data that comes late instead of
// failing at once as a non-blocking socket would.
TEST_F(IoctlSocketTest, MakesSocketBlocking) {
    ASSERT_EQ(plat_set_nonblocking(mine_, 1), 0);
    StartCapture(&out_, 1);
    fnIoctlSocket((unsigned int)mine_);
    std::string switch_output = StopCapture(&out_);
    EXPECT_EQ(switch_output, "");

    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        SendAll(peer_, std::string("\x01\x00", 2));
    });
    StartCapture(&out_, 1);
    char* buf = fnRecv((unsigned int)mine_);
    std::vector<std::string> lines = Lines(StopCapture(&out_));
    late.join();
    EXPECT_NE(buf, nullptr);
    free(buf);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "auth_req_msg");
}

} // namespace

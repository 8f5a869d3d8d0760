// fnRecv over a real connection, with a peer that feeds chosen pieces.
#include "message/message.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <thread>

namespace {

const char kCountsLine[] = "a_recvCnt   a_strLen";

// An authentication request as a peer builds it.
std::string AuthRequest(const char* user) {
    std::string rec(AUTH_REQ_MSG_SIZE, '\0');
    rec[0] = 1;
    memcpy(&rec[offsetof(auth_req_msg, db_user)], user, strlen(user));
    memcpy(&rec[offsetof(auth_req_msg, password)], "secret", 6);
    memcpy(&rec[offsetof(auth_req_msg, program_name)], "report", 6);
    memcpy(&rec[offsetof(auth_req_msg, db_name)], "sales", 5);
    return rec;
}

std::string SqlRequest() {
    std::string rec(SQL_REQ_MSG_SIZE, '\0');
    rec[0] = 3;
    rec[2] = 8;
    memcpy(&rec[offsetof(sql_req_msg, rtn_data)], "select 1", 8);
    rec[offsetof(sql_req_msg, sql_type)] = 9;
    return rec;
}

// A block of n bytes that names no message type (type 0xbeef).
std::string Unknown(size_t n) {
    std::string block(n, 'x');
    block[0] = '\xef';
    block[1] = '\xbe';
    return block;
}

struct RecvCase {
    const char* name;
    std::vector<std::string> pieces; // the peer sends each once the one before has been read
    bool peer_closes;                // then ends its side after the last piece has been read
    int buffered;                    // bytes in the returned buffer; -1: no buffer returned
    std::vector<std::string> lines;
};

// Test names and failure messages show the case by its name.
void PrintTo(const RecvCase& c, std::ostream* os) { *os << c.name; }

std::vector<RecvCase> RecvCases() {
    std::string auth = AuthRequest("scott");
    std::string sql = SqlRequest();
    return {
        {"WholeAuthRequest",
         {auth},
         false,
         164,
         {"fnRecv()", "ub      1    1", "a_recvCnt   a_strLen     164    164", "auth_req_msg"}},
        {"AuthResponseType",
         {std::string("\x02\x00zz", 4)},
         false,
         4,
         {"fnRecv()", "ub      2    2", "a_recvCnt   a_strLen     4    4", "_vho_auth_res_msg"}},
        // A read asks for at most 1024 bytes, and the type decides at once.
        {"SqlRequestFirstReadOnly",
         {sql},
         false,
         1024,
         {"fnRecv()", "ub      3    3", "a_recvCnt   a_strLen     1024    1024", "sql_req_msg"}},
        {"TypeNamedByTwoBytesAlone",
         {std::string("\x04\x00", 2)},
         false,
         2,
         {"fnRecv()", "ub      4    4", "a_recvCnt   a_strLen     2    2", "_vho_sql_res_msg"}},
        {"RecordInTwoPieces",
         {auth.substr(0, 1), auth.substr(1)},
         false,
         164,
         {"fnRecv()", "ub      0    0", "a_recvCnt   a_strLen     1    1", "struct_size    0",
          "ub      1    1", "a_recvCnt   a_strLen     164    163", "auth_req_msg"}},
        {"TwoRecordsInOneRead",
         {auth + AuthRequest("adams")},
         false,
         328,
         {"fnRecv()", "ub      1    1", "a_recvCnt   a_strLen     328    328", "auth_req_msg"}},
        {"PeerClosesBeforeAnyByte",
         {},
         true,
         -1,
         {"fnRecv()", "ub      0    0", "a_recvCnt   a_strLen     0    0", "struct_size    0",
          "a_recvCnt <= struct_size", "NULL"}},
        {"PeerClosesAfterOneByte",
         {std::string("\x01", 1)},
         true,
         -1,
         {"fnRecv()", "ub      0    0", "a_recvCnt   a_strLen     1    1", "struct_size    0",
          "ub      0    0", "a_recvCnt   a_strLen     1    0", "struct_size    0", "NULL"}},
        // Little-endian: 00 01 is type 256, no message.
        {"BigEndianTypeIsUnknown",
         {std::string("\x00\x01", 2)},
         true,
         -1,
         {"fnRecv()", "ub      100    256", "a_recvCnt   a_strLen     2    2", "struct_size    0",
          "ub      100    256", "a_recvCnt   a_strLen     2    0", "struct_size    0", "NULL"}},
        // Pieces of 1000: the reads ask 1024 four times, then the 96 left.
        {"UnknownTypeFillsBufferInPieces",
         {Unknown(1000), std::string(1000, 'y'), std::string(1000, 'y'), std::string(1000, 'y'),
          std::string(1000, 'y')},
         false,
         -1,
         {"fnRecv()", "ub      beef    48879", "a_recvCnt   a_strLen     1000    1000",
          "struct_size    0", "ub      beef    48879", "a_recvCnt   a_strLen     2000    1000",
          "struct_size    0", "ub      beef    48879", "a_recvCnt   a_strLen     3000    1000",
          "struct_size    0", "ub      beef    48879", "a_recvCnt   a_strLen     4000    1000",
          "struct_size    0", "ub      beef    48879", "a_recvCnt   a_strLen     4096    96",
          "struct_size    0", "NULL"}},
        // All waiting at once: each read takes its full 1024.
        {"UnknownTypeFillsBufferAtOnce",
         {Unknown(5000)},
         false,
         -1,
         {"fnRecv()", "ub      beef    48879", "a_recvCnt   a_strLen     1024    1024",
          "struct_size    0", "ub      beef    48879", "a_recvCnt   a_strLen     2048    1024",
          "struct_size    0", "ub      beef    48879", "a_recvCnt   a_strLen     3072    1024",
          "struct_size    0", "ub      beef    48879", "a_recvCnt   a_strLen     4096    1024",
          "struct_size    0", "NULL"}},
    };
}

class RecvTest : public SocketPairTest, public testing::WithParamInterface<RecvCase> {};

TEST_P(RecvTest, LogsEachReadAndClassifies) {
    const RecvCase& c = GetParam();
    // The first piece is waiting before the receive starts, so its first read
    // sees all of it.
    if (!c.pieces.empty()) {
        ASSERT_TRUE(SendAll(peer_, c.pieces[0]));
        ASSERT_TRUE(WaitPending(mine_, c.pieces[0].size()));
    }
    StartCapture(&out_, 1);

    // Each further piece goes out once the read before it is logged, so that
    // every read sees exactly one piece.
    std::atomic<bool> done(false);
    std::thread feeder([&] {
        for (size_t i = 1; i < c.pieces.size(); i++) {
            if (!WaitForCaptured(out_, kCountsLine, (int)i, done) || !SendAll(peer_, c.pieces[i]))
                return;
        }
        if (c.peer_closes && WaitForCaptured(out_, kCountsLine, (int)c.pieces.size(), done))
            ShutdownSend(peer_);
    });
    char* buf = fnRecv((unsigned int)mine_);
    done = true;
    feeder.join();
    std::vector<std::string> lines = Lines(StopCapture(&out_));

    EXPECT_EQ(lines, c.lines);
    ASSERT_EQ(buf != nullptr, c.buffered >= 0);
    if (buf != nullptr) {
        // What the reads took, in order; zeros behind it.
        std::string arrived;
        for (const std::string& p : c.pieces)
            arrived += p;
        arrived.resize((size_t)c.buffered);
        EXPECT_EQ(std::string(buf, arrived.size()), arrived);
        EXPECT_EQ(std::string(buf + arrived.size(), MSG_RECV_BUF_SIZE - arrived.size()),
                  std::string(MSG_RECV_BUF_SIZE - arrived.size(), '\0'));
        free(buf);
    }
}

INSTANTIATE_TEST_SUITE_P(Pieces, RecvTest, testing::ValuesIn(RecvCases()),
                         [](const testing::TestParamInfo<RecvCase>& info) {
                             return std::string(info.param.name);
                         });

// Whatever a read returned is consumed, also a second record behind the
// first; what has not arrived stays for the next reader.
class RecvConnectionTest : public SocketPairTest {};

TEST_F(RecvConnectionTest, ConsumesWhatItReadAndNothingMore) {
    std::string two = AuthRequest("scott") + AuthRequest("adams");
    ASSERT_TRUE(SendAll(peer_, two));
    ASSERT_TRUE(WaitPending(mine_, two.size()));
    StartCapture(&out_, 1);
    char* buf = fnRecv((unsigned int)mine_);
    StopCapture(&out_);
    ASSERT_NE(buf, nullptr);
    free(buf);

    // A record whose rest is still on its way: the rest reaches the next reader.
    std::string sql = SqlRequest();
    ASSERT_TRUE(SendAll(peer_, sql.substr(0, 2)));
    ASSERT_TRUE(WaitPending(mine_, 2));
    StartCapture(&out_, 1);
    buf = fnRecv((unsigned int)mine_);
    StopCapture(&out_);
    ASSERT_NE(buf, nullptr);
    free(buf);
    ASSERT_TRUE(SendAll(peer_, sql.substr(2)));
    ShutdownSend(peer_);
    EXPECT_EQ(RecvUpTo(mine_, SQL_REQ_MSG_SIZE), sql.substr(2));
}

struct FailingReadCase {
    const char* name;
    bool bad_handle; // else a non-blocking socket with nothing waiting
};

// Test names and failure messages show the case by its name.
void PrintTo(const FailingReadCase& c, std::ostream* os) { *os << c.name; }

class FailingReadTest : public SocketPairTest,
                        public testing::WithParamInterface<FailingReadCase> {};

TEST_P(FailingReadTest, PrintsErrorAndReturnsNull) {
    unsigned int handle = (unsigned int)-1;
    if (!GetParam().bad_handle) {
        ASSERT_EQ(plat_set_nonblocking(mine_, 1), 0);
        handle = (unsigned int)mine_;
    }
    ConsoleCapture err;
    StartCapture(&out_, 1);
    StartCapture(&err, 2);
    char* buf = fnRecv(handle);
    std::string err_text = StopCapture(&err);
    std::vector<std::string> lines = Lines(StopCapture(&out_));

    EXPECT_EQ(buf, nullptr);
    free(buf);
    EXPECT_EQ(lines, std::vector<std::string>({"fnRecv()", "NULL"}));
    std::vector<std::string> err_lines = Lines(err_text);
    ASSERT_EQ(err_lines.size(), 1u) << err_text;
    const std::string prefix = "net_Login () error: ";
    EXPECT_EQ(err_lines[0].substr(0, prefix.size()), prefix);
    EXPECT_GT(err_lines[0].size(), prefix.size());
}

INSTANTIATE_TEST_SUITE_P(Reads, FailingReadTest,
                         testing::Values(FailingReadCase{"BadHandle", true},
                                         FailingReadCase{"NothingWaitingNonBlocking", false}),
                         [](const testing::TestParamInfo<FailingReadCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace

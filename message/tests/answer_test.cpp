// Long answers: the builder of a record of a run, the run's sender, and
// fnRecvAnswer against a peer that sends runs in pieces, cuts them, breaks
// them or never ends them. None of them may print anything.
#include "message/message.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string.h>
#include <thread>

namespace {

// The wire image of an SQL response, byte by byte; rtn_len as given, so
// that a case can lie about it.
std::string Res(unsigned sql_type, const std::string& text, long rtn_len) {
    std::string rec(1033, '\0');
    rec[0] = 4;
    uint32_t n = (uint32_t)rtn_len;
    for (int i = 0; i < 4; i++)
        rec[2 + i] = (char)((n >> (8 * i)) & 0xff);
    rec.replace(6, text.size() < 1025 ? text.size() : 1025, text.substr(0, 1025));
    rec[1031] = (char)(sql_type & 0xff);
    rec[1032] = (char)(sql_type >> 8);
    return rec;
}

std::string Res(unsigned sql_type, const std::string& text) {
    return Res(sql_type, text, (long)text.size());
}

// A stream cut into pieces that straddle the records' edges.
std::vector<std::string> Pieces(const std::string& stream, size_t step) {
    std::vector<std::string> out;
    for (size_t at = 0; at < stream.size(); at += step)
        out.push_back(stream.substr(at, step));
    return out;
}

struct AnswerCase {
    const char* name;
    std::vector<std::string> pieces; // sent one after another, a short pause between
    bool peer_closes;                // after the last piece
    size_t buf_size;
    std::vector<int> results;       // of successive calls
    std::vector<std::string> texts; // buf's first *len bytes (at most size - 1) after each
    std::vector<size_t> lengths;    // *len after each
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

std::vector<AnswerCase> AnswerCases() {
    const std::string a(1024, 'a'), b(1024, 'b'), c(300, 'c');
    const std::string rows3 = Res(125, a) + Res(125, b) + Res(123, c);
    const std::string zeros("x\0y\0", 4);
    const std::string err = "error: server closed the connection unexpectedly";
    const size_t big = 4096;
    return {
        {"OneRecordAnswer", {Res(123, "1 row")}, false, big, {123}, {"1 row"}, {5}},
        {"EmptyAnswer", {Res(123, "")}, false, big, {123}, {""}, {0}},
        {"RunInPiecesAcrossRecordEdges",
         Pieces(rows3, 700),
         false,
         big,
         {123},
         {a + b + c},
         {2348}},
        {"RunWhoseLastRecordIsEmpty", {Res(125, a) + Res(123, "")}, false, big, {123}, {a}, {1024}},
        {"ZerosInsideAPieceAreText",
         {Res(125, zeros) + Res(123, zeros)},
         false,
         big,
         {123},
         {zeros + zeros},
         {8}},
        {"TwoAnswersInOneSegmentComeOutOneACall",
         {Res(125, "ab") + Res(123, "c") + Res(123, "next")},
         false,
         big,
         {123, 123},
         {"abc", "next"},
         {3, 4}},
        {"ErrorAfterSeveralPiecesIsTheErrorAlone",
         {Res(125, a), Res(125, b), Res(124, err) + Res(123, "next")},
         false,
         big,
         {124, 123},
         {err, "next"},
         {err.size(), 4}},
        {"OneRecordError",
         {Res(124, "error: no such table")},
         false,
         big,
         {124},
         {"error: no such table"},
         {20}},
        {"ExactlyFitsTheBuffer", {Res(125, a) + Res(123, c)}, false, 1325, {123}, {a + c}, {1324}},
        {"OverLongIsReadToItsEndAndTheNextAnswerFollows",
         {rows3 + Res(123, "next")},
         false,
         2000,
         {MSG_RECV_TOO_LONG, 123},
         {(a + b).substr(0, 1999), "next"},
         {2348, 4}},
        {"OneByteTooLong",
         {Res(125, a) + Res(123, c)},
         false,
         1324,
         {MSG_RECV_TOO_LONG},
         {(a + c).substr(0, 1323)},
         {1324}},
        {"OverLongThenAnErrorIsTheError",
         {Res(125, a) + Res(125, b) + Res(124, err)},
         false,
         100,
         {124},
         {err},
         {err.size()}},
        {"ClosedBeforeTheRun", {}, true, big, {MSG_RECV_CLOSED}, {""}, {0}},
        {"CutBetweenRecords", {Res(125, a), Res(125, b)}, true, big, {MSG_RECV_CUT}, {a + b}, {0}},
        {"CutWithinTheLastRecord",
         {Res(125, a) + Res(123, c).substr(0, 40)},
         true,
         big,
         {MSG_RECV_CUT},
         {a},
         {0}},
        {"AnotherRecordInTheMiddle",
         {Res(125, a), std::string("\x02\x00", 2) + std::string(259, '\0') + Res(123, c)},
         false,
         big,
         {MSG_RECV_NOT_ANSWER},
         {a},
         {0}},
        {"ARequestInTheMiddle",
         {Res(125, a) + Res(125, b).replace(0, 1, "\x03")},
         false,
         big,
         {MSG_RECV_NOT_ANSWER},
         {a},
         {0}},
        {"NoTypeInTheMiddle",
         {Res(125, a) + std::string("\x09\x09", 2) + std::string(1031, 'z')},
         false,
         big,
         {MSG_RECV_UNKNOWN},
         {a},
         {0}},
        {"MoreFollowsWithoutText",
         {Res(125, "") + Res(123, c)},
         false,
         big,
         {MSG_RECV_NOT_ANSWER},
         {""},
         {0}},
        {"LengthOverTheField",
         {Res(125, a, 1025) + Res(123, c)},
         false,
         big,
         {MSG_RECV_NOT_ANSWER},
         {""},
         {0}},
        {"NegativeLength", {Res(123, c, -1)}, false, big, {MSG_RECV_NOT_ANSWER}, {""}, {0}},
        {"HugeLength", {Res(125, c, 0x7fffffff)}, false, big, {MSG_RECV_NOT_ANSWER}, {""}, {0}},
        {"SqlTypeOfNoAnswer",
         {Res(125, a) + Res(0, c)},
         false,
         big,
         {MSG_RECV_NOT_ANSWER},
         {a},
         {0}},
        {"SilentAfterAPiece", {Res(125, a)}, false, big, {MSG_RECV_TIMEOUT}, {a}, {0}},
        {"SilentWithinARecord",
         {Res(125, a).substr(0, 500)},
         false,
         big,
         {MSG_RECV_TIMEOUT},
         {""},
         {0}},
    };
}

class RecvAnswerTest : public SocketPairTest, public testing::WithParamInterface<AnswerCase> {};

TEST_P(RecvAnswerTest, ReceivesOneRunWhole) {
    const AnswerCase& c = GetParam();
    std::thread peer([&] {
        for (const std::string& piece : c.pieces) {
            SendAll(peer_, piece);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (c.peer_closes)
            ShutdownSend(peer_);
    });
    StartCapture(&out_, 1);
    std::vector<int> results;
    std::vector<std::string> texts;
    std::vector<size_t> lengths;
    for (size_t i = 0; i < c.results.size(); i++) {
        std::vector<char> buf(c.buf_size, '\x5a');
        size_t len = 99;
        int rc = fnRecvAnswer(mine_, buf.data(), buf.size(), &len, 1500);
        results.push_back(rc);
        lengths.push_back(len);
        // What the buffer holds up to its terminator's place, which every
        // result keeps within the buffer.
        size_t kept = len < c.buf_size - 1 ? len : c.buf_size - 1;
        if (rc <= 0 && rc != MSG_RECV_TOO_LONG)
            kept = strnlen(buf.data(), c.buf_size);
        ASSERT_LT(kept, c.buf_size);
        EXPECT_EQ(buf[kept], '\0') << "call " << i;
        texts.push_back(std::string(buf.data(), kept));
    }
    std::string printed = StopCapture(&out_);
    peer.join();
    EXPECT_EQ(results, c.results);
    EXPECT_EQ(lengths, c.lengths);
    ASSERT_EQ(texts.size(), c.texts.size());
    for (size_t i = 0; i < texts.size(); i++)
        EXPECT_TRUE(texts[i] == c.texts[i]) << "call " << i << ": " << texts[i].size() << " bytes";
    EXPECT_EQ(printed, "");
}

INSTANTIATE_TEST_SUITE_P(Runs, RecvAnswerTest, testing::ValuesIn(AnswerCases()),
                         [](const testing::TestParamInfo<AnswerCase>& info) {
                             return std::string(info.param.name);
                         });

// The bound is a deadline for the whole run: a peer that sends a record of
// more to follow every few milliseconds, each well within the bound, never
// ending its run, still runs the call out of time.
TEST_F(SocketPairTest, RecvAnswerWithinIsADeadlineForTheWholeRun) {
    std::atomic<bool> stop{false};
    const std::string more = Res(125, std::string(1024, 'm'));
    std::thread peer([&] {
        while (!stop && SendAll(peer_, more))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    std::vector<char> buf(64 * 1024);
    size_t len = 0;
    auto started = std::chrono::steady_clock::now();
    int rc = fnRecvAnswer(mine_, buf.data(), buf.size(), &len, 400);
    auto took = std::chrono::steady_clock::now() - started;
    stop = true;
    ShutdownSend(mine_);
    peer.join();
    EXPECT_EQ(rc, MSG_RECV_TIMEOUT);
    EXPECT_GE(took, std::chrono::milliseconds(390));
    EXPECT_LT(took, std::chrono::seconds(8));
}

// Many answers back to back, of every shape a sound peer sends, in random
// pieces and with buffers of random room: each call takes exactly its own
// run, so that an answer too long for its buffer leaves the connection in
// step for the next one.
TEST_F(SocketPairTest, RecvAnswerStaysInStepOverManyRuns) {
    std::mt19937 rng(20270105);
    struct Want {
        int result;
        std::string text; // kept in the buffer
        size_t len;
        size_t size;
    };
    std::vector<Want> wants;
    std::string stream;
    for (int i = 0; i < 150; i++) {
        std::string rows;
        std::string run;
        int records = (int)(rng() % 6);
        for (int k = 0; k < records; k++) {
            std::string piece(1 + rng() % 1024, '\0');
            for (char& ch : piece)
                ch = (char)(rng() % 256);
            rows += piece;
            run += Res(125, piece);
        }
        bool error = rng() % 5 == 0;
        std::string last(rng() % 3 == 0 ? 0 : rng() % 1025, 'z');
        if (!last.empty())
            last[0] = (char)('a' + i % 26);
        run += Res(error ? 124 : 123, last);
        std::string answer = error ? last : rows + last;
        size_t size = 1 + rng() % 6000;
        if (answer.size() < size)
            wants.push_back({error ? 124 : 123, answer, answer.size(), size});
        else
            wants.push_back({MSG_RECV_TOO_LONG, answer.substr(0, size - 1), answer.size(), size});
        stream += run;
    }
    std::thread peer([&] {
        std::mt19937 cut(7);
        for (size_t at = 0; at < stream.size();) {
            size_t n = 1 + cut() % 3000;
            if (!SendAll(peer_, stream.substr(at, n)))
                break;
            at += n;
        }
        ShutdownSend(peer_);
    });
    bool in_step = true;
    for (size_t i = 0; i < wants.size() && in_step; i++) {
        const Want& w = wants[i];
        std::vector<char> buf(w.size);
        size_t len = 0;
        int rc = fnRecvAnswer(mine_, buf.data(), buf.size(), &len, 10000);
        in_step = rc == w.result && len == w.len &&
                  std::string(buf.data(), w.text.size()) == w.text && buf[w.text.size()] == '\0';
        EXPECT_TRUE(in_step) << "answer " << i << ": " << rc << ", " << len << " bytes; due "
                             << w.result << ", " << w.len << " bytes";
    }
    if (!in_step)
        RecvUpTo(mine_, stream.size()); // lets the peer finish its sends
    else {
        char buf[8];
        size_t len = 0;
        EXPECT_EQ(fnRecvAnswer(mine_, buf, sizeof buf, &len, 10000), MSG_RECV_CLOSED);
    }
    peer.join();
}

TEST_F(SocketPairTest, RecvAnswerRefusesNoBuffer) {
    char buf[8];
    size_t len = 7;
    EXPECT_EQ(fnRecvAnswer(mine_, nullptr, 8, &len, 100), MSG_RECV_NO_ROOM);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(fnRecvAnswer(mine_, buf, 0, &len, 100), MSG_RECV_NO_ROOM);
    EXPECT_EQ(fnRecvAnswer(mine_, buf, sizeof buf, nullptr, 100), MSG_RECV_NO_ROOM);
    EXPECT_EQ(fnRecvAnswer((plat_socket)PLAT_INVALID_SOCKET, buf, sizeof buf, &len, 100),
              MSG_RECV_FAILED);
}

TEST(BuildRecord, PieceOfARunByteForByte) {
    _vho_sql_res_msg res;
    const std::string zeros("a\0b", 3), full(1024, 'f');

    memset(&res, 0x5a, sizeof res);
    ASSERT_EQ(fnBUILD_SQL_RES_PIECE(&res, zeros.data(), zeros.size(), SQL_RES_MORE), 1);
    EXPECT_EQ(std::string((const char*)&res, sizeof res), Res(125, zeros));

    ASSERT_EQ(fnBUILD_SQL_RES_PIECE(&res, full.data(), full.size(), SQL_RES_ERROR), 1);
    EXPECT_EQ(std::string((const char*)&res, sizeof res), Res(124, full));
    EXPECT_EQ(res.rtn_data[1024], '\0'); // the field keeps its terminator

    ASSERT_EQ(fnBUILD_SQL_RES_PIECE(&res, nullptr, 0, SQL_RES_ROWS), 1);
    EXPECT_EQ(std::string((const char*)&res, sizeof res), Res(123, ""));

    // Refused, and nothing of what was asked for is left in the record.
    const std::string over(1025, 'o');
    struct {
        const char* text;
        size_t len;
        uint16_t sql_type;
    } refused[] = {{over.data(), over.size(), SQL_RES_ROWS},
                   {nullptr, 3, SQL_RES_ROWS},
                   {"", 0, SQL_RES_MORE},
                   {over.data(), (size_t)-1, SQL_RES_MORE}};
    for (const auto& r : refused) {
        memset(&res, 0x5a, sizeof res);
        EXPECT_EQ(fnBUILD_SQL_RES_PIECE(&res, r.text, r.len, r.sql_type), -1) << r.len;
        EXPECT_EQ(std::string((const char*)&res, sizeof res), std::string(1033, '\0')) << r.len;
    }
}

// The sender's runs record by record at the edges of a record's capacity,
// and each comes back whole through fnRecvAnswer.
TEST_F(SocketPairTest, SendLongAnswerSplitsAtTheFieldsCapacity) {
    std::string text;
    for (int i = 0; i < 3000; i++)
        text += (char)('a' + i % 26);
    struct {
        size_t len;
        std::vector<std::pair<unsigned, size_t>> records; // sql_type, rtn_len
    } cases[] = {
        {0, {{123, 0}}},
        {1024, {{123, 1024}}},
        {1025, {{125, 1024}, {123, 1}}},
        {2048, {{125, 1024}, {123, 1024}}},
        {3000, {{125, 1024}, {125, 1024}, {123, 952}}},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(fnSEND_LONG_SQL_RES(peer_, text.data(), c.len), 1);
        std::string want;
        size_t at = 0;
        for (const auto& r : c.records) {
            want += Res(r.first, text.substr(at, r.second));
            at += r.second;
        }
        EXPECT_EQ(RecvUpTo(mine_, want.size()), want) << c.len;
    }
    for (const auto& c : cases) {
        ASSERT_EQ(fnSEND_LONG_SQL_RES(peer_, text.data(), c.len), 1);
        std::vector<char> buf(4000);
        size_t len = 0;
        EXPECT_EQ(fnRecvAnswer(mine_, buf.data(), buf.size(), &len, 5000), SQL_RES_ROWS);
        EXPECT_EQ(std::string(buf.data(), len), text.substr(0, c.len));
    }
    ShutdownSend(mine_);
    ShutdownSend(peer_);
    char buf[16];
    size_t len = 0;
    EXPECT_EQ(fnSEND_LONG_SQL_RES(peer_, "late", 4), -1);
    EXPECT_EQ(fnRecvAnswer(mine_, buf, sizeof buf, &len, 1000), MSG_RECV_CLOSED);
}

} // namespace

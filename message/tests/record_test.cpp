// Whole records: the builders, fnRecvRecord and the whole senders, over real
// connections. None of them may print anything.
#include "message/message.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string.h>
#include <thread>

namespace {

// Copies by explicit length, so zero bytes inside a record survive and comparisons cover the
// padding as well as the texts.
std::string Bytes(const void* rec, size_t n) { return std::string((const char*)rec, n); }

// The wire image of a record, written out byte by byte: type, then texts
// and integers at the offsets of the protocol.
std::string Image(size_t size, unsigned type) {
    // Every byte starts as zero, so a comparison with this image also demands zeros wherever the
    // test puts nothing.
    std::string rec(size, '\0');
    // The type is 16 bits, low byte first: type 3 becomes 03 00.
    rec[0] = (char)(type & 0xff);
    rec[1] = (char)(type >> 8);
    return rec;
}

// Overwrites as many bytes as it is given and keeps the length, provided at + bytes.size() stays
// within the record; past the end, the string would grow and no longer match the record size.
void Put(std::string* rec, size_t at, const std::string& bytes) {
    rec->replace(at, bytes.size(), bytes);
}

TEST(BuildRecord, AuthRequestFieldsAtTheirOffsets) {
    auth_req_msg req;
    memset(&req, 0x5a, sizeof req); // whatever was there before must go
    ASSERT_EQ(fnBUILD_AUTH_REQ(&req, "scott", "tiger", "report", "sales"), 1);
    std::string want = Image(164, 1);
    Put(&want, 2, "scott");
    // Each text field is its capacity plus one terminating zero: 2 + 33 = 35, 35 + 33 = 68, 68 +
    // 63 = 131, and 131 + 33 = 164, the whole record.
    Put(&want, 35, "tiger");
    Put(&want, 68, "report");
    Put(&want, 131, "sales");
    EXPECT_EQ(Bytes(&req, sizeof req), want);
}

TEST(BuildRecord, FullCapacityFitsAndOneMoreIsRefusedWithNothingLeft) {
    const std::string u32(32, 'u'), p62(62, 'p');
    auth_req_msg req;
    ASSERT_EQ(fnBUILD_AUTH_REQ(&req, u32.c_str(), u32.c_str(), p62.c_str(), u32.c_str()), 1);
    std::string want = Image(164, 1);
    Put(&want, 2, u32);
    Put(&want, 35, u32);
    Put(&want, 68, p62);
    Put(&want, 131, u32);
    EXPECT_EQ(Bytes(&req, sizeof req), want);

    // Each field one character too long: refused, and no text (the password
    // least of all) stays in the record.
    const std::string u33(33, 'u'), p63(63, 'p');
    const char* fields[4] = {"a", "b", "c", "d"};
    for (int i = 0; i < 4; i++) {
        const char* f[4] = {fields[0], fields[1], fields[2], fields[3]};
        // The third field holds 62 characters where the others hold 32, so the 33-character text
        // would fit there and the 63-character one is needed to overflow it.
        f[i] = i == 2 ? p63.c_str() : u33.c_str();
        // Refilled in each round, so the zeros expected below must come from this refused call and
        // not from the one before.
        memset(&req, 0x5a, sizeof req);
        EXPECT_EQ(fnBUILD_AUTH_REQ(&req, f[0], f[1], f[2], f[3]), -1) << "field " << i;
        EXPECT_EQ(Bytes(&req, sizeof req), std::string(164, '\0')) << "field " << i;
    }
}

TEST(BuildRecord, SqlAndAuthRecordsByteForByte) {
    const std::string s1024(1024, 's'), s1025(1025, 's'), a256(256, 'a'), a257(257, 'a');
    sql_req_msg sreq;
    _vho_sql_res_msg sres;
    _vho_auth_res_msg ares;

    ASSERT_EQ(fnBUILD_SQL_REQ(&sreq, "select 1", 0), 1);
    std::string want = Image(1033, 3);
    // The SQL length takes four bytes, low byte first. The explicit count of 4 is needed because a
    // plain literal would stop at its first zero.
    Put(&want, 2, std::string("\x08\x00\x00\x00", 4));
    Put(&want, 6, "select 1");
    EXPECT_EQ(Bytes(&sreq, sizeof sreq), want);

    // A full text of 1024 (0x400) gives length bytes 00 04 00 00 and ends at offset 1030, leaving
    // one zero before the 16-bit value at 1031.
    ASSERT_EQ(fnBUILD_SQL_REQ(&sreq, s1024.c_str(), 0xfffe), 1);
    want = Image(1033, 3);
    Put(&want, 2, std::string("\x00\x04\x00\x00", 4));
    Put(&want, 6, s1024);
    Put(&want, 1031, "\xfe\xff");
    EXPECT_EQ(Bytes(&sreq, sizeof sreq), want);

    ASSERT_EQ(fnBUILD_SQL_RES(&sres, "ok"), 1);
    want = Image(1033, 4);
    Put(&want, 2, std::string("\x02\x00\x00\x00", 4));
    Put(&want, 6, "ok");
    Put(&want, 1031, "\x7b");
    EXPECT_EQ(Bytes(&sres, sizeof sres), want);

    ASSERT_EQ(fnBUILD_AUTH_RES(&ares, a256.c_str()), 1);
    want = Image(261, 2);
    // Here the length has only two bytes, so the text starts at 4 instead of 6; 256 (0x100) is
    // written 00 01.
    Put(&want, 2, std::string("\x00\x01", 2));
    Put(&want, 4, a256);
    EXPECT_EQ(Bytes(&ares, sizeof ares), want);

    // Empty text is valid. The record still holds the 1024-character text and 0xfffe from the
    // earlier call, so this also shows that reuse clears them.
    ASSERT_EQ(fnBUILD_SQL_REQ(&sreq, "", 0), 1);
    EXPECT_EQ(Bytes(&sreq, sizeof sreq), Image(1033, 3));

    EXPECT_EQ(fnBUILD_SQL_REQ(&sreq, s1025.c_str(), 0), -1);
    // A refusal clears even the type bytes, so the result is all zeros and not an empty record of
    // type 3.
    EXPECT_EQ(Bytes(&sreq, sizeof sreq), std::string(1033, '\0'));
    EXPECT_EQ(fnBUILD_SQL_RES(&sres, s1025.c_str()), -1);
    EXPECT_EQ(fnBUILD_AUTH_RES(&ares, a257.c_str()), -1);
    EXPECT_EQ(Bytes(&ares, sizeof ares), std::string(261, '\0'));
}

std::string SqlRequest(const char* text) {
    std::string rec = Image(1033, 3);
    // Fills only the lowest length byte, so the text must be shorter than 256 characters.
    rec[2] = (char)strlen(text);
    Put(&rec, 6, text);
    return rec;
}

std::string AuthRequest(const char* user) {
    std::string rec = Image(164, 1);
    Put(&rec, 2, user);
    return rec;
}

// One scripted exchange: pieces and peer_closes drive the sending thread, while buf_size and
// results drive the receiver, which makes one call for each entry in results.
struct RecordCase {
    const char* name;
    std::vector<std::string> pieces; // sent one after another, a short pause between
    bool peer_closes;                // after the last piece
    int buf_size;
    // A positive entry is the type of the record received. In {1, 3, 0} the third call meets the
    // end of the stream on a record boundary.
    std::vector<int> results;         // of successive calls
    std::vector<std::string> records; // what each successful call left in the buffer
};

void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

std::vector<RecordCase> RecordCases() {
    const std::string sql = SqlRequest("select 1");
    const std::string auth = AuthRequest("scott");
    return {
        {"WholeInOnePiece", {sql}, false, MSG_RECORD_MAX_SIZE, {3}, {sql}},
        {"ThreePieces",
         {sql.substr(0, 1), sql.substr(1, 500), sql.substr(501)},
         false,
         MSG_RECORD_MAX_SIZE,
         {3},
         {sql}},
        {"TwoRecordsInOneSegment", {auth + sql}, true, MSG_RECORD_MAX_SIZE, {1, 3, 0}, {auth, sql}},
        {"ResponseTypesToo",
         {Image(261, 2) + Image(1033, 4)},
         false,
         MSG_RECORD_MAX_SIZE,
         {2, 4},
         {Image(261, 2), Image(1033, 4)}},
        {"ClosedBeforeAnyByte", {}, true, MSG_RECORD_MAX_SIZE, {MSG_RECV_CLOSED}, {}},
        {"ClosedAfterOneByte", {"\x03"}, true, MSG_RECORD_MAX_SIZE, {MSG_RECV_CUT}, {}},
        {"ClosedWithinTheRecord",
         {sql.substr(0, 1032)},
         true,
         MSG_RECORD_MAX_SIZE,
         {MSG_RECV_CUT},
         {}},
        {"UnknownType",
         {std::string("\x00\x01xyz", 5)},
         false,
         MSG_RECORD_MAX_SIZE,
         {MSG_RECV_UNKNOWN},
         {}},
        {"TypeZero", {std::string(1033, '\0')}, false, MSG_RECORD_MAX_SIZE, {MSG_RECV_UNKNOWN}, {}},
        {"SilentPeer", {}, false, MSG_RECORD_MAX_SIZE, {MSG_RECV_TIMEOUT}, {}},
        {"SilentWithinTheRecord",
         {sql.substr(0, 100)},
         false,
         MSG_RECORD_MAX_SIZE,
         {MSG_RECV_TIMEOUT},
         {}},
        {"NoRoomForTheRecord", {sql}, false, 1032, {MSG_RECV_NO_ROOM}, {}},
        {"AuthFitsASmallBuffer", {auth}, false, 164, {1}, {auth}},
    };
}

class RecvRecordTest : public SocketPairTest, public testing::WithParamInterface<RecordCase> {};

TEST_P(RecvRecordTest, ReadsExactlyOneRecord) {
    const RecordCase& c = GetParam();
    std::thread peer([&] {
        // The 30 ms pauses let pieces arrive separately, yet stay far below the 300 ms wait given
        // to the receiver.
        for (const std::string& piece : c.pieces) {
            SendAll(peer_, piece);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        // Without this the connection stays open, so a missing byte must end in a timeout and not
        // in a closed or cut result.
        if (c.peer_closes)
            ShutdownSend(peer_);
    });
    StartCapture(&out_, 1);
    std::vector<int> results;
    std::vector<std::string> records;
    for (size_t i = 0; i < c.results.size(); i++) {
        std::vector<char> buf((size_t)c.buf_size);
        int rc = fnRecvRecord((unsigned int)mine_, buf.data(), c.buf_size, 300);
        results.push_back(rc);
        // The positive result is the record's type, which gives the number of bytes to keep from
        // the buffer.
        if (rc > 0)
            records.push_back(std::string(buf.data(), (size_t)fnRecordSize((unsigned)rc)));
    }
    // Capture ends before the expectations run, so their failure messages cannot land in the text
    // that must be empty.
    std::string printed = StopCapture(&out_);
    peer.join();
    EXPECT_EQ(results, c.results);
    EXPECT_TRUE(records == c.records);
    EXPECT_EQ(printed, "");
}

INSTANTIATE_TEST_SUITE_P(Records, RecvRecordTest, testing::ValuesIn(RecordCases()),
                         [](const testing::TestParamInfo<RecordCase>& info) {
                             return std::string(info.param.name);
                         });

// fnRecvRecordWithin bounds the whole record: a peer that sends a byte now
// and then, each well within the bound, still runs out of time, where
// fnRecvRecord, bounding each wait alone, would take the record.
TEST_F(SocketPairTest, RecvRecordWithinIsADeadlineNotASilence) {
    const std::string sql = SqlRequest("select 1");
    std::atomic<bool> stop{false};
    std::thread peer([&] {
        // At 25 ms a byte, about 12 of the 1033 bytes arrive within 300 ms, and all 40 would take
        // a second, so the record can never complete.
        for (size_t i = 0; i < 40 && !stop; i++) {
            SendAll(peer_, sql.substr(i, 1));
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    });
    char buf[MSG_RECORD_MAX_SIZE];
    auto started = std::chrono::steady_clock::now();
    int rc = fnRecvRecordWithin((unsigned int)mine_, buf, sizeof buf, 300);
    auto took = std::chrono::steady_clock::now() - started;
    // Set before the join, so the peer quits after its current pause instead of sending the
    // remaining bytes.
    stop = true;
    peer.join();
    EXPECT_EQ(rc, MSG_RECV_TIMEOUT);
    EXPECT_GE(took, std::chrono::milliseconds(290));

    // A record that comes whole in time, in pieces, is taken as it is, and
    // the record behind it is left for the next call.
    plat_socket mine2, peer2;
    // A new pair is needed because the first connection has been fed a partial record, and further
    // reads there could start in the middle of it.
    ASSERT_TRUE(MakeSocketPair(&mine2, &peer2));
    std::thread pieces([&] {
        SendAll(peer2, sql.substr(0, 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        // The rest of the first record and all of the second go out together, so the first call
        // must stop after exactly 1033 bytes.
        SendAll(peer2, sql.substr(1) + sql);
    });
    EXPECT_EQ(fnRecvRecordWithin((unsigned int)mine2, buf, sizeof buf, 5000), 3);
    EXPECT_EQ(std::string(buf, sql.size()), sql);
    EXPECT_EQ(fnRecvRecordWithin((unsigned int)mine2, buf, sizeof buf, -1), 3);
    pieces.join();
    plat_close_socket(mine2);
    plat_close_socket(peer2);
}

TEST_F(SocketPairTest, RecvRecordOnABadHandleFails) {
    char buf[MSG_RECORD_MAX_SIZE];
    EXPECT_EQ(fnRecvRecord((unsigned int)-1, buf, sizeof buf, 100), MSG_RECV_FAILED);
    EXPECT_EQ(fnRecvRecord((unsigned int)-1, buf, sizeof buf, -1), MSG_RECV_FAILED);
    // Nothing has been sent here, so the refusal depends on the buffer alone: one byte cannot hold
    // even the two-byte type.
    EXPECT_EQ(fnRecvRecord((unsigned int)mine_, buf, 1, 100), MSG_RECV_NO_ROOM);
}

// A record far larger than the socket buffers still goes out whole while the
// peer drains it slowly; the request senders put out exactly their records.
TEST_F(SocketPairTest, SendersPutOutWholeRecordsAndPrintNothing) {
    std::string big(4 << 20, 'b');
    std::string got;
    // Must read while the sends run: 4 MiB exceeds the socket buffers, and with nobody draining
    // them the first send could not finish.
    std::thread reader([&] { got = RecvUpTo(peer_, big.size() + 164 + 1033); });
    StartCapture(&out_, 1);
    int whole = fnSendRecord((int)mine_, big.data(), (int)big.size());
    int auth = fnSEND_AUTH_REQ((int)mine_, "scott", "tiger", "msgpeer", "");
    int sql = fnSEND_SQL_REQ((int)mine_, "select 1", 0);
    int too_long = fnSEND_SQL_REQ((int)mine_, std::string(1025, 'x').c_str(), 0);
    // Comes after the sends that must succeed, since nothing can leave this side afterwards; the
    // next call has to report -1.
    ShutdownSend(mine_);
    int after_shutdown = fnSEND_SQL_REQ((int)mine_, "select 1", 0);
    std::string printed = StopCapture(&out_);
    // The reader thread writes got, so it may be examined only after the join.
    reader.join();

    EXPECT_EQ(whole, 1);
    EXPECT_EQ(auth, 1);
    EXPECT_EQ(sql, 1);
    EXPECT_EQ(too_long, -1);
    EXPECT_EQ(after_shutdown, -1);
    EXPECT_EQ(printed, "");
    std::string auth_rec = AuthRequest("scott");
    Put(&auth_rec, 35, "tiger");
    Put(&auth_rec, 68, "msgpeer");
    // Stops the test on a short stream, because the substr calls below throw when their start lies
    // past the end.
    ASSERT_EQ(got.size(), big.size() + 164 + 1033);
    EXPECT_TRUE(got.compare(0, big.size(), big) == 0);
    EXPECT_EQ(got.substr(big.size(), 164), auth_rec);
    EXPECT_EQ(got.substr(big.size() + 164), SqlRequest("select 1"));
}

} // namespace

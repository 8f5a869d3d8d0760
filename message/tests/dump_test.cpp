// fnMSG_TYPE: the field lines of each message type.
#include "message/message.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

namespace {

// Overwrites bytes.size() bytes of the record in place, so the record keeps its length as long as
// offset plus bytes.size() stays inside it. Past the end, replace would make the string longer and
// the record would no longer have its fixed size.
void Put(std::string* rec, size_t offset, const std::string& bytes) {
    rec->replace(offset, bytes.size(), bytes);
}

// Starts from an all-zero record, so a text shorter than its field ends at a zero byte and an
// empty text leaves its field zero. The fields are filled in offset order and no width is checked:
// a text wider than its field runs into the next one, where the next Put overwrites it as far as
// its own bytes reach.
std::string AuthRequest(const std::string& user, const std::string& password,
                        const std::string& program, const std::string& db) {
    std::string rec(AUTH_REQ_MSG_SIZE, '\0');
    // The type is little-endian, so setting the low byte alone gives type 1.
    rec[0] = 1;
    Put(&rec, offsetof(auth_req_msg, db_user), user);
    Put(&rec, offsetof(auth_req_msg, password), password);
    Put(&rec, offsetof(auth_req_msg, program_name), program);
    Put(&rec, offsetof(auth_req_msg, db_name), db);
    return rec;
}

// len4 and type2 are the raw little-endian bytes of rtn_len and sql_type, four and two of them.
// The length is not derived from text, so a case can let them disagree: four 0xff bytes give -1
// beside a full text.
std::string SqlRequest(const std::string& len4, const std::string& text, const std::string& type2) {
    std::string rec(SQL_REQ_MSG_SIZE, '\0');
    rec[0] = 3;
    Put(&rec, offsetof(sql_req_msg, rtn_len), len4);
    Put(&rec, offsetof(sql_req_msg, rtn_data), text);
    Put(&rec, offsetof(sql_req_msg, sql_type), type2);
    return rec;
}

// Dumps bytes from a heap block of exactly their size, so that a read past
// the record is caught by the address sanitizer.
std::vector<std::string> Dump(const std::string& bytes) {
    // A case that names only a type gets a two-byte block, so any field read for types 0, 2, 4 or
    // an unknown one would leave the block.
    char* buf = static_cast<char*>(malloc(bytes.size()));
    memcpy(buf, bytes.data(), bytes.size());
    ConsoleCapture out;
    StartCapture(&out, 1);
    fnMSG_TYPE(buf);
    std::string text = StopCapture(&out);
    free(buf);
    return Lines(text);
}

std::string Repeat(const std::string& s, size_t times) {
    std::string r;
    for (size_t i = 0; i < times; i++)
        r += s;
    return r;
}

// One row of the table: the raw message and the exact console lines expected for it, in order. The
// name becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores.
struct DumpCase {
    const char* name;
    std::string bytes;
    std::vector<std::string> lines;
};

// Test names and failure messages show the case by its name.
void PrintTo(const DumpCase& c, std::ostream* os) { *os << c.name; }

// Byte strings that contain zeros are built with an explicit length, since a plain literal would
// stop at the first zero. The type is read little-endian: 2c 01 is 0x012c, printed as 12c and 300,
// and 00 01 is 256. In AuthRequestUtf8CutByWidth the lead byte c3 is the last of db_user's 33
// bytes and the password begins with a9, which would complete the character, so reading one byte
// too far would show up as an unescaped letter.
std::vector<DumpCase> DumpCases() {
    // These texts fill their fields to the last byte, one more than the longest terminated text.
    // In the full-width case p33 lies directly behind u33, so a db_user read past its width would
    // print password characters.
    const std::string u33(33, 'u'), p33(33, 'p'), g63(63, 'g'), d33(33, 'd');
    const std::string q1025(1025, 'q');
    return {
        {"AuthResponseTypeOnly", std::string("\x02\x00", 2), {"ub      2    2"}},
        {"SqlResponseTypeOnly", std::string("\x04\x00", 2), {"ub      4    4"}},
        {"TypeZero", std::string("\x00\x00", 2), {"ub      0    0"}},
        {"Type300InHex", std::string("\x2c\x01", 2), {"ub      12c    300"}},
        {"BigEndianOneIs256", std::string("\x00\x01", 2), {"ub      100    256"}},
        {"AuthRequest",
         AuthRequest("scott", "tiger", "sqlplus", "orcl"),
         {"ub      1    1", "req.msg_type           1", "req.db_user            scott",
          "req.password           ********", "req.program_name       sqlplus",
          "req.db_name            orcl"}},
        {"AuthRequestEmptyTexts",
         AuthRequest("", "", "", ""),
         {"ub      1    1", "req.msg_type           1", "req.db_user            ",
          "req.password           ********", "req.program_name       ", "req.db_name            "}},
        // No zero byte anywhere: each text stops at its field's width.
        {"AuthRequestFullWidths",
         AuthRequest(u33, p33, g63, d33),
         {"ub      1    1", "req.msg_type           1", "req.db_user            " + u33,
          "req.password           ********", "req.program_name       " + g63,
          "req.db_name            " + d33}},
        {"SqlRequest",
         SqlRequest(std::string("\x08\x00\x00\x00", 4), "select 1", std::string("\x7b\x00", 2)),
         {"ub      3    3", "SQLres.msg_type           3", "SQLres.rtn_len            8",
          "SQLres.sql_type           123", "res.rtn_data              select 1"}},
        {"SqlRequestExtremes",
         SqlRequest(std::string(4, '\xff'), q1025, std::string(2, '\xff')),
         {"ub      3    3", "SQLres.msg_type           3", "SQLres.rtn_len            -1",
          "SQLres.sql_type           65535", "res.rtn_data              " + q1025}},
        // A peer's texts cannot drive the terminal or forge a line: they
        // are shown with their controls and bad UTF-8 escaped.
        {"AuthRequestHostileTexts",
         AuthRequest("\x1b]0;owned\x07\x1b[2J", "pw", "x\r\nAccepted client: 10.9.9.9:4444",
                     "\x9b"
                     "2J\xc2\x9b\\%s%n"),
         {"ub      1    1", "req.msg_type           1",
          "req.db_user            \\x1b]0;owned\\x07\\x1b[2J", "req.password           ********",
          "req.program_name       x\\r\\nAccepted client: 10.9.9.9:4444",
          "req.db_name            \\x9b2J\\xc2\\x9b\\\\%s%n"}},
        // Text stays text; a sequence that the field's width cuts is escaped.
        {"AuthRequestUtf8",
         AuthRequest(std::string(31, 'u') + "\xc3\xa9", "", u33.substr(0, 32) + "\xc3\xa9",
                     "\xf0\x9f\x98\x80\xc0\xaf\xed\xa0\x80\xff\xe2\x80\xa8"),
         {"ub      1    1", "req.msg_type           1",
          "req.db_user            " + std::string(31, 'u') + "\xc3\xa9",
          "req.password           ********",
          "req.program_name       " + u33.substr(0, 32) + "\xc3\xa9",
          "req.db_name            \xf0\x9f\x98\x80\\xc0\\xaf\\xed\\xa0\\x80\\xff\\xe2\\x80\\xa8"}},
        {"AuthRequestUtf8CutByWidth",
         AuthRequest(std::string(32, 'u') + "\xc3", "\xa9", "", ""),
         {"ub      1    1", "req.msg_type           1",
          "req.db_user            " + std::string(32, 'u') + "\\xc3",
          "req.password           ********", "req.program_name       ", "req.db_name            "}},
        // The longest lines: every byte of rtn_data escaped, a whole line of
        // 4126 characters; and 341 three-byte characters, whole.
        {"SqlRequestAllEscaped",
         SqlRequest(std::string(4, '\0'), std::string(1025, '\x1b'), std::string(2, '\0')),
         {"ub      3    3", "SQLres.msg_type           3", "SQLres.rtn_len            0",
          "SQLres.sql_type           0", "res.rtn_data              " + Repeat("\\x1b", 1025)}},
        {"SqlRequestLongUtf8",
         SqlRequest(std::string(4, '\0'), "x" + Repeat("\xe2\x82\xac", 341) + "y",
                    std::string(2, '\0')),
         {"ub      3    3", "SQLres.msg_type           3", "SQLres.rtn_len            0",
          "SQLres.sql_type           0",
          "res.rtn_data              x" + Repeat("\xe2\x82\xac", 341) + "y"}},
        // Bytes behind the text are ignored.
        {"SqlRequestBytesBehindText",
         SqlRequest(std::string("\x02\x00\x00\x00", 4), std::string("ok\0junk", 7),
                    std::string("\x01\x00", 2)),
         {"ub      3    3", "SQLres.msg_type           3", "SQLres.rtn_len            2",
          "SQLres.sql_type           1", "res.rtn_data              ok"}},
    };
}

// The fixture holds no state; it only ties the DumpCase parameter to the tests.
class DumpTest : public testing::TestWithParam<DumpCase> {};

// Whole vectors are compared, so a missing, extra or reordered line fails as well as a wrong one.
TEST_P(DumpTest, PrintsFieldLines) { EXPECT_EQ(Dump(GetParam().bytes), GetParam().lines); }

INSTANTIATE_TEST_SUITE_P(Messages, DumpTest, testing::ValuesIn(DumpCases()),
                         [](const testing::TestParamInfo<DumpCase>& info) {
                             return std::string(info.param.name);
                         });

// The raw text is compared rather than its lines, so even a lone newline would fail.
TEST(Dump, NullPrintsNothing) {
    ConsoleCapture out;
    StartCapture(&out, 1);
    fnMSG_TYPE(nullptr);
    EXPECT_EQ(StopCapture(&out), "");
}

// The password line gives away neither the characters nor the length.
TEST(Dump, PasswordMaskIsTheSameForEveryPassword) {
    // The last one has 34 characters and is cut to 32 below, the longest password that still
    // leaves a terminating zero in its 33-byte field.
    const char* passwords[] = {"tiger", "x", "", "a much longer pass phrase with 32c"};
    std::vector<std::string> seen;
    for (const char* pw : passwords) {
        std::string password(pw, strlen(pw) > 32 ? 32 : strlen(pw));
        std::vector<std::string> lines = Dump(AuthRequest("scott", password, "p", "d"));
        // Guards the index below: an authentication request prints six lines, and the password's
        // is the fourth.
        ASSERT_EQ(lines.size(), 6u);
        seen.push_back(lines[3]);
        // An empty string is found in every line, so the search would fail for the empty password.
        // The search for "x" works because no label or other value here contains that letter.
        if (!password.empty()) {
            for (const std::string& line : lines)
                EXPECT_EQ(line.find(password), std::string::npos) << line;
        }
    }
    for (const std::string& line : seen)
        EXPECT_EQ(line, seen[0]);
}

// A request that has only begun to arrive dumps zeros for the rest, never
// bytes left in the heap by earlier use.
TEST(Dump, RecordNotYetArrivedReadsAsZeros) {
    plat_socket mine, peer;
    ASSERT_TRUE(MakeSocketPair(&mine, &peer));
    // Leave old bytes in the heap where the receive buffer may land.
    for (int i = 0; i < 8; i++) {
        // The size is the one fnRecv allocates, which makes it likely that the allocator hands one
        // of these blocks back. The test then fails if fnRecv stops clearing its buffer.
        char* junk = static_cast<char*>(malloc(MSG_RECV_BUF_SIZE));
        memset(junk, 'J', MSG_RECV_BUF_SIZE);
        free(junk);
    }
    // Two bytes are enough for fnRecv to recognise type 3 and return; the other 1031 bytes of the
    // record are never sent.
    ASSERT_TRUE(SendAll(peer, std::string("\x03\x00", 2)));
    ASSERT_TRUE(WaitPending(mine, 2));
    ConsoleCapture out;
    StartCapture(&out, 1);
    char* buf = fnRecv((unsigned int)mine);
    // fnRecv's own log is dropped here, since it also prints a "ub" line that would otherwise mix
    // with the dump compared below.
    StopCapture(&out);
    ASSERT_NE(buf, nullptr);
    StartCapture(&out, 1);
    // Reads up to offset 1032 although only two bytes arrived, which stays inside the 4096-byte
    // buffer.
    fnMSG_TYPE(buf);
    std::vector<std::string> direct = Lines(StopCapture(&out));
    // fnRecv hands the buffer over to its caller, so the test frees it.
    free(buf);
    plat_close_socket(mine);
    plat_close_socket(peer);

    // The zeros make both numbers 0 and end rtn_data at its first byte, leaving only the label; a
    // leftover 'J' would show up in any of the last three lines.
    std::vector<std::string> want = {"ub      3    3", "SQLres.msg_type           3",
                                     "SQLres.rtn_len            0", "SQLres.sql_type           0",
                                     "res.rtn_data              "};
    EXPECT_EQ(direct, want);
}

} // namespace

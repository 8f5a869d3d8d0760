// serve's connection logic driven as its event loop drives it: each case is
// a script of what the client sends, what the driver reports and what time
// it is, and the trace of every action the connection asked for.
#include "msgpeer/serve/core/connection.h"

#include <gtest/gtest.h>

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// This address and connection id 1 are also spelled out in Rendered's dump check, in kLoginTrace,
// in kClosed and kNotable and in the first line that ConnectionCase expects, so a change here has
// to be made there too.
const char kPeer[] = "127.0.0.1:40000";

// The string holds the whole record byte for byte, zero bytes included, because its length is
// given and not found by a terminator. That fixed size is what lets a "part N" step cut it at any
// offset.
std::string AuthRecord(const std::string& user, const std::string& password) {
    auth_req_msg req;
    fnBUILD_AUTH_REQ(&req, user.c_str(), password.c_str(), "test", "");
    return std::string(reinterpret_cast<const char*>(&req), sizeof req);
}

std::string SqlRecord(const std::string& text) {
    sql_req_msg req;
    fnBUILD_SQL_REQ(&req, text.c_str(), 0);
    return std::string(reinterpret_cast<const char*>(&req), sizeof req);
}

// One action as a line of the trace.
std::string Rendered(const Action& a) {
    // There is no default branch, so an action type without a case here ends as "?" at the bottom
    // and fails the comparison with the expected trace instead of going unseen.
    switch (a.type) {
    case ActionType::kPrint:
        // Every console line is one whole line.
        EXPECT_EQ(a.text.find('\n'), a.text.size() - 1) << a.text;
        // A refusal or an error, which serve --quiet prints too, shows as
        // "print!".
        return (a.notable ? "print! " : "print ") + a.text.substr(0, a.text.size() - 1);
    // The type is copied out of the record's first two bytes, since a char pointer promises no
    // alignment for a uint16_t. In the traces a login shows as "dump 1" and an SQL request as
    // "dump 3".
    case ActionType::kDump: {
        // Each dump comes after a line that names its connection.
        EXPECT_EQ(a.text, "#1 request from 127.0.0.1:40000\n");
        uint16_t type;
        memcpy(&type, a.record, sizeof type);
        return "dump " + std::to_string(type);
    }
    // User and password are read from the record itself, which the connection wipes once the login
    // is checked. The action must therefore be rendered before the next call into the connection,
    // as Harness::Take does. FieldText is given each field's size, so that it stays within the
    // field.
    case ActionType::kCheckLogin:
        return "check " +
               FieldText(a.record + offsetof(auth_req_msg, db_user),
                         sizeof(auth_req_msg::db_user)) +
               "/" +
               FieldText(a.record + offsetof(auth_req_msg, password),
                         sizeof(auth_req_msg::password));
    case ActionType::kLoginWhole:
        return "login-whole";
    case ActionType::kLoggedIn:
        return "logged-in";
    case ActionType::kRun:
        return "run " + a.text;
    case ActionType::kStop:
        return "stop";
    // An answer is recognised by its type and its exact size together; a write that fails either
    // test shows as "write ?" and no script expects that.
    case ActionType::kWrite: {
        uint16_t type;
        memcpy(&type, a.text.data(), sizeof type);
        if (type == AUTH_RES_MSG_TYPE && a.text.size() == sizeof(_vho_auth_res_msg))
            return "write auth " + FieldText(a.text.data() + offsetof(_vho_auth_res_msg, rtn_data),
                                             sizeof(_vho_auth_res_msg::rtn_data));
        if (type == SQL_RES_MSG_TYPE && a.text.size() == sizeof(_vho_sql_res_msg)) {
            uint16_t sql_type;
            memcpy(&sql_type, a.text.data() + offsetof(_vho_sql_res_msg, sql_type),
                   sizeof sql_type);
            // Rows and errors are told apart by sql_type and not by the text. Rows that hold
            // "error: x" show as "write sql error: x", while a real error shows as "write
            // sql-error error: ...".
            return (sql_type == SQL_RES_ERROR ? "write sql-error " : "write sql ") +
                   FieldText(a.text.data() + offsetof(_vho_sql_res_msg, rtn_data),
                             sizeof(_vho_sql_res_msg::rtn_data));
        }
        return "write ?";
    }
    case ActionType::kShutSend:
        return "shut";
    case ActionType::kClose:
        return "close";
    }
    return "?";
}

// The connection and what its socket would hold: bytes the client sent
// that are not read yet, and whether its end came after them.
struct Harness {
    // The connection is given a pointer to this, so it is declared before c: members are destroyed
    // in reverse order, and c goes first.
    ConnectionSettings settings;
    // Null until the test creates it. Step and Pump use it unchecked, so it must be set before the
    // first step.
    std::unique_ptr<Connection> c;
    // Plays the part of the socket's receive buffer: what the connection does not want yet waits
    // here in order, across as many steps as it takes.
    std::string pending;
    std::string cut; // the rest of a record sent in part
    // Set by "eof" and "reset" and cleared when Pump reports it, so that one end is reported once.
    // It stays set while pending has bytes or the connection wants none.
    bool ended = false;
    PeerEnd end = PeerEnd::kClosed;
    // Milliseconds since the connection opened at 0. Only an "at" step moves it, so all the steps
    // between two of them happen at the same instant.
    uint64_t now = 0;
    size_t read = 0; // bytes the connection took
    std::vector<std::string> trace;

    // Turns actions into text at once and empties the list, so that no action is traced twice and
    // none outlives the record it points into.
    void Take(Actions* acts) {
        for (const Action& a : *acts)
            trace.push_back(Rendered(a));
        acts->clear();
    }

    // Reads as the event loop does: as much as the connection wants, while
    // it wants any, then the end of the stream.
    void Pump() {
        Actions acts;
        while (!c->Closed()) {
            // Asked again on each pass, because every Received can change the answer: the rest of
            // a record, the start of the next one, or 0 while the connection can take nothing.
            size_t want = c->Wanted();
            if (want == 0)
                break;
            if (!pending.empty()) {
                // Never more than was asked for, however much is pending: the connection gave room
                // for want bytes only, and ReadsNoByteBeyondItsRecord counts on the remainder
                // staying here.
                size_t n = pending.size() < want ? pending.size() : want;
                memcpy(c->Space(), pending.data(), n);
                pending.erase(0, n);
                read += n;
                c->Received(n, now, &acts);
            } else if (ended) {
                // Reached only with nothing pending, since a peer's last bytes come before its
                // end. The flag is cleared first, so a connection that still wants bytes
                // afterwards leaves the loop through the break below.
                ended = false;
                c->Ended(end, now, &acts);
            } else {
                break;
            }
            Take(&acts);
        }
    }

    // Runs one script line: its first word picks the call to make or the bytes to queue, and the
    // remainder is the argument. The actions of that call are traced before Pump delivers bytes,
    // which keeps the trace in the order they were asked for. Pump follows every step, because a
    // step such as "sent" may make the connection ready for bytes queued long before.
    void Step(const std::string& step) {
        std::istringstream in(step);
        std::string word, rest;
        in >> word;
        // Takes everything to the end of the line with its inner spaces, so "sql select * from t"
        // keeps its statement whole. A step of one word leaves rest empty.
        std::getline(in >> std::ws, rest);
        Actions acts;
        if (word == "auth" || word == "sql" || word == "res" || word == "part") {
            std::string rec;
            size_t keep = 0;
            // The inner step replaces word and rest, so the branches below build the record as if
            // it stood alone. "part 60 auth demo secret" gives keep 60, word "auth" and rest "demo
            // secret".
            if (word == "part") { // part N <record step>: its first N bytes
                std::istringstream r(rest);
                r >> keep >> word;
                std::getline(r >> std::ws, rest);
            }
            if (word == "auth") {
                std::istringstream r(rest);
                std::string user, password;
                r >> user >> password;
                rec = AuthRecord(user, password);
            } else if (word == "sql") {
                rec = SqlRecord(rest);
            } else {
                _vho_sql_res_msg res;
                fnBUILD_SQL_RES(&res, "x");
                rec = std::string(reinterpret_cast<const char*>(&res), sizeof res);
            }
            // The first keep bytes go out now and the others wait in cut for a "rest" step. A keep
            // of 0 means an undivided record; one beyond the record's size makes substr throw.
            if (keep > 0) {
                cut = rec.substr(keep);
                rec.resize(keep);
            }
            // Records are only queued here. Pump hands them over when the connection wants them,
            // which may be several steps later.
            pending += rec;
        } else if (word == "rest") {
            pending += cut;
            cut.clear();
        } else if (word == "bytes") { // bytes N X: N bytes of value X
            // Raw bytes test limits to the byte: after "bytes 65535 7" the drain goes on, and
            // "bytes 1 7" brings it to 65536, which is 64 KiB, and ends it.
            std::istringstream r(rest);
            size_t n;
            int value;
            r >> n >> value;
            pending += std::string(n, (char)value);
        } else if (word == "eof" || word == "reset") {
            ended = true;
            end = word == "eof" ? PeerEnd::kClosed : PeerEnd::kFailed;
        } else if (word == "at") {
            // The time is absolute, not a step forward. Tick is called only when a deadline is set
            // and reached, as the event loop would: with a deadline of 1000, "at 999" moves the
            // time and calls nothing, while "at 1000" ticks.
            now = strtoull(rest.c_str(), nullptr, 10);
            if (c->Deadline() != 0 && now >= c->Deadline())
                c->Tick(now, &acts);
        } else if (word == "deadline") {
            trace.push_back("deadline " + std::to_string(c->Deadline()));
        } else if (word == "accept" || word == "deny") {
            // The text after the word is the note of an accepted login or the reason of a denied
            // one; a bare "accept" or "deny" passes an empty string, and then no extra line is
            // printed.
            c->LoginChecked(word == "accept", rest, now, &acts);
        } else if (word == "answer" || word == "lost") {
            // ReadAnswer decides from the text whether this is an error, so "answer error: ..."
            // comes out as sql-error. The "rows" step goes through RowsAnswer, where the same text
            // remains rows. "lost" differs from "answer" only in the flag that the session is
            // gone.
            c->Answered(ReadAnswer(rest), word == "lost", now, &acts);
        } else if (word == "rows") { // rows that may read like an error
            c->Answered(RowsAnswer(rest), false, now, &acts);
        } else if (word == "sent" || word == "unsent") {
            // A write is never finished by the harness itself. A script that leaves this step out
            // holds the send open, which is how the cases of a peer that stops reading reach the
            // timeout.
            c->Sent(word == "sent", now, &acts);
        } else if (word == "evict") {
            c->Evict(&acts);
        } else if (word == "gone") { // the driver saw the end of a connection that reads nothing
            // Calls Ended directly instead of setting the flag, because Pump reports an end only
            // while the connection wants bytes, and it wants none while its login is being
            // checked. An "eof" there would stay unreported.
            c->Ended(PeerEnd::kClosed, now, &acts);
        } else if (word == "refuse") {
            c->Refuse(rest, &acts);
        } else if (word == "evictable") {
            trace.push_back(c->Evictable() ? "evictable" : "not evictable");
        } else {
            // A misspelt step fails the test; otherwise the script would go on without it and
            // might still match.
            ADD_FAILURE() << "no such step: " << step;
        }
        Take(&acts);
        Pump();
    }
};

// One script with its whole expected trace. The idle timeout is set per case because it also
// shortens the wait for a login: 5 gives "no login within 5 seconds", where 60 leaves the bound at
// 10.
struct Case {
    const char* name;
    int idle_seconds;
    std::vector<std::string> steps;
    std::vector<std::string> trace; // after "print #1 connection from ..."
};

// The login and a request, as every client does them.
const std::vector<std::string> kLogin = {"auth demo secret", "accept", "sent"};
// Fits a connection's first login only: a second one on the same connection shows neither
// "login-whole" nor "logged-in". Being a constant built at run time, it must stand above kCases,
// as must kLogin, kClosed and kNotable, since constants in one source file are initialized in the
// order they are written.
const std::vector<std::string> kLoginTrace = {
    "login-whole", "dump 1",        "check demo/secret",
    "logged-in",   "write auth ok", "print #1 answer to 127.0.0.1:40000: authentication accepted"};

// The first list is taken by value, so kLogin and kLoginTrace stay as they are for the next case.
std::vector<std::string> Then(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The two differ in the "!" alone, which is the action's notable flag. Each case adds the reason
// to one of them, and so also checks whether --quiet would still print that closing.
const std::string kClosed = "print #1 connection from 127.0.0.1:40000 closed: ";
const std::string kNotable = "print! #1 connection from 127.0.0.1:40000 closed: ";

// The times in the scripts sit on both sides of a bound. A denial given at 0 is written at 1000;
// if it is sent at 1005, its drain ends at 3005, and if it is never sent, the connection closes at
// 61000, 60 seconds after the write began. An answer sent at 30000 allows silence until 90000. A
// record begun at 1000 is due by 61000, and a further byte at 50000 does not move that. Steps
// leave no mark in the trace, so a "deadline" step is what pins a time in it.
const Case kCases[] = {
    {"a login, a request, the peer closes", 60,
     Then(kLogin, {"sql select 1", "answer 1", "sent", "eof"}),
     Then(kLoginTrace, {"dump 3", "run select 1", "write sql 1",
                        "print #1 answer to 127.0.0.1:40000: sql rows, 1 characters", "close",
                        kClosed + "the peer closed"})},
    {"a row that reads like an error is sent as rows", 60,
     Then(kLogin, {"sql select v from t", "rows error: x", "sent"}),
     Then(kLoginTrace, {"dump 3", "run select v from t", "write sql error: x",
                        "print #1 answer to 127.0.0.1:40000: sql rows, 8 characters"})},
    {"an error answer is counted as one", 60,
     Then(kLogin, {"sql select * from t", "answer error: no such table: t", "sent"}),
     Then(kLoginTrace, {"dump 3", "run select * from t", "write sql-error error: no such table: t",
                        "print #1 answer to 127.0.0.1:40000: sql error, 23 characters"})},
    {"a denial waits a second, then drains what the client sent",
     60,
     {"auth demo wrong", "deny", "deadline", "at 999", "at 1000", "sql select 1", "sent", "at 2500",
      "eof"},
     {"login-whole", "dump 1", "check demo/wrong", "deadline 1000", "write auth denied",
      "print #1 answer to 127.0.0.1:40000: authentication denied", "shut", "close",
      kNotable + "authentication denied"}},
    {"a denial says why when the password was not the reason",
     60,
     {"auth demo secret", "deny the database system is starting up"},
     {"login-whole", "dump 1", "check demo/secret",
      "print! #1 login from 127.0.0.1:40000 denied: the database system is starting up"}},
    {"an accepted login may carry a note, printed before its answer",
     60,
     {"auth demo secret", "accept the role may write", "sent"},
     {"login-whole", "dump 1", "check demo/secret",
      "print! #1 login from 127.0.0.1:40000: the role may write", "logged-in", "write auth ok",
      "print #1 answer to 127.0.0.1:40000: authentication accepted"}},
    {"the drain ends after two seconds",
     60,
     {"auth demo wrong", "deny", "at 1000", "at 1005", "sent", "deadline", "at 3004", "at 3005"},
     {"login-whole", "dump 1", "check demo/wrong", "write auth denied",
      "print #1 answer to 127.0.0.1:40000: authentication denied", "shut", "deadline 3005", "close",
      kNotable + "authentication denied"}},
    {"the drain ends after 64 KiB",
     60,
     {"auth demo wrong", "deny", "at 1000", "sent", "bytes 65535 7", "bytes 1 7"},
     {"login-whole", "dump 1", "check demo/wrong", "write auth denied",
      "print #1 answer to 127.0.0.1:40000: authentication denied", "shut", "close",
      kNotable + "authentication denied"}},
    {"a denial whose answer cannot be sent still closes after its line",
     60,
     {"auth demo wrong", "deny", "at 1000", "at 60999", "at 61000"},
     {"login-whole", "dump 1", "check demo/wrong", "write auth denied",
      "print #1 answer to 127.0.0.1:40000: authentication denied", "close",
      kNotable + "authentication denied"}},
    {"a login that waits for its check goes with its client",
     60,
     {"auth demo secret", "gone", "accept"},
     {"login-whole", "dump 1", "check demo/secret", "close", kClosed + "the peer closed"}},
    {"a login the door's queue has no room for is closed unchecked",
     60,
     {"auth demo secret", "refuse 9 logins wait for their check", "accept"},
     {"login-whole", "dump 1", "check demo/secret", "close",
      kClosed + "its login not checked: 9 logins wait for their check"}},
    {"a draining connection may make room: its answer is out",
     60,
     {"auth demo wrong", "deny", "at 1000", "sent", "evict"},
     {"login-whole", "dump 1", "check demo/wrong", "write auth denied",
      "print #1 answer to 127.0.0.1:40000: authentication denied", "shut", "close",
      kNotable + "authentication denied, its drain cut short for a newer connection"}},
    {"SQL before the login: its answer, no dump, no answer line, a drain",
     60,
     {"sql select 1", "sent", "eof"},
     {"write sql-error error: not authenticated", "shut", "close",
      kNotable + "an SQL request before the login"}},
    {"no login within 10 seconds",
     60,
     {"deadline", "at 9999", "at 10000"},
     {"deadline 10000", "close", kNotable + "no login within 10 seconds"}},
    {"no login within a shorter --idle-timeout",
     5,
     {"at 5000"},
     {"close", kNotable + "no login within 5 seconds"}},
    {"a login sent in parts",
     60,
     {"part 60 auth demo secret", "at 4000", "rest", "at 9000"},
     {"login-whole", "dump 1", "check demo/secret"}},
    {"a byte now and then does not stretch the login",
     60,
     {"part 60 auth demo secret", "at 9000", "bytes 1 0", "at 10000"},
     {"close", kNotable + "no login within 10 seconds"}},
    {"silent after the last answer", 60,
     Then(kLogin,
          {"at 30000", "sql select 1", "answer 1", "sent", "deadline", "at 89999", "at 90000"}),
     Then(kLoginTrace, {"dump 3", "run select 1", "write sql 1",
                        "print #1 answer to 127.0.0.1:40000: sql rows, 1 characters",
                        "deadline 90000", "close", kClosed + "silent for 60 seconds"})},
    {"a record not whole within the idle timeout of its first byte", 60,
     Then(kLogin, {"at 1000", "part 10 sql select 1", "deadline", "at 50000", "bytes 1 0",
                   "deadline", "at 61000"}),
     Then(kLoginTrace, {"deadline 61000", "deadline 61000", "close",
                        kNotable + "a record not whole within 60 seconds of its first byte"})},
    {"a record of no known type",
     60,
     {"bytes 2 9"},
     {"close", kNotable + "a record of no known type"}},
    {"a response record from the peer, once whole",
     60,
     {"part 100 res", "rest"},
     {"close", kNotable + "a response record from the peer"}},
    {"the peer closes within a record",
     60,
     {"part 50 auth demo secret", "eof"},
     {"close", kClosed + "the peer closed within a record"}},
    {"the connection fails", 60, {"reset"}, {"close", kClosed + "the connection failed"}},
    {"a client that goes away stops its statement", 60,
     Then(kLogin, {"sql select slow()", "eof", "answer error: interrupted", "sent"}),
     Then(kLoginTrace, {"dump 3", "run select slow()", "stop", "close",
                        kNotable + "the peer went away during its statement, which was stopped"})},
    {"a request sent while one runs is taken up after its answer", 60,
     Then(kLogin, {"sql select 1", "sql select 2", "answer 1", "sent", "answer 2", "sent"}),
     Then(kLoginTrace,
          {"dump 3", "run select 1", "write sql 1",
           "print #1 answer to 127.0.0.1:40000: sql rows, 1 characters", "dump 3", "run select 2",
           "write sql 2", "print #1 answer to 127.0.0.1:40000: sql rows, 1 characters"})},
    {"an answer that cannot be sent", 60, Then(kLogin, {"sql select 1", "answer 1", "unsent"}),
     Then(kLoginTrace, {"dump 3", "run select 1", "write sql 1",
                        "print #1 answer to 127.0.0.1:40000: sql rows, 1 characters", "close",
                        kNotable + "the answer could not be sent"})},
    {"a peer that stops reading holds a send no longer than the idle timeout", 60,
     Then(kLogin, {"sql select 1", "answer 1", "at 59999", "at 60000"}),
     Then(kLoginTrace, {"dump 3", "run select 1", "write sql 1",
                        "print #1 answer to 127.0.0.1:40000: sql rows, 1 characters", "close",
                        kNotable + "the answer could not be sent"})},
    {"a lost session closes after its answer", 60,
     Then(kLogin, {"sql select 1", "lost error: terminating connection", "sent"}),
     Then(kLoginTrace, {"dump 3", "run select 1", "write sql-error error: terminating connection",
                        "print #1 answer to 127.0.0.1:40000: sql error, 29 characters", "close",
                        kNotable + "the database session was lost"})},
    {"a second login is checked again; denied, it ends the connection", 60,
     Then(kLogin, {"auth demo secret", "accept", "sent", "auth demo wrong", "deny", "at 1000",
                   "sent", "eof"}),
     Then(kLoginTrace, {"dump 1", "check demo/secret", "write auth ok",
                        "print #1 answer to 127.0.0.1:40000: authentication accepted", "dump 1",
                        "check demo/wrong", "write auth denied",
                        "print #1 answer to 127.0.0.1:40000: authentication denied", "shut",
                        "close", kNotable + "authentication denied"})},
    {"evicted while it waits for its login, even with a part of it",
     60,
     {"part 100 auth demo secret", "evictable", "evict"},
     {"evictable", "close", kNotable + "no login yet, its place given to a newer connection"}},
    {"never evicted once its login is whole, nor in its denial",
     60,
     {"auth demo wrong", "evictable", "evict", "deny", "evictable", "evict", "at 1000"},
     {"login-whole", "dump 1", "check demo/wrong", "not evictable", "not evictable",
      "write auth denied"}},
};

class ConnectionCase : public ::testing::TestWithParam<Case> {};

TEST_P(ConnectionCase, Trace) {
    const Case& k = GetParam();
    Harness h;
    // Set before the connection is made, so that the whole script runs under the case's own
    // timeout.
    h.settings.idle_seconds = k.idle_seconds;
    Actions acts;
    h.c.reset(new Connection(&h.settings, 1, kPeer, 0, &acts));
    // The constructor already asks for an action, the line that announces the connection, so it is
    // traced before the first step.
    h.Take(&acts);
    for (const std::string& step : k.steps)
        h.Step(step);
    std::vector<std::string> want = {"print #1 connection from 127.0.0.1:40000"};
    want.insert(want.end(), k.trace.begin(), k.trace.end());
    // The lists must be equal in full: an extra action, a missing one or two in another order all
    // fail, also in cases that stop before the connection closes.
    EXPECT_EQ(h.trace, want);
}

INSTANTIATE_TEST_SUITE_P(Scripts, ConnectionCase, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             // Googletest accepts only letters, digits and underscores here, and
                             // the names must differ within the suite. "the drain ends after 64
                             // KiB" becomes "the_drain_ends_after_64_KiB"; two case names that
                             // differ in punctuation alone would collide.
                             std::string name;
                             // The cast to unsigned char is needed because isalnum is undefined
                             // for negative values, which a plain char can hold.
                             for (const char* p = info.param.name; *p; p++)
                                 name += isalnum((unsigned char)*p) ? *p : '_';
                             return name;
                         });

// A read never takes a byte beyond the record it completes: what follows
// stays in the connection, as a request sent right behind the login does.
TEST(Connection, ReadsNoByteBeyondItsRecord) {
    Harness h;
    Actions acts;
    h.c.reset(new Connection(&h.settings, 1, kPeer, 0, &acts));
    h.Take(&acts);
    h.Step("auth demo secret");
    // Sent while the login is still being checked, so the record stays in pending and the count
    // below is still the login's size alone.
    h.Step("sql select 1");
    EXPECT_EQ(h.read, sizeof(auth_req_msg));
    EXPECT_EQ(h.c->Wanted(), 0u);
    h.Step("accept");
    // With the login's answer out, the waiting request is read whole and run within the two steps,
    // without the client sending anything more.
    h.Step("sent");
    EXPECT_EQ(h.read, sizeof(auth_req_msg) + sizeof(sql_req_msg));
    EXPECT_EQ(h.trace.back(), "run select 1");
}

// The login record is checked where it lies, and wiped once checked.
TEST(Connection, WipesTheLoginOnceChecked) {
    Harness h;
    Actions acts;
    h.c.reset(new Connection(&h.settings, 1, kPeer, 0, &acts));
    h.Step("auth demo secret");
    // Space points just behind the bytes received so far, so with one whole login in place the
    // record starts its own size before that. The pointer is kept, to look at the same memory
    // after the check.
    const char* rec = h.c->Space() - sizeof(auth_req_msg);
    EXPECT_EQ(FieldText(rec + offsetof(auth_req_msg, password), 33), "secret");
    // The time stays at 0, so the denial itself is not due until 1000. The wipe must therefore
    // come with the result of the check, not with the answer.
    h.Step("deny");
    // The whole record has to be zero, not just the password field. ASSERT stops at the first byte
    // that is not and names its offset.
    for (size_t i = 0; i < sizeof(auth_req_msg); i++)
        ASSERT_EQ(rec[i], 0) << i;
}

} // namespace

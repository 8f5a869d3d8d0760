// A request's statements as serve reads them before any runs: where each
// server ends a statement, which are transaction control, and the refusals.
#include "msgpeer/sql/request.h"
#include "msgpeer/sql/statement_words.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Texts = std::vector<std::string>;

struct Split {
    const char* name;
    std::string sql;
    Texts postgres, sqlite; // empty: the request as it came, whole
};

// A body that the other server has no grammar for.
const char kSkip[] = "(not this server's)";

// A request of one statement comes back untouched, with its ';' and any comment after it, so those
// rows leave both lists empty. With two or more, each text loses its ';' and the blanks and
// comments before it: "-- ;" is gone from in front of "select 2". The dollar quote row shows the
// servers parting ways: SQLite knows no such quote and ends a statement at the ';' inside it.
const Split kSplits[] = {
    {"one", "select 1", {}, {}},
    {"one with its end", "select 1;", {}, {}},
    {"one and a comment", "select 1; -- done", {}, {}},
    {"two", "select 1; select 2", {"select 1", "select 2"}, {"select 1", "select 2"}},
    {"empty ones between",
     "select 1;;\n; select 2;",
     {"select 1", "select 2"},
     {"select 1", "select 2"}},
    {"in a string",
     "select 'a;b'; select 2",
     {"select 'a;b'", "select 2"},
     {"select 'a;b'", "select 2"}},
    {"in a comment",
     "select 1 /* ; */; -- ;\nselect 2",
     {"select 1 /* ; */", "select 2"},
     {"select 1 /* ; */", "select 2"}},
    {"in a dollar quote",
     "select $x$a;b$x$; select 2",
     {"select $x$a;b$x$", "select 2"},
     {"select $x$a", "b$x$", "select 2"}},
    {"in a quoted name",
     "select 1 as \"a;b\"; select 2",
     {"select 1 as \"a;b\"", "select 2"},
     {"select 1 as \"a;b\"", "select 2"}},
    // The server's lexer: psql's \; and :variables are no SQL.
    {"backslash",
     "select 1 \\; select 2",
     {"select 1 \\", "select 2"},
     {"select 1 \\", "select 2"}},
    {"colon",
     "select 1::int; select :'v'",
     {"select 1::int", "select :'v'"},
     {"select 1::int", "select :'v'"}},
    {"a function body",
     "create function f() returns int begin atomic select 1; end; select 2",
     {"create function f() returns int begin atomic select 1; end", "select 2"},
     {kSkip}},
    {"a trigger body",
     "create trigger g after insert on w begin select 1; end; select 2",
     {kSkip},
     {"create trigger g after insert on w begin select 1; end", "select 2"}},
    {"an unclosed string",
     "select 1; select 'a;",
     {"select 1", "select 'a;"},
     {"select 1", "select 'a;"}},
};

// Runs each row under both readings with several statements allowed, so the only refusal left
// would be for transaction control, and no row has any.
TEST(Request, SplitsWhereTheServerDoes) {
    for (const Split& c : kSplits) {
        for (bool postgres : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (postgres ? " (PostgreSQL)" : " (SQLite)"));
            Texts want = postgres ? c.postgres : c.sqlite;
            // The marker means that this server's result is not tested; it is not an expected
            // split.
            if (want == Texts{kSkip})
                continue;
            if (want.empty())
                want = {c.sql};
            Texts got;
            std::string why;
            bool ok = ReadRequest(c.sql, postgres ? SqlReading::kPostgres : SqlReading::kSqlite,
                                  true, &got, &why);
            EXPECT_TRUE(ok) << why;
            EXPECT_EQ(got, want);
        }
    }
}

// With several false, what counts is the number of statements, not of semicolons.
TEST(Request, ReadOnlyTakesOneStatement) {
    Texts got;
    std::string why;
    // The first ';' is inside a string and only a comment follows the second, so this is one
    // statement.
    EXPECT_TRUE(ReadRequest("select 'a;b'; /* */", SqlReading::kPostgres, false, &got, &why));
    EXPECT_FALSE(ReadRequest("select 1; select 2", SqlReading::kPostgres, false, &got, &why));
    EXPECT_EQ(why, "one statement per request; this request has more (several run as one "
                   "transaction with --writable)");
    EXPECT_TRUE(ReadRequest("", SqlReading::kSqlite, false, &got, &why));
    // The empty request still gives one empty text. As got is shared by the calls above, this also
    // holds ReadRequest to replacing what the vector held instead of adding to it.
    EXPECT_EQ(got, Texts{""});
}

// The refusal names the statement, counted from 1, only when the request has more than one: a lone
// "begin" gets no prefix. In the last case statements 1 and 3 are both control, and the first is
// the one reported.
TEST(Request, RefusesTransactionControlInAnyStatement) {
    struct Case {
        std::string sql;
        const char* why;
    } cases[] = {
        {"begin", "BEGIN is refused: each request is its own transaction"},
        {"select 1; commit", "statement 2: COMMIT is refused: each request is its own transaction"},
        {"savepoint a; select 1; release a",
         "statement 1: SAVEPOINT is refused: each request is its own transaction"},
    };
    for (const Case& c : cases) {
        Texts got;
        std::string why;
        EXPECT_FALSE(ReadRequest(c.sql, SqlReading::kPostgres, true, &got, &why)) << c.sql;
        EXPECT_EQ(why, c.why);
    }
}

TEST(TransactionControl, ReadsTheFirstWords) {
    struct Case {
        const char* sql;
        const char* postgres; // nullptr: no control
        const char* sqlite;
    } cases[] = {
        {"BEGIN", "BEGIN", "BEGIN"},
        {"begin;", "BEGIN", "BEGIN"},
        {"/* a /* b */ c */ begin", "BEGIN", nullptr}, // SQLite's comments do not nest
        {"-- x\rcommit", "COMMIT", nullptr},           // nor end at a CR
        {"--\ncommit", "COMMIT", "COMMIT"},
        {"start\ttransaction", "START TRANSACTION", "START TRANSACTION"},
        {"start", nullptr, nullptr},
        {"prepare/**/transaction 'x'", "PREPARE TRANSACTION", "PREPARE TRANSACTION"},
        {"prepare transactions as select 1", nullptr, nullptr},
        {"prepare p as select 1", nullptr, nullptr},
        {"rollback to savepoint a", "ROLLBACK", "ROLLBACK"},
        {"ROLLBACK PREPARED 'x'", "ROLLBACK", "ROLLBACK"},
        {"End", "END", "END"},
        {"abort", "ABORT", "ABORT"},
        {"release a", "RELEASE", "RELEASE"},
        {"savepoint a", "SAVEPOINT", "SAVEPOINT"},
        {"begin_x", nullptr, nullptr},
        {"begin$", nullptr, nullptr},
        {"beginé", nullptr, nullptr},
        {"\"begin\"", nullptr, nullptr},
        {"select 'begin'", nullptr, nullptr},
        {"ending", nullptr, nullptr},
        {"", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        const char* pg = TransactionControl(c.sql, SqlReading::kPostgres);
        const char* lite = TransactionControl(c.sql, SqlReading::kSqlite);
        // EXPECT_STREQ compares the characters and takes a null pointer as equal only to another
        // null, so "no control" is told apart from an empty string; EXPECT_EQ would compare
        // addresses.
        EXPECT_STREQ(pg, c.postgres) << c.sql;
        EXPECT_STREQ(lite, c.sqlite) << c.sql;
    }
}

} // namespace

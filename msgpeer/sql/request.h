// A request's SQL as serve reads it before any of it runs: its statements,
// as the server's own lexer ends them, and the rules they are held to.
#ifndef MSGPEER_SQL_REQUEST_H
#define MSGPEER_SQL_REQUEST_H

#include "msgpeer/sql/blanks.h"

#include <string>
#include <vector>

// What is appended to the refusal of a transaction's control.
const char kOwnTransaction[] = "each request is its own transaction";

// Splits sql into its statements (without their ';'; statements of only
// blanks and comments left out) where reading's server ends one: kPostgres
// for PostgreSQL, kSqlite for SQLite. Text left inside an unclosed quote
// or comment is one last statement, for the server to refuse. A request of
// nothing but blanks and comments gives one statement, the text itself, so
// that the server says what it says of an empty one.
//
// False, with *why set, when the request breaks a rule: a statement that
// is transaction control (each request is its own transaction), or more
// than one statement where several is false. Where there are several, *why
// names the statement ("statement 2: ...").
bool ReadRequest(const std::string& sql, SqlReading reading, bool several,
                 std::vector<std::string>* statements, std::string* why);

#endif

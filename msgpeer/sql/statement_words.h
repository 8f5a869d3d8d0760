// What serve reads of a statement's text before it sends it.
#ifndef MSGPEER_SQL_STATEMENT_WORDS_H
#define MSGPEER_SQL_STATEMENT_WORDS_H

#include <string>

#include "msgpeer/sql/blanks.h"

// The transaction control that a statement is, by its first words after
// blanks and comments as reading skips them: "BEGIN", "START TRANSACTION",
// "COMMIT", "END", "ROLLBACK", "ABORT", "SAVEPOINT", "RELEASE" or "PREPARE
// TRANSACTION" (COMMIT PREPARED and ROLLBACK TO among them); null for any
// other statement.
const char* TransactionControl(const std::string& sql, SqlReading reading);

// Whether a statement is a COPY to the client (TO STDOUT), read as the
// server reads it: strings, quoted names, dollar quotes and comments are
// passed over whole.
bool CopiesToClient(const std::string& sql);

#endif

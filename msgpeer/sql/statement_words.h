// What serve reads of a statement's text before it sends it.
#ifndef MSGPEER_SQL_STATEMENT_WORDS_H
#define MSGPEER_SQL_STATEMENT_WORDS_H

#include <string>

// Whether a statement is PREPARE TRANSACTION, by its first words after
// blanks and comments.
bool PreparesTransaction(const std::string& sql);

// Whether a statement is a COPY to the client (TO STDOUT), read as the
// server reads it: strings, quoted names, dollar quotes and comments are
// passed over whole.
bool CopiesToClient(const std::string& sql);

#endif

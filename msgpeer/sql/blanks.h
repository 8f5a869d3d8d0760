// Blanks and comments between the tokens of SQL text, as each reader of it
// skips them: PostgreSQL's server, SQLite, and the two shells together. One
// reader for all, on the shells' own lexers (lexers.h), with the reading as
// its parameter: the readings differ where a -- comment ends, whether /* */
// nest, and whether a vertical tab is a blank.
#ifndef MSGPEER_SQL_BLANKS_H
#define MSGPEER_SQL_BLANKS_H

#include <stddef.h>

#include <string>

enum class SqlReading {
    // PostgreSQL 16's server, as psql's lexer reads comments: a -- comment
    // ends at a CR as at a LF, /* */ nest, and an unclosed one runs to the
    // end; a vertical tab is a blank too.
    kPostgres,
    // SQLite's: a -- comment ends at a LF alone, /* */ do not nest, and an
    // unclosed one runs to the end, unless "/*" is all that is left (an
    // operator then); a vertical tab is a blank, as for its isspace.
    kSqlite,
    // What psql and the sqlite3 shell both skip: their blanks (no vertical
    // tab), and only a comment that both end at the same place (a CR LF
    // ending a -- comment for both), closed.
    kShells,
};

// The blanks of the shells' lexers: psql's and sqlite3_complete()'s.
inline bool IsBlank(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Whether reading takes c for a blank.
inline bool IsBlank(unsigned char c, SqlReading reading) {
    return IsBlank(c) || (c == '\v' && reading != SqlReading::kShells);
}

// Whether a comment begins at text[i] as reading sees it; if so, *end is one
// past its end (its line end included), or npos when it runs unclosed to
// the end of text.
bool CommentAt(const std::string& text, size_t i, SqlReading reading, size_t* end);

// Where the first token at or after p begins, past blanks and comments as
// reading skips them; the size of text when nothing but them follows (an
// unclosed comment included, where reading lets it run to the end).
size_t SkipBlanksAndComments(const std::string& text, size_t p, SqlReading reading);

#endif

// SQL text split into statements where both psql and the sqlite3 shell
// would end one, fed as it arrives.
#ifndef MSGPEER_SQL_STATEMENTS_H
#define MSGPEER_SQL_STATEMENTS_H

#include <stddef.h>

#include <memory>
#include <string>
#include <vector>

// One statement of the input.
struct Statement {
    // Without its ';', without the blanks and comments before it and the
    // blanks after it, CR LF read as LF. Empty for a statement of only
    // blanks and comments (";" alone, say), which sends nothing.
    std::string text;
    size_t line; // of its first byte, counted from 1
    size_t end;  // offset in the whole input of its ';', or of the input's end
};

// What the input ended inside, with the statement left unfinished.
struct Unclosed {
    std::string what; // "a '...' text", "a /* comment"...; empty: nothing is open
    size_t line = 0;  // where that began
    Statement rest{}; // the unfinished statement, from its first byte
};

// Splits a stream of SQL into statements. A ';' ends a statement only where
// psql's lexer and sqlite3_complete() both see an end: outside the quotes
// and comments of either ('...', E'...' with its backslashes, "...", `...`,
// [...], $tag$...$tag$, -- to the line end, /* */ nested or not), outside
// psql's parentheses and its CREATE FUNCTION ... BEGIN ... END bodies, and
// outside SQLite's CREATE TRIGGER ... END. Where the two disagree, the text
// stays one statement. Text of psql's backslash commands is read as text,
// but "\;" ends nothing, as in psql. Plain '...' keeps backslashes as text
// (standard_conforming_strings on). Bytes are taken as they come, one at a
// time: any input, cut anywhere, gives the same statements.
class StatementSplitter {
  public:
    // Whose ends count: both shells' (msgpeer's rule), or one alone, which
    // its tests compare with that shell's own lexer.
    enum Shells { kPsql = 1, kSqlite = 2, kBoth = 3 };
    // server: psql's ends read as PostgreSQL's server reads the text, where
    // "\;" ends a statement and ":name" is no variable.
    explicit StatementSplitter(Shells shells = kBoth, bool server = false);
    ~StatementSplitter();
    StatementSplitter(StatementSplitter&&) noexcept;
    StatementSplitter& operator=(StatementSplitter&&) noexcept;

    // Takes the next bytes and appends each statement they complete to *out.
    void Feed(const char* data, size_t size, std::vector<Statement>* out);

    // Ends the input. A last statement that lacks only its ';' is appended
    // to *out (when it holds more than blanks and comments). One that ends
    // inside a quote, a comment or a body is not: what it is inside comes
    // back. The splitter then starts afresh.
    Unclosed Finish(std::vector<Statement>* out);

    // What the input is inside at this point (for a prompt); its what is
    // empty between statements.
    Unclosed Inside() const;

    // Whether bytes other than blanks and comments wait for their ';'.
    bool Begun() const;

    // How many bytes of input the statement being read holds so far, the
    // blanks and comments before it included.
    size_t Held() const;

    // The statement being read, as it would be if the input ended here;
    // its cost grows with Held().
    Statement Current() const;

  private:
    struct Lexers;
    std::unique_ptr<Lexers> lex_;
};

#endif

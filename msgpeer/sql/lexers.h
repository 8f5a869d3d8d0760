// The two shells' lexers that the statement splitter follows, byte by byte:
// psql's (psql_lexer.cpp) and sqlite3_complete()'s (sqlite_lexer.cpp).
#ifndef MSGPEER_SQL_LEXERS_H
#define MSGPEER_SQL_LEXERS_H

#include "msgpeer/sql/blanks.h"

#include <stddef.h>
#include <string.h>

#include <string>

inline bool IsAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
inline char Lower(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : (char)c;
}

// What text is left open inside, in either shell's words (see Unclosed).
const char kOpenText[] = "a '...' text";
const char kOpenName[] = "a \"...\" name";
const char kOpenComment[] = "a /* comment";

// A word as read so far: its first bytes, lower case, and its length.
struct Word {
    char text[12];
    size_t len = 0;
    void Start(unsigned char c) {
        len = 0;
        Add(c);
    }
    void Add(unsigned char c) {
        if (len < sizeof text)
            text[len] = Lower(c);
        len++;
    }
    bool Is(const char* want) const {
        size_t n = strlen(want);
        return len == n && memcmp(text, want, n) == 0;
    }
};

// psql's lexer, as it reads a file line by line. Letters: psql's
// identifiers start with a letter, '_' or a byte over 0x7f, and go on with
// digits and '$' too.
inline bool PgIdentStart(unsigned char c) { return IsAlpha(c) || c == '_' || c >= 0x80; }
inline bool PgIdentCont(unsigned char c) { return PgIdentStart(c) || IsDigit(c) || c == '$'; }
inline bool PgTagCont(unsigned char c) { return PgIdentStart(c) || IsDigit(c); }

struct PsqlLexer {
    enum State {
        kInitial,
        kIdent,    // an identifier or keyword
        kUAmp,     // "U&", perhaps before a quote
        kNumInt,   // digits
        kNumDot,   // digits and '.'
        kNumFrac,  // the digits after the '.'
        kNumE,     // a number and its 'e'
        kNumESign, // a number, 'e' and a sign
        kNumExp,   // the exponent's digits, after its sign
        kJunk,     // letters right after a number, part of it
        kDot,      // '.', perhaps before digits
        kDollar,   // '$' where a token starts
        kTag,      // "$tag", perhaps a dollar quote's delimiter
        kParam,    // "$1"
        kColon,    // ':'
        kVariable, // ":name", a psql variable
        kMinus,    // '-', perhaps a comment's start
        kSlash,    // '/', perhaps a comment's start
        kLineComment,
        kBlock,      // within /* */
        kBlockSlash, // a '/' within one
        kBlockStar,  // '*'s within one
        kQuote,      // '...'
        kQuoteEnd,   // its closing quote, unless another follows
        kEQuote,     // E'...'
        kEQuoteEsc,  // a backslash within it
        kEQuoteEnd,
        kName, // "..."
        kNameEnd,
        // After a '...' closes, what may yet continue it: blanks and
        // comments with a line end among them, then another quote, as
        // PostgreSQL reads 'a' and a 'b' on the next line as one text.
        // psql hands its lexer lines without their line feed, so within
        // one only a CR is such a line end.
        kQsLine,        // the quote ended its line
        kQsBefore,      // blanks before the line end
        kQsBeforeMinus, // a '-' there
        kQsBeforeDash,  // a comment there
        kQsAfter,       // blanks after the line end
        kQsAfterMinus,
        kQsAfterDash,
        kDollarQuote,
        kBackslash, // '\' outside quotes
    };
    State state = kInitial;
    // Read as PostgreSQL's server reads it, not psql: a backslash and a
    // colon are characters of an operator, never a command or a variable.
    bool server = false;
    Word word;
    size_t token_at = 0;  // where the current token began
    size_t open_at = 0;   // where the quote or comment began
    bool escapes = false; // the text that may go on is an E'...'
    std::string tag;      // of the dollar quote, "$" and "$" included
    size_t tag_seen = 0;  // of its closing delimiter, how many bytes were seen
    size_t comments = 0;  // nested /* within the outermost
    size_t parens = 0;
    size_t begins = 0;   // BEGIN (and CASE within it) not yet closed by END
    size_t begin_at = 0; // where the outermost BEGIN began
    int idents = 0;      // identifiers of the statement outside parentheses, up to 5
    char first[4] = {0}; // of the first four, which of CREATE, OR, REPLACE,
                         // FUNCTION, PROCEDURE they were

    // psql keeps ';' within CREATE [OR REPLACE] FUNCTION|PROCEDURE ...
    // BEGIN ... END, telling the body by its first identifiers.
    void SeeIdentifier();

    // Takes the byte at offset at; true when it is a ';' that ends a
    // statement.
    bool Step(unsigned char c, size_t at);

    bool Start(unsigned char c, size_t at);

    // What the input is inside, and where that began; null when nothing.
    const char* Open(size_t* at, std::string* what) const;
};

// sqlite3_complete(): its tokens, and its states between them.
inline bool SqliteIdChar(unsigned char c) {
    return IsAlpha(c) || IsDigit(c) || c == '_' || c == '$' || c >= 0x80;
}

struct SqliteLexer {
    enum State { kToken, kIdent, kMinus, kSlash, kLineComment, kBlock, kBlockStar, kQuote };
    enum Token { tkSEMI, tkWS, tkOTHER, tkEXPLAIN, tkCREATE, tkTEMP, tkTRIGGER, tkEND };
    State state = kToken;
    Word word;
    char quote = 0;      // the byte that closes the quote
    size_t token_at = 0; // where the current token began
    size_t open_at = 0;  // where the quote or comment began
    size_t create_at = 0;
    int phase = 1; // sqlite3_complete's: 1 between statements, 5 to 7 within a trigger

    bool Take(Token token);

    Token Keyword() const;

    bool Step(unsigned char c, size_t at);

    const char* Open(size_t* at) const;
};

#endif

// What serve reads of a statement's text before it sends it.
#include "msgpeer/sql/statement_words.h"

#include "msgpeer/sql/blanks.h"

#include <ctype.h>
#include <string.h>

namespace {

// Whether the word at p, in any case, is want (lower case), with no
// letter, digit, _ or $ after it.
bool WordAt(const std::string& sql, size_t p, const char* want, size_t* after) {
    size_t n = strlen(want);
    if (sql.size() - p < n)
        return false;
    for (size_t i = 0; i < n; i++) {
        char c = sql[p + i];
        if (c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
        if (c != want[i])
            return false;
    }
    if (p + n < sql.size()) {
        unsigned char c = (unsigned char)sql[p + n];
        if (isalnum(c) || c == '_' || c == '$' || c >= 0x80)
            return false;
    }
    *after = p + n;
    return true;
}

} // namespace

const char* TransactionControl(const std::string& sql, SqlReading reading) {
    // Each first word alone is the statement's kind; START and PREPARE are
    // only with TRANSACTION after them (PREPARE name AS ... is no control).
    struct Control {
        const char* first;
        const char* second;
        const char* name;
    };
    static const Control kControls[] = {
        {"begin", nullptr, "BEGIN"},
        {"start", "transaction", "START TRANSACTION"},
        {"commit", nullptr, "COMMIT"},
        {"end", nullptr, "END"},
        {"rollback", nullptr, "ROLLBACK"},
        {"abort", nullptr, "ABORT"},
        {"savepoint", nullptr, "SAVEPOINT"},
        {"release", nullptr, "RELEASE"},
        {"prepare", "transaction", "PREPARE TRANSACTION"},
    };
    const size_t at = SkipBlanksAndComments(sql, 0, reading);
    for (const Control& c : kControls) {
        size_t p = 0;
        if (!WordAt(sql, at, c.first, &p))
            continue;
        if (c.second == nullptr ||
            WordAt(sql, SkipBlanksAndComments(sql, p, reading), c.second, &p))
            return c.name;
    }
    return nullptr;
}

namespace {

// One token of a statement as the server's lexer cuts it, as far as the
// words between strings, quoted names and parentheses go.
enum TokenKind { END, WORD, OPEN, CLOSE, DOT, OTHER };

bool WordStart(unsigned char c) { return isalpha(c) || c == '_' || c >= 0x80; }

bool WordGoesOn(unsigned char c) { return isalnum(c) || c == '_' || c == '$' || c >= 0x80; }

// The end of a string or quoted name whose opening quote is at p: a doubled
// quote stays inside, and so, where escapes holds, does a backslash's next
// character. An unclosed one runs to the end.
size_t QuotedEnd(const std::string& sql, size_t p, bool escapes) {
    const char quote = sql[p++];
    while (p < sql.size()) {
        char c = sql[p++];
        if (c == '\\' && escapes)
            p++;
        else if (c == quote && p < sql.size() && sql[p] == quote)
            p++;
        else if (c == quote)
            return p;
    }
    return sql.size();
}

// The token after blanks and comments from *p, moving *p past it. A plain
// '...' string takes backslash escapes when standard_conforming_strings is
// off, which a role's or a database's own setting can make it.
TokenKind NextToken(const std::string& sql, size_t* p, bool backslash_strings, size_t* begin) {
    size_t at = SkipBlanksAndComments(sql, *p, SqlReading::kPostgres);
    *begin = at;
    if (at >= sql.size()) {
        *p = at;
        return END;
    }
    const unsigned char c = (unsigned char)sql[at];
    TokenKind kind = OTHER;
    if ((c == 'e' || c == 'E') && at + 1 < sql.size() && sql[at + 1] == '\'') {
        at = QuotedEnd(sql, at + 1, true);
    } else if (WordStart(c)) {
        kind = WORD;
        while (at < sql.size() && WordGoesOn((unsigned char)sql[at]))
            at++;
    } else if (c == '\'') {
        at = QuotedEnd(sql, at, backslash_strings);
    } else if (c == '"') {
        at = QuotedEnd(sql, at, false);
    } else if (isdigit(c) ||
               (c == '.' && at + 1 < sql.size() && isdigit((unsigned char)sql[at + 1]))) {
        // A number: what follows it is a token of its own.
        while (at < sql.size() && (isdigit((unsigned char)sql[at]) || sql[at] == '.'))
            at++;
    } else if (c == '$') {
        // $1, or a dollar quote: $tag$ ... $tag$, the tag a word without $.
        size_t tag = at + 1;
        if (tag < sql.size() && WordStart((unsigned char)sql[tag])) {
            while (tag < sql.size() && WordGoesOn((unsigned char)sql[tag]) && sql[tag] != '$')
                tag++;
        }
        if (tag < sql.size() && sql[tag] == '$') {
            const std::string delimiter = sql.substr(at, tag + 1 - at);
            size_t close = sql.find(delimiter, tag + 1);
            at = close == std::string::npos ? sql.size() : close + delimiter.size();
        } else {
            at++;
            while (at < sql.size() && isdigit((unsigned char)sql[at]))
                at++;
        }
    } else {
        // Any other character is a token of its own, so that a comment
        // that begins inside an operator ends it, as the server reads it.
        kind = c == '(' ? OPEN : c == ')' ? CLOSE : c == '.' ? DOT : OTHER;
        at++;
    }
    *p = at;
    return kind;
}

bool IsWord(const std::string& sql, TokenKind kind, size_t begin, const char* want) {
    size_t after;
    return kind == WORD && WordAt(sql, begin, want, &after);
}

// COPY's grammar: COPY [BINARY] name [(columns)] {FROM | TO} [PROGRAM]
// {'file' | STDIN | STDOUT} ..., or COPY (query) TO ...: the first FROM or
// TO outside parentheses that is no part of a dotted name gives the
// direction. To STDIN is to the client as much as to STDOUT.
bool CopiesToClientAs(const std::string& sql, bool backslash_strings) {
    size_t p = 0, begin = 0;
    TokenKind kind = NextToken(sql, &p, backslash_strings, &begin);
    if (!IsWord(sql, kind, begin, "copy"))
        return false;
    int depth = 0;
    bool named = false; // the token before was a dot: this one is a name
    while ((kind = NextToken(sql, &p, backslash_strings, &begin)) != END) {
        if (kind == OPEN) {
            depth++;
        } else if (kind == CLOSE) {
            depth -= depth > 0;
        } else if (depth == 0 && !named && IsWord(sql, kind, begin, "from")) {
            return false;
        } else if (depth == 0 && !named && IsWord(sql, kind, begin, "to")) {
            kind = NextToken(sql, &p, backslash_strings, &begin);
            if (IsWord(sql, kind, begin, "program"))
                kind = NextToken(sql, &p, backslash_strings, &begin);
            return IsWord(sql, kind, begin, "stdout") || IsWord(sql, kind, begin, "stdin");
        }
        named = kind == DOT;
    }
    return false;
}

} // namespace

bool CopiesToClient(const std::string& sql) {
    // Read both ways, as the server may read a backslash in a string.
    return CopiesToClientAs(sql, false) || CopiesToClientAs(sql, true);
}

// What serve reads of a statement's text before it sends it.
#include "msgpeer/postgres/statement_words.h"

#include <ctype.h>
#include <string.h>

namespace {

// Skips blanks and comments (-- to the line end, /* ... */ nested, as the
// server reads them) from p.
size_t SkipBlanksAndComments(const std::string& sql, size_t p) {
    while (p < sql.size()) {
        char c = sql[p];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            p++;
        } else if (sql.compare(p, 2, "--") == 0) {
            size_t end = sql.find('\n', p);
            p = end == std::string::npos ? sql.size() : end + 1;
        } else if (sql.compare(p, 2, "/*") == 0) {
            int depth = 0;
            do {
                if (sql.compare(p, 2, "/*") == 0) {
                    depth++;
                    p += 2;
                } else if (sql.compare(p, 2, "*/") == 0) {
                    depth--;
                    p += 2;
                } else {
                    p++;
                }
            } while (depth > 0 && p < sql.size());
        } else {
            break;
        }
    }
    return p;
}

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

bool PreparesTransaction(const std::string& sql) {
    size_t p = SkipBlanksAndComments(sql, 0);
    return WordAt(sql, p, "prepare", &p) &&
           WordAt(sql, SkipBlanksAndComments(sql, p), "transaction", &p);
}

// What serve reads of a statement's text before it sends it.
#include "msgpeer/postgres/statement_words.h"

#include "msgpeer/query/lexers.h"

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

bool PreparesTransaction(const std::string& sql) {
    size_t p = PsqlSkipBlanksAndComments(sql, 0);
    return WordAt(sql, p, "prepare", &p) &&
           WordAt(sql, PsqlSkipBlanksAndComments(sql, p), "transaction", &p);
}

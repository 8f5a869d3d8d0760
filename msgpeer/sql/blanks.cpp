// Blanks and comments, on the shells' lexers.
#include "msgpeer/sql/blanks.h"

#include "msgpeer/sql/lexers.h"

namespace {

const size_t kNone = std::string::npos;

// The end of the comment that psql's lexer reads from text[i], a "--" or
// "/*": one past it, or kNone when it is unclosed.
size_t PsqlCommentEnd(const std::string& text, size_t i) {
    PsqlLexer lexer;
    for (size_t j = i; j < text.size(); j++) {
        lexer.Step((unsigned char)text[j], j);
        if (j > i + 1 && lexer.state == PsqlLexer::kInitial)
            return j + 1;
    }
    return kNone;
}

// The same, as SQLite reads it (sqlite3_complete()'s lexer).
size_t SqliteCommentEnd(const std::string& text, size_t i) {
    SqliteLexer lexer;
    for (size_t j = i; j < text.size(); j++) {
        lexer.Step((unsigned char)text[j], j);
        if (j > i + 1 && lexer.state == SqliteLexer::kToken)
            return j + 1;
    }
    return kNone;
}

} // namespace

bool CommentAt(const std::string& text, size_t i, SqlReading reading, size_t* end) {
    if (i + 1 >= text.size() || !(text.compare(i, 2, "--") == 0 || text.compare(i, 2, "/*") == 0))
        return false;
    const bool line = text[i] == '-';
    switch (reading) {
    case SqlReading::kPostgres:
        *end = PsqlCommentEnd(text, i);
        return true;
    case SqlReading::kSqlite:
        if (!line && i + 2 == text.size())
            return false; // SQLite's tokenizer reads a '/' there
        *end = SqliteCommentEnd(text, i);
        return true;
    case SqlReading::kShells: {
        size_t psql = PsqlCommentEnd(text, i);
        size_t sqlite = SqliteCommentEnd(text, i);
        if (line && psql != kNone && psql < text.size() && text[psql - 1] == '\r' &&
            text[psql] == '\n' && sqlite == psql + 1)
            psql = sqlite; // psql's ends at the CR, SQLite's at the LF after it
        if (psql != sqlite || (!line && psql == kNone))
            return false;
        *end = psql;
        return true;
    }
    }
    return false;
}

size_t SkipBlanksAndComments(const std::string& text, size_t p, SqlReading reading) {
    while (p < text.size()) {
        size_t end = 0;
        if (IsBlank((unsigned char)text[p], reading))
            p++;
        else if (!CommentAt(text, p, reading, &end))
            return p;
        else if (end == kNone)
            return text.size();
        else
            p = end;
    }
    return p;
}

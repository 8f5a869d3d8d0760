// SQL text split into statements where both psql and the sqlite3 shell
// would end one. Each shell's lexer is followed byte by byte by a small
// state machine of its own; a ';' ends a statement when both say so.
#include "msgpeer/sql/statements.h"

#include "msgpeer/sql/lexers.h"

#include <string.h>

namespace {

// The offset of a statement's first byte after the blanks and comments that
// both shells skip; text.size() when there are only those.
size_t SkipLead(const std::string& text) {
    return SkipBlanksAndComments(text, 0, SqlReading::kShells);
}

size_t CountLines(const std::string& text, size_t from, size_t to) {
    size_t n = 0;
    for (size_t i = from; i < to; i++)
        n += text[i] == '\n';
    return n;
}

} // namespace

struct StatementSplitter::Lexers {
    Shells shells;
    PsqlLexer psql;
    SqliteLexer sqlite;
    std::string pending; // the statement being read
    size_t base = 0;     // offset in the input of its first byte
    size_t line = 1;     // and that byte's line

    // The statement of pending's first n bytes, its end at offset end.
    Statement Take(size_t n, size_t end) const {
        size_t from = SkipLead(pending.substr(0, n));
        size_t to = n;
        while (to > from && IsBlank((unsigned char)pending[to - 1]))
            to--;
        Statement s{std::string(), line + CountLines(pending, 0, from), end};
        s.text.reserve(to - from);
        for (size_t i = from; i < to; i++) {
            if (!(pending[i] == '\r' && i + 1 < to && pending[i + 1] == '\n'))
                s.text += pending[i];
        }
        return s;
    }

    void Restart() {
        line += CountLines(pending, 0, pending.size());
        base += pending.size();
        pending.clear();
    }

    Unclosed Open() const {
        size_t pa = 0, sa = 0;
        std::string dollar;
        const char* pw = shells & kPsql ? psql.Open(&pa, &dollar) : nullptr;
        const char* sw = shells & kSqlite ? sqlite.Open(&sa) : nullptr;
        Unclosed u;
        if (pw == nullptr && sw == nullptr)
            return u;
        bool take_psql = pw != nullptr && (sw == nullptr || pa <= sa);
        size_t at = take_psql ? pa : sa;
        at = at < base ? base : at;
        u.what = take_psql ? pw : sw;
        u.line = line + CountLines(pending, 0, at - base);
        u.rest = Take(pending.size(), base + pending.size());
        return u;
    }
};

StatementSplitter::StatementSplitter(Shells shells, bool server) : lex_(new Lexers) {
    lex_->shells = shells;
    lex_->psql.server = server;
}
StatementSplitter::~StatementSplitter() = default;
StatementSplitter::StatementSplitter(StatementSplitter&&) noexcept = default;
StatementSplitter& StatementSplitter::operator=(StatementSplitter&&) noexcept = default;

void StatementSplitter::Feed(const char* data, size_t size, std::vector<Statement>* out) {
    Lexers& x = *lex_;
    for (size_t i = 0; i < size; i++) {
        unsigned char c = (unsigned char)data[i];
        size_t at = x.base + x.pending.size();
        x.pending += (char)c;
        bool p = x.psql.Step(c, at);
        bool s = x.sqlite.Step(c, at);
        bool end = x.shells == kBoth ? p && s : x.shells == kPsql ? p : s;
        if (end) {
            out->push_back(x.Take(x.pending.size() - 1, at));
            x.Restart();
        }
    }
}

Unclosed StatementSplitter::Finish(std::vector<Statement>* out) {
    Unclosed u = lex_->Open();
    if (u.what.empty()) {
        Statement s = lex_->Take(lex_->pending.size(), lex_->base + lex_->pending.size());
        if (!s.text.empty())
            out->push_back(s);
    }
    Shells shells = lex_->shells;
    bool server = lex_->psql.server;
    lex_.reset(new Lexers);
    lex_->shells = shells;
    lex_->psql.server = server;
    return u;
}

Unclosed StatementSplitter::Inside() const { return lex_->Open(); }

bool StatementSplitter::Begun() const { return SkipLead(lex_->pending) < lex_->pending.size(); }

size_t StatementSplitter::Held() const { return lex_->pending.size(); }

Statement StatementSplitter::Current() const {
    return lex_->Take(lex_->pending.size(), lex_->base + lex_->pending.size());
}

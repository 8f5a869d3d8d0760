// The statement splitter judged by psql's and SQLite's own lexers.
// psql's backslash commands are read as text, as the splitter reads them:
// after a '\' the lexer goes on with the bytes that follow.
extern "C" {
#include "postgres_fe.h"

#include "fe_utils/psqlscan.h"
}

#include "msgpeer/tests/shell_oracles.h"

#include <sqlite3.h>
#include <stdio.h>

namespace {

const int kUtf8 = 6; // PostgreSQL's number for UTF8

Ends Both(const Ends& a, const Ends& b) {
    Ends both;
    for (size_t x : a) {
        for (size_t y : b) {
            if (x == y)
                both.push_back(x);
        }
    }
    return both;
}

} // namespace

// Fed line by line without the line feeds, as psql's main loop feeds its
// lexer.
int PsqlSemicolons(const std::string& text, bool* in_quote) {
    PsqlScanCallbacks callbacks = {nullptr};
    PsqlScanState scan = psql_scan_create(&callbacks);
    PQExpBuffer query = createPQExpBuffer();
    int semicolons = 0;
    size_t i = 0;
    for (;;) {
        size_t nl = text.find('\n', i);
        size_t end = nl == std::string::npos ? text.size() : nl;
        std::string line = text.substr(i, end - i);
        psql_scan_setup(scan, line.c_str(), (int)line.size(), kUtf8, true);
        for (;;) {
            promptStatus_t prompt;
            PsqlScanResult r = psql_scan(scan, query, &prompt);
            if (r == PSCAN_SEMICOLON) {
                semicolons++;
                resetPQExpBuffer(query);
            } else if (r != PSCAN_BACKSLASH) {
                break;
            }
        }
        psql_scan_finish(scan);
        if (nl == std::string::npos)
            break;
        i = nl + 1;
    }
    if (in_quote != nullptr)
        *in_quote = psql_scan_in_quote(scan);
    psql_scan_destroy(scan);
    destroyPQExpBuffer(query);
    return semicolons;
}

// Each ';' in turn is tried as the last byte of the text since the previous
// end.
Ends PsqlEnds(const std::string& s) {
    Ends ends;
    size_t from = 0;
    for (size_t p = 0; p < s.size(); p++) {
        if (s[p] == ';' && PsqlSemicolons(s.substr(from, p + 1 - from), nullptr) > 0) {
            ends.push_back(p);
            from = p + 1;
        }
    }
    return ends;
}

Ends SqliteEnds(const std::string& s) {
    Ends ends;
    size_t from = 0;
    for (size_t p = 0; p < s.size(); p++) {
        if (s[p] == ';' && sqlite3_complete(s.substr(from, p + 1 - from).c_str())) {
            ends.push_back(p);
            from = p + 1;
        }
    }
    return ends;
}

Ends OurEnds(const std::string& s, StatementSplitter::Shells shells, const Pieces& pieces,
             Unclosed* open) {
    StatementSplitter splitter(shells);
    std::vector<Statement> out;
    size_t i = 0;
    while (i < s.size()) {
        size_t n = pieces();
        n = n > s.size() - i ? s.size() - i : n;
        splitter.Feed(s.data() + i, n, &out);
        i += n;
    }
    Ends ends;
    for (const Statement& st : out)
        ends.push_back(st.end);
    std::vector<Statement> last;
    *open = splitter.Finish(&last);
    return ends;
}

Verdict Judge(const std::string& s, const Pieces& pieces) {
    Verdict v;
    v.psql = PsqlEnds(s);
    v.sqlite = SqliteEnds(s);
    Unclosed open;
    Ends ours_psql = OurEnds(s, StatementSplitter::kPsql, pieces, &open);
    // psql counts a routine's body left open as no quote.
    bool psql_open = !open.what.empty() && open.what != "a BEGIN ... END body";
    Ends ours_sqlite = OurEnds(s, StatementSplitter::kSqlite, pieces, &open);
    Ends ours = OurEnds(s, StatementSplitter::kBoth, pieces, &open);
    Ends both = Both(v.psql, v.sqlite);
    if (ours != both)
        v.fault += " splitter " + Shown(ours) + " where both shells end " + Shown(both) + ";";
    if (ours_psql != v.psql)
        v.fault += " psql rules " + Shown(ours_psql) + ", psql " + Shown(v.psql) + ";";
    if (ours_sqlite != v.sqlite)
        v.fault += " SQLite rules " + Shown(ours_sqlite) + ", SQLite " + Shown(v.sqlite) + ";";
    if (v.fault.empty()) {
        // Where psql's last statement ends inside a quote or comment.
        size_t from = v.psql.empty() ? 0 : v.psql.back() + 1;
        bool in_quote = false;
        PsqlSemicolons(s.substr(from), &in_quote);
        if (in_quote != psql_open)
            v.fault += std::string(" psql ends ") + (in_quote ? "inside" : "outside") +
                       " a quote or comment, the psql rules do not;";
    }
    return v;
}

std::string Shown(const Ends& ends) {
    std::string s = "[";
    for (size_t i = 0; i < ends.size(); i++)
        s += (i ? " " : "") + std::to_string(ends[i]);
    return s + "]";
}

std::string Escaped(const std::string& text) {
    std::string s;
    for (unsigned char c : text) {
        if (c == '\n')
            s += "\\n";
        else if (c == '\\')
            s += "\\\\";
        else if (c < 0x20 || c >= 0x7f) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            s += hex;
        } else
            s += (char)c;
    }
    return s;
}

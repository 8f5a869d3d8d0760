// msgpeer's statement splitter beside the shells' own lexers: psql's
// psql_scan() (from libpgfeutils.a), fed line by line as psql reads a file,
// and SQLite's sqlite3_complete(). For each script of a corpus, and for
// scripts mixed at random from the nastiest pieces, it finds where each
// shell ends a statement and where the splitter does: the splitter's psql
// rules must end exactly where psql does, its SQLite rules where SQLite
// does, and the splitter itself exactly where both do.
//
//   shell_lexers CORPUS [--random SECONDS] [--seed N]   compares; 0 when all agree
//   shell_lexers --ends < SCRIPT                         shows the ends of each
//
// psql's backslash commands are read as text, as the splitter reads them:
// after a '\' the lexer goes on with the bytes that follow.
extern "C" {
#include "postgres_fe.h"

#include "fe_utils/psqlscan.h"
}

#include "msgpeer/query/statements.h"

#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

typedef std::vector<size_t> Ends;

const int kUtf8 = 6; // PostgreSQL's number for UTF8

// How many statements psql ends in text, fed line by line without the line
// feeds, as psql's main loop feeds its lexer.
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

// The offsets of the ';' where psql ends a statement: each ';' in turn is
// tried as the last byte of the text since the previous end.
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

// The splitter's ends, the input fed in pieces of random sizes.
Ends OurEnds(const std::string& s, StatementSplitter::Shells shells, std::mt19937* rng,
             Unclosed* open) {
    StatementSplitter splitter(shells);
    std::vector<Statement> out;
    size_t i = 0;
    while (i < s.size()) {
        size_t n = std::uniform_int_distribution<size_t>(0, 8)(*rng);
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

struct Tally {
    int scripts = 0;
    int disagreements = 0; // scripts where psql and SQLite end differently
    int faults = 0;
};

// Compares one script; prints what is wrong, and (when show) where the two
// shells disagree.
void Compare(const std::string& name, const std::string& s, bool show, std::mt19937* rng,
             Tally* t) {
    t->scripts++;
    Ends psql = PsqlEnds(s), sqlite = SqliteEnds(s);
    Unclosed open;
    Ends ours_psql = OurEnds(s, StatementSplitter::kPsql, rng, &open);
    bool psql_open = open.what.find("body") == std::string::npos && !open.what.empty();
    Ends ours_sqlite = OurEnds(s, StatementSplitter::kSqlite, rng, &open);
    Ends ours = OurEnds(s, StatementSplitter::kBoth, rng, &open);
    Ends both = Both(psql, sqlite);
    std::string fault;
    if (ours != both)
        fault += " splitter " + Shown(ours) + " where both shells end " + Shown(both) + ";";
    if (ours_psql != psql)
        fault += " psql rules " + Shown(ours_psql) + ", psql " + Shown(psql) + ";";
    if (ours_sqlite != sqlite)
        fault += " SQLite rules " + Shown(ours_sqlite) + ", SQLite " + Shown(sqlite) + ";";
    if (fault.empty()) {
        // Where psql's last statement ends inside a quote or comment.
        size_t from = psql.empty() ? 0 : psql.back() + 1;
        bool in_quote = false;
        PsqlSemicolons(s.substr(from), &in_quote);
        if (in_quote != psql_open)
            fault += std::string(" psql ends ") + (in_quote ? "inside" : "outside") +
                     " a quote or comment, the psql rules do not;";
    }
    if (!fault.empty()) {
        t->faults++;
        if (t->faults <= 20)
            std::cout << "MISMATCH " << name << ":" << fault << "\n  " << Escaped(s) << "\n";
    }
    if (psql != sqlite) {
        t->disagreements++;
        if (show)
            std::cout << "  " << name << ": psql ends at " << Shown(psql) << ", SQLite at "
                      << Shown(sqlite) << "\n";
    }
}

// Scripts apart by lines of "%%"; each is named by its first line.
std::vector<std::pair<std::string, std::string>> ReadCorpus(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::pair<std::string, std::string>> scripts;
    if (!in)
        return scripts;
    std::string line, text;
    auto flush = [&] {
        if (text.empty())
            return;
        std::string name = text.substr(0, text.find_first_of("\r\n"));
        scripts.push_back({name, text});
        text.clear();
    };
    while (std::getline(in, line)) {
        if (line == "%%")
            flush();
        else
            text += line + "\n";
    }
    flush();
    return scripts;
}

// Pieces that each shell reads its own way; random scripts are made of them.
const char* const kPieces[] = {
    ";",        ";",     ";",       " ",         "\n",      "\t",      "\r",    "\f",      "\v",
    "'",        "''",    "\\'",     "\\",        "\\\\",    "\\;",     "E'",    "e'",      "x'",
    "b'",       "n'",    "u&'",     "U&\"",      "\"",      "\"\"",    "`",     "[",       "]",
    "$$",       "$a$",   "$b$",     "$",         "$1",      "$a",      "--",    "-",       "/*",
    "*/",       "/",     "*",       "(",         ")",       "1",       "1e",    "1e-",     ".",
    "..",       "1.",    ".5",      "x",         "E",       "a$",      ":",     "::",      ":x",
    "&",        "begin", "BEGIN",   "atomic",    "end",     "END",     "case",  "create",  "CREATE",
    "function", "or",    "replace", "procedure", "trigger", "TRIGGER", "temp",  "explain", "select",
    "é",        "\xff",  "q",       " begin ",   " end; ",  " end ",   "--x\n", "/**/",    "/*/",
    "**/",      "'\n'",  "\n'",     "$a$$",      "\x80",    "\r'",     "'\r",   " --c\r",  "1$",
    "1x",       "$1x",   "1e+",     "1.e",       "u&",      "\n\n",
};

std::string RandomScript(std::mt19937* rng) {
    const size_t count = sizeof kPieces / sizeof kPieces[0];
    size_t n = std::uniform_int_distribution<size_t>(1, 40)(*rng);
    std::string s;
    for (size_t i = 0; i < n; i++)
        s += kPieces[std::uniform_int_distribution<size_t>(0, count - 1)(*rng)];
    // A routine's or a trigger's beginning, now and then.
    int head = std::uniform_int_distribution<int>(0, 5)(*rng);
    if (head == 0)
        s = "create function f() " + s;
    else if (head == 1)
        s = "create trigger t after insert on a begin " + s;
    else if (head == 2)
        s = "CREATE OR REPLACE PROCEDURE p() BEGIN ATOMIC " + s;
    return s;
}

int ShowEnds() {
    std::string s((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    std::mt19937 rng(1);
    Unclosed open;
    Ends psql = PsqlEnds(s);
    bool in_quote = false;
    PsqlSemicolons(s.substr(psql.empty() ? 0 : psql.back() + 1), &in_quote);
    std::cout << "psql:          " << Shown(psql) << (in_quote ? " inside a quote" : "") << "\n";
    std::cout << "SQLite:        " << Shown(SqliteEnds(s)) << "\n";
    std::cout << "psql rules:    " << Shown(OurEnds(s, StatementSplitter::kPsql, &rng, &open))
              << (open.what.empty() ? "" : " inside " + open.what) << "\n";
    std::cout << "SQLite rules:  " << Shown(OurEnds(s, StatementSplitter::kSqlite, &rng, &open))
              << (open.what.empty() ? "" : " inside " + open.what) << "\n";
    std::cout << "splitter:      " << Shown(OurEnds(s, StatementSplitter::kBoth, &rng, &open))
              << (open.what.empty() ? "" : " inside " + open.what) << "\n";
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--ends")
        return ShowEnds();
    if (argc < 2) {
        std::cerr << "usage: shell_lexers CORPUS [--random SECONDS] [--seed N] | --ends\n";
        return 2;
    }
    double seconds = 0;
    unsigned seed = 1;
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string opt = argv[i];
        if (opt == "--random")
            seconds = atof(argv[i + 1]);
        else if (opt == "--seed")
            seed = (unsigned)strtoul(argv[i + 1], nullptr, 10);
    }
    std::vector<std::pair<std::string, std::string>> corpus = ReadCorpus(argv[1]);
    if (corpus.empty()) {
        std::cerr << "no scripts in " << argv[1] << "\n";
        return 2;
    }
    std::mt19937 rng(seed);
    Tally corpus_tally;
    std::cout << "corpus scripts where psql and SQLite end statements apart:\n";
    for (const auto& script : corpus)
        Compare(script.first, script.second, true, &rng, &corpus_tally);
    std::cout << "corpus: " << corpus_tally.scripts << " scripts compared, "
              << corpus_tally.disagreements << " with psql and SQLite apart, "
              << corpus_tally.faults << " mismatches\n";

    Tally random_tally;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        std::string s = RandomScript(&rng);
        Compare("random #" + std::to_string(random_tally.scripts + 1), s, false, &rng,
                &random_tally);
    }
    std::cout << "random (seed " << seed << "): " << random_tally.scripts << " scripts compared, "
              << random_tally.disagreements << " with psql and SQLite apart, "
              << random_tally.faults << " mismatches\n";
    return corpus_tally.faults + random_tally.faults == 0 ? 0 : 1;
}

// msgpeer's statement splitter beside the shells' own lexers (see
// shell_oracles.h). For each script of a corpus, and for scripts mixed at
// random from the nastiest pieces, it finds where each shell ends a
// statement and where the splitter does, fed in pieces of random sizes.
//
//   shell_lexers CORPUS [--random SECONDS] [--seed N]   compares; 0 when all agree
//   shell_lexers --ends < SCRIPT                         shows the ends of each
#include "msgpeer/tests/shell_oracles.h"

#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Pieces of 0 to 8 bytes.
Pieces RandomPieces(std::mt19937* rng) {
    return [rng] { return std::uniform_int_distribution<size_t>(0, 8)(*rng); };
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
    Verdict v = Judge(s, RandomPieces(rng));
    if (!v.fault.empty()) {
        t->faults++;
        if (t->faults <= 20)
            std::cout << "MISMATCH " << name << ":" << v.fault << "\n  " << Escaped(s) << "\n";
    }
    if (v.psql != v.sqlite) {
        t->disagreements++;
        if (show)
            std::cout << "  " << name << ": psql ends at " << Shown(v.psql) << ", SQLite at "
                      << Shown(v.sqlite) << "\n";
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
    std::cout << "psql rules:    "
              << Shown(OurEnds(s, StatementSplitter::kPsql, RandomPieces(&rng), &open))
              << (open.what.empty() ? "" : " inside " + open.what) << "\n";
    std::cout << "SQLite rules:  "
              << Shown(OurEnds(s, StatementSplitter::kSqlite, RandomPieces(&rng), &open))
              << (open.what.empty() ? "" : " inside " + open.what) << "\n";
    std::cout << "splitter:      "
              << Shown(OurEnds(s, StatementSplitter::kBoth, RandomPieces(&rng), &open))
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

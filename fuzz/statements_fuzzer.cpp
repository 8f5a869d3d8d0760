// msgpeer query's statement splitter fed any script in pieces: whatever the
// pieces, it gives the same statements as fed a byte at a time, each as
// soon as its ';' arrives, and the same end; a Finish leaves it as new.
// Built beside psql's and SQLite's own lexers (shell_oracles.h), it also
// ends statements exactly where they do: never where either does not.
//
// Input: one byte whose low four bits count the piece sizes that follow
// (none, or all 0: the script in one piece), the sizes, used in turn, then the script.
#include "msgpeer/sql/statements.h"
#ifdef FUZZ_SHELL_ORACLES
#include "msgpeer/tests/shell_oracles.h"
#endif

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

static void Fail(const char* what, const std::string& detail) {
    fprintf(stderr, "%s: %s\n", what, detail.c_str());
    abort();
}

static bool Same(const Statement& a, const Statement& b) {
    return a.text == b.text && a.line == b.line && a.end == b.end;
}

static std::string Describe(const Statement& s) {
    return "line " + std::to_string(s.line) + ", end " + std::to_string(s.end) + ": " + s.text;
}

struct Run {
    std::vector<Statement> out; // from Feed, then from Finish
    size_t fed = 0;             // how many of out came from Feed
    Unclosed open;
};

// A byte at a time.
static Run Bytes(StatementSplitter* splitter, const std::string& script) {
    Run r;
    for (char c : script)
        splitter->Feed(&c, 1, &r.out);
    r.fed = r.out.size();
    r.open = splitter->Finish(&r.out);
    return r;
}

// In the given pieces, checking the splitter between them against ref.
static Run InPieces(StatementSplitter* splitter, const std::string& script,
                    const std::vector<size_t>& sizes, const Run& ref) {
    Run r;
    size_t at = 0, next = 0;
    while (at < script.size()) {
        size_t n = sizes.empty() ? script.size() : sizes[next++ % sizes.size()];
        n = n > script.size() - at ? script.size() - at : n;
        splitter->Feed(script.data() + at, n, &r.out);
        at += n;
        size_t due = 0;
        while (due < ref.fed && ref.out[due].end < at)
            due++;
        if (r.out.size() != due)
            Fail("statements given late or early", std::to_string(r.out.size()) + " of " +
                                                       std::to_string(due) + " at " +
                                                       std::to_string(at));
        size_t from = due == 0 ? 0 : ref.out[due - 1].end + 1;
        if (splitter->Held() != at - from)
            Fail("held bytes", std::to_string(splitter->Held()) + " at " + std::to_string(at));
    }
    r.fed = r.out.size();
    Unclosed inside = splitter->Inside();
    Statement current = splitter->Current();
    bool begun = splitter->Begun();
    r.open = splitter->Finish(&r.out);
    if (inside.what != r.open.what || inside.line != r.open.line || !Same(inside.rest, r.open.rest))
        Fail("Inside() is not what Finish gives back", inside.what + " / " + r.open.what);
    if (begun != !current.text.empty())
        Fail("Begun() and Current() disagree", current.text);
    bool last = r.out.size() > r.fed;
    if (last != (r.open.what.empty() && begun) || (last && !Same(r.out.back(), current)))
        Fail("the last statement is not Current()", current.text);
    return r;
}

static void Compare(const Run& a, const Run& b, const std::string& script) {
    if (a.out.size() != b.out.size() || a.fed != b.fed)
        Fail("a different count of statements",
             std::to_string(a.out.size()) + " and " + std::to_string(b.out.size()));
    for (size_t i = 0; i < a.out.size(); i++) {
        if (!Same(a.out[i], b.out[i]))
            Fail("a different statement", Describe(a.out[i]) + "\n" + Describe(b.out[i]));
        const Statement& s = a.out[i];
        if (i < a.fed && (s.end >= script.size() || script[s.end] != ';'))
            Fail("an end that is no ';'", Describe(s));
        if (i > 0 && s.end <= a.out[i - 1].end)
            Fail("ends out of order", Describe(s));
    }
    if (a.open.what != b.open.what || a.open.line != b.open.line || !Same(a.open.rest, b.open.rest))
        Fail("a different end of the input", a.open.what + " / " + b.open.what);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    size_t count = data[0] & 15;
    if (count >= size)
        return 0;
    std::vector<size_t> sizes(data + 1, data + 1 + count);
    bool moves = false;
    for (size_t n : sizes)
        moves = moves || n > 0;
    if (!moves)
        sizes.clear(); // pieces of nothing alone would never end
    std::string script(reinterpret_cast<const char*>(data) + 1 + count, size - 1 - count);

    // The same splitter, finished, takes the script again in pieces. Its
    // psql and SQLite rules alone are checked by the shells' lexers below.
    StatementSplitter splitter;
    Run ref = Bytes(&splitter, script);
    Compare(ref, InPieces(&splitter, script, sizes, ref), script);

#ifdef FUZZ_SHELL_ORACLES
    // The shells read no zero byte (sqlite3_complete stops at one, psql
    // drops the rest of its line); query refuses a statement that holds one.
    if (script.find('\0') == std::string::npos) {
        size_t next = 0;
        Verdict v = Judge(
            script, [&] { return sizes.empty() ? script.size() : sizes[next++ % sizes.size()]; });
        if (!v.fault.empty())
            Fail("the splitter apart from the shells", v.fault + "\n  " + Escaped(script));
    }
#endif
    return 0;
}

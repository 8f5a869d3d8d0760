// msgpeer query: standard input split into SQL statements, as database
// shells split it.
#include "msgpeer.h"

#include <ctype.h>
#include <string.h>

namespace {

bool IsWordByte(unsigned char c) { return isalnum(c) || c == '_' || c == '$' || c >= 0x80; }

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool SameWord(const std::string& word, const char* want) {
    if (word.size() != strlen(want))
        return false;
    for (size_t i = 0; i < word.size(); i++) {
        if (toupper((unsigned char)word[i]) != want[i])
            return false;
    }
    return true;
}

// The dollar-quote tag that starts at text[i] ("$$" or "$name$"), or an
// empty text when none starts there. Within a word ("a$b$") a '$' starts
// none, and neither does "$1" or "$name" without its closing '$'.
std::string DollarTag(const std::string& text, size_t i) {
    if (i > 0 && IsWordByte((unsigned char)text[i - 1]))
        return std::string();
    size_t j = i + 1;
    if (j < text.size() && (isdigit((unsigned char)text[j]) || text[j] == '$')) {
        return text[j] == '$' ? std::string("$$") : std::string();
    }
    while (j < text.size() && text[j] != '$' && IsWordByte((unsigned char)text[j]))
        j++;
    if (j < text.size() && text[j] == '$')
        return text.substr(i, j - i + 1);
    return std::string();
}

// One statement as it is read: where it began, its first words, and what
// keeps a trigger's body whole.
struct Reading {
    size_t start = 0;     // offset of its first byte that is no blank or comment
    bool begun = false;   // a byte of it other than blanks and comments was seen
    int words = 0;        // of its first three words, how many were seen
    bool trigger = false; // it is CREATE [TEMP|TEMPORARY] TRIGGER
    bool body = false;    // within the trigger's BEGIN ... END, where ';' ends nothing
    int cases = 0;        // CASE ... END open within the trigger
};

void SeeWord(Reading* r, const std::string& word) {
    if (r->words < 3) {
        bool last = true;
        if (r->words == 0)
            last = !SameWord(word, "CREATE");
        else if (SameWord(word, "TRIGGER"))
            r->trigger = true;
        else if (r->words == 1 && (SameWord(word, "TEMP") || SameWord(word, "TEMPORARY")))
            last = false;
        r->words = last ? 3 : r->words + 1;
        return;
    }
    if (!r->trigger)
        return;
    if (SameWord(word, "CASE")) {
        r->cases++;
    } else if (SameWord(word, "END")) {
        if (r->cases > 0)
            r->cases--;
        else
            r->body = false;
    } else if (SameWord(word, "BEGIN")) {
        r->body = true;
    }
}

// The line numbers of offsets asked for in ascending order, counted once
// over the whole input.
struct LineCounter {
    const std::string& text;
    size_t pos = 0;
    size_t line = 1;
    size_t LineOf(size_t at) {
        for (; pos < at && pos < text.size(); pos++)
            line += text[pos] == '\n';
        return line;
    }
};

} // namespace

bool SplitStatements(const std::string& input, std::vector<Statement>* out, std::string* why) {
    // Line ends as Windows writes them read as line feeds.
    std::string text;
    text.reserve(input.size());
    for (size_t i = 0; i < input.size(); i++) {
        if (!(input[i] == '\r' && i + 1 < input.size() && input[i + 1] == '\n'))
            text += input[i];
    }
    out->clear();
    LineCounter lines{text};
    Reading r;
    size_t i = 0;
    const size_t n = text.size();
    auto finish = [&](size_t end) {
        if (r.begun) {
            size_t last = end;
            while (last > r.start && IsBlank(text[last - 1]))
                last--;
            out->push_back(Statement{text.substr(r.start, last - r.start), lines.LineOf(r.start)});
        }
        r = Reading();
    };
    auto unclosed = [&](const char* what, size_t at) {
        *why = "standard input ends inside " + std::string(what) + " begun on line " +
               std::to_string(lines.LineOf(at));
        return false;
    };
    while (i < n) {
        char c = text[i];
        size_t at = i;
        if (c == '-' && i + 1 < n && text[i + 1] == '-') {
            size_t nl = text.find('\n', i);
            i = nl == std::string::npos ? n : nl + 1;
            continue; // a comment, no part of a statement's beginning
        }
        if (c == '/' && i + 1 < n && text[i + 1] == '*') {
            size_t close = text.find("*/", i + 2);
            if (close == std::string::npos)
                return unclosed("a /* comment", at);
            i = close + 2;
            continue;
        }
        if (IsBlank(c)) {
            i++;
            continue;
        }
        if (c == ';') {
            i++;
            if (!r.body)
                finish(at);
            continue;
        }
        if (!r.begun) {
            r.begun = true;
            r.start = at;
        }
        if (c == '\'' || c == '"' || c == '`' || c == '[') {
            char close = c == '[' ? ']' : c;
            // A doubled quote inside reads as the end and a new beginning.
            size_t end = text.find(close, i + 1);
            if (end == std::string::npos) {
                const char* what = c == '\''  ? "a '...' text"
                                   : c == '"' ? "a \"...\" name"
                                   : c == '`' ? "a `...` name"
                                              : "a [...] name";
                return unclosed(what, at);
            }
            i = end + 1;
            continue;
        }
        if (c == '$') {
            std::string tag = DollarTag(text, i);
            if (!tag.empty()) {
                size_t end = text.find(tag, i + tag.size());
                if (end == std::string::npos)
                    return unclosed(("a " + tag + "..." + tag + " text").c_str(), at);
                i = end + tag.size();
                continue;
            }
        }
        if (IsWordByte((unsigned char)c)) {
            size_t end = i;
            while (end < n && IsWordByte((unsigned char)text[end]))
                end++;
            SeeWord(&r, text.substr(i, end - i));
            i = end;
            continue;
        }
        i++;
    }
    finish(n);
    return true;
}

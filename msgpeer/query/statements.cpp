// SQL text split into statements where both psql and the sqlite3 shell
// would end one. Each shell's lexer is followed byte by byte by a small
// state machine of its own; a ';' ends a statement when both say so.
#include "msgpeer/query/statements.h"

#include <string.h>

namespace {

bool IsAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
char Lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : (char)c; }

// The blanks both shells skip.
bool IsBlank(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// A word as read so far: its first bytes, lower case, and its length.
struct Word {
    char text[12];
    size_t len = 0;
    void Start(unsigned char c) {
        len = 0;
        Add(c);
    }
    void Add(unsigned char c) {
        if (len < sizeof text)
            text[len] = Lower(c);
        len++;
    }
    bool Is(const char* want) const {
        size_t n = strlen(want);
        return len == n && memcmp(text, want, n) == 0;
    }
};

// psql's lexer, as it reads a file line by line. Letters: psql's
// identifiers start with a letter, '_' or a byte over 0x7f, and go on with
// digits and '$' too.
bool PgIdentStart(unsigned char c) { return IsAlpha(c) || c == '_' || c >= 0x80; }
bool PgIdentCont(unsigned char c) { return PgIdentStart(c) || IsDigit(c) || c == '$'; }
bool PgTagCont(unsigned char c) { return PgIdentStart(c) || IsDigit(c); }

struct PsqlLexer {
    enum State {
        kInitial,
        kIdent,    // an identifier or keyword
        kUAmp,     // "U&", perhaps before a quote
        kNumInt,   // digits
        kNumDot,   // digits and '.'
        kNumFrac,  // the digits after the '.'
        kNumE,     // a number and its 'e'
        kNumESign, // a number, 'e' and a sign
        kNumExp,   // the exponent's digits, after its sign
        kJunk,     // letters right after a number, part of it
        kDot,      // '.', perhaps before digits
        kDollar,   // '$' where a token starts
        kTag,      // "$tag", perhaps a dollar quote's delimiter
        kParam,    // "$1"
        kColon,    // ':'
        kVariable, // ":name", a psql variable
        kMinus,    // '-', perhaps a comment's start
        kSlash,    // '/', perhaps a comment's start
        kLineComment,
        kBlock,      // within /* */
        kBlockSlash, // a '/' within one
        kBlockStar,  // '*'s within one
        kQuote,      // '...'
        kQuoteEnd,   // its closing quote, unless another follows
        kEQuote,     // E'...'
        kEQuoteEsc,  // a backslash within it
        kEQuoteEnd,
        kName, // "..."
        kNameEnd,
        // After a '...' closes, what may yet continue it: blanks and
        // comments with a line end among them, then another quote, as
        // PostgreSQL reads 'a' and a 'b' on the next line as one text.
        // psql hands its lexer lines without their line feed, so within
        // one only a CR is such a line end.
        kQsLine,        // the quote ended its line
        kQsBefore,      // blanks before the line end
        kQsBeforeMinus, // a '-' there
        kQsBeforeDash,  // a comment there
        kQsAfter,       // blanks after the line end
        kQsAfterMinus,
        kQsAfterDash,
        kDollarQuote,
        kBackslash, // '\' outside quotes
    };
    State state = kInitial;
    Word word;
    size_t token_at = 0;  // where the current token began
    size_t open_at = 0;   // where the quote or comment began
    bool escapes = false; // the text that may go on is an E'...'
    std::string tag;      // of the dollar quote, "$" and "$" included
    size_t tag_seen = 0;  // of its closing delimiter, how many bytes were seen
    size_t comments = 0;  // nested /* within the outermost
    size_t parens = 0;
    size_t begins = 0;   // BEGIN (and CASE within it) not yet closed by END
    size_t begin_at = 0; // where the outermost BEGIN began
    int idents = 0;      // identifiers of the statement, counted up to 5
    char first[4] = {0}; // of the first four, which of CREATE, OR, REPLACE,
                         // FUNCTION, PROCEDURE they were

    // psql keeps ';' within CREATE [OR REPLACE] FUNCTION|PROCEDURE ...
    // BEGIN ... END, telling the body by its first identifiers.
    void SeeIdentifier() {
        if (idents == 0)
            memset(first, 0, sizeof first);
        if (idents < 4 && (word.Is("create") || word.Is("function") || word.Is("procedure") ||
                           word.Is("or") || word.Is("replace")))
            first[idents] = word.text[0];
        if (idents < 5)
            idents++;
        bool routine =
            first[0] == 'c' &&
            (first[1] == 'f' || first[1] == 'p' ||
             (first[1] == 'o' && first[2] == 'r' && (first[3] == 'f' || first[3] == 'p')));
        if (!routine || parens > 0)
            return;
        if (word.Is("begin")) {
            if (begins++ == 0)
                begin_at = token_at;
        } else if (word.Is("case")) {
            if (begins > 0)
                begins++;
        } else if (word.Is("end")) {
            if (begins > 0)
                begins--;
        }
    }

    // Takes the byte at offset at; true when it is a ';' that ends a
    // statement.
    bool Step(unsigned char c, size_t at) {
        for (;;) {
            switch (state) {
            case kInitial:
                return Start(c, at);
            case kIdent:
                if (PgIdentCont(c)) {
                    word.Add(c);
                    return false;
                }
                if (word.len == 1 && c == '\'' &&
                    (word.Is("e") || word.Is("b") || word.Is("x") || word.Is("n"))) {
                    state = word.Is("e") ? kEQuote : kQuote;
                    open_at = token_at;
                    return false;
                }
                if (word.Is("u") && c == '&') {
                    state = kUAmp;
                    return false;
                }
                SeeIdentifier();
                state = kInitial;
                continue;
            case kUAmp:
                if (c == '\'' || c == '"') {
                    state = c == '\'' ? kQuote : kName;
                    open_at = token_at;
                    return false;
                }
                SeeIdentifier(); // then '&', an operator
                state = kInitial;
                continue;
            case kNumInt:
            case kNumDot:
            case kNumFrac:
                if (IsDigit(c)) {
                    state = state == kNumInt ? kNumInt : kNumFrac;
                    return false;
                }
                if (c == '.' && state == kNumInt) {
                    state = kNumDot;
                    return false;
                }
                if (c == '.' && state == kNumDot) {
                    // "1..": the number is "1", then "..".
                    state = kInitial;
                    return false;
                }
                if (c == 'e' || c == 'E') {
                    state = kNumE;
                    return false;
                }
                state = PgIdentStart(c) ? kJunk : kInitial;
                if (state == kJunk)
                    return false;
                continue;
            case kNumE:
                // "1e5x$": the letters from 'e' on are junk after "1", longer
                // than "1e5"; only a sign makes an exponent of the digits.
                if (c == '+' || c == '-') {
                    state = kNumESign;
                    return false;
                }
                state = PgIdentCont(c) ? kJunk : kInitial;
                if (state == kJunk)
                    return false;
                continue;
            case kNumESign:
                state = IsDigit(c) ? kNumExp : kInitial;
                if (state == kNumExp)
                    return false;
                continue;
            case kNumExp:
            case kParam:
                if (IsDigit(c))
                    return false;
                state = PgIdentStart(c) ? kJunk : kInitial;
                if (state == kJunk)
                    return false;
                continue;
            case kJunk:
                if (PgIdentCont(c))
                    return false;
                state = kInitial;
                continue;
            case kDot:
                if (IsDigit(c) || c == '.') {
                    state = c == '.' ? kInitial : kNumFrac; // ".." is one token
                    return false;
                }
                state = kInitial;
                continue;
            case kDollar:
                if (IsDigit(c)) {
                    state = kParam;
                    return false;
                }
                if (c == '$' || PgIdentStart(c)) {
                    tag.assign(1, '$');
                    tag += (char)c;
                    state = c == '$' ? kDollarQuote : kTag;
                    tag_seen = 0;
                    return false;
                }
                state = kInitial;
                continue;
            case kTag:
                if (PgTagCont(c)) {
                    tag += (char)c;
                    return false;
                }
                if (c == '$') {
                    tag += '$';
                    state = kDollarQuote;
                    tag_seen = 0;
                    return false;
                }
                // No delimiter: the '$' stands alone and the name after it is
                // an identifier.
                word.Start((unsigned char)tag[1]);
                for (size_t i = 2; i < tag.size(); i++)
                    word.Add((unsigned char)tag[i]);
                token_at = open_at + 1;
                state = kIdent;
                continue;
            case kColon:
                if (c == ':') {
                    state = kInitial;
                    return false;
                }
                if (PgTagCont(c)) {
                    state = kVariable;
                    return false;
                }
                state = kInitial;
                continue;
            case kVariable:
                if (PgTagCont(c))
                    return false;
                state = kInitial;
                continue;
            case kMinus:
                if (c == '-') {
                    state = kLineComment;
                    return false;
                }
                state = kInitial;
                continue;
            case kLineComment:
                if (c == '\n' || c == '\r')
                    state = kInitial;
                return false;
            case kSlash:
                if (c == '*') {
                    state = kBlock;
                    comments = 0;
                    return false;
                }
                state = kInitial;
                continue;
            case kBlock:
                if (c == '/')
                    state = kBlockSlash;
                else if (c == '*')
                    state = kBlockStar;
                return false;
            case kBlockSlash:
                state = kBlock;
                if (c == '*') {
                    comments++;
                    return false;
                }
                continue;
            case kBlockStar:
                if (c == '*')
                    return false;
                if (c == '/') {
                    if (comments == 0) {
                        state = kInitial;
                    } else {
                        comments--;
                        state = kBlock;
                    }
                    return false;
                }
                state = kBlock;
                continue;
            case kQuote:
            case kName:
                if (c == (state == kQuote ? '\'' : '"'))
                    state = state == kQuote ? kQuoteEnd : kNameEnd;
                return false;
            case kQuoteEnd:
            case kNameEnd:
            case kEQuoteEnd:
                if (c == (state == kNameEnd ? '"' : '\'')) {
                    // Doubled: still within.
                    state = state == kQuoteEnd ? kQuote : state == kNameEnd ? kName : kEQuote;
                    return false;
                }
                if (state == kNameEnd) {
                    state = kInitial;
                    continue;
                }
                escapes = state == kEQuoteEnd;
                state = c == '\n' ? kQsLine : kQsBefore;
                if (state == kQsLine)
                    return false;
                continue;
            case kQsLine:
                if (c == '\n')
                    return false; // psql skips an empty line
                state = kQsBefore;
                continue;
            case kQsBefore:
            case kQsAfter:
                if (c == ' ' || c == '\t' || c == '\f' || (c == '\r' && state == kQsAfter))
                    return false;
                if (c == '\r') {
                    state = kQsAfter;
                    return false;
                }
                if (c == '-') {
                    state = state == kQsBefore ? kQsBeforeMinus : kQsAfterMinus;
                    return false;
                }
                if (c == '\'' && state == kQsAfter) {
                    state = escapes ? kEQuote : kQuote;
                    return false;
                }
                state = kInitial; // nothing continues it
                continue;
            case kQsBeforeMinus:
            case kQsAfterMinus:
                if (c == '-') {
                    state = state == kQsBeforeMinus ? kQsBeforeDash : kQsAfterDash;
                    return false;
                }
                state = kMinus;
                continue;
            case kQsBeforeDash:
            case kQsAfterDash:
                if (c == '\r') {
                    state = kQsAfter;
                } else if (c == '\n') {
                    state = kInitial;
                }
                return false;
            case kEQuote:
                if (c == '\\')
                    state = kEQuoteEsc;
                else if (c == '\'')
                    state = kEQuoteEnd;
                return false;
            case kEQuoteEsc:
                state = kEQuote;
                return false;
            case kDollarQuote:
                if (c == (unsigned char)tag[tag_seen]) {
                    if (++tag_seen == tag.size())
                        state = kInitial;
                } else {
                    tag_seen = c == '$' ? 1 : 0;
                }
                return false;
            case kBackslash:
                state = kInitial;
                if (c == ';' && parens == 0 && begins == 0)
                    idents = 0; // "\;" puts a ';' in the statement, ending nothing
                if (c == ';' || c == ':')
                    return false;
                continue;
            }
        }
    }

    bool Start(unsigned char c, size_t at) {
        token_at = at;
        if (PgIdentStart(c)) {
            word.Start(c);
            state = kIdent;
        } else if (IsDigit(c)) {
            state = kNumInt;
        } else {
            switch (c) {
            case '.':
                state = kDot;
                break;
            case '$':
                state = kDollar;
                open_at = at;
                break;
            case ':':
                state = kColon;
                break;
            case '-':
                state = kMinus;
                break;
            case '/':
                state = kSlash;
                open_at = at;
                break;
            case '\'':
                state = kQuote;
                open_at = at;
                break;
            case '"':
                state = kName;
                open_at = at;
                break;
            case '\\':
                state = kBackslash;
                break;
            case '(':
                parens++;
                break;
            case ')':
                if (parens > 0)
                    parens--;
                break;
            case ';':
                if (parens == 0 && begins == 0) {
                    idents = 0;
                    return true;
                }
                break;
            default:
                break;
            }
        }
        return false;
    }

    // What the input is inside, and where that began; null when nothing.
    const char* Open(size_t* at, std::string* what) const {
        *at = open_at;
        switch (state) {
        case kQuote:
            return "a '...' text";
        case kEQuote:
        case kEQuoteEsc:
            return "an E'...' text";
        case kName:
            return "a \"...\" name";
        case kDollarQuote:
            *what = "a " + tag + "..." + tag + " text";
            return what->c_str();
        case kBlock:
        case kBlockSlash:
        case kBlockStar:
            return "a /* comment";
        default:
            break;
        }
        if (begins > 0) {
            *at = begin_at;
            return "a BEGIN ... END body";
        }
        return nullptr;
    }
};

// sqlite3_complete(): its tokens, and its states between them.
bool SqliteIdChar(unsigned char c) {
    return IsAlpha(c) || IsDigit(c) || c == '_' || c == '$' || c >= 0x80;
}

struct SqliteLexer {
    enum State { kToken, kIdent, kMinus, kSlash, kLineComment, kBlock, kBlockStar, kQuote };
    enum Token { tkSEMI, tkWS, tkOTHER, tkEXPLAIN, tkCREATE, tkTEMP, tkTRIGGER, tkEND };
    State state = kToken;
    Word word;
    char quote = 0;      // the byte that closes the quote
    size_t token_at = 0; // where the current token began
    size_t open_at = 0;  // where the quote or comment began
    size_t create_at = 0;
    int phase = 1; // sqlite3_complete's: 1 between statements, 5 to 7 within a trigger

    bool Take(Token token) {
        // sqlite3_complete()'s table: a trigger ends at "; END ;" alone.
        static const unsigned char trans[8][8] = {
            /*              SEMI WS OTHER EXPLAIN CREATE TEMP TRIGGER END */
            /* 0 INVALID */ {1, 0, 2, 3, 4, 2, 2, 2},
            /* 1 START   */ {1, 1, 2, 3, 4, 2, 2, 2},
            /* 2 NORMAL  */ {1, 2, 2, 2, 2, 2, 2, 2},
            /* 3 EXPLAIN */ {1, 3, 3, 2, 4, 2, 2, 2},
            /* 4 CREATE  */ {1, 4, 2, 2, 2, 4, 5, 2},
            /* 5 TRIGGER */ {6, 5, 5, 5, 5, 5, 5, 5},
            /* 6 SEMI    */ {6, 6, 5, 5, 5, 5, 5, 7},
            /* 7 END     */ {1, 7, 5, 5, 5, 5, 5, 5},
        };
        if (token == tkCREATE && (phase <= 1 || phase == 3))
            create_at = token_at;
        phase = trans[phase][token];
        return token == tkSEMI && phase == 1;
    }

    Token Keyword() const {
        if (word.Is("create"))
            return tkCREATE;
        if (word.Is("trigger"))
            return tkTRIGGER;
        if (word.Is("temp") || word.Is("temporary"))
            return tkTEMP;
        if (word.Is("end"))
            return tkEND;
        if (word.Is("explain"))
            return tkEXPLAIN;
        return tkOTHER;
    }

    bool Step(unsigned char c, size_t at) {
        for (;;) {
            switch (state) {
            case kToken:
                token_at = at;
                if (SqliteIdChar(c)) {
                    word.Start(c);
                    state = kIdent;
                    return false;
                }
                switch (c) {
                case ' ':
                case '\t':
                case '\n':
                case '\r':
                case '\f':
                    return Take(tkWS);
                case ';':
                    return Take(tkSEMI);
                case '-':
                    state = kMinus;
                    return false;
                case '/':
                    state = kSlash;
                    open_at = at;
                    return false;
                case '\'':
                case '"':
                case '`':
                case '[':
                    state = kQuote;
                    quote = c == '[' ? ']' : (char)c;
                    open_at = at;
                    return false;
                default:
                    return Take(tkOTHER);
                }
            case kIdent:
                if (SqliteIdChar(c)) {
                    word.Add(c);
                    return false;
                }
                state = kToken;
                Take(Keyword());
                continue;
            case kMinus:
                if (c == '-') {
                    state = kLineComment;
                    return false;
                }
                state = kToken;
                Take(tkOTHER);
                continue;
            case kLineComment:
                if (c == '\n') {
                    state = kToken;
                    return Take(tkWS);
                }
                return false;
            case kSlash:
                if (c == '*') {
                    state = kBlock;
                    return false;
                }
                state = kToken;
                Take(tkOTHER);
                continue;
            case kBlock:
            case kBlockStar:
                if (c == '/' && state == kBlockStar) {
                    state = kToken;
                    return Take(tkWS);
                }
                state = c == '*' ? kBlockStar : kBlock;
                return false;
            case kQuote:
                if (c == (unsigned char)quote) {
                    state = kToken;
                    return Take(tkOTHER);
                }
                return false;
            }
        }
    }

    const char* Open(size_t* at) const {
        *at = open_at;
        if (state == kQuote) {
            return quote == '\''  ? "a '...' text"
                   : quote == '"' ? "a \"...\" name"
                   : quote == '`' ? "a `...` name"
                                  : "a [...] name";
        }
        if (state == kBlock || state == kBlockStar)
            return "a /* comment";
        if (phase == 6 || phase == 7) {
            *at = create_at;
            return "a CREATE TRIGGER without its END";
        }
        return nullptr;
    }
};

// Where psql's /* comment that begins at text[i] closes: one past its
// "*/", or npos.
size_t PsqlCommentEnd(const std::string& text, size_t i) {
    PsqlLexer lex;
    for (size_t j = i; j < text.size(); j++) {
        lex.Step((unsigned char)text[j], j);
        if (j > i + 1 && lex.state == PsqlLexer::kInitial)
            return j + 1;
    }
    return std::string::npos;
}

// The offset of a statement's first byte after the blanks and comments that
// both shells skip; text.size() when there are only those.
size_t SkipLead(const std::string& text) {
    size_t i = 0;
    while (i < text.size()) {
        if (IsBlank((unsigned char)text[i])) {
            i++;
        } else if (text.compare(i, 2, "--") == 0) {
            // psql's ends at a CR too, SQLite's at a line feed alone.
            size_t e = text.find_first_of("\r\n", i);
            if (e == std::string::npos)
                return text.size();
            if (text[e] == '\r' && (e + 1 >= text.size() || text[e + 1] != '\n'))
                return i;
            i = e + 1;
        } else if (text.compare(i, 2, "/*") == 0) {
            size_t e = text.find("*/", i + 2);
            if (e == std::string::npos || PsqlCommentEnd(text, i) != e + 2)
                return i;
            i = e + 2;
        } else {
            return i;
        }
    }
    return i;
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

StatementSplitter::StatementSplitter(Shells shells) : lex_(new Lexers) { lex_->shells = shells; }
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
    lex_.reset(new Lexers);
    lex_->shells = shells;
    return u;
}

Unclosed StatementSplitter::Inside() const { return lex_->Open(); }

bool StatementSplitter::Begun() const { return SkipLead(lex_->pending) < lex_->pending.size(); }

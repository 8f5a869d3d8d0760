// psql's lexer, as the statement splitter follows it.
#include "msgpeer/sql/lexers.h"

// Follows SQL byte by byte to tell a ';' that ends a statement from one inside a quote, a comment,
// parentheses or a routine's BEGIN body. Step switches on the state; a byte that cannot extend the
// current token closes it and is read again from kInitial, where Start opens the next. An
// identifier reaches SeeIdentifier once the byte after it arrives, and the BEGINs counted there,
// with the open parentheses, decide in Start whether a ';' counts. All state stays in the object
// between calls, so bytes must come in order; Open then tells what is still unclosed.
void PsqlLexer::SeeIdentifier() {
    // Words within parentheses are not counted: "(create function f) begin"
    // opens no body.
    if (parens > 0)
        return;
    if (idents == 0)
        memset(first, 0, sizeof first);
    // An initial is enough to tell these five words apart: "create or replace function" leaves c,
    // o, r, f. Another word leaves a 0, so "create table" never becomes a routine.
    if (idents < 4 && (word.Is("create") || word.Is("function") || word.Is("procedure") ||
                       word.Is("or") || word.Is("replace")))
        first[idents] = word.text[0];
    if (idents < 5)
        idents++;
    bool routine = first[0] == 'c' &&
                   (first[1] == 'f' || first[1] == 'p' ||
                    (first[1] == 'o' && first[2] == 'r' && (first[3] == 'f' || first[3] == 'p')));
    if (!routine)
        return;
    if (word.Is("begin")) {
        if (begins++ == 0)
            begin_at = token_at;
    } else if (word.Is("case")) {
        // CASE has an END of its own, which must not close the body: BEGIN, CASE, END, END takes
        // begins through 1, 2, 1, 0.
        if (begins > 0)
            begins++;
    } else if (word.Is("end")) {
        if (begins > 0)
            begins--;
    }
}

bool PsqlLexer::Step(unsigned char c, size_t at) {
    // A return takes the byte; a continue reads the same byte again in the new state.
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
                // The prefix letter belongs to the text, so it is not counted as an identifier and
                // open_at points at it. Only E gives backslashes a meaning; b, x and n read as a
                // plain '...'.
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
            // psql takes the "u" back as text, not as an identifier; the
            // '&' is an operator.
            state = kInitial;
            continue;
        case kNumInt:
        case kNumDot:
        case kNumFrac:
            if (IsDigit(c)) {
                // A digit after the '.' moves to kNumFrac, where another '.' ends the number:
                // "1.2.3" reads as "1.2", then ".3".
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
            // Letters stuck to a number are swallowed with it, so the "begin" of "1begin" never
            // reaches SeeIdentifier.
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
            // "$$" is a whole delimiter already and opens its text at once; "$f" must first meet
            // its second '$' in kTag.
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
            // The bytes were taken as a tag, so the word is rebuilt from it, without the '$': for
            // "$abc" at offset 10, open_at is 10 and the identifier begins at 11.
            token_at = open_at + 1;
            state = kIdent;
            continue;
        case kColon:
            // "::" is taken whole, or its second colon would begin a variable and hide the type
            // name in "x::text".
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
            // The line end is taken with the comment; PsqlCommentEnd relies on this when it
            // returns one past the byte that brought kInitial back.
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
            // The states between two pieces are shared by '...' and E'...'; this remembers which
            // kind to resume when another quote continues the text.
            escapes = state == kEQuoteEnd;
            state = c == '\n' ? kQsLine : kQsBefore;
            if (state == kQsLine)
                return false;
            continue;
        case kQsLine:
            if (c == '\n')
                return false; // psql skips an empty line
            // A line feed alone does not let the text go on: in 'a', LF, 'b', the second quote
            // passes through kQsBefore to kInitial and opens a text of its own.
            state = kQsBefore;
            continue;
        case kQsBefore:
        case kQsAfter:
            if (c == ' ' || c == '\t' || c == '\f' || (c == '\r' && state == kQsAfter))
                return false;
            // The first CR is the line end that a continuation needs; after it, a quote resumes
            // the text, with open_at still at its first piece.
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
            // A single '-' is an operator, so nothing continues the text; kMinus hands this byte
            // on to kInitial.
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
            // Whatever follows the backslash is skipped, so the quote in E'it\'s' does not close
            // the text.
            state = kEQuote;
            return false;
        case kDollarQuote:
            if (c == (unsigned char)tag[tag_seen]) {
                if (++tag_seen == tag.size())
                    state = kInitial;
            } else {
                // A '$' that breaks a match may begin the delimiter anew: with the tag "$a$", the
                // text "$$a$" takes tag_seen through 1, 1, 2, 3 and closes. No longer step back is
                // needed, as a tag has no '$' between its ends.
                tag_seen = c == '$' ? 1 : 0;
            }
            return false;
        case kBackslash:
            state = kInitial;
            if (c == ';' && parens == 0 && begins == 0)
                idents = 0; // "\;" puts a ';' in the statement, ending nothing
            // Taken here, the ';' never gets to Start, which would end the statement, and the ':'
            // opens no variable.
            if (c == ';' || c == ':')
                return false;
            continue;
        }
    }
}

// Opens the token that c begins, or stays in kInitial for a byte that needs no state, such as a
// blank or a comma. Step returns true only through here.
bool PsqlLexer::Start(unsigned char c, size_t at) {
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
            // Set before it is known whether a dollar quote follows; Open goes by the state, so a
            // lone '$' is not reported.
            open_at = at;
            break;
        case ':':
            if (!server)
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
            if (!server)
                state = kBackslash;
            break;
        case '(':
            parens++;
            break;
        case ')':
            // An unmatched ')' is ignored; below 0 the unsigned count would wrap and no later ';'
            // would end a statement.
            if (parens > 0)
                parens--;
            break;
        case ';':
            if (parens == 0 && begins == 0) {
                // The next identifier is again the first of a statement, which makes SeeIdentifier
                // clear the old initials.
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

// *what is filled only for a dollar quote, and the result then points into it, so it lasts only
// while *what is unchanged. *at is written even when the result is null.
const char* PsqlLexer::Open(size_t* at, std::string* what) const {
    *at = open_at;
    switch (state) {
    case kQuote:
        return kOpenText;
    case kEQuote:
    case kEQuoteEsc:
        return "an E'...' text";
    case kName:
        return kOpenName;
    case kDollarQuote:
        *what = "a " + tag + "..." + tag + " text";
        return what->c_str();
    case kBlock:
    case kBlockSlash:
    case kBlockStar:
        return kOpenComment;
    default:
        break;
    }
    // Looked at only when no quote or comment is open, so the innermost opening is the one named.
    if (begins > 0) {
        *at = begin_at;
        return "a BEGIN ... END body";
    }
    return nullptr;
}

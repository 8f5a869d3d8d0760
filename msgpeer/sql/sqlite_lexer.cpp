// sqlite3_complete()'s lexer, as the statement splitter follows it.
#include "msgpeer/sql/lexers.h"

// Moves phase along its row and tells whether the token ended a statement. From TRIGGER a ';'
// leads to SEMI, not START, so it ends nothing: "create trigger g ... begin select 1; end;" goes
// through 4, 5, 6 at the first ';', 7 at END and 1 at the last ';'. An END not right after a ';',
// as in "case ... end", leaves phase 5 as it is.
bool SqliteLexer::Take(Token token) {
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
    // These are the phases from which CREATE leads to row 4; a CREATE inside a trigger's body must
    // not move the offset that Open() reports.
    if (token == tkCREATE && (phase <= 1 || phase == 3))
        create_at = token_at;
    phase = trans[phase][token];
    // Blanks keep phase at 1 too, so the phase alone would not show an end.
    return token == tkSEMI && phase == 1;
}

SqliteLexer::Token SqliteLexer::Keyword() const {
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

bool SqliteLexer::Step(unsigned char c, size_t at) {
    for (;;) {
        switch (state) {
        case kToken:
            token_at = at;
            if (SqliteIdChar(c)) {
                word.Start(c);
                state = kIdent;
                return false;
            }
            if (IsBlank(c))
                return Take(tkWS);
            switch (c) {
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
            // The word ends only at the byte after it. It is taken while token_at is still its
            // first byte; then the loop reads the same byte again, so that the ';' of "end;" is
            // not lost.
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
                // A comment counts as a blank, so one between ';' and END does not keep a trigger
                // from ending.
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
            // A doubled quote closes here and opens again at the next byte: 'a'';b' is two tokens,
            // with its ';' inside the second.
            if (c == (unsigned char)quote) {
                state = kToken;
                return Take(tkOTHER);
            }
            return false;
        }
    }
}

const char* SqliteLexer::Open(size_t* at) const {
    *at = open_at;
    if (state == kQuote) {
        return quote == '\''  ? kOpenText
               : quote == '"' ? kOpenName
               : quote == '`' ? "a `...` name"
                              : "a [...] name";
    }
    if (state == kBlock || state == kBlockStar)
        return kOpenComment;
    // Checked last, so that a quote or comment left open within the body is named first.
    if (phase == 6 || phase == 7) {
        *at = create_at;
        return "a CREATE TRIGGER without its END";
    }
    return nullptr;
}

// The statement splitter judged by the two shells' own lexers: psql's
// psql_scan() (from libpgfeutils.a), fed line by line as psql reads a file,
// and SQLite's sqlite3_complete(). The differential test and the splitter's
// fuzz target share it.
#ifndef MSGPEER_TESTS_SHELL_ORACLES_H
#define MSGPEER_TESTS_SHELL_ORACLES_H

#include "msgpeer/sql/statements.h"

#include <stddef.h>

#include <functional>
#include <string>
#include <vector>

// Offsets of the ';' that end statements.
typedef std::vector<size_t> Ends;

// The size of the next piece the splitter is fed.
typedef std::function<size_t()> Pieces;

// How many statements psql ends in text; *in_quote (when given): whether it
// ends inside a quote or a comment.
int PsqlSemicolons(const std::string& text, bool* in_quote);

// Where each shell ends a statement in script.
Ends PsqlEnds(const std::string& script);
Ends SqliteEnds(const std::string& script);

// Where the splitter, with the ends of shells, ends a statement in script
// fed in pieces; *open is what Finish gives back.
Ends OurEnds(const std::string& script, StatementSplitter::Shells shells, const Pieces& pieces,
             Unclosed* open);

// One script judged: the splitter's psql rules must end statements exactly
// where psql does (and end inside a quote or comment exactly where psql
// does), its SQLite rules where SQLite does, and the splitter where both do.
struct Verdict {
    Ends psql, sqlite;
    std::string fault; // what the splitter got wrong; empty when nothing
};
Verdict Judge(const std::string& script, const Pieces& pieces);

// "[3 17]"
std::string Shown(const Ends& ends);

// The script on one line, its control bytes, backslashes and bytes over
// 0x7e escaped.
std::string Escaped(const std::string& text);

#endif

// Answers to SQL requests, and the texts of received records: what serve's
// backends give, what goes on the wire, and what a peer's bytes look like on
// a console.
#ifndef MSGPEER_ANSWER_H
#define MSGPEER_ANSWER_H

#include "msgpeer/common/texts.h"

#include "message/records.h"

#include <stddef.h>

#include <string>

// The longest answer an SQL response carries.
const size_t kAnswerMax = SQL_RES_TEXT_MAX;

// The answer to one SQL request: rows, or an error with its text. Either
// text is rendered already, and short enough that WireText fits an SQL
// response.
struct Answer {
    bool error = false;
    // The rows (a line feed between rows, a tab between columns), or why
    // the statement failed.
    std::string text;
};

// Rows as an answer.
Answer RowsAnswer(std::string rows);

// An error: message rendered as rows are (Rendered with no flags),
// shortened so that "error: " and it fit an SQL response, then ending in
// "..."; the cut never splits an escape or a character.
Answer ErrorAnswer(const std::string& message);

// What an SQL response carries for an answer: the rows, or "error: " and
// the error's text.
std::string WireText(const Answer& answer);

// The answer that the text of an SQL response (or a scripted reply) says:
// an error when it begins with "error: ", else rows.
Answer ReadAnswer(const std::string& text);

// The text of a received text field: up to its first zero byte, or its
// whole width when it holds none.
std::string FieldText(const char* field, size_t width);

// Bytes that came from a peer, made safe for a console (see plat_render_text).
std::string Rendered(const std::string& bytes, unsigned flags);

#endif

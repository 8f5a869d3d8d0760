// A request's SQL as serve reads it before any of it runs.
#include "msgpeer/sql/request.h"

#include "msgpeer/sql/statement_words.h"
#include "msgpeer/sql/statements.h"

// Splits a request into statements and refuses it, with the reason in *why, when it has more than
// one without several, or when TransactionControl names something in one of them. The count is
// checked first, so its reason wins over the other.
bool ReadRequest(const std::string& sql, SqlReading reading, bool several,
                 std::vector<std::string>* statements, std::string* why) {
    statements->clear();
    const bool postgres = reading != SqlReading::kSqlite;
    StatementSplitter splitter(postgres ? StatementSplitter::kPsql : StatementSplitter::kSqlite,
                               postgres);
    std::vector<Statement> found;
    splitter.Feed(sql.data(), sql.size(), &found);
    Unclosed open = splitter.Finish(&found);
    // Text left unclosed at the end is kept as a last statement, so it is counted and checked too.
    if (!open.what.empty() && !open.rest.text.empty())
        found.push_back(open.rest);
    for (const Statement& s : found) {
        if (!s.text.empty())
            statements->push_back(s.text);
    }
    // One statement goes as it came, as the server would read it anyway.
    if (statements->size() <= 1) {
        // Also covers a request with no statement at all, so *statements is never empty on
        // success.
        statements->assign(1, sql);
    }
    if (statements->size() > 1 && !several) {
        *why = "one statement per request; this request has more (several run as one "
               "transaction with --writable)";
        return false;
    }
    for (size_t i = 0; i < statements->size(); i++) {
        const char* control = TransactionControl((*statements)[i], reading);
        if (control == nullptr)
            continue;
        *why = std::string(control) + " is refused: " + kOwnTransaction;
        if (statements->size() > 1)
            *why = "statement " + std::to_string(i + 1) + ": " + *why;
        return false;
    }
    return true;
}

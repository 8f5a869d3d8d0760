// Answers from an SQLite file: one statement per request, the rows as text,
// and a fence around the connection so that a client reaches that one file
// and nothing else.
#include "msgpeer/sqlite/sqlite.h"

#include "msgpeer/backend/backend.h"
#include "msgpeer/common/answer.h"
#include "msgpeer/common/limits.h"
#include "msgpeer/sql/blanks.h"
#include "msgpeer/sql/request.h"

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// The PRAGMAs a client may run: each reads the file or reports on this
// connection and changes nothing. Those marked with an argument take a table,
// an index or a count; the others only report, without one (given a value
// they would set it).
struct AllowedPragma {
    const char* name;
    bool argument;
};
const AllowedPragma kPragmas[] = {
    {"table_info", true},       {"table_xinfo", true},       {"table_list", true},
    {"index_list", true},       {"index_info", true},        {"index_xinfo", true},
    {"foreign_key_list", true}, {"foreign_key_check", true}, {"integrity_check", true},
    {"quick_check", true},      {"collation_list", false},   {"function_list", false},
    {"module_list", false},     {"pragma_list", false},      {"user_version", false},
    {"application_id", false},  {"schema_version", false},   {"page_size", false},
    {"page_count", false},      {"freelist_count", false},   {"encoding", false},
};

// Functions that reach past the file: a pointer into the library and a way
// to set one, and code loaded from a file; and the counts of rows changed by
// earlier statements, which on a worker's connection are other clients'.
const char* const kRefusedFunctions[] = {"fts3_tokenizer", "load_extension", "changes",
                                         "total_changes"};

bool Same(const char* a, const char* b) { return a != nullptr && sqlite3_stricmp(a, b) == 0; }

bool PragmaAllowed(const char* name, const char* argument, const char* schema) {
    if (schema != nullptr && !Same(schema, "main"))
        return false;
    for (const AllowedPragma& p : kPragmas) {
        if (Same(name, p.name))
            return argument == nullptr || p.argument;
    }
    return false;
}

class SqliteDatabase : public SqliteFile {
  public:
    // The probe of OpenSqlite runs with a statement's time.
    SqliteDatabase(sqlite3* db, bool writable)
        : db_(db), writable_(writable), deadline_(std::chrono::steady_clock::now() +
                                                  std::chrono::seconds(kDefaultStatementSeconds)) {}
    ~SqliteDatabase() override { sqlite3_close_v2(db_); }
    Answer RunWithin(const std::string& sql, int limit_ms) override;
    // The progress handler: ends a statement that has run past its time.
    static int Progress(void* self);
    // The authorizer: what a client's statement may do, decided while it is
    // prepared, before any of it takes effect.
    static int Authorize(void* self, int action, const char* a, const char* b, const char* schema,
                         const char* trigger);

  private:
    Answer Rows(sqlite3_stmt* st);
    Answer RunOne(const std::string& sql, bool rows, const std::string& named);
    Answer RunTogether(const std::vector<std::string>& statements);
    bool Own(const char* sql);

    sqlite3* db_;
    bool writable_;
    std::chrono::steady_clock::time_point deadline_;
    // While what follows the first statement is checked: nothing at all is
    // allowed, so that no PRAGMA there acts while it is prepared.
    bool refuse_all_ = false;
    // While serve's own BEGIN, COMMIT or ROLLBACK around a request's
    // statements runs: the one transaction that a client never controls.
    bool own_transaction_ = false;
};

int SqliteDatabase::Authorize(void* self, int action, const char* a, const char* b,
                              const char* schema, const char*) {
    if (static_cast<SqliteDatabase*>(self)->refuse_all_)
        return SQLITE_DENY;
    if (action == SQLITE_TRANSACTION && static_cast<SqliteDatabase*>(self)->own_transaction_)
        return SQLITE_OK;
    bool main_file = Same(schema, "main");
    switch (action) {
    case SQLITE_SELECT:
    case SQLITE_RECURSIVE:
        return SQLITE_OK;
    // Reading and writing the served file: a read-only connection fails on
    // its own when it tries to write. The schema tables are writable for no
    // one (defensive mode); reading a table-valued function reports an update
    // of sqlite_master, which never happens. A table read for no column
    // (count(*)) comes without its schema; only the file's tables exist.
    case SQLITE_READ:
        return schema == nullptr || main_file ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
    case SQLITE_CREATE_TABLE:
    case SQLITE_CREATE_INDEX:
    case SQLITE_CREATE_VIEW:
    case SQLITE_CREATE_TRIGGER:
    case SQLITE_CREATE_VTABLE:
    case SQLITE_DROP_TABLE:
    case SQLITE_DROP_INDEX:
    case SQLITE_DROP_VIEW:
    case SQLITE_DROP_TRIGGER:
    case SQLITE_DROP_VTABLE:
    case SQLITE_ANALYZE:
    case SQLITE_REINDEX:
        return main_file ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_ALTER_TABLE:
        return Same(a, "main") ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_PRAGMA:
        return PragmaAllowed(a, b, schema) ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_FUNCTION:
        for (const char* name : kRefusedFunctions) {
            if (Same(b, name))
                return SQLITE_DENY;
        }
        return SQLITE_OK;
    default:
        // Temporary objects, transactions and savepoints, ATTACH and DETACH:
        // each request is its own transaction on the one file, and leaves
        // nothing behind.
        return SQLITE_DENY;
    }
}

// A statement handle that is finalized on every way out.
struct Prepared {
    sqlite3_stmt* st = nullptr;
    ~Prepared() { sqlite3_finalize(st); }
};

int SqliteDatabase::Progress(void* self) {
    return std::chrono::steady_clock::now() > static_cast<SqliteDatabase*>(self)->deadline_;
}

void AppendBlob(std::string* out, const unsigned char* p, int n) {
    static const char kHex[] = "0123456789ABCDEF";
    *out += "X'";
    for (int i = 0; i < n; i++) {
        *out += kHex[p[i] >> 4];
        *out += kHex[p[i] & 15];
    }
    *out += "'";
}

// The rows, a line feed between rows and a tab between columns; an error
// when they do not fit, once that is known.
Answer SqliteDatabase::Rows(sqlite3_stmt* st) {
    std::string out;
    int columns = sqlite3_column_count(st);
    bool first_row = true;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        if (!first_row)
            out += '\n';
        first_row = false;
        for (int i = 0; i < columns; i++) {
            if (i > 0)
                out += '\t';
            // Every value counts, NULL and empty ones too: their separators
            // alone can pass the limit.
            int type = sqlite3_column_type(st, i);
            if (type == SQLITE_BLOB) {
                const void* p = sqlite3_column_blob(st, i);
                int n = sqlite3_column_bytes(st, i);
                if (out.size() + 3 + 2 * (size_t)n > kAnswerMax)
                    return ErrorAnswer(kTooLong);
                AppendBlob(&out, static_cast<const unsigned char*>(p), n);
            } else if (type != SQLITE_NULL) {
                const unsigned char* p = sqlite3_column_text(st, i);
                int n = sqlite3_column_bytes(st, i);
                if (p == nullptr && n > 0)
                    return ErrorAnswer(sqlite3_errmsg(db_)); // out of memory
                // Rendering never makes a value shorter.
                if (out.size() + (size_t)n > kAnswerMax)
                    return ErrorAnswer(kTooLong);
                out += Rendered(std::string(reinterpret_cast<const char*>(p), (size_t)n), 0);
            }
            if (out.size() > kAnswerMax)
                return ErrorAnswer(kTooLong);
        }
    }
    if (rc != SQLITE_DONE)
        return ErrorAnswer(sqlite3_errmsg(db_));
    return RowsAnswer(out);
}

Answer SqliteDatabase::RunWithin(const std::string& sql, int limit_ms) {
    deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    // A writer waits for another's lock within the same time.
    sqlite3_busy_timeout(db_, writable_ ? limit_ms : 0);
    // Nothing an earlier statement on this connection did shows in this one.
    sqlite3_set_last_insert_rowid(db_, 0);
    std::vector<std::string> statements;
    std::string why;
    if (!ReadRequest(sql, SqlReading::kSqlite, writable_, &statements, &why))
        return ErrorAnswer(why);
    Answer answer =
        statements.size() == 1 ? RunOne(statements[0], true, "") : RunTogether(statements);
    // The progress handler stopped it: serve names the time.
    if (answer.error && sqlite3_errcode(db_) == SQLITE_INTERRUPT)
        return ErrorAnswer(kInterrupted);
    return answer;
}

// One statement; its rows unless rows is false (they are stepped through).
// named starts its error.
Answer SqliteDatabase::RunOne(const std::string& sql, bool rows, const std::string& named) {
    Prepared first;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &first.st, &tail) != SQLITE_OK)
        return ErrorAnswer(named + sqlite3_errmsg(db_));
    if (first.st == nullptr)
        return ErrorAnswer(kNoStatement);
    // Whatever follows must be no statement at all: only space or comments.
    // Preparing it runs nothing; blanks and comments alone need no preparing.
    const std::string rest = tail != nullptr ? tail : "";
    if (SkipBlanksAndComments(rest, 0, SqlReading::kSqlite) < rest.size()) {
        Prepared second;
        refuse_all_ = true;
        int rc = sqlite3_prepare_v2(db_, tail, -1, &second.st, nullptr);
        refuse_all_ = false;
        if (rc != SQLITE_OK || second.st != nullptr)
            return ErrorAnswer(named + "one statement per request; this request has more");
    }
    if (rows) {
        Answer answer = Rows(first.st);
        if (answer.error && !named.empty() && sqlite3_errcode(db_) != SQLITE_INTERRUPT)
            answer =
                ErrorAnswer(named + (answer.text == kTooLong ? answer.text : sqlite3_errmsg(db_)));
        return answer;
    }
    int rc;
    while ((rc = sqlite3_step(first.st)) == SQLITE_ROW) {
    }
    return rc == SQLITE_DONE ? RowsAnswer("") : ErrorAnswer(named + sqlite3_errmsg(db_));
}

// serve's own control of the transaction around a request's statements.
bool SqliteDatabase::Own(const char* sql) {
    own_transaction_ = true;
    bool ok = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    own_transaction_ = false;
    return ok;
}

// Several statements (--writable) as one transaction: all of them, or
// none. The answer is the last one's rows.
Answer SqliteDatabase::RunTogether(const std::vector<std::string>& statements) {
    // IMMEDIATE: the write lock first, within the request's time, so that
    // no statement fails half-way for another writer.
    if (!Own("BEGIN IMMEDIATE"))
        return ErrorAnswer(sqlite3_errmsg(db_));
    Answer answer;
    for (size_t i = 0; i < statements.size(); i++) {
        answer = RunOne(statements[i], i + 1 == statements.size(),
                        "statement " + std::to_string(i + 1) + ": ");
        if (answer.error)
            break;
    }
    if (!answer.error && Own("COMMIT"))
        return answer;
    if (!answer.error)
        answer = ErrorAnswer(sqlite3_errmsg(db_));
    const int code = sqlite3_errcode(db_);
    // The rollback runs whatever the time: the connection serves the next
    // request. An interrupted write may have rolled back already.
    deadline_ = std::chrono::steady_clock::time_point::max();
    if (!sqlite3_get_autocommit(db_))
        Own("ROLLBACK");
    if (code == SQLITE_INTERRUPT)
        return ErrorAnswer(kInterrupted);
    return answer;
}

// Sets the fence's settings on db and reads each back. Returns the name of
// the first that did not take, or null.
const char* Fence(sqlite3* db) {
    sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
    if (sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, -1) != 0)
        return "the limit of attached files";
    struct Setting {
        int op;
        int value;
        const char* name;
    };
    const Setting settings[] = {
        {SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, "disabling extensions"},
        {SQLITE_DBCONFIG_DEFENSIVE, 1, "defensive mode"},
        {SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, "untrusted schema"},
    };
    for (const Setting& s : settings) {
        int now = -1;
        if (sqlite3_db_config(db, s.op, s.value, &now) != SQLITE_OK || now != s.value)
            return s.name;
    }
    // Temporary tables, indexes and sorts stay in memory, within the limit:
    // no request spills into temporary files. A library built to keep them
    // in files always ignores the setting.
    sqlite3_stmt* st = nullptr;
    bool memory =
        !sqlite3_compileoption_used("TEMP_STORE=0") &&
        sqlite3_exec(db, "pragma temp_store = memory", nullptr, nullptr, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "pragma temp_store", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW && sqlite3_column_int(st, 0) == 2;
    sqlite3_finalize(st);
    return memory ? nullptr : "temporary storage in memory";
}

} // namespace

bool SqliteAvailable() { return true; }

std::unique_ptr<SqliteFile> OpenSqlite(const std::string& file, bool writable, std::string* error) {
    sqlite3_hard_heap_limit64(kSqliteHeapLimit);
    // No SQLITE_OPEN_CREATE: the file must exist. No SQLITE_OPEN_URI: the
    // name is a file name, never a URI with options.
    int flags = (writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_NOMUTEX;
    // SQLite opens a folder and then fails on it with "disk I/O error".
    std::error_code ec;
    if (std::filesystem::is_directory(file, ec)) {
        *error = "it is a folder, not an SQLite database file";
        return nullptr;
    }
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(file.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        *error = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        return nullptr;
    }
    std::unique_ptr<SqliteDatabase> handle(new SqliteDatabase(db, writable));
    // The fence: no other database file (ATTACH, and so VACUUM INTO), no
    // extension, no schema that runs functions on its own, no statement
    // longer than its time. A library that does not know a setting (one too
    // old) would leave it out silently: each is read back, and the file is
    // not served without it.
    const char* missing = Fence(db);
    if (missing != nullptr) {
        *error = std::string("this SQLite library refuses a setting of the fence: ") + missing;
        return nullptr;
    }
    sqlite3_progress_handler(db, kSqliteStepsPerLook, SqliteDatabase::Progress, handle.get());
    // A file that is no database opens all the same; reading its schema
    // finds out.
    sqlite3_stmt* probe = nullptr;
    rc = sqlite3_prepare_v2(db, "select count(*) from sqlite_schema", -1, &probe, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_step(probe) == SQLITE_ROW ? SQLITE_OK : sqlite3_errcode(db);
    if (rc != SQLITE_OK)
        *error = sqlite3_errmsg(db);
    sqlite3_finalize(probe);
    if (rc != SQLITE_OK)
        return nullptr;
    // From here on every statement is a client's.
    sqlite3_set_authorizer(db, SqliteDatabase::Authorize, handle.get());
    return handle;
}

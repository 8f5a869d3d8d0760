// Answers from an SQLite file: one statement per request, the rows as text,
// and a fence around the connection so that a client reaches that one file
// and nothing else.
#include "msgpeer.h"

#include <sqlite3.h>

#include <chrono>

namespace {

// How long one statement may run before it is interrupted.
const std::chrono::seconds kStatementTime(5);
// How long a writer waits for another writer's lock.
const int kBusyMs = 5000;
// All SQLite may hold at once, for every connection together: a request such
// as randomblob(1e9) fails with "out of memory" instead of taking the
// machine's memory from the server.
const sqlite3_int64 kHeapLimit = 256 << 20;

const char kTooLong[] = "error: result longer than 1024 characters";

class SqliteDatabase : public Database {
  public:
    explicit SqliteDatabase(sqlite3* db)
        : db_(db), deadline_(std::chrono::steady_clock::now() + kStatementTime) {}
    ~SqliteDatabase() override { sqlite3_close_v2(db_); }
    std::string Run(const std::string& sql) override;
    // The progress handler: ends a statement that has run past its time.
    static int Progress(void* self);

  private:
    std::string Rows(sqlite3_stmt* st);

    sqlite3* db_;
    std::chrono::steady_clock::time_point deadline_;
};

// A statement handle that is finalized on every way out.
struct Statement {
    sqlite3_stmt* st = nullptr;
    ~Statement() { sqlite3_finalize(st); }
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

// The rows, a line feed between rows and a tab between columns; an empty
// optional when they do not fit, once that is known.
std::string SqliteDatabase::Rows(sqlite3_stmt* st) {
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
            int type = sqlite3_column_type(st, i);
            if (type == SQLITE_NULL)
                continue;
            if (type == SQLITE_BLOB) {
                const void* p = sqlite3_column_blob(st, i);
                int n = sqlite3_column_bytes(st, i);
                if (out.size() + 3 + 2 * (size_t)n > kAnswerMax)
                    return kTooLong;
                AppendBlob(&out, static_cast<const unsigned char*>(p), n);
            } else {
                const unsigned char* p = sqlite3_column_text(st, i);
                int n = sqlite3_column_bytes(st, i);
                if (p == nullptr && n > 0)
                    return ErrorAnswer(sqlite3_errmsg(db_)); // out of memory
                // Rendering never makes a value shorter.
                if (out.size() + (size_t)n > kAnswerMax)
                    return kTooLong;
                out += Rendered(std::string(reinterpret_cast<const char*>(p), (size_t)n), 0);
            }
            if (out.size() > kAnswerMax)
                return kTooLong;
        }
    }
    if (rc != SQLITE_DONE)
        return ErrorAnswer(sqlite3_errmsg(db_));
    return out;
}

bool OnlySpace(const char* p) {
    for (; *p != '\0'; p++) {
        if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != '\f' && *p != '\v')
            return false;
    }
    return true;
}

std::string SqliteDatabase::Run(const std::string& sql) {
    deadline_ = std::chrono::steady_clock::now() + kStatementTime;
    Statement first;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &first.st, &tail) != SQLITE_OK)
        return ErrorAnswer(sqlite3_errmsg(db_));
    if (first.st == nullptr)
        return ErrorAnswer("no SQL statement in the request");
    // Whatever follows must be no statement at all: only space or comments.
    // Preparing it runs nothing.
    if (tail != nullptr && !OnlySpace(tail)) {
        Statement second;
        if (sqlite3_prepare_v2(db_, tail, -1, &second.st, nullptr) != SQLITE_OK ||
            second.st != nullptr)
            return ErrorAnswer("one statement per request; this request has more");
    }
    return Rows(first.st);
}

} // namespace

bool SqliteAvailable() { return true; }

std::unique_ptr<Database> OpenSqlite(const std::string& file, bool writable, std::string* error) {
    sqlite3_hard_heap_limit64(kHeapLimit);
    // No SQLITE_OPEN_CREATE: the file must exist. No SQLITE_OPEN_URI: the
    // name is a file name, never a URI with options.
    int flags = (writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_NOMUTEX;
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(file.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        *error = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        return nullptr;
    }
    std::unique_ptr<SqliteDatabase> handle(new SqliteDatabase(db));
    // The fence: no other database file (ATTACH, and so VACUUM INTO), no
    // extension, no schema that runs functions on its own, no statement
    // longer than kStatementTime.
    sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_progress_handler(db, 1000, SqliteDatabase::Progress, handle.get());
    if (writable)
        sqlite3_busy_timeout(db, kBusyMs);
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
    return handle;
}

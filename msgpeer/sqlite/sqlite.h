// SQLite behind serve: a file opened in this process, fenced in.
#ifndef MSGPEER_SQLITE_SQLITE_H
#define MSGPEER_SQLITE_SQLITE_H

#include "msgpeer/common/answer.h"

#include <memory>
#include <string>

// Whether this build can serve an SQLite file.
bool SqliteAvailable();

// An SQLite file opened in this process, fenced in so that a statement
// reaches that file and nothing else, and leaves nothing behind on the
// connection for the next one.
class SqliteFile {
  public:
    virtual ~SqliteFile() = default;
    // Runs one statement, interrupted once limit_ms have passed.
    virtual Answer RunWithin(const std::string& sql, int limit_ms) = 0;
};

// Opens file (read-only unless writable). On failure returns null and sets
// *error to SQLite's message.
std::unique_ptr<SqliteFile> OpenSqlite(const std::string& file, bool writable, std::string* error);

#endif

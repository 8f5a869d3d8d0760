// SQLite's worker processes: every client's statement runs in one of them,
// so that one past its time can be stopped for good.
#ifndef MSGPEER_SQLITE_WORKERS_H
#define MSGPEER_SQLITE_WORKERS_H

#include "msgpeer/database.h"

#include <memory>
#include <string>

// Starts the worker processes that run every client's statements on file,
// count at most at once (0: one per CPU), and waits until they have started.
// Returns their number, or 0 and sets *error.
int StartSqliteWorkers(const std::string& file, bool writable, int count, std::string* error);

// A client connection's database once the workers run: each statement runs
// in one of them, and is answered within kStatementMs, its wait for a worker
// included: a statement still running then is stopped, answering
// "error: interrupted".
std::unique_ptr<Database> SqliteWorkerDatabase();

// A worker is msgpeer started by serve with this first argument.
extern const char kWorkerArgument[];
int RunSqliteWorker(int argc, char** argv);

#endif

// SQLite's worker processes: every client's statement runs in one of them,
// so that one past its time can be stopped for good.
#ifndef MSGPEER_SQLITE_WORKERS_H
#define MSGPEER_SQLITE_WORKERS_H

#include "msgpeer/backend/backend.h"

#include <memory>
#include <string>

// Notes where msgpeer's own file is, from the name it was started with
// (argv[0]), for a system where the workers cannot find it otherwise.
// Called first in main.
void NoteProgram(const char* argv0);

// Where the workers' starter reports a worker that could not start, with
// why, from a thread of its own, for as long as serve runs: at start-up,
// and whenever it starts one again in the place of one that was stopped.
typedef void (*WorkerNotes)(const std::string& note);

// Starts the worker processes that run every client's statements on file,
// count at most at once (0: one per CPU), and waits until they have started.
// Returns their number, or 0 and sets *error.
int StartSqliteWorkers(const std::string& file, bool writable, int count, WorkerNotes notes,
                       std::string* error);

// Runs a request's statements in a worker once the workers run (several
// only when writable, as one transaction; no transaction control), and
// answers within StatementSeconds() of the call: a statement still running
// then is stopped, answering StatementTimedOut(). It is stopped too once
// client has gone.
// serve calls it from no more threads at once than there are workers, so a
// worker is free at once, unless one is being started in the place of one
// that was stopped.
Answer RunSqliteStatement(const std::string& sql, ClientWatch* client);

// How a worker's run ended.
enum class WorkerEnd {
    kDone,        // serve closed its end: no more statements come
    kNotServe,    // it was not serve that started it
    kBroken,      // the exchange with serve broke
    kUnavailable, // this build has no SQLite
};

// A worker is msgpeer started by serve with this first argument; it
// answers one statement at a time until serve closes its end or ends.
const char kWorkerArgument[] = "--sqlite-worker";
WorkerEnd RunSqliteWorker(int argc, char** argv);

#endif

// A build without SQLite: msgpeer serves scripted answers only.
#include "msgpeer/common/texts.h"
#include "msgpeer/sqlite/sqlite.h"
#include "msgpeer/sqlite/workers.h"

// Satisfies sqlite.h and workers.h without SQLite: calls that can fail name --sqlite as not built
// in, the others do nothing or return a constant.
bool SqliteAvailable() { return false; }

std::unique_ptr<SqliteFile> OpenSqlite(const std::string&, bool, std::string* error) {
    *error = NotInBuild("--sqlite");
    return nullptr;
}

void NoteProgram(const char*) {}

int StartSqliteWorkers(const std::string&, bool, int, WorkerNotes, std::string* error) {
    *error = NotInBuild("--sqlite");
    // Zero workers means failure, with the cause in *error.
    return 0;
}

Answer RunSqliteStatement(const std::string&, ClientWatch*) {
    return ErrorAnswer(NotInBuild("--sqlite"));
}

WorkerEnd RunSqliteWorker(int, char**) { return WorkerEnd::kUnavailable; }

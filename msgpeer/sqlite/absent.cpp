// A build without SQLite: msgpeer serves scripted answers only.
#include "msgpeer/sqlite/sqlite.h"
#include "msgpeer/sqlite/workers.h"
#include "msgpeer/common/tool.h"

bool SqliteAvailable() { return false; }

std::unique_ptr<SqliteFile> OpenSqlite(const std::string&, bool, std::string* error) {
    *error = "--sqlite is not available in this build";
    return nullptr;
}

void NoteProgram(const char*) {}

int StartSqliteWorkers(const std::string&, bool, int, std::string* error) {
    *error = "--sqlite is not available in this build";
    return 0;
}

Answer RunSqliteStatement(const std::string&, ClientWatch*) {
    return ErrorAnswer("--sqlite is not available in this build");
}

const char kWorkerArgument[] = "--sqlite-worker";

int RunSqliteWorker(int, char**) {
    Complain("--sqlite is not available in this build");
    return kExitTrouble;
}

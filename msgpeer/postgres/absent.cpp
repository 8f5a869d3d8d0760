// A build without libpq: msgpeer serve has no --postgres.
#include "msgpeer/postgres/postgres.h"

#include "msgpeer/common/texts.h"

// Answers the whole --postgres interface with refusals, so callers link and run without libpq:
// StartPostgres and OpenPostgres return null with a message in their error string, and no state is
// kept.
bool PostgresAvailable() { return false; }

std::shared_ptr<PostgresBackend> StartPostgres(const std::string&, bool, bool, PostgresNoteSink,
                                               std::string*, std::string* error) {
    *error = NotInBuild("--postgres");
    return nullptr;
}

std::unique_ptr<Database> OpenPostgres(PostgresBackend&, const PostgresLogin&, std::string* why,
                                       std::string*) {
    *why = NotInBuild("--postgres");
    return nullptr;
}

int PostgresServerSlots(const PostgresBackend&) { return 0; }

bool LoginProofsAvailable() { return false; }
// Nothing is stored, so HasLoginProof stays false even right after this call.
void KeepLoginProof(const PostgresLogin&, uint64_t, uint64_t) {}
bool HasLoginProof(const PostgresLogin&, uint64_t) { return false; }
void DropLoginProof(const PostgresLogin&) {}

// A build without libpq: msgpeer serve has no --postgres.
#include "msgpeer/postgres/postgres.h"

#include "msgpeer/common/texts.h"

bool PostgresAvailable() { return false; }

bool StartPostgres(const std::string&, bool, bool, std::string* error) {
    *error = NotInBuild("--postgres");
    return false;
}

std::unique_ptr<Database> OpenPostgres(const PostgresLogin&, std::string* why, std::string*) {
    *why = NotInBuild("--postgres");
    return nullptr;
}

int PostgresServerSlots() { return 0; }

bool LoginProofsAvailable() { return false; }
void KeepLoginProof(const PostgresLogin&, uint64_t, uint64_t) {}
bool HasLoginProof(const PostgresLogin&, uint64_t) { return false; }
void DropLoginProof(const PostgresLogin&) {}

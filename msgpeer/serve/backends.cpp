// The one file of serve that names its backends: each call goes straight
// to SQLite's or PostgreSQL's own.
#include "msgpeer/serve/backends.h"

#include "msgpeer/postgres/postgres.h"
#include "msgpeer/sqlite/sqlite.h"
#include "msgpeer/sqlite/workers.h"

#include <utility>

// PostgreSQL's backend, once started.
class StartedBackend {
  public:
    // Takes over the caller's share by move, so wrapping the backend adds no owner.
    explicit StartedBackend(std::shared_ptr<PostgresBackend> backend)
        : postgres(std::move(backend)) {}
    // Not null in an object made by StartPostgres below, which is why the calls that dereference
    // it do so without a check.
    std::shared_ptr<PostgresBackend> postgres;
};

namespace {

// Copies the strings rather than moving them: the Login is const here, and its destructor still
// wipes its own password.
void ToPostgres(const Login& from, PostgresLogin* to) {
    to->user = from.user;
    to->password = from.password;
    to->database = from.database;
}

// Holds no state of its own: the proofs are kept behind free functions, so all instances see the
// same ones and destroying an instance drops none.
class PostgresProofs : public LoginProofs {
  public:
    // now_ms must come from the same clock as the times given to Keep, or expiry means nothing.
    bool Proves(const Login& login, uint64_t now_ms) override {
        PostgresLogin pg;
        ToPostgres(login, &pg);
        return HasLoginProof(pg, now_ms);
    }
    void Keep(const Login& login, uint64_t now_ms, uint64_t until_ms) override {
        PostgresLogin pg;
        ToPostgres(login, &pg);
        KeepLoginProof(pg, now_ms, until_ms);
    }
    void Drop(const Login& login) override {
        PostgresLogin pg;
        ToPostgres(login, &pg);
        DropLoginProof(pg);
    }
};

} // namespace

namespace backends {

// The leading :: is essential here: without it the name would resolve to this very function, which
// would then call itself without end.
bool SqliteAvailable() { return ::SqliteAvailable(); }

bool PostgresAvailable() { return ::PostgresAvailable(); }

bool LoginProofsAvailable() { return ::LoginProofsAvailable(); }

// Only a trial: the database opened is a temporary, closed again before this returns, and just the
// success is reported.
bool OpenSqlite(const std::string& file, bool writable, std::string* why) {
    return ::OpenSqlite(file, writable, why) != nullptr;
}

int StartSqliteWorkers(const std::string& file, bool writable, int count, WorkerNotes notes,
                       std::string* why) {
    return ::StartSqliteWorkers(file, writable, count, notes, why);
}

Answer RunSqliteStatement(const std::string& sql, ClientWatch* client) {
    return ::RunSqliteStatement(sql, client);
}

std::shared_ptr<StartedBackend> StartPostgres(const std::string& conninfo, bool writable,
                                              bool own_role, NoteSink note, std::string* warning,
                                              std::string* why) {
    std::shared_ptr<PostgresBackend> backend =
        ::StartPostgres(conninfo, writable, own_role, std::move(note), warning, why);
    // A failed start stays a null pointer instead of becoming a wrapper around one, so the
    // caller's test of the result works.
    if (!backend)
        return nullptr;
    return std::make_shared<StartedBackend>(std::move(backend));
}

int PostgresServerSlots(const StartedBackend& backend) {
    // A const shared_ptr still yields a non-const backend, so const on the parameter protects only
    // the wrapper.
    return ::PostgresServerSlots(*backend.postgres);
}

std::unique_ptr<Database> OpenPostgres(StartedBackend& backend, const Login& login,
                                       std::string* why, std::string* note) {
    PostgresLogin pg;
    ToPostgres(login, &pg);
    return ::OpenPostgres(*backend.postgres, pg, why, note);
}

std::unique_ptr<LoginProofs> PostgresLoginProofs() {
    return std::unique_ptr<LoginProofs>(new PostgresProofs());
}

} // namespace backends

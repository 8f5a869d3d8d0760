// PostgreSQL behind serve, through libpq: the start-up checks, and a
// database session for each protocol login.
#ifndef MSGPEER_POSTGRES_POSTGRES_H
#define MSGPEER_POSTGRES_POSTGRES_H

#include "msgpeer/backend/backend.h"
#include "platform/secret.h"

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <string>

// Whether this build can serve from PostgreSQL.
bool PostgresAvailable();

// Where the backend's warnings go while it runs (a statement given up, a
// prepared transaction rolled back): one line each, without its line end.
// Called from any thread, the backend's own among them.
using PostgresNoteSink = std::function<void(const std::string& line)>;

// What every session of --postgres is opened from (see backend_state.h):
// serve keeps it from the start-up on, and hands it to every call below.
class PostgresBackend;

// The start-up of --postgres: parses the connection string (which must hold
// no password), takes PGPASSWORD out of the environment, checks that the
// server answers and, when own_role (--user), that the connection string's
// role logs in. note takes the warnings from then on. *warning is set to a
// line for the console (what the role may do), or left empty. On failure
// returns null and sets *error.
std::shared_ptr<PostgresBackend> StartPostgres(const std::string& conninfo, bool writable,
                                               bool own_role, PostgresNoteSink note,
                                               std::string* warning, std::string* error);

// The connections the server takes for roles that are no superuser
// (max_connections less superuser_reserved_connections), as the last
// session opened read them; 0 before the first.
int PostgresServerSlots(const PostgresBackend& backend);

// What a protocol login carries to the database.
struct PostgresLogin {
    std::string user;
    std::string password;
    std::string database;
    ~PostgresLogin() { plat_wipe(&password[0], password.size()); }
};

// Opens the session for one login: the client's own (pass-through) or the
// connection string's role (--user). On failure returns null and sets *why,
// a text for serve's console that never holds the password. *note is set to
// a warning for the console (what the role may do that a rollback does not
// undo, and the REVOKE that takes it away; that a request's RAISE may write
// the server's log, and the statements that stop it), or left empty.
std::unique_ptr<Database> OpenPostgres(PostgresBackend& backend, const PostgresLogin& login,
                                       std::string* why, std::string* note);

// --login-cache: proofs of the logins that PostgreSQL accepted, so that the
// same login again needs no new backend until its proof expires. A proof is
// a keyed hash (HMAC-SHA-256) of the role, database and password, salted,
// under a key drawn at random by this process; it lives in memory alone and
// is never written anywhere. At most one proof for each role and database:
// the latest accepted. Called from one thread.
bool LoginProofsAvailable();
// Keeps the proof of a login accepted at now_ms until until_ms.
void KeepLoginProof(const PostgresLogin& login, uint64_t now_ms, uint64_t until_ms);
// Whether login matches the proof kept for its role and database, unexpired.
bool HasLoginProof(const PostgresLogin& login, uint64_t now_ms);
// Drops the proof of its role and database: PostgreSQL refused a login.
void DropLoginProof(const PostgresLogin& login);

#endif

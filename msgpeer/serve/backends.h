// What serve needs of its backends, named without them: whether this build
// has each, their start-up, a session opened for a login, the proofs of
// accepted logins, and SQLite's workers. serve/backends.cpp binds these to
// SQLite and PostgreSQL; nothing else in serve names either.
#ifndef MSGPEER_SERVE_BACKENDS_H
#define MSGPEER_SERVE_BACKENDS_H

#include "msgpeer/backend/backend.h"
#include "platform/secret.h"

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>

// What a protocol login carries to a backend: its role, password and
// database. The password is wiped as the login goes.
struct Login {
    std::string user;
    std::string password;
    std::string database;
    ~Login() { plat_wipe(&password[0], password.size()); }
};

// --login-cache's proofs of the logins that the backend accepted: a login
// that matches one, unexpired, joins its pool without a new check. Called
// from one thread.
class LoginProofs {
  public:
    virtual ~LoginProofs() = default;
    // Whether login matches the proof kept for its role and database,
    // unexpired at now_ms.
    virtual bool Proves(const Login& login, uint64_t now_ms) = 0;
    // Keeps the proof of a login accepted at now_ms until until_ms.
    virtual void Keep(const Login& login, uint64_t now_ms, uint64_t until_ms) = 0;
    // Drops the proof of its role and database: the backend refused a login.
    virtual void Drop(const Login& login) = 0;
};

// A database backend once started, as serve keeps it from its start-up on:
// what each of its sessions is opened from. Known by name in backends.cpp
// alone.
class StartedBackend;

namespace backends {

// Where a backend's warnings go while it runs: one console line each,
// without its line end. Called from any thread.
using NoteSink = std::function<void(const std::string& line)>;

// Whether this build can serve each.
bool SqliteAvailable();
bool PostgresAvailable();
bool LoginProofsAvailable();

// --sqlite: whether file opens (read-only unless writable); else sets *why.
bool OpenSqlite(const std::string& file, bool writable, std::string* why);
// Where a worker that could not start is reported, with why, from a thread
// of its own, for as long as serve runs.
typedef void (*WorkerNotes)(const std::string& note);
// Starts the SQLite workers (count at most; 0: one per CPU): their number,
// or 0 with *why set.
int StartSqliteWorkers(const std::string& file, bool writable, int count, WorkerNotes notes,
                       std::string* why);
// Runs one statement on a worker, from a thread of serve's; stopped once
// client has gone.
Answer RunSqliteStatement(const std::string& sql, ClientWatch* client);

// --postgres: the start-up checks of the connection string and its server,
// and the backend that every session is opened from; null with *why set.
// note takes its warnings from then on; *warning is set to a line for the
// console, or left empty.
std::shared_ptr<StartedBackend> StartPostgres(const std::string& conninfo, bool writable,
                                              bool own_role, NoteSink note, std::string* warning,
                                              std::string* why);
// The connections the server takes beside its superusers' (0 before the
// first session opened).
int PostgresServerSlots(const StartedBackend& backend);
// Opens a session for a login (an empty one: the connection string's
// role); null with *why set. *note: a line for the console, or empty.
std::unique_ptr<Database> OpenPostgres(StartedBackend& backend, const Login& login,
                                       std::string* why, std::string* note);
// The proofs of --login-cache, as the backend keeps them.
std::unique_ptr<LoginProofs> PostgresLoginProofs();

} // namespace backends

#endif

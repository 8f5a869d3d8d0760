// The start-up of --postgres, in the order it runs: the role's secret
// taken out of the environment, the connection string parsed, the server
// asked whether it answers, and with --user the role's own login tried.
#include "msgpeer/postgres/postgres.h"

#include "msgpeer/common/answer.h"
#include "msgpeer/common/limits.h"
#include "msgpeer/common/texts.h"
#include "msgpeer/postgres/backend_state.h"
#include "msgpeer/postgres/keywords.h"
#include "msgpeer/postgres/messages.h"

#include "platform/secret.h"

#include <libpq-fe.h>

#include <string.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// Read once, then gone from the environment: a client never logs in with
// serve's secret, and only --user mode uses it.
bool TakeRoleSecret(PostgresBackend* backend, std::string* error) {
    char secret[kSecretMax + 1];
    int secret_len = plat_take_secret_env("PGPASSWORD", secret, sizeof secret);
    if (secret_len >= (int)sizeof secret) {
        plat_wipe(secret, sizeof secret);
        *error = "PGPASSWORD is longer than " + std::to_string(kSecretMax) + " characters";
        return false;
    }
    if (backend->own_role && secret_len > 0)
        backend->role_secret.assign(secret, (size_t)secret_len);
    plat_wipe(secret, sizeof secret);
    return true;
}

// The connection string's values, which must hold no password: anyone may
// read it in the process list.
bool ParseConnectionString(const std::string& conninfo, PostgresBackend* backend,
                           std::string* error) {
    char* parse_error = nullptr;
    PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &parse_error);
    if (opts == nullptr) {
        // libpq's message may quote a piece of the text, and a malformed
        // text may hold a password.
        std::string why = parse_error != nullptr ? FirstLine(parse_error) : kOutOfMemory;
        PQfreemem(parse_error);
        bool may_hold_secret = conninfo.find('@') != std::string::npos ||
                               conninfo.find("pass") != std::string::npos ||
                               conninfo.find("PASS") != std::string::npos;
        *error = "--postgres: the connection string does not parse" +
                 (may_hold_secret ? std::string() : ": " + Rendered(why, 0));
        return false;
    }
    bool has_password = false;
    for (PQconninfoOption* o = opts; o->keyword != nullptr; o++) {
        if (o->val == nullptr)
            continue;
        if (strcmp(o->keyword, "password") == 0) {
            has_password = true;
            continue;
        }
        backend->conninfo.emplace_back(o->keyword, o->val);
        if (strcmp(o->keyword, "dbname") == 0)
            backend->dbname = o->val;
    }
    PQconninfoFree(opts);
    if (has_password) {
        *error = "--postgres: the connection string holds a password, which anyone may read "
                 "in the process list; give it in PGPASSWORD or a password file instead";
        return false;
    }
    return true;
}

// Whether this libpq takes a connection keyword.
bool KnowsKeyword(const char* keyword) {
    PQconninfoOption* opts = PQconndefaults();
    bool found = false;
    for (PQconninfoOption* o = opts; o != nullptr && o->keyword != nullptr; o++)
        found = found || strcmp(o->keyword, keyword) == 0;
    PQconninfoFree(opts);
    return found;
}

// Why no server answers a ping, as psql says it: libpq's first line of a
// connection attempt names the host and port it tried ("connection to
// server at "127.0.0.1", port 5433 failed: Connection refused").
std::string Unreachable(const Keywords& k) {
    PGconn* conn = Connect(k);
    std::string why = conn != nullptr ? FirstLine(PQerrorMessage(conn)) : std::string();
    PQfinish(conn);
    if (why.empty())
        return "no server answers at the address of the connection string";
    return Rendered(why, 0);
}

bool ServerAnswers(const PostgresBackend& backend, std::string* error) {
    Keywords k = SessionKeywords(backend);
    std::vector<const char*> keys, values;
    k.Arrays(&keys, &values);
    switch (PQpingParams(keys.data(), values.data(), 0)) {
    case PQPING_OK:
        return true;
    case PQPING_REJECT:
        *error = "--postgres: the server rejects connections (starting up or shutting down?)";
        return false;
    case PQPING_NO_ATTEMPT:
        *error = "--postgres: the connection string names no server that can be tried";
        return false;
    default:
        *error = "--postgres: " + Unreachable(k);
        return false;
    }
}

// --user: the role every client will use must log in now, not at the first
// client.
bool RoleLogsIn(PostgresBackend* backend, std::string* warning, std::string* error) {
    PostgresLogin none;
    std::string why, note;
    std::unique_ptr<Database> session = OpenPostgres(*backend, none, &why, &note);
    if (!session) {
        *error = "--postgres: the role of the connection string cannot log in: " + why;
        return false;
    }
    if (!note.empty())
        *warning = "--postgres: " + note;
    return true;
}

} // namespace

bool PostgresAvailable() { return true; }

std::shared_ptr<PostgresBackend> StartPostgres(const std::string& conninfo, bool writable,
                                               bool own_role, PostgresNoteSink note,
                                               std::string* warning, std::string* error) {
    std::shared_ptr<PostgresBackend> backend = std::make_shared<PostgresBackend>();
    backend->writable = writable;
    backend->own_role = own_role;
    backend->note = note ? std::move(note) : [](const std::string&) {};
    if (!TakeRoleSecret(backend.get(), error) ||
        !ParseConnectionString(conninfo, backend.get(), error))
        return nullptr;
    backend->require_auth = KnowsKeyword("require_auth");
    if (!ServerAnswers(*backend, error))
        return nullptr;
    if (own_role && !RoleLogsIn(backend.get(), warning, error))
        return nullptr;
    backend->started = true;
    return backend;
}

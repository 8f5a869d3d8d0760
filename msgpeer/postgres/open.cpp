// Each protocol login opens a database session of its own: the client's own
// login, or the role of the connection string with --user. Read-only, a
// role that a read-only transaction cannot hold back is refused.
#include "msgpeer/postgres/postgres.h"

#include "msgpeer/common/answer.h"
#include "msgpeer/common/limits.h"
#include "msgpeer/common/statement_time.h"
#include "msgpeer/common/texts.h"
#include "msgpeer/postgres/backend_state.h"
#include "msgpeer/postgres/keywords.h"
#include "msgpeer/postgres/libpq_reads.h"
#include "msgpeer/postgres/messages.h"
#include "msgpeer/postgres/roles.h"
#include "msgpeer/postgres/session.h"

#include <libpq-fe.h>

#include <stdint.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace {

// A file name that can never exist: a path below a character device.
const char kNoFile[] = "/dev/null/none";

// Opens a session from k and checks that it is in, as the login it was
// meant to be; quiet_log adds the log level that no RAISE reaches. A
// setting given as the connection starts is what RESET ALL and DISCARD ALL
// return to, so no request undoes it for the next; PostgreSQL refuses the
// login when the role may not set it. On failure returns null and sets
// *why.
PGconn* Dial(const PostgresBackend& backend, const Keywords& k, bool quiet_log, std::string* why) {
    Keywords with = k;
    if (quiet_log)
        with.Set("options", with.Get("options") + " -c log_min_messages=" + kQuietLogLevel);
    PGconn* conn = Connect(with);
    if (conn == nullptr) {
        *why = kOutOfMemory;
        return nullptr;
    }
    PQsetNoticeProcessor(conn, DropNotice, nullptr);
    if (PQstatus(conn) != CONNECTION_OK) {
        *why = ConsoleText(PQerrorMessage(conn));
        PQfinish(conn);
        return nullptr;
    }
    if (!backend.own_role && !PQconnectionUsedPassword(conn)) {
        *why = "the server let the session in without its password";
        PQfinish(conn);
        return nullptr;
    }
    return conn;
}

// When the backend of a session started, as the exact number of seconds
// since the epoch: with its pid it names that one backend, never a later
// one that got the same pid. Empty when it cannot be read. Read beside it:
// the connections the server takes for roles that are no superuser, and
// the statement that closes what extensions of this database keep beyond
// DISCARD ALL (see SessionLinks).
struct BackendFacts {
    std::string start;
    int slots = 0;
    std::string links;
};

// The reset of the connections that dblink and postgres_fdw keep open in a
// backend, whatever a client named them, each in the schema its extension
// lives in; empty when the database has neither. A failure (dblink's
// unnamed connection that is not there) is dropped.
std::string SessionLinks(const std::string& dblink, const std::string& fdw) {
    std::string body;
    if (!dblink.empty())
        body += "perform " + dblink + ".dblink_disconnect(c) from pg_catalog.unnest(" + dblink +
                ".dblink_get_connections()) c; begin perform " + dblink +
                ".dblink_disconnect(); exception when others then null; end; ";
    if (!fdw.empty())
        body += "perform " + fdw + ".postgres_fdw_disconnect_all(); ";
    return body.empty() ? body : "do $$ begin " + body + "end $$";
}

BackendFacts ReadBackendFacts(PGconn* conn) {
    PGresult* r = PQexec(
        conn, "select extract(epoch from a.backend_start)::text, "
              "pg_catalog.current_setting('max_connections')::int - "
              "pg_catalog.current_setting('superuser_reserved_connections')::int, "
              "(select pg_catalog.quote_ident(n.nspname) from pg_catalog.pg_extension e join "
              "pg_catalog.pg_namespace n on n.oid = e.extnamespace where e.extname = 'dblink'), "
              "(select pg_catalog.quote_ident(n.nspname) from pg_catalog.pg_extension e join "
              "pg_catalog.pg_namespace n on n.oid = e.extnamespace "
              "where e.extname = 'postgres_fdw') "
              "from pg_catalog.pg_stat_activity a where a.pid = pg_catalog.pg_backend_pid()");
    BackendFacts facts;
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1) {
        if (!PQgetisnull(r, 0, 0))
            facts.start = PQgetvalue(r, 0, 0);
        facts.slots = atoi(PQgetvalue(r, 0, 1));
        facts.links = SessionLinks(PQgetvalue(r, 0, 2), PQgetvalue(r, 0, 3));
    }
    PQclear(r);
    return facts;
}

// The keywords of one login's session. On failure returns false and sets
// *why.
bool LoginKeywords(const PostgresBackend& backend, const PostgresLogin& login, Keywords* k,
                   std::string* why) {
    *k = SessionKeywords(backend);
    if (backend.own_role) {
        if (!backend.role_secret.empty())
            k->Set("password", backend.role_secret);
    } else {
        // The client's own login, and nothing of serve's: libpq fills an
        // empty value from the environment or a password file, so an empty
        // one is never tried, and every source of a credential of serve's
        // is pointed at nothing.
        if (login.user.empty() || login.password.empty()) {
            *why = "an empty user name or password";
            return false;
        }
        k->Set("user", login.user);
        k->Set("password", login.password);
        k->Set("passfile", kNoFile);
        k->Set("sslcert", kNoFile);
        k->Set("sslkey", kNoFile);
        k->Set("gssencmode", "disable");
        if (backend.require_auth)
            k->Set("require_auth", "password,md5,scram-sha-256");
    }
    // A database of the client's choice, else the connection string's, else
    // libpq's default, the user's name (never PGDATABASE in pass-through).
    if (!login.database.empty())
        k->Set("dbname", login.database);
    else if (!backend.own_role && backend.dbname.empty())
        k->Set("dbname", login.user);
    // The program is named per request (see ForProgram): a session is
    // shared by the clients of its role.
    return true;
}

// Read-only, a role that may set the log level gets it from the start of
// its session, once a login of it has shown that it may. Returns null and
// sets *why on failure.
PGconn* DialAsLastFound(PostgresBackend& backend, const std::string& quiet_key, const Keywords& k,
                        std::string* why) {
    bool quiet = !backend.writable && backend.QuietRole(quiet_key);
    PGconn* conn = Dial(backend, k, quiet, why);
    if (conn == nullptr && quiet && why->find("log_min_messages") != std::string::npos) {
        // The grant is gone since (the message names the parameter in any
        // language): the session opens as for any role. Any other failure,
        // a wrong password among them, leaves what the last accepted login
        // found.
        backend.MarkQuietRole(quiet_key, false);
        conn = Dial(backend, k, false, why);
    }
    return conn;
}

// Read-only: a role that a read-only transaction cannot hold back is
// refused, and one that may set the log level is opened again at the
// quiet level. *conn may be replaced; on failure it is closed and null,
// and *why is set. *note gets what the console should know of the role.
bool CheckReadOnlyRole(PostgresBackend& backend, const std::string& quiet_key, const Keywords& k,
                       PGconn** conn, std::string* why, std::string* note) {
    std::string forbidden = ForbiddenRole(*conn);
    if (!forbidden.empty()) {
        *why = forbidden;
        PQfinish(*conn);
        *conn = nullptr;
        return false;
    }
    LogFacts log = ReadLogFacts(*conn);
    std::string log_advice;
    if (!log.quiet && log.may_set) {
        // Opened before serve knew: once more, at the quiet level.
        PQfinish(*conn);
        backend.MarkQuietRole(quiet_key, true);
        *conn = Dial(backend, k, true, why);
        if (*conn == nullptr) {
            backend.MarkQuietRole(quiet_key, false);
            return false;
        }
    } else if (!log.quiet) {
        backend.MarkQuietRole(quiet_key, false);
        log_advice = QuietLogAdvice(log);
    }
    // With --user the role is the same for every login: the start-up has
    // said it once.
    if (!(backend.own_role && backend.started)) {
        *note = WritesOutsideAdvice(*conn);
        if (!log_advice.empty())
            *note += std::string(note->empty() ? "" : "; ") + log_advice;
        if (!note->empty() && !backend.RoleNoteDue(*note))
            note->clear();
    }
    return true;
}

} // namespace

Keywords SessionKeywords(const PostgresBackend& backend) {
    Keywords k;
    k.pairs = backend.conninfo;
    std::string options = k.Get("options");
    if (!options.empty())
        options += ' ';
    options += "-c statement_timeout=" + std::to_string(StatementMs()) +
               " -c bytea_output=hex -c client_connection_check_interval=" +
               std::to_string(kClientCheckMs);
    if (!backend.writable)
        options += " -c default_transaction_read_only=on";
    k.Set("options", options);
    k.Set("client_encoding", "UTF8");
    k.Set("fallback_application_name", "msgpeer");
    if (k.Get("connect_timeout").empty())
        k.Set("connect_timeout", kConnectTimeout);
    return k;
}

bool PostgresBackend::QuietRole(const std::string& role) const {
    std::lock_guard<std::mutex> hold(quiet_mu_);
    return quiet_roles_.count(role) > 0;
}

void PostgresBackend::MarkQuietRole(const std::string& role, bool quiet) {
    std::lock_guard<std::mutex> hold(quiet_mu_);
    if (quiet)
        quiet_roles_.insert(role);
    else
        quiet_roles_.erase(role);
}

bool PostgresBackend::RoleNoteDue(const std::string& note) {
    uint64_t now = (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                       .count();
    std::lock_guard<std::mutex> hold(notes_mu_);
    return notes_.Due(note, now);
}

int PostgresServerSlots(const PostgresBackend& backend) { return backend.server_slots.load(); }

std::unique_ptr<Database> OpenPostgres(PostgresBackend& backend, const PostgresLogin& login,
                                       std::string* why, std::string* note) {
    Keywords k;
    if (!LoginKeywords(backend, login, &k, why))
        return nullptr;
    const std::string quiet_key = backend.own_role ? std::string() : login.user;
    PGconn* conn = DialAsLastFound(backend, quiet_key, k, why);
    if (conn == nullptr)
        return nullptr;
    if (!backend.writable && !CheckReadOnlyRole(backend, quiet_key, k, &conn, why, note))
        return nullptr;
    if (backend.own_role && !backend.started && !MayEndBackends(conn))
        *note += std::string(note->empty() ? "" : "; ") +
                 "the role may not run pg_terminate_backend, so a statement that serve gives up "
                 "is left to stop by itself once its backend finds serve gone "
                 "(client_connection_check_interval)";
    BackendFacts facts = ReadBackendFacts(conn);
    if (facts.slots > 0)
        backend.server_slots = facts.slots;
    if (PQenterPipelineMode(conn) != 1) {
        *why = ConsoleText(PQerrorMessage(conn));
        PQfinish(conn);
        return nullptr;
    }
    if (!LibpqReadsCounted() && !backend.reads_warned.exchange(true))
        backend.note(ReadsUncountedNote());
    return NewPostgresSession(conn, facts.start, facts.links, backend.writable, backend.note);
}

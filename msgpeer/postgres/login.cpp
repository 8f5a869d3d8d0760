// Who reaches the PostgreSQL server through serve: the start-up checks of
// --postgres, and each protocol login, which opens a database session of
// its own: the client's own login, or the role of the connection string
// with --user. Read-only, a role that a read-only transaction cannot hold
// back is refused.
#include "msgpeer/postgres/postgres.h"

#include "msgpeer/common/answer.h"
#include "msgpeer/common/limits.h"
#include "msgpeer/common/tool.h"
#include "msgpeer/postgres/keywords.h"
#include "msgpeer/postgres/messages.h"
#include "msgpeer/postgres/roles.h"
#include "msgpeer/postgres/session.h"

#include "platform/secret.h"

#include <libpq-fe.h>

#include <stdlib.h>
#include <string.h>

#include <atomic>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

// A file name that can never exist: a path below a character device.
const char kNoFile[] = "/dev/null/none";

// What every session is opened from; fixed at start-up.
struct PostgresConfig {
    std::vector<std::pair<std::string, std::string>> conninfo; // as parsed, no password
    std::string dbname;                                        // the connection string's, or empty
    bool writable = false;
    bool own_role = false;     // --user: sessions use the connection string's role
    std::string role_secret;   // that role's password, from PGPASSWORD; may be empty
    bool require_auth = false; // this libpq knows require_auth
    bool started = false;      // the start-up's own checks are done
};

PostgresConfig gConfig;
// Read-only: the roles whose sessions open with the quiet log level, as
// their last login found that they may set it (with --user the
// connection string's role, as "", an empty name that no login has). A
// role lands here only once PostgreSQL accepted its login, so the set
// holds real roles alone.
std::mutex gQuietMutex;
std::set<std::string> gQuietRoles;

bool QuietRole(const std::string& role) {
    std::lock_guard<std::mutex> hold(gQuietMutex);
    return gQuietRoles.count(role) > 0;
}

void MarkQuietRole(const std::string& role, bool quiet) {
    std::lock_guard<std::mutex> hold(gQuietMutex);
    if (quiet)
        gQuietRoles.insert(role);
    else
        gQuietRoles.erase(role);
}
// The connections the server takes for roles that are no superuser, as the
// last session opened read them; 0 until then.
std::atomic<int> gServerSlots{0};

// Whether this libpq takes a connection keyword.
bool KnowsKeyword(const char* keyword) {
    PQconninfoOption* opts = PQconndefaults();
    bool found = false;
    for (PQconninfoOption* o = opts; o != nullptr && o->keyword != nullptr; o++)
        found = found || strcmp(o->keyword, keyword) == 0;
    PQconninfoFree(opts);
    return found;
}

// The connection string's values and serve's own settings for every
// session: the statement limit, bytea in hex, UTF-8.
Keywords SessionKeywords() {
    Keywords k;
    k.pairs = gConfig.conninfo;
    std::string options = k.Get("options");
    if (!options.empty())
        options += ' ';
    options += "-c statement_timeout=" + std::to_string(kSessionStatementMs) +
               " -c bytea_output=hex -c client_connection_check_interval=" +
               std::to_string(kClientCheckMs);
    if (!gConfig.writable)
        options += " -c default_transaction_read_only=on";
    k.Set("options", options);
    k.Set("client_encoding", "UTF8");
    k.Set("fallback_application_name", "msgpeer");
    if (k.Get("connect_timeout").empty())
        k.Set("connect_timeout", kConnectTimeout);
    return k;
}

// Opens a session from k and checks that it is in, as the login it was
// meant to be; quiet_log adds the log level that no RAISE reaches. A
// setting given as the connection starts is what RESET ALL and DISCARD ALL
// return to, so no request undoes it for the next; PostgreSQL refuses the
// login when the role may not set it. On failure returns null and sets
// *why.
PGconn* Dial(const Keywords& k, bool quiet_log, std::string* why) {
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
    if (!gConfig.own_role && !PQconnectionUsedPassword(conn)) {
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

} // namespace

bool PostgresAvailable() { return true; }

int PostgresServerSlots() { return gServerSlots.load(); }

bool StartPostgres(const std::string& conninfo, bool writable, bool own_role, std::string* error) {
    gConfig = PostgresConfig();
    {
        std::lock_guard<std::mutex> hold(gQuietMutex);
        gQuietRoles.clear();
    }
    gConfig.writable = writable;
    gConfig.own_role = own_role;
    // Read once, then gone from the environment: a client never logs in
    // with serve's secret, and only --user mode uses it.
    char secret[kSecretMax + 1];
    int secret_len = plat_take_secret_env("PGPASSWORD", secret, sizeof secret);
    if (secret_len >= (int)sizeof secret) {
        plat_wipe(secret, sizeof secret);
        *error = "PGPASSWORD is longer than " + std::to_string(kSecretMax) + " characters";
        return false;
    }
    if (own_role && secret_len > 0)
        gConfig.role_secret.assign(secret, (size_t)secret_len);
    plat_wipe(secret, sizeof secret);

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
        gConfig.conninfo.emplace_back(o->keyword, o->val);
        if (strcmp(o->keyword, "dbname") == 0)
            gConfig.dbname = o->val;
    }
    PQconninfoFree(opts);
    if (has_password) {
        *error = "--postgres: the connection string holds a password, which anyone may read "
                 "in the process list; give it in PGPASSWORD or a password file instead";
        return false;
    }
    gConfig.require_auth = KnowsKeyword("require_auth");

    Keywords k = SessionKeywords();
    std::vector<const char*> keys, values;
    k.Arrays(&keys, &values);
    switch (PQpingParams(keys.data(), values.data(), 0)) {
    case PQPING_OK:
        break;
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

    if (own_role) {
        // The role every client will use must log in now, not at the first
        // client.
        PostgresLogin none;
        std::string why, note;
        std::unique_ptr<Database> session = OpenPostgres(none, &why, &note);
        if (!session) {
            *error = "--postgres: the role of the connection string cannot log in: " + why;
            return false;
        }
        if (!note.empty())
            Complain("--postgres: " + note);
    }
    gConfig.started = true;
    return true;
}

std::unique_ptr<Database> OpenPostgres(const PostgresLogin& login, std::string* why,
                                       std::string* note) {
    Keywords k = SessionKeywords();
    if (gConfig.own_role) {
        if (!gConfig.role_secret.empty())
            k.Set("password", gConfig.role_secret);
    } else {
        // The client's own login, and nothing of serve's: libpq fills an
        // empty value from the environment or a password file, so an empty
        // one is never tried, and every source of a credential of serve's
        // is pointed at nothing.
        if (login.user.empty() || login.password.empty()) {
            *why = "an empty user name or password";
            return nullptr;
        }
        k.Set("user", login.user);
        k.Set("password", login.password);
        k.Set("passfile", kNoFile);
        k.Set("sslcert", kNoFile);
        k.Set("sslkey", kNoFile);
        k.Set("gssencmode", "disable");
        if (gConfig.require_auth)
            k.Set("require_auth", "password,md5,scram-sha-256");
    }
    // A database of the client's choice, else the connection string's, else
    // libpq's default, the user's name (never PGDATABASE in pass-through).
    if (!login.database.empty())
        k.Set("dbname", login.database);
    else if (!gConfig.own_role && gConfig.dbname.empty())
        k.Set("dbname", login.user);
    // The program is named per request (see ForProgram): a session is
    // shared by the clients of its role.

    // Read-only, a role that may set the log level gets it from the start
    // of its session, once a login of it has shown that it may.
    const std::string quiet_key = gConfig.own_role ? std::string() : login.user;
    bool quiet = !gConfig.writable && QuietRole(quiet_key);
    PGconn* conn = Dial(k, quiet, why);
    if (conn == nullptr && quiet && why->find("log_min_messages") != std::string::npos) {
        // The grant is gone since (the message names the parameter in any
        // language): the session opens as for any role. Any other failure,
        // a wrong password among them, leaves what the last accepted login
        // found.
        MarkQuietRole(quiet_key, false);
        conn = Dial(k, false, why);
    }
    if (conn == nullptr)
        return nullptr;
    if (!gConfig.writable) {
        std::string forbidden = ForbiddenRole(conn);
        if (!forbidden.empty()) {
            *why = forbidden;
            PQfinish(conn);
            return nullptr;
        }
        LogFacts log = ReadLogFacts(conn);
        std::string log_advice;
        if (!log.quiet && log.may_set) {
            // Opened before serve knew: once more, at the quiet level.
            PQfinish(conn);
            MarkQuietRole(quiet_key, true);
            conn = Dial(k, true, why);
            if (conn == nullptr) {
                MarkQuietRole(quiet_key, false);
                return nullptr;
            }
        } else if (!log.quiet) {
            MarkQuietRole(quiet_key, false);
            log_advice = QuietLogAdvice(log);
        }
        // With --user the role is the same for every login: the start-up
        // has said it once.
        if (!(gConfig.own_role && gConfig.started)) {
            *note = WritesOutsideAdvice(conn);
            if (!log_advice.empty())
                *note += std::string(note->empty() ? "" : "; ") + log_advice;
        }
    }
    if (gConfig.own_role && !gConfig.started && !MayEndBackends(conn))
        *note += std::string(note->empty() ? "" : "; ") +
                 "the role may not run pg_terminate_backend, so a statement that serve gives up "
                 "is left to stop by itself once its backend finds serve gone "
                 "(client_connection_check_interval)";
    BackendFacts facts = ReadBackendFacts(conn);
    if (facts.slots > 0)
        gServerSlots = facts.slots;
    if (PQenterPipelineMode(conn) != 1) {
        *why = ConsoleText(PQerrorMessage(conn));
        PQfinish(conn);
        return nullptr;
    }
    return NewPostgresSession(conn, facts.start, facts.links, gConfig.writable);
}

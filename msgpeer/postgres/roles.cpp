// What a role may do on the server.
#include "msgpeer/postgres/roles.h"

#include "msgpeer/common/answer.h"
#include "msgpeer/postgres/messages.h"

#include <string.h>

namespace {

// Functions of the server that act outside the transaction, so that a
// rollback does not undo them: pg_logical_emit_message writes WAL (one
// read-only request could write gigabytes), the others reach the whole
// server. Roles get only the first by default.
const char* const kWritesOutside[] = {"pg_logical_emit_message",
                                      "pg_switch_wal",
                                      "pg_create_restore_point",
                                      "pg_stat_reset",
                                      "pg_stat_reset_shared",
                                      "pg_stat_reset_single_table_counters",
                                      "pg_stat_reset_single_function_counters",
                                      "pg_stat_reset_slru",
                                      "pg_stat_reset_replication_slot",
                                      "pg_reload_conf",
                                      "pg_rotate_logfile",
                                      "pg_promote",
                                      "pg_log_backend_memory_contexts"};
// The roles that reach the server's files or programs.
const char* const kServerRoles[] = {"pg_execute_server_program", "pg_read_server_files",
                                    "pg_write_server_files"};

} // namespace

const char kQuietLogLevel[] = "fatal";

std::string ForbiddenRole(PGconn* conn) {
    const char* super = PQparameterStatus(conn, "is_superuser");
    if (super != nullptr && strcmp(super, "on") == 0)
        return "the role is a superuser, which no read-only transaction holds back";
    // Every role it is a member of, however (the role itself, roles it may
    // SET ROLE to, those it holds with ADMIN OPTION, which makes it a member
    // too): what any of them may do, the login may do. CREATEROLE is as bad
    // as the server roles: on PostgreSQL 15 such a role grants itself any
    // role but a superuser, over a connection of its own (dblink) that no
    // read-only transaction holds back, and its open sessions have the new
    // rights at once.
    PGresult* r = PQexecParams(conn,
                               "select r.rolname, r.rolsuper, r.rolcreaterole, "
                               "r.rolname = current_user from pg_catalog.pg_roles r "
                               "where pg_catalog.pg_has_role(r.oid, 'MEMBER') "
                               "order by r.rolname = current_user desc, r.rolname",
                               0, nullptr, nullptr, nullptr, nullptr, 0);
    std::string why;
    if (PQresultStatus(r) != PGRES_TUPLES_OK) {
        why = "its roles could not be checked: " + ConsoleText(PQresultErrorMessage(r));
    } else {
        for (int row = 0; row < PQntuples(r) && why.empty(); row++) {
            std::string name = PQgetvalue(r, row, 0);
            bool own = strcmp(PQgetvalue(r, row, 3), "t") == 0;
            if (strcmp(PQgetvalue(r, row, 1), "t") == 0)
                why = "the role is a member of the superuser " + Rendered(name, 0);
            else if (strcmp(PQgetvalue(r, row, 2), "t") == 0)
                why = std::string(own ? "the role has CREATEROLE"
                                      : "the role is a member of " + Rendered(name, 0) +
                                            ", which has CREATEROLE") +
                      ", so it may grant itself any role but a superuser, "
                      "pg_execute_server_program among them, over a connection of its own "
                      "that no read-only transaction holds back";
            for (const char* role : kServerRoles) {
                if (why.empty() && name == role)
                    why = "the role is a member of " + name +
                          ", which no read-only transaction holds back";
            }
        }
    }
    PQclear(r);
    return why;
}

LogFacts ReadLogFacts(PGconn* conn) {
    // has_parameter_privilege is new in PostgreSQL 15, as the grant it asks
    // about: before it only a superuser sets the level.
    const char* sql = PQserverVersion(conn) >= 150000
                          ? "select pg_catalog.current_setting('log_min_messages'), "
                            "pg_catalog.quote_ident(current_user), "
                            "pg_catalog.has_parameter_privilege('log_min_messages', 'SET')"
                          : "select pg_catalog.current_setting('log_min_messages'), "
                            "pg_catalog.quote_ident(current_user), false";
    PGresult* r = PQexec(conn, sql);
    LogFacts facts;
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1) {
        facts.read = true;
        std::string level = PQgetvalue(r, 0, 0);
        facts.quiet = level == "fatal" || level == "panic";
        facts.role = PQgetvalue(r, 0, 1);
        facts.may_set = strcmp(PQgetvalue(r, 0, 2), "t") == 0;
    }
    PQclear(r);
    return facts;
}

std::string QuietLogAdvice(const LogFacts& facts) {
    if (!facts.read)
        return "its log level could not be checked, so a request's RAISE may write the "
               "server's log without bound";
    if (facts.quiet)
        return "";
    std::string role = Rendered(facts.role, 0);
    return "a request's RAISE writes the server's log, without bound (log_min_messages), and "
           "the role may not set it; a superuser may run: ALTER ROLE " +
           role + " SET log_min_messages = " + kQuietLogLevel +
           " (which the role cannot change), or GRANT SET ON PARAMETER log_min_messages TO " +
           role + " (serve then sets it for each session, though a request may set it back)";
}

// An empty result means the query ran and found nothing; a failed query returns its error as text
// instead.
std::string WritesOutsideAdvice(PGconn* conn) {
    std::string names;
    for (const char* name : kWritesOutside)
        names += std::string(names.empty() ? "" : ",") + name;
    // Points into names, which must stay unchanged until the query returns.
    const char* values[] = {names.c_str()};
    // The array travels as one comma-joined parameter, split again by the server. A name this
    // server lacks simply matches no row. The regprocedure text carries argument types, as in
    // pg_catalog.pg_switch_wal(), so overloads come as separate rows and REVOKE can tell them
    // apart.
    PGresult* r = PQexecParams(conn,
                               "select 'pg_catalog.' || p.oid::pg_catalog.regprocedure::text "
                               "from pg_catalog.pg_proc p "
                               "where p.pronamespace = 'pg_catalog'::pg_catalog.regnamespace "
                               "and p.proname = any(pg_catalog.string_to_array($1, ',')) "
                               "and pg_catalog.has_function_privilege(p.oid, 'EXECUTE') "
                               "order by 1",
                               1, nullptr, values, nullptr, nullptr, 0);
    if (PQresultStatus(r) != PGRES_TUPLES_OK) {
        std::string why = "the functions it may run could not be checked: " +
                          ConsoleText(PQresultErrorMessage(r));
        // The message belongs to r, so why is built before this.
        PQclear(r);
        return why;
    }
    std::string found;
    for (int row = 0; row < PQntuples(r); row++)
        found += std::string(row > 0 ? ", " : "") + PQgetvalue(r, row, 0);
    PQclear(r);
    if (found.empty())
        return "";
    return "the role may run " + Rendered(found, 0) +
           ", which act outside the transaction, so that no rollback undoes them (the first "
           "writes WAL, without bound); a superuser may take that away with: REVOKE EXECUTE ON "
           "FUNCTION " +
           Rendered(found, 0) + " FROM PUBLIC (and from any role granted it)";
}

// bool_or folds all signatures into one row. With no such function that row is null, which
// PQgetvalue gives as an empty string, hence false.
bool MayEndBackends(PGconn* conn) {
    PGresult* r = PQexec(conn, "select pg_catalog.bool_or(pg_catalog.has_function_privilege(p.oid, "
                               "'EXECUTE')) from pg_catalog.pg_proc p "
                               "where p.pronamespace = 'pg_catalog'::pg_catalog.regnamespace "
                               "and p.proname = 'pg_terminate_backend'");
    // The order matters: the value is read only once a row is known to exist. A failed query
    // counts as no.
    bool may = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 &&
               strcmp(PQgetvalue(r, 0, 0), "t") == 0;
    PQclear(r);
    return may;
}

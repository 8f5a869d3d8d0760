// msgpeer serve: answers authentication and SQL requests, every connection
// held by one event loop, with bounds on how many connections there are, how
// long a login and a record may take, and how fast a password can be guessed.
// This is its start: the checks of its options, the backend's start and the
// listener.
#include "msgpeer/serve/serve.h"

#include "msgpeer/common/limits.h"
#include "msgpeer/common/net.h"
#include "msgpeer/common/statement_time.h"
#include "msgpeer/common/texts.h"
#include "msgpeer/common/tool.h"
#include "msgpeer/serve/backends.h"
#include "msgpeer/serve/core/config.h"
#include "msgpeer/serve/io/loop.h"

#include "message/records.h"

#include "platform/accept.h"
#include "platform/console.h"
#include "platform/secret.h"

#include <string.h>

#include <algorithm>
#include <string>

namespace {

// The password of --user, as the environment gave it.
struct Password {
    bool set = false; // the variable was there
    size_t len = 0;   // its length (more than the buffer holds when it did not fit)
};

// The start-up checks: each refusal names what is wrong, never a password.
// Returns false and sets *why on a refusal.
bool CheckOptions(const ServeOptions& o, const Password& password, std::string* why) {
    if (o.user.size() > AUTH_USER_MAX) {
        *why = LongerThan("--user", AUTH_USER_MAX, "characters");
    } else if (!o.user.empty() && (!password.set || password.len == 0)) {
        *why = "--user needs the password in " + std::string(kPasswordVariable);
    } else if (!o.user.empty() && password.len > AUTH_PASSWORD_MAX) {
        *why = LongerThan(kPasswordVariable, AUTH_PASSWORD_MAX, "characters");
    } else if (!o.sqlite.empty() && !backends::SqliteAvailable()) {
        *why = NotInBuild("--sqlite");
    } else if (!o.postgres.empty() && !backends::PostgresAvailable()) {
        *why = NotInBuild("--postgres");
    } else if (o.writable && o.sqlite.empty() && o.postgres.empty()) {
        *why = "--writable needs --sqlite or --postgres";
    } else if (!o.sqlite.empty() && o.user.empty()) {
        *why = "--sqlite needs --user: a database is never served without authentication";
    } else if (o.auth_reply.size() > AUTH_RES_TEXT_MAX) {
        *why = LongerThan("--auth-reply", AUTH_RES_TEXT_MAX, "characters");
    } else if (o.auth_reply == kDenied) {
        *why = "--auth-reply cannot be \"" + std::string(kDenied) +
               "\": clients take that for a refusal";
    } else if (o.sql_reply.size() > SQL_RES_TEXT_MAX) {
        *why = LongerThan("--sql-reply", SQL_RES_TEXT_MAX, "characters");
    } else if (o.login_cache > 0 && !o.user.empty()) {
        *why = "--login-cache is for pass-through logins: with --user, serve checks each login "
               "itself";
    } else if (o.login_cache > 0 && !backends::LoginProofsAvailable()) {
        *why = NotInBuild("--login-cache") + " (it needs OpenSSL's libcrypto)";
    } else {
        return true;
    }
    return false;
}

// --sqlite: the file opens, and its workers start. Sets *workers to their
// number.
bool StartSqlite(const ServeOptions& opts, int* workers, std::string* why) {
    std::string error;
    if (!backends::OpenSqlite(opts.sqlite, opts.writable, &error)) {
        *why = "cannot serve " + opts.sqlite + ": " + error;
        return false;
    }
    // A worker that cannot start, then or later, is a line of its own.
    *workers = backends::StartSqliteWorkers(
        opts.sqlite, opts.writable, opts.workers,
        [](const std::string& note) { plat_printf("msgpeer: %s\n", note.c_str()); }, &error);
    if (*workers == 0) {
        *why = "cannot serve " + opts.sqlite + ": no SQLite worker could start: " + error;
        return false;
    }
    plat_printf("msgpeer runs SQLite statements in %d worker processes\n", *workers);
    return true;
}

// --postgres: the server answers, and the pools' sizes are settled in
// cfg.
bool StartPostgres(const ServeOptions& opts, ServeConfig* cfg, std::string* why) {
    std::string warning;
    // The backend's warnings while it runs, each a console line.
    backends::NoteSink note = [](const std::string& line) { plat_printf("%s\n", line.c_str()); };
    cfg->postgres = backends::StartPostgres(opts.postgres, opts.writable, !opts.user.empty(), note,
                                            &warning, why);
    if (!cfg->postgres)
        return false;
    if (!warning.empty())
        Complain(warning);
    if (opts.pool_size == 0)
        cfg->opts.pool_size = kPoolPerCpu * CpuCount();
    plat_printf("msgpeer shares PostgreSQL sessions among the clients of each %s: at most "
                "%d for each, %d in all, each closed after %d s idle\n",
                opts.user.empty() ? "role and database" : "serve (--user)", cfg->opts.pool_size,
                cfg->opts.pool_max, cfg->opts.pool_idle);
    if (opts.login_cache > 0)
        plat_printf("msgpeer lets a login that PostgreSQL accepted in again for %d s without "
                    "a new check (--login-cache): a password changed meanwhile is honoured "
                    "after that\n",
                    opts.login_cache);
    return true;
}

// The backend behind serve, when there is one. Sets *workers to SQLite's.
bool StartBackend(const ServeOptions& opts, ServeConfig* cfg, int* workers, std::string* why) {
    if (!opts.sqlite.empty() && !StartSqlite(opts, workers, why))
        return false;
    if (!opts.postgres.empty() && !StartPostgres(opts, cfg, why))
        return false;
    return true;
}

// The listener, bound to --address and --port (where *local is set to what
// it listens on) and listening.
bool OpenListener(const ServeOptions& opts, plat_socket* listener, Endpoint* local,
                  std::string* why) {
    // localhost is the IPv4 loopback, as a client that resolves it tries
    // among its addresses.
    std::string address = opts.address == "localhost" ? "127.0.0.1" : opts.address;
    if (!ParseNumericAddress(address, opts.port, local)) {
        *why =
            "--address " + Rendered(opts.address, 0) + " is no IPv4 or IPv6 address, nor localhost";
        return false;
    }
    if (plat_socket_startup() != 0) {
        *why = kSocketLayerFailed;
        return false;
    }
    *listener = plat_socket_open(local->addr.ss_family, SOCK_STREAM, 0);
    if (*listener == PLAT_INVALID_SOCKET) {
        *why = "cannot listen on " + AddressText(local->addr) + ": " +
               SocketErrorText(plat_socket_error());
        return false;
    }
    plat_listener_options(*listener);
    if (local->addr.ss_family == AF_INET6) {
        // An IPv6 address listens for IPv6 alone, on every platform alike.
        int on = 1;
        setsockopt(*listener, IPPROTO_IPV6, IPV6_V6ONLY, (const char*)&on, sizeof on);
    }
    if (bind(*listener, (struct sockaddr*)&local->addr, local->len) == PLAT_SOCKET_ERROR ||
        listen(*listener, plat_listen_backlog()) == PLAT_SOCKET_ERROR) {
        *why = "cannot listen on " + AddressText(local->addr) + ": " +
               SocketErrorText(plat_socket_error());
        plat_close_socket(*listener);
        return false;
    }
    plat_socklen len = sizeof local->addr;
    getsockname(*listener, (struct sockaddr*)&local->addr, &len);
    return true;
}

// Without --max-connections: as many as the descriptors allow, beside
// those kept for the rest.
void FitConnections(const ServeOptions& opts, ServeConfig* cfg) {
    if (opts.max_connections != 0)
        return;
    cfg->opts.max_connections = kMaxConnections;
    long limit = plat_descriptor_limit();
    long reserve = std::min(limit / kDescriptorReserveShare, (long)kDescriptorReserve);
    if (limit >= 0 && limit - reserve < kMaxConnections) {
        cfg->opts.max_connections = limit - reserve > 1 ? (int)(limit - reserve) : 1;
        plat_printf("msgpeer takes at most %d connections at once: its descriptor limit is "
                    "%ld\n",
                    cfg->opts.max_connections, limit);
    } else {
        plat_printf("msgpeer takes at most %d connections at once\n", cfg->opts.max_connections);
    }
}

} // namespace

int RunServe(const ServeOptions& opts) {
    // The password leaves the environment before anything else happens, so
    // that neither what the system shows of this process nor any program it
    // starts holds it; from then on it lives in cfg alone.
    // cfg lives as long as the threads that read it: the process ends
    // without running its destructor.
    static ServeConfig cfg;
    char password[sizeof cfg.password];
    const int taken = plat_take_secret_env(kPasswordVariable, password, sizeof password);
    Password given;
    given.set = taken >= 0;
    given.len = taken > 0 ? (size_t)taken : 0;
    plat_keep_memory_private();
    std::string why;
    if (!CheckOptions(opts, given, &why)) {
        plat_wipe(password, sizeof password);
        Complain(why);
        return kExitTrouble;
    }
    cfg.opts = opts;
    SetStatementSeconds(opts.statement_timeout);
    if (!opts.user.empty()) { // else there is nothing to check it against
        memcpy(cfg.password, password, sizeof password);
        cfg.password_len = given.len;
    }
    plat_wipe(password, sizeof password);

    int workers = 0;
    if (!StartBackend(opts, &cfg, &workers, &why)) {
        Complain(why);
        return kExitTrouble;
    }
    plat_socket listener = PLAT_INVALID_SOCKET;
    Endpoint local;
    if (!OpenListener(opts, &listener, &local, &why)) {
        Complain(why);
        return kExitTrouble;
    }
    FitConnections(opts, &cfg);
    plat_printf("msgpeer listening on %s\n", AddressText(local.addr).c_str());
    ServeLoop(listener, cfg, workers);
    plat_close_socket(listener);
    Complain("the listener failed; no more connections can be accepted");
    return kExitTrouble;
}

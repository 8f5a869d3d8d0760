// msgpeer serve: answers authentication and SQL requests, every connection
// held by one event loop, with bounds on how many connections there are, how
// long a login and a record may take, and how fast a password can be guessed.
// This is its start: the checks of its options, the backend's start and the
// listener.
#include "msgpeer/serve/serve.h"

#include "msgpeer/common/net.h"
#include "msgpeer/common/statement_time.h"
#include "msgpeer/common/texts.h"
#include "msgpeer/common/tool.h"
#include "msgpeer/postgres/postgres.h"
#include "msgpeer/serve/config.h"
#include "msgpeer/serve/io/loop.h"
#include "msgpeer/sqlite/sqlite.h"
#include "msgpeer/sqlite/workers.h"

#include "message/records.h"

#include "platform/accept.h"
#include "platform/console.h"
#include "platform/secret.h"

#include <string.h>

#include <string>
#include <thread>

namespace {

// The start-up checks: each refusal names what is wrong, never a password.
// password_len is -1 when the variable is not set.
bool Refused(const ServeOptions& o, int password_len) {
    const char* why = nullptr;
    std::string text;
    if (o.user.size() > AUTH_USER_MAX) {
        text = LongerThan("--user", AUTH_USER_MAX, "characters");
        why = text.c_str();
    } else if (!o.user.empty() && password_len <= 0) {
        text = "--user needs the password in " + std::string(kPasswordVariable);
        why = text.c_str();
    } else if (!o.user.empty() && (size_t)password_len > AUTH_PASSWORD_MAX) {
        text = LongerThan(kPasswordVariable, AUTH_PASSWORD_MAX, "characters");
        why = text.c_str();
    } else if (!o.sqlite.empty() && !SqliteAvailable()) {
        text = NotInBuild("--sqlite");
        why = text.c_str();
    } else if (!o.postgres.empty() && !PostgresAvailable()) {
        text = NotInBuild("--postgres");
        why = text.c_str();
    } else if (o.writable && o.sqlite.empty() && o.postgres.empty()) {
        why = "--writable needs --sqlite or --postgres";
    } else if (!o.sqlite.empty() && o.user.empty()) {
        why = "--sqlite needs --user: a database is never served without authentication";
    } else if (o.auth_reply.size() > AUTH_RES_TEXT_MAX) {
        text = LongerThan("--auth-reply", AUTH_RES_TEXT_MAX, "characters");
        why = text.c_str();
    } else if (o.auth_reply == kDenied) {
        text = "--auth-reply cannot be \"" + std::string(kDenied) +
               "\": clients take that for a refusal";
        why = text.c_str();
    } else if (o.sql_reply.size() > SQL_RES_TEXT_MAX) {
        text = LongerThan("--sql-reply", SQL_RES_TEXT_MAX, "characters");
        why = text.c_str();
    } else if (o.login_cache > 0 && !o.user.empty()) {
        why = "--login-cache is for pass-through logins: with --user, serve checks each login "
              "itself";
    } else if (o.login_cache > 0 && !LoginProofsAvailable()) {
        text = NotInBuild("--login-cache") + " (it needs OpenSSL's libcrypto)";
        why = text.c_str();
    }
    if (why != nullptr) {
        Complain(why);
        return true;
    }
    return false;
}

} // namespace

int RunServe(const ServeOptions& opts) {
    // The password leaves the environment before anything else happens, so
    // that neither what the system shows of this process nor any program it
    // starts holds it; from then on it lives in cfg alone.
    // cfg lives as long as the threads that read it: the process ends
    // without running its destructor.
    static ServeConfig cfg;
    int workers = 0;
    char password[sizeof cfg.password];
    int password_len = plat_take_secret_env(kPasswordVariable, password, sizeof password);
    plat_keep_memory_private();
    if (Refused(opts, password_len)) {
        plat_wipe(password, sizeof password);
        return kExitTrouble;
    }
    cfg.opts = opts;
    SetStatementSeconds(opts.statement_timeout);
    if (!opts.user.empty()) { // else there is nothing to check it against
        memcpy(cfg.password, password, sizeof password);
        cfg.password_len = (size_t)password_len;
    }
    plat_wipe(password, sizeof password);
    if (!opts.sqlite.empty()) {
        std::string error;
        if (!OpenSqlite(opts.sqlite, opts.writable, &error)) {
            Complain("cannot serve " + opts.sqlite + ": " + error);
            return kExitTrouble;
        }
        // A worker that cannot start, then or later, is a line of its own.
        workers = StartSqliteWorkers(
            opts.sqlite, opts.writable, opts.workers,
            [](const std::string& note) { plat_printf("msgpeer: %s\n", note.c_str()); }, &error);
        if (workers == 0) {
            Complain("cannot serve " + opts.sqlite + ": no SQLite worker could start: " + error);
            return kExitTrouble;
        }
        plat_printf("msgpeer runs SQLite statements in %d worker processes\n", workers);
    }
    if (!opts.postgres.empty()) {
        std::string warning, error;
        // The backend's warnings while it runs, each a console line.
        PostgresNoteSink note = [](const std::string& line) { plat_printf("%s\n", line.c_str()); };
        cfg.postgres =
            StartPostgres(opts.postgres, opts.writable, !opts.user.empty(), note, &warning, &error);
        if (!cfg.postgres) {
            Complain(error);
            return kExitTrouble;
        }
        if (!warning.empty())
            Complain(warning);
        if (opts.pool_size == 0) {
            unsigned cpus = std::thread::hardware_concurrency();
            cfg.opts.pool_size = kPoolPerCpu * (cpus > 0 ? (int)cpus : 1);
        }
        plat_printf("msgpeer shares PostgreSQL sessions among the clients of each %s: at most "
                    "%d for each, %d in all, each closed after %d s idle\n",
                    opts.user.empty() ? "role and database" : "serve (--user)", cfg.opts.pool_size,
                    cfg.opts.pool_max, cfg.opts.pool_idle);
        if (opts.login_cache > 0)
            plat_printf("msgpeer lets a login that PostgreSQL accepted in again for %d s without "
                        "a new check (--login-cache): a password changed meanwhile is honoured "
                        "after that\n",
                        opts.login_cache);
    }

    // localhost is the IPv4 loopback, as a client that resolves it tries
    // among its addresses.
    Endpoint local;
    std::string address = opts.address == "localhost" ? "127.0.0.1" : opts.address;
    if (!ParseNumericAddress(address, opts.port, &local)) {
        Complain("--address " + Rendered(opts.address, 0) +
                 " is no IPv4 or IPv6 address, nor localhost");
        return kExitTrouble;
    }
    if (plat_socket_startup() != 0) {
        Complain(kSocketLayerFailed);
        return kExitTrouble;
    }
    plat_socket listener = plat_socket_open(local.addr.ss_family, SOCK_STREAM, 0);
    if (listener == PLAT_INVALID_SOCKET) {
        Complain("cannot listen on " + AddressText(local.addr) + ": " +
                 SocketErrorText(plat_socket_error()));
        return kExitTrouble;
    }
    plat_listener_options(listener);
    if (local.addr.ss_family == AF_INET6) {
        // An IPv6 address listens for IPv6 alone, on every platform alike.
        int on = 1;
        setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, (const char*)&on, sizeof on);
    }
    if (bind(listener, (struct sockaddr*)&local.addr, local.len) == PLAT_SOCKET_ERROR ||
        listen(listener, plat_listen_backlog()) == PLAT_SOCKET_ERROR) {
        Complain("cannot listen on " + AddressText(local.addr) + ": " +
                 SocketErrorText(plat_socket_error()));
        plat_close_socket(listener);
        return kExitTrouble;
    }
    if (opts.max_connections == 0) {
        // As many as the descriptors allow, beside those kept for the rest.
        cfg.opts.max_connections = kMaxConnections;
        long limit = plat_descriptor_limit();
        long reserve = limit / 4 < kDescriptorReserve ? limit / 4 : kDescriptorReserve;
        if (limit >= 0 && limit - reserve < kMaxConnections) {
            cfg.opts.max_connections = limit - reserve > 1 ? (int)(limit - reserve) : 1;
            plat_printf("msgpeer takes at most %d connections at once: its descriptor limit is "
                        "%ld\n",
                        cfg.opts.max_connections, limit);
        } else {
            plat_printf("msgpeer takes at most %d connections at once\n", cfg.opts.max_connections);
        }
    }
    plat_socklen len = sizeof local.addr;
    getsockname(listener, (struct sockaddr*)&local.addr, &len);
    plat_printf("msgpeer listening on %s\n", AddressText(local.addr).c_str());
    ServeLoop(listener, cfg, workers);
    plat_close_socket(listener);
    Complain("the listener failed; no more connections can be accepted");
    return kExitTrouble;
}

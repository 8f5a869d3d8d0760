// msgpeer serve: answers authentication and SQL requests, each connection on
// a thread of its own, with bounds on how many connections there are, how
// long a login and a record may take, and how fast a password can be guessed.
#include "msgpeer/msgpeer.h"

#include "message/message.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <string>

namespace {

// A connection must log in within this many seconds, or --idle-timeout when
// that is shorter.
const int kLoginSeconds = 10;
// At most this many connections wait for their login at once; more are
// turned away. With the delay of a denial, this bounds how fast passwords
// can be guessed, however many connections a peer opens.
const int kMaxWaitingForLogin = 256;
// How long a new connection may wait for a place among those when they are
// all taken, before it is turned away: clients that connect and log in at
// once, a few hundred together, all get in.
const int kWaitingGraceMs = 500;
// A denied login is answered after this long; a correct one at once.
const int kDeniedDelayMs = 1000;
// After a last answer, what the client had already sent is read and dropped
// for at most this long and this much, so that it reads the answer, not a
// reset.
const int kDrainMs = 2000;
const size_t kDrainMax = 64 * 1024;

// What every connection reads; fixed before the first one is accepted.
struct ServeConfig {
    ServeOptions opts;
    char password[33]; // with --user; never copied anywhere else
    size_t password_len;
};

// The connections that have a thread, and of those the ones that have not
// logged in yet: the accept loop reads them, the threads count themselves
// out.
std::atomic<int> g_open{0};
std::atomic<int> g_waiting{0};

// One accepted connection, handed to its thread.
struct Connection {
    plat_socket sock;
    std::string peer;
    const ServeConfig* cfg;
    unsigned long long accepted_ms; // on plat_monotonic_ms's clock
    bool waiting;                   // counted in g_waiting
};

// Compares a received text field with an expected text in time that does
// not depend on where they differ. want is shorter than the field; the bytes
// after the field's terminating zero carry no meaning and are not compared.
bool FieldMatches(const char* field, size_t width, const char* want, size_t want_len) {
    unsigned diff = 0;
    bool ended = false;
    for (size_t i = 0; i < width; i++) {
        unsigned char got = ended ? 0 : (unsigned char)field[i];
        ended = ended || got == 0;
        unsigned char expected = i < want_len ? (unsigned char)want[i] : 0;
        diff |= (unsigned)(got ^ expected);
    }
    return diff == 0;
}

// The login check, on an authentication request as it lies in rec: its
// fields are read where they are, never copied.
bool Accepts(const ServeConfig& cfg, const char* rec) {
    if (cfg.opts.user.empty())
        return true;
    // Both fields are compared whatever the first gives: no early way out.
    bool user = FieldMatches(rec + offsetof(auth_req_msg, db_user), sizeof(auth_req_msg::db_user),
                             cfg.opts.user.data(), cfg.opts.user.size());
    bool password = FieldMatches(rec + offsetof(auth_req_msg, password),
                                 sizeof(auth_req_msg::password), cfg.password, cfg.password_len);
    return user & password;
}

// Opens the database session of a login, from the authentication request
// as it lies in rec.
bool OpenSession(const char* rec, std::unique_ptr<Database>* db, std::string* why,
                 std::string* note) {
    PostgresLogin login;
    login.user = FieldText(rec + offsetof(auth_req_msg, db_user), sizeof(auth_req_msg::db_user));
    login.password =
        FieldText(rec + offsetof(auth_req_msg, password), sizeof(auth_req_msg::password));
    login.database =
        FieldText(rec + offsetof(auth_req_msg, db_name), sizeof(auth_req_msg::db_name));
    login.program =
        FieldText(rec + offsetof(auth_req_msg, program_name), sizeof(auth_req_msg::program_name));
    *db = OpenPostgres(login, why, note);
    return *db != nullptr;
}

const char* WhyClosed(int result) {
    switch (result) {
    case MSG_RECV_CLOSED:
        return "the peer closed";
    case MSG_RECV_UNKNOWN:
        return "a record of no known type";
    case MSG_RECV_CUT:
        return "the peer closed within a record";
    default:
        return "the connection failed";
    }
}

bool SendSqlRecord(const Connection& c, const std::string& answer) {
    _vho_sql_res_msg res;
    if (fnBUILD_SQL_RES(&res, answer.c_str()) != 1)
        return false; // never: every answer is made to fit
    return fnSendRecord(c.sock, &res, (int)sizeof res) == 1;
}

bool SendSqlAnswer(const Connection& c, const std::string& answer) {
    bool sent = SendSqlRecord(c, answer);
    bool error = answer.compare(0, 7, "error: ") == 0;
    plat_printf("answer to %s: %s, %zu characters\n", c.peer.c_str(),
                error ? "sql error" : "sql rows", answer.size());
    return sent;
}

bool SendAuthAnswer(const Connection& c, const std::string& answer, bool accepted) {
    _vho_auth_res_msg res;
    if (fnBUILD_AUTH_RES(&res, answer.c_str()) != 1)
        return false;
    bool sent = fnSendRecord(c.sock, &res, (int)sizeof res) == 1;
    plat_printf("answer to %s: authentication %s\n", c.peer.c_str(),
                accepted ? "accepted" : "denied");
    return sent;
}

// The seconds a connection has for its login.
int LoginSeconds(const ServeOptions& opts) {
    return opts.idle_timeout < kLoginSeconds ? opts.idle_timeout : kLoginSeconds;
}

// Receives the next request into buf. Its first byte must come within
// --idle-timeout of the last answer, and the whole record within
// --idle-timeout of its first byte, however the peer spaces its bytes.
// Before the login, all of it must have come by login_by. Returns the type,
// or 0 with *why set.
int NextRequest(const Connection& c, bool logged_in, unsigned long long login_by, char* buf,
                int size, std::string* why) {
    const int idle_seconds = c.cfg->opts.idle_timeout;
    int left = idle_seconds * 1000;
    if (!logged_in) {
        unsigned long long now = plat_monotonic_ms();
        left = now < login_by ? (int)(login_by - now) : 0;
    }
    const std::string too_late =
        "no login within " + std::to_string(LoginSeconds(c.cfg->opts)) + " seconds";
    int ready = plat_wait_readable(c.sock, left);
    if (ready == 0) {
        *why = logged_in ? "silent for " + std::to_string(idle_seconds) + " seconds" : too_late;
        return 0;
    }
    if (ready < 0) {
        *why = WhyClosed(MSG_RECV_FAILED);
        return 0;
    }
    if (!logged_in) {
        unsigned long long now = plat_monotonic_ms();
        left = now < login_by ? (int)(login_by - now) : 0;
    }
    int type = fnRecvRecordWithin(c.sock, buf, size, left);
    if (type == MSG_RECV_TIMEOUT)
        *why = logged_in ? "a record not whole within " + std::to_string(idle_seconds) +
                               " seconds of its first byte"
                         : too_late;
    else if (type <= 0)
        *why = WhyClosed(type);
    return type > 0 ? type : 0;
}

// Closes a connection right after its last answer so that the client reads
// that answer, not a reset: the sending side is shut first, and what the
// client had already sent is read and dropped until it closes too, for a
// bounded time and amount. What is dropped may hold a password.
void CloseAfterAnswer(plat_socket s) {
    plat_shutdown_send(s);
    char scratch[4096];
    size_t drained = 0;
    const unsigned long long until = plat_monotonic_ms() + kDrainMs;
    for (;;) {
        unsigned long long now = plat_monotonic_ms();
        if (now >= until || drained >= kDrainMax || plat_wait_readable(s, (int)(until - now)) != 1)
            break;
        int n = (int)recv(s, scratch, (int)sizeof scratch, 0);
        if (n <= 0)
            break;
        drained += (size_t)n;
    }
    plat_wipe(scratch, sizeof scratch);
    plat_close_socket(s);
}

// Counts a connection out of those that wait for their login.
void LeaveWaiting(Connection* c) {
    if (c->waiting) {
        c->waiting = false;
        g_waiting--;
    }
}

// Serves one connection: a login, then any number of requests, until the
// peer closes, goes silent, is too slow, is denied or stops speaking the
// client's side.
void Serve(Connection* c) {
    const ServeConfig& cfg = *c->cfg;
    const unsigned long long login_by =
        c->accepted_ms + (unsigned long long)LoginSeconds(cfg.opts) * 1000;
    bool authenticated = false;
    bool answered_last = false; // the close follows an answer: let the client read it
    std::unique_ptr<Database> db;
    std::string reason_text;
    const char* reason = nullptr;
    char buf[MSG_RECORD_MAX_SIZE];

    while (reason == nullptr) {
        int type = NextRequest(*c, authenticated, login_by, buf, (int)sizeof buf, &reason_text);
        if (type == 0) {
            reason = reason_text.c_str();
        } else if (type == AUTH_REQ_MSG_TYPE) {
            fnMSG_TYPE(buf);
            // A later request is checked again, and a denied one undoes the
            // earlier acceptance before the connection goes.
            authenticated = Accepts(cfg, buf);
            if (!cfg.opts.postgres.empty()) {
                // The session of an earlier login goes first: a new one
                // replaces it, a denied one ends the connection.
                db.reset();
                std::string why, note;
                if (authenticated)
                    authenticated = OpenSession(buf, &db, &why, &note);
                if (!authenticated && !why.empty())
                    plat_printf("login from %s denied: %s\n", c->peer.c_str(), why.c_str());
                if (authenticated && !note.empty())
                    plat_printf("login from %s: %s\n", c->peer.c_str(), note.c_str());
            }
            plat_wipe(buf, sizeof buf);
            if (!authenticated) {
                plat_sleep_ms(kDeniedDelayMs);
                SendAuthAnswer(*c, "denied", false);
                reason = "authentication denied";
                answered_last = true;
            } else {
                LeaveWaiting(c);
                if (!SendAuthAnswer(*c, cfg.opts.auth_reply, true))
                    reason = "the answer could not be sent";
            }
        } else if (type == SQL_REQ_MSG_TYPE && !authenticated) {
            // Before the login a request gets its answer and one console
            // line, the close, and nothing more: no dump.
            SendSqlRecord(*c, "error: not authenticated");
            reason = "an SQL request before the login";
            answered_last = true;
        } else if (type == SQL_REQ_MSG_TYPE) {
            fnMSG_TYPE(buf);
            const char* text = buf + offsetof(sql_req_msg, rtn_data);
            std::string answer;
            ClientWatch watch;
            watch.sock = c->sock;
            if (!cfg.opts.postgres.empty()) {
                answer = db->Run(FieldText(text, sizeof(sql_req_msg::rtn_data)), &watch);
                if (db->Lost())
                    reason = "the database session was lost";
            } else if (cfg.opts.sqlite.empty()) {
                answer = cfg.opts.sql_reply;
            } else {
                if (!db)
                    db = SqliteWorkerDatabase();
                answer = db->Run(FieldText(text, sizeof(sql_req_msg::rtn_data)), &watch);
            }
            if (watch.gone)
                reason = "the peer went away during its statement, which was stopped";
            else if (!SendSqlAnswer(*c, answer) && reason == nullptr)
                reason = "the answer could not be sent";
        } else {
            // Types 2 and 4 are what this end sends: the peer is no client.
            reason = "a response record from the peer";
        }
    }
    plat_wipe(buf, sizeof buf); // the last record received goes with it
    if (answered_last)
        CloseAfterAnswer(c->sock);
    else
        plat_close_socket(c->sock);
    // Counted out before the line, so that whoever reads it may connect again.
    LeaveWaiting(c);
    g_open--;
    plat_printf("connection from %s closed: %s\n", c->peer.c_str(), reason);
}

plat_thread_result PLAT_THREAD_API ConnectionThread(void* arg) {
    std::unique_ptr<Connection> c(static_cast<Connection*>(arg));
    Serve(c.get());
    return 0;
}

// Why a new connection cannot be taken now, or an empty text when it can.
// While every place for a login is taken, the first connection to find them
// so waits a moment for one to come free; those after it, until a place is
// free again, are turned away at once.
std::string Refusal(const ServeOptions& opts, bool* overflowing) {
    int open = g_open.load();
    if (open >= opts.max_connections)
        return std::to_string(open) + " connections open, the most --max-connections allows";
    if (g_waiting.load() >= kMaxWaitingForLogin && !*overflowing) {
        const unsigned long long until = plat_monotonic_ms() + kWaitingGraceMs;
        while (g_waiting.load() >= kMaxWaitingForLogin && plat_monotonic_ms() < until)
            plat_sleep_ms(5);
    }
    *overflowing = g_waiting.load() >= kMaxWaitingForLogin;
    if (*overflowing)
        return std::to_string(kMaxWaitingForLogin) + " connections waiting for their login";
    return std::string();
}

// Closes a connection that is not taken, with a console line no more than
// once a second; the line counts those closed since the last one in silence.
struct TurnAwayLines {
    bool printed = false;
    unsigned long long last_ms = 0;
    unsigned long unreported = 0;
};

void TurnAway(plat_socket client, const std::string& peer, const std::string& why,
              TurnAwayLines* lines) {
    plat_close_socket(client);
    unsigned long long now = plat_monotonic_ms();
    if (lines->printed && now - lines->last_ms < 1000) {
        lines->unreported++;
        return;
    }
    if (lines->unreported > 0)
        plat_printf("connection from %s turned away: %s (and %lu more since the last such line)\n",
                    peer.c_str(), why.c_str(), lines->unreported);
    else
        plat_printf("connection from %s turned away: %s\n", peer.c_str(), why.c_str());
    lines->printed = true;
    lines->last_ms = now;
    lines->unreported = 0;
}

// Accepts connections, each on a thread of its own, until the listener
// itself breaks. Running short of descriptors, memory or threads only pauses
// it: no peer can end the server by holding connections open. Past
// --max-connections open, or past kMaxWaitingForLogin waiting for their
// login, a new connection is closed at once.
void AcceptLoop(plat_socket listener, const ServeConfig& cfg) {
    plat_accept_guard guard;
    plat_accept_guard_init(&guard);
    TurnAwayLines turned;
    bool overflowing = false;
    for (;;) {
        struct sockaddr_storage peer;
        plat_socket client = plat_accept_next(listener, &guard, &peer);
        if (client == PLAT_INVALID_SOCKET)
            break;
        std::string why = Refusal(cfg.opts, &overflowing);
        if (!why.empty()) {
            TurnAway(client, AddressText(peer), why, &turned);
            continue;
        }
        int one = 1;
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, (const char*)&one, sizeof one);
        // A peer that stops reading holds a send no longer than a silent one
        // holds a receive.
        plat_set_timeouts(client, cfg.opts.idle_timeout * 1000);
        std::unique_ptr<Connection> c(
            new Connection{client, AddressText(peer), &cfg, plat_monotonic_ms(), true});
        g_open++;
        g_waiting++;
        plat_printf("connection from %s\n", c->peer.c_str());
        int err = plat_thread_start(ConnectionThread, c.get());
        if (err != 0) {
            plat_printf("CreateThread() failed: %d\n", err);
            plat_close_socket(client);
            g_waiting--;
            g_open--;
            plat_printf("connection from %s closed: no thread for it\n", c->peer.c_str());
            plat_shortage_pause(&guard, listener, 0);
            continue;
        }
        c.release(); // the thread owns it now
        plat_shortage_over(&guard);
    }
    plat_accept_guard_release(&guard);
}

// The start-up checks: each refusal names what is wrong, never a password.
// password_len is -1 when the variable is not set.
bool Refused(const ServeOptions& o, int password_len) {
    const char* why = nullptr;
    std::string text;
    if (o.user.size() > 32) {
        why = "--user is longer than 32 characters";
    } else if (!o.user.empty() && password_len <= 0) {
        text = "--user needs the password in " + std::string(kPasswordVariable);
        why = text.c_str();
    } else if (!o.user.empty() && password_len > 32) {
        text = std::string(kPasswordVariable) + " is longer than 32 characters";
        why = text.c_str();
    } else if (!o.sqlite.empty() && !SqliteAvailable()) {
        why = "--sqlite is not available in this build";
    } else if (!o.postgres.empty() && !PostgresAvailable()) {
        why = "--postgres is not available in this build";
    } else if (o.writable && o.sqlite.empty() && o.postgres.empty()) {
        why = "--writable needs --sqlite or --postgres";
    } else if (!o.sqlite.empty() && o.user.empty()) {
        why = "--sqlite needs --user: a database is never served without authentication";
    } else if (o.auth_reply.size() > 256) {
        why = "--auth-reply is longer than 256 characters";
    } else if (o.auth_reply == "denied") {
        why = "--auth-reply cannot be \"denied\": clients take that for a refusal";
    } else if (o.sql_reply.size() > 1024) {
        why = "--sql-reply is longer than 1024 characters";
    }
    if (why != nullptr) {
        Complain(why);
        return true;
    }
    return false;
}

} // namespace

bool ClientGone(ClientWatch* watch) {
    if (watch->gone)
        return true;
    if (watch->more || watch->sock == PLAT_INVALID_SOCKET ||
        plat_wait_readable(watch->sock, 0) == 0)
        return false;
    // Readable: bytes of a next request, or the end of the connection.
    char byte;
    if (recv(watch->sock, &byte, 1, MSG_PEEK) > 0)
        watch->more = true;
    else
        watch->gone = true;
    return watch->gone;
}

int RunServe(const ServeOptions& opts) {
    // The password leaves the environment before anything else happens, so
    // that neither what the system shows of this process nor any program it
    // starts holds it; from then on it lives in cfg alone.
    static ServeConfig cfg; // lives as long as the threads that read it
    char password[sizeof cfg.password];
    int password_len = plat_take_secret_env(kPasswordVariable, password, sizeof password);
    plat_keep_memory_private();
    if (Refused(opts, password_len)) {
        plat_wipe(password, sizeof password);
        return kExitTrouble;
    }
    cfg.opts = opts;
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
        int workers = StartSqliteWorkers(opts.sqlite, opts.writable, opts.workers, &error);
        if (workers == 0) {
            Complain("cannot serve " + opts.sqlite + ": no SQLite worker could start: " + error);
            return kExitTrouble;
        }
        plat_printf("msgpeer runs SQLite statements in %d worker processes\n", workers);
    }
    if (!opts.postgres.empty()) {
        std::string error;
        if (!StartPostgres(opts.postgres, opts.writable, !opts.user.empty(), &error)) {
            Complain(error);
            return kExitTrouble;
        }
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
        Complain("the socket layer did not start");
        return kExitTrouble;
    }
    plat_socket listener = socket(local.addr.ss_family, SOCK_STREAM, 0);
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
    plat_socklen len = sizeof local.addr;
    getsockname(listener, (struct sockaddr*)&local.addr, &len);
    plat_printf("msgpeer listening on %s\n", AddressText(local.addr).c_str());
    AcceptLoop(listener, cfg);
    plat_close_socket(listener);
    Complain("the listener failed; no more connections can be accepted");
    return kExitTrouble;
}

// msgpeer serve: answers authentication and SQL requests, each connection on
// a thread of its own.
#include "msgpeer.h"

#include "message/message.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

namespace {

// What every connection reads; fixed before the first one is accepted.
struct ServeConfig {
    ServeOptions opts;
    std::string password;
};

// One accepted connection, handed to its thread.
struct Connection {
    plat_socket sock;
    std::string peer;
    const ServeConfig* cfg;
};

// Compares a received text field with an expected text in time that does
// not depend on where they differ. want is shorter than the field; the bytes
// after the field's terminating zero carry no meaning and are not compared.
bool FieldMatches(const char* field, size_t width, const std::string& want) {
    unsigned diff = 0;
    bool ended = false;
    for (size_t i = 0; i < width; i++) {
        unsigned char got = ended ? 0 : (unsigned char)field[i];
        ended = ended || got == 0;
        unsigned char expected = i < want.size() ? (unsigned char)want[i] : 0;
        diff |= (unsigned)(got ^ expected);
    }
    return diff == 0;
}

bool Accepts(const ServeConfig& cfg, const auth_req_msg& req) {
    if (cfg.opts.user.empty())
        return true;
    // Both fields are compared whatever the first gives: no early way out.
    bool user = FieldMatches(req.db_user, sizeof req.db_user, cfg.opts.user);
    bool password = FieldMatches(req.password, sizeof req.password, cfg.password);
    return user & password;
}

const char* WhyClosed(int result, int idle_seconds, std::string* text) {
    switch (result) {
    case MSG_RECV_CLOSED:
        return "the peer closed";
    case MSG_RECV_TIMEOUT:
        *text = "silent for " + std::to_string(idle_seconds) + " seconds";
        return text->c_str();
    case MSG_RECV_UNKNOWN:
        return "a record of no known type";
    case MSG_RECV_CUT:
        return "the peer closed within a record";
    default:
        return "the connection failed";
    }
}

bool SendSqlAnswer(const Connection& c, const std::string& answer) {
    _vho_sql_res_msg res;
    if (fnBUILD_SQL_RES(&res, answer.c_str()) != 1)
        return false; // never: every answer is made to fit
    bool sent = fnSendRecord((int)c.sock, &res, (int)sizeof res) == 1;
    bool error = answer.compare(0, 7, "error: ") == 0;
    plat_printf("answer to %s: %s, %zu characters\n", c.peer.c_str(),
                error ? "sql error" : "sql rows", answer.size());
    return sent;
}

bool SendAuthAnswer(const Connection& c, const std::string& answer, bool accepted) {
    _vho_auth_res_msg res;
    if (fnBUILD_AUTH_RES(&res, answer.c_str()) != 1)
        return false;
    bool sent = fnSendRecord((int)c.sock, &res, (int)sizeof res) == 1;
    plat_printf("answer to %s: authentication %s\n", c.peer.c_str(),
                accepted ? "accepted" : "denied");
    return sent;
}

// Serves one connection: any number of requests, until the peer closes, goes
// silent, is denied or stops speaking the client's side.
void Serve(const Connection& c) {
    const ServeConfig& cfg = *c.cfg;
    bool authenticated = false;
    std::unique_ptr<Database> db;
    std::string reason_text;
    const char* reason = nullptr;
    char buf[MSG_RECORD_MAX_SIZE];

    while (reason == nullptr) {
        int type =
            fnRecvRecord((unsigned int)c.sock, buf, (int)sizeof buf, cfg.opts.idle_timeout * 1000);
        if (type <= 0) {
            reason = WhyClosed(type, cfg.opts.idle_timeout, &reason_text);
        } else if (type == AUTH_REQ_MSG_TYPE) {
            fnMSG_TYPE(buf);
            auth_req_msg req;
            memcpy(&req, buf, sizeof req);
            // A later request is checked again, and a denied one undoes the
            // earlier acceptance before the connection goes.
            authenticated = Accepts(cfg, req);
            memset(&req, 0, sizeof req);
            if (!authenticated) {
                SendAuthAnswer(c, "denied", false);
                reason = "authentication denied";
            } else if (!SendAuthAnswer(c, cfg.opts.auth_reply, true)) {
                reason = "the answer could not be sent";
            }
        } else if (type == SQL_REQ_MSG_TYPE) {
            fnMSG_TYPE(buf);
            sql_req_msg req;
            memcpy(&req, buf, sizeof req);
            std::string answer;
            if (!authenticated) {
                answer = "error: not authenticated";
            } else if (cfg.opts.sqlite.empty()) {
                answer = cfg.opts.sql_reply;
            } else {
                std::string error;
                if (!db)
                    db = OpenSqlite(cfg.opts.sqlite, cfg.opts.writable, &error);
                answer =
                    db ? db->Run(FieldText(req.rtn_data, sizeof req.rtn_data)) : ErrorAnswer(error);
            }
            if (!SendSqlAnswer(c, answer))
                reason = "the answer could not be sent";
        } else {
            // Types 2 and 4 are what this end sends: the peer is no client.
            reason = "a response record from the peer";
        }
    }
    memset(buf, 0, sizeof buf); // the last password received goes with it
    plat_close_socket(c.sock);
    plat_printf("connection from %s closed: %s\n", c.peer.c_str(), reason);
}

plat_thread_result PLAT_THREAD_API ConnectionThread(void* arg) {
    std::unique_ptr<Connection> c(static_cast<Connection*>(arg));
    Serve(*c);
    return 0;
}

// Accepts connections, each on a thread of its own, until the listener
// itself breaks. Running short of descriptors, memory or threads only pauses
// it: no peer can end the server by holding connections open.
void AcceptLoop(plat_socket listener, const ServeConfig& cfg) {
    plat_accept_guard guard;
    plat_accept_guard_init(&guard);
    for (;;) {
        struct sockaddr_storage peer;
        plat_socket client = plat_accept_next(listener, &guard, &peer);
        if (client == PLAT_INVALID_SOCKET)
            break;
        int one = 1;
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, (const char*)&one, sizeof one);
        // A peer that stops reading holds a send no longer than a silent one
        // holds a receive.
        plat_set_timeouts(client, cfg.opts.idle_timeout * 1000);
        std::unique_ptr<Connection> c(new Connection{client, AddressText(peer), &cfg});
        plat_printf("connection from %s\n", c->peer.c_str());
        int err = plat_thread_start(ConnectionThread, c.get());
        if (err != 0) {
            plat_printf("CreateThread() failed: %d\n", err);
            plat_close_socket(client);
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
bool Refused(const ServeOptions& o, const char* password) {
    const char* why = nullptr;
    std::string text;
    if (o.user.size() > 32) {
        why = "--user is longer than 32 characters";
    } else if (!o.user.empty() && (password == nullptr || password[0] == '\0')) {
        text = "--user needs the password in " + std::string(kPasswordVariable);
        why = text.c_str();
    } else if (!o.user.empty() && strlen(password) > 32) {
        text = std::string(kPasswordVariable) + " is longer than 32 characters";
        why = text.c_str();
    } else if (!o.sqlite.empty() && !SqliteAvailable()) {
        why = "--sqlite is not available in this build";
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

int RunServe(const ServeOptions& opts) {
    const char* password = getenv(kPasswordVariable);
    if (Refused(opts, password))
        return kExitTrouble;
    if (opts.user.empty())
        password = nullptr; // nothing to check it against
    if (!opts.sqlite.empty()) {
        std::string error;
        if (!OpenSqlite(opts.sqlite, opts.writable, &error)) {
            Complain("cannot serve " + opts.sqlite + ": " + error);
            return kExitTrouble;
        }
    }
    static ServeConfig cfg; // lives as long as the threads that read it
    cfg.opts = opts;
    cfg.password = password != nullptr ? password : "";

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

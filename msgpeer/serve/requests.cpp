// One connection of serve, on a thread of its own, with bounds on how long a
// login and a record may take, and how fast a password can be guessed.
#include "msgpeer/serve/requests.h"

#include "msgpeer/answer.h"
#include "msgpeer/database.h"
#include "msgpeer/serve/login.h"
#include "msgpeer/sqlite/workers.h"

#include "message/logged.h"
#include "message/whole.h"
#include "platform/console.h"
#include "platform/secret.h"
#include "platform/socket.h"
#include "platform/thread.h"

#include <stddef.h>
#include <string.h>

#include <memory>
#include <string>

namespace {

// A connection must log in within this many seconds, or --idle-timeout when
// that is shorter.
const int kLoginSeconds = 10;
// A denied login is answered after this long; a correct one at once.
const int kDeniedDelayMs = 1000;
// After a last answer, what the client had already sent is read and dropped
// for at most this long and this much, so that it reads the answer, not a
// reset.
const int kDrainMs = 2000;
const size_t kDrainMax = 64 * 1024;

// One accepted connection, handed to its thread.
struct Connection {
    plat_socket sock;
    std::string peer;
    const ServeConfig* cfg;
    unsigned long long accepted_ms; // on plat_monotonic_ms's clock
    bool waiting;                   // counted in g_waiting
};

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

bool SendSqlAnswer(const Connection& c, const Answer& answer) {
    std::string wire = WireText(answer);
    bool sent = SendSqlRecord(c, wire);
    plat_printf("answer to %s: %s, %zu characters\n", c.peer.c_str(),
                answer.error ? "sql error" : "sql rows", wire.size());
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
            SendSqlRecord(*c, WireText(ErrorAnswer("not authenticated")));
            reason = "an SQL request before the login";
            answered_last = true;
        } else if (type == SQL_REQ_MSG_TYPE) {
            fnMSG_TYPE(buf);
            const char* text = buf + offsetof(sql_req_msg, rtn_data);
            Answer answer;
            ClientWatch watch;
            watch.sock = c->sock;
            if (!cfg.opts.postgres.empty()) {
                answer = db->Run(FieldText(text, sizeof(sql_req_msg::rtn_data)), &watch);
                if (db->Lost())
                    reason = "the database session was lost";
            } else if (cfg.opts.sqlite.empty()) {
                answer = ReadAnswer(cfg.opts.sql_reply);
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

} // namespace

std::atomic<int> g_open{0};
std::atomic<int> g_waiting{0};

int StartConnection(plat_socket client, const std::string& peer, const ServeConfig& cfg,
                    unsigned long long accepted_ms) {
    std::unique_ptr<Connection> c(new Connection{client, peer, &cfg, accepted_ms, true});
    int err = plat_thread_start(ConnectionThread, c.get());
    if (err == 0)
        c.release(); // the thread owns it now
    return err;
}

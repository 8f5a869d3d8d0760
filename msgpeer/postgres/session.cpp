// Answers from a PostgreSQL server through libpq: each protocol login opens
// a database session (the client's own login, or the role of the connection
// string with --user), and each request runs in a transaction of its own
// that is rolled back unless the server was started --writable.
#include "msgpeer/msgpeer.h"

#include <libpq-fe.h>

#include <ctype.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// How long one statement may run: the server's statement_timeout.
const int kSessionStatementMs = 5000;
// How much longer serve waits for a statement before it cancels it itself,
// and then for the cancel to take effect before it gives the session up.
const int kGraceMs = 2000;
const int kCancelWaitMs = 5000;
// The most a single message from the server may carry before serve has
// seen it whole: libpq would hold all of it in memory at once.
const long long kMessageMax = 4 << 20;
// The longest PGPASSWORD taken.
const int kSecretMax = 1024;
// The receive buffer of a session's connection: far more than an answer.
const int kReceiveWindow = 64 * 1024;
// How long a login may take to reach the server, unless the connection
// string says otherwise.
const char kConnectTimeout[] = "10";
// A file name that can never exist: a path below a character device.
const char kNoFile[] = "/dev/null/none";
// libpq's type oid of bytea.
const Oid kByteaOid = 17;
// How often a backend checks that its client, serve, is still there while a
// statement runs: one whose session serve has dropped stops by itself.
const int kClientCheckMs = 1000;
// How long ending a given-up statement's backend goes on trying when no
// connection slot is free, the pause between tries, and how long one try
// may take to connect.
const int kEndBackendMs = 2000;
const int kEndBackendRetryMs = 100;
const char kEndBackendConnectTimeout[] = "5";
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

const char kTooLong[] = "error: result longer than 1024 characters";
const char kInterrupted[] = "error: interrupted";
// The query-canceled SQLSTATE: a statement_timeout and a cancel alike.
const char kQueryCanceled[] = "57014";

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

// Whether this libpq takes a connection keyword.
bool KnowsKeyword(const char* keyword) {
    PQconninfoOption* opts = PQconndefaults();
    bool found = false;
    for (PQconninfoOption* o = opts; o != nullptr && o->keyword != nullptr; o++)
        found = found || strcmp(o->keyword, keyword) == 0;
    PQconninfoFree(opts);
    return found;
}

// The first line of a libpq message, without its line end.
std::string FirstLine(const char* message) {
    std::string text = message != nullptr ? message : "";
    size_t end = text.find('\n');
    if (end != std::string::npos)
        text.resize(end);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\r'))
        text.pop_back();
    return text.empty() ? "the connection failed" : text;
}

// A message of libpq's for the console: every line of it, rendered.
std::string ConsoleText(const char* message) {
    std::string text = message != nullptr ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return Rendered(text, 0);
}

void DropNotice(void*, const char*) {
    // Notices (RAISE NOTICE, warnings) are text the client chose: they
    // never reach the console, and libpq must not print them either.
}

// Keyword arrays for PQconnectdbParams, built as pairs.
struct Keywords {
    std::vector<std::pair<std::string, std::string>> pairs;

    void Set(const std::string& key, const std::string& value) {
        for (auto& p : pairs) {
            if (p.first == key) {
                p.second = value;
                return;
            }
        }
        pairs.emplace_back(key, value);
    }
    std::string Get(const std::string& key) const {
        for (const auto& p : pairs) {
            if (p.first == key)
                return p.second;
        }
        return "";
    }
    // The null-terminated arrays that libpq takes; they point into pairs.
    void Arrays(std::vector<const char*>* keys, std::vector<const char*>* values) const {
        for (const auto& p : pairs) {
            keys->push_back(p.first.c_str());
            values->push_back(p.second.c_str());
        }
        keys->push_back(nullptr);
        values->push_back(nullptr);
    }
    // Wipes the values (a password among them) before they go.
    ~Keywords() {
        for (auto& p : pairs) {
            volatile char* c = &p.second[0];
            for (size_t i = 0; i < p.second.size(); i++)
                c[i] = 0;
        }
    }
};

// Opens a connection from keywords, never expanding a value as a
// connection string. Returns the connection whatever its state.
PGconn* Connect(const Keywords& k) {
    std::vector<const char*> keys, values;
    k.Arrays(&keys, &values);
    return PQconnectdbParams(keys.data(), values.data(), 0);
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

// In read-only mode a role that reaches the server's files or programs, or
// is a superuser, is refused: a read-only transaction stops neither COPY ...
// TO PROGRAM nor writing a server file. Empty when the role may serve,
// else why not. Every name is qualified, so that no search_path of the
// role's can put its own function in the way.
std::string ForbiddenRole(PGconn* conn) {
    const char* super = PQparameterStatus(conn, "is_superuser");
    if (super != nullptr && strcmp(super, "on") == 0)
        return "the role is a superuser, which no read-only transaction holds back";
    PGresult* r = PQexecParams(conn,
                               "select r.rolname, r.rolsuper from pg_catalog.pg_roles r "
                               "where pg_catalog.pg_has_role(r.oid, 'MEMBER')",
                               0, nullptr, nullptr, nullptr, nullptr, 0);
    std::string why;
    if (PQresultStatus(r) != PGRES_TUPLES_OK) {
        why = "its roles could not be checked: " + ConsoleText(PQresultErrorMessage(r));
    } else {
        for (int row = 0; row < PQntuples(r) && why.empty(); row++) {
            std::string name = PQgetvalue(r, row, 0);
            if (strcmp(PQgetvalue(r, row, 1), "t") == 0)
                why = "the role is a member of the superuser " + Rendered(name, 0);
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

// The functions of kWritesOutside that the role may run, as the advice to
// revoke them: empty when there are none. Asked in read-only mode, where
// they are what a rollback leaves done.
std::string WritesOutsideAdvice(PGconn* conn) {
    std::string names;
    for (const char* name : kWritesOutside)
        names += std::string(names.empty() ? "" : ",") + name;
    const char* values[] = {names.c_str()};
    PGresult* r = PQexecParams(conn,
                               "select 'pg_catalog.' || p.oid::pg_catalog.regprocedure::text "
                               "from pg_catalog.pg_proc p "
                               "where p.pronamespace = 'pg_catalog'::pg_catalog.regnamespace "
                               "and p.proname = any(pg_catalog.string_to_array($1, ',')) "
                               "and pg_catalog.has_function_privilege(p.oid, 'EXECUTE') "
                               "order by 1",
                               1, nullptr, values, nullptr, nullptr, 0);
    std::string found;
    if (PQresultStatus(r) != PGRES_TUPLES_OK) {
        found = "?";
    } else {
        for (int row = 0; row < PQntuples(r); row++)
            found += std::string(row > 0 ? ", " : "") + PQgetvalue(r, row, 0);
    }
    std::string why = PQresultStatus(r) != PGRES_TUPLES_OK
                          ? "the functions it may run could not be checked: " +
                                ConsoleText(PQresultErrorMessage(r))
                          : std::string();
    PQclear(r);
    if (!why.empty())
        return why;
    if (found.empty())
        return "";
    return "the role may run " + Rendered(found, 0) +
           ", which act outside the transaction, so that no rollback undoes them (the first "
           "writes WAL, without bound); a superuser may take that away with: REVOKE EXECUTE ON "
           "FUNCTION " +
           Rendered(found, 0) + " FROM PUBLIC (and from any role granted it)";
}

// Whether the role may end its own backends (pg_terminate_backend), as serve
// does with a statement it has given up.
bool MayEndBackends(PGconn* conn) {
    PGresult* r = PQexec(conn, "select pg_catalog.bool_or(pg_catalog.has_function_privilege(p.oid, "
                               "'EXECUTE')) from pg_catalog.pg_proc p "
                               "where p.pronamespace = 'pg_catalog'::pg_catalog.regnamespace "
                               "and p.proname = 'pg_terminate_backend'");
    bool may = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 &&
               strcmp(PQgetvalue(r, 0, 0), "t") == 0;
    PQclear(r);
    return may;
}

// When the backend of a session started, as the exact number of seconds
// since the epoch: with its pid it names that one backend, never a later
// one that got the same pid. Empty when it cannot be read.
std::string BackendStart(PGconn* conn) {
    PGresult* r = PQexec(conn, "select extract(epoch from a.backend_start)::text "
                               "from pg_catalog.pg_stat_activity a "
                               "where a.pid = pg_catalog.pg_backend_pid()");
    std::string start;
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 && !PQgetisnull(r, 0, 0))
        start = PQgetvalue(r, 0, 0);
    PQclear(r);
    return start;
}

// Something done off the thread that waits for the answer: libpq's cancel
// and the ending of a backend connect to the server and block, with no time
// limit of their own, while that thread must go on reading.
struct Errand {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
};

// Runs job on a thread of its own, or here when no thread can start.
std::shared_ptr<Errand> OffThread(std::function<void()> job) {
    std::shared_ptr<Errand> errand = std::make_shared<Errand>();
    auto run = [errand, job] {
        job();
        std::lock_guard<std::mutex> lock(errand->mu);
        errand->done = true;
        errand->cv.notify_all();
    };
    try {
        std::thread(run).detach();
    } catch (const std::system_error&) {
        run();
    }
    return errand;
}

// Whether the errand is done by the deadline.
bool DoneBy(Errand* errand, Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(errand->mu);
    return errand->cv.wait_until(lock, deadline, [errand] { return errand->done; });
}

// Ends the backend of a statement that serve has given up, over a short
// connection of the session's own login: a role may end its own backends.
// The backend must still be the one that started at started, so that a pid
// taken again is never hit. With no connection slot free (the given-up
// backends may hold them all), it tries again for up to kEndBackendMs.
// Prints the outcome on the console.
void EndBackend(const Keywords& k, int pid, const std::string& started) {
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(kEndBackendMs);
    std::string pid_text = std::to_string(pid);
    const char* values[] = {pid_text.c_str(), started.c_str()};
    std::string outcome;
    for (;;) {
        PGconn* conn = Connect(k);
        if (conn != nullptr && PQstatus(conn) == CONNECTION_OK) {
            PQsetNoticeProcessor(conn, DropNotice, nullptr);
            PGresult* r = PQexecParams(
                conn,
                "select pg_catalog.pg_terminate_backend(a.pid) from pg_catalog.pg_stat_activity a "
                "where a.pid = $1::pg_catalog.int4 "
                "and extract(epoch from a.backend_start) = $2::pg_catalog.numeric",
                2, nullptr, values, nullptr, nullptr, 0);
            if (PQresultStatus(r) != PGRES_TUPLES_OK)
                outcome = "could not be ended: " + ConsoleText(PQresultErrorMessage(r));
            else if (PQntuples(r) == 0)
                outcome = "had ended already";
            else if (strcmp(PQgetvalue(r, 0, 0), "t") == 0)
                outcome = "was ended";
            else
                outcome = "could not be ended";
            PQclear(r);
            PQfinish(conn);
            break;
        }
        outcome = "could not be ended: " +
                  (conn != nullptr ? ConsoleText(PQerrorMessage(conn)) : "out of memory");
        PQfinish(conn);
        if (Clock::now() + std::chrono::milliseconds(kEndBackendRetryMs) > until)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(kEndBackendRetryMs));
    }
    plat_printf("a statement given up: its backend (pid %d) %s\n", pid, outcome.c_str());
}

// Bytes that arrived on the connection so far; -1 where the system cannot
// tell.
long long BytesReceived(int fd) {
#if defined(__linux__)
    // The kernel's struct tcp_info, whose fields only ever grow at its end,
    // has tcpi_bytes_received (since Linux 4.1) at byte 128; the C
    // library's copy of the struct stops before it.
    const size_t kOffset = 128;
    unsigned char info[256];
    socklen_t len = sizeof info;
    memset(info, 0, sizeof info);
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, info, &len) == 0 &&
        (size_t)len >= kOffset + sizeof(uint64_t)) {
        uint64_t got;
        memcpy(&got, info + kOffset, sizeof got);
        return (long long)got;
    }
#else
    (void)fd;
#endif
    return -1;
}

void AppendBytea(std::string* out, const char* text, int len) {
    *out += "X'";
    for (int i = 2; i < len; i++) {
        char c = text[i];
        *out += (c >= 'a' && c <= 'f') ? (char)(c - 'a' + 'A') : c;
    }
    *out += '\'';
}

// Skips blanks and comments (-- to the line end, /* ... */ nested, as the
// server reads them) from p.
size_t SkipBlanksAndComments(const std::string& sql, size_t p) {
    while (p < sql.size()) {
        char c = sql[p];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            p++;
        } else if (sql.compare(p, 2, "--") == 0) {
            size_t end = sql.find('\n', p);
            p = end == std::string::npos ? sql.size() : end + 1;
        } else if (sql.compare(p, 2, "/*") == 0) {
            int depth = 0;
            do {
                if (sql.compare(p, 2, "/*") == 0) {
                    depth++;
                    p += 2;
                } else if (sql.compare(p, 2, "*/") == 0) {
                    depth--;
                    p += 2;
                } else {
                    p++;
                }
            } while (depth > 0 && p < sql.size());
        } else {
            break;
        }
    }
    return p;
}

// Whether the word at p, in any case, is want (lower case), with no
// letter, digit, _ or $ after it.
bool WordAt(const std::string& sql, size_t p, const char* want, size_t* after) {
    size_t n = strlen(want);
    if (sql.size() - p < n)
        return false;
    for (size_t i = 0; i < n; i++) {
        char c = sql[p + i];
        if (c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
        if (c != want[i])
            return false;
    }
    if (p + n < sql.size()) {
        unsigned char c = (unsigned char)sql[p + n];
        if (isalnum(c) || c == '_' || c == '$' || c >= 0x80)
            return false;
    }
    *after = p + n;
    return true;
}

// Whether a statement is PREPARE TRANSACTION, by its first words after
// blanks and comments.
bool PreparesTransaction(const std::string& sql) {
    size_t p = SkipBlanksAndComments(sql, 0);
    return WordAt(sql, p, "prepare", &p) &&
           WordAt(sql, SkipBlanksAndComments(sql, p), "transaction", &p);
}

// One session with the server, for one protocol connection.
class PostgresSession : public Database {
  public:
    PostgresSession(PGconn* conn, const std::string& backend_start)
        : conn_(conn), backend_start_(backend_start) {
        fd_ = PQsocket(conn);
        // What the server may have sent before a cancel reaches it is read
        // and dropped row by row: a small window keeps that short.
        int size = kReceiveWindow;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        PQsetNoticeProcessor(conn_, CountNotice, this);
    }
    ~PostgresSession() override { PQfinish(conn_); }
    std::string Run(const std::string& sql, ClientWatch* client) override;
    bool Lost() const override { return lost_; }

  private:
    enum Wait { READY, BROKEN, LATE, OVERSIZED, CLIENT_GONE };
    // The steps of a request, in the order their results come back.
    enum Step { BEGIN, STATEMENT, END, RESET, SYNC };

    // Notices are dropped (they are text the client chose), and counted: a
    // stream of them is no message too big to hold.
    static void CountNotice(void* self, const char*) {
        static_cast<PostgresSession*>(self)->notices_++;
    }
    bool Send(const char* sql);
    bool SendSync();
    void GiveUp();
    bool CancelSettled();
    void RollBackPrepared(Clock::time_point since);
    Wait AwaitResult(Clock::time_point deadline);
    PGresult* NextResult(Clock::time_point* deadline);
    void Cancel();
    std::string Broken();
    bool Collect(const std::vector<Step>& steps, std::string* answer);
    void Reset();
    void TakeStatement(std::string* answer, bool* failed);
    void DropCopyData(Clock::time_point deadline);
    bool AppendRow(const PGresult* r);

    PGconn* conn_;
    std::string backend_start_; // see BackendStart; empty when unknown
    int fd_ = -1;
    bool lost_ = false;
    bool given_up_ = false;          // its backend is being ended
    unsigned long long notices_ = 0; // counted by CountNotice
    std::shared_ptr<Errand> cancel_; // the request's cancel, once sent
    Clock::time_point cancel_sent_;
    ClientWatch* client_ = nullptr; // the request's client, while it runs
    bool reset_needed_ = false;     // a reset did not finish: the next request does it first
    // Per request.
    Clock::time_point started_;
    bool canceled_ = false;  // serve has canceled the statement
    bool too_long_ = false;  // the rows do not fit an answer
    bool timed_out_ = false; // serve's own deadline passed
    std::string rows_;
    std::string end_error_; // why the commit or rollback failed
    bool first_row_ = true;
    bool prepared_ = false; // the statement prepared its transaction for two phases
};

bool PostgresSession::Send(const char* sql) {
    return PQsendQueryParams(conn_, sql, 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
}

bool PostgresSession::SendSync() { return PQpipelineSync(conn_) == 1; }

// Waits until libpq has a result to hand over, reading what comes.
PostgresSession::Wait PostgresSession::AwaitResult(Clock::time_point deadline) {
    long long mark = -1;
    unsigned long long notices_seen = notices_;
    while (PQisBusy(conn_)) {
        long long ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (ms <= 0)
            return LATE;
        // The client is watched beside the server, while it is there and
        // has sent nothing more.
        struct pollfd p[2];
        p[0].fd = fd_;
        p[1].fd = client_ != nullptr && !client_->more ? (int)client_->sock : -1;
        p[0].events = p[1].events = POLLIN;
        p[0].revents = p[1].revents = 0;
        bool flag_only = client_ != nullptr && p[1].fd < 0;
        int rc = poll(p, 2, (int)std::min<long long>(ms, flag_only ? kClientLookMs : 1000));
        if (rc < 0 && errno != EINTR)
            return BROKEN;
        if (client_ != nullptr && (client_->gone || (rc > 0 && p[1].revents != 0)) &&
            ClientGone(client_))
            return CLIENT_GONE;
        if (rc <= 0 || p[0].revents == 0)
            continue;
        if (PQconsumeInput(conn_) != 1)
            return BROKEN;
        // A message too big to hold: libpq keeps all of it before it hands
        // over anything. Only a result that takes more than one read is
        // looked at. (A server that sends faster than serve reads, as one
        // on the same machine may, can still fill one read with a whole
        // value, up to its own limit of 1 GB.)
        // Every notice starts the count again: it was a whole message.
        if (PQisBusy(conn_)) {
            long long got = BytesReceived(fd_);
            if (mark < 0 || notices_ != notices_seen)
                mark = got;
            else if (got - mark > kMessageMax)
                return OVERSIZED;
            notices_seen = notices_;
        }
    }
    return READY;
}

void PostgresSession::Cancel() {
    if (canceled_)
        return;
    canceled_ = true;
    PGcancel* cancel = PQgetCancel(conn_);
    if (cancel == nullptr)
        return;
    cancel_sent_ = Clock::now();
    cancel_ = OffThread([cancel] {
        char err[256];
        PQcancel(cancel, err, (int)sizeof err);
        PQfreeCancel(cancel);
    });
}

// Whether the request's cancel, if it sent one, has reached the server: one
// still on its way could hit the next statement instead, and the session is
// given up then.
bool PostgresSession::CancelSettled() {
    if (!cancel_)
        return true;
    bool done = DoneBy(cancel_.get(), cancel_sent_ + std::chrono::milliseconds(kCancelWaitMs));
    cancel_.reset();
    if (!done)
        GiveUp();
    return done;
}

// Gives the session up for good: the statement may still run on the
// server, so its backend is ended off this thread, and the connection
// closes after the answer.
void PostgresSession::GiveUp() {
    lost_ = true;
    if (given_up_)
        return;
    given_up_ = true;
    int pid = PQbackendPID(conn_);
    if (pid <= 0 || backend_start_.empty()) {
        plat_printf("a statement given up: its backend could not be named, so it is left to "
                    "stop once it finds serve gone\n");
        return;
    }
    // The session's own login, as libpq used it.
    std::shared_ptr<Keywords> k = std::make_shared<Keywords>();
    PQconninfoOption* opts = PQconninfo(conn_);
    for (PQconninfoOption* o = opts; o != nullptr && o->keyword != nullptr; o++) {
        if (o->val != nullptr && o->val[0] != '\0')
            k->Set(o->keyword, o->val);
    }
    if (opts != nullptr) {
        for (PQconninfoOption* o = opts; o->keyword != nullptr; o++) {
            if (o->val != nullptr)
                plat_wipe(o->val, strlen(o->val));
        }
        PQconninfoFree(opts);
    }
    k->Set("connect_timeout", kEndBackendConnectTimeout);
    k->Set("application_name", "msgpeer");
    std::string started = backend_start_;
    OffThread([k, pid, started] { EndBackend(*k, pid, started); });
}

// The next result of the request; null when the pipeline has none left to
// give at this point (the end of a step), or when the session broke (then
// lost_ is set). Cancels a statement that outruns its time.
PGresult* PostgresSession::NextResult(Clock::time_point* deadline) {
    for (;;) {
        Wait w = AwaitResult(*deadline);
        if (w == READY)
            return PQgetResult(conn_);
        if (w == LATE && !canceled_) {
            timed_out_ = true;
            Cancel();
            *deadline = Clock::now() + std::chrono::milliseconds(kCancelWaitMs);
            continue;
        }
        // The session is given up: broken, silent past its cancel, sending
        // a message too big to hold, or with no one to answer.
        too_long_ = too_long_ || w == OVERSIZED;
        GiveUp();
        return nullptr;
    }
}

// The answer for a session that broke: libpq's own message.
std::string PostgresSession::Broken() {
    GiveUp();
    if (timed_out_)
        return kInterrupted;
    if (too_long_)
        return kTooLong;
    return ErrorAnswer(FirstLine(PQerrorMessage(conn_)));
}

// Adds one row to the answer; false once the rows no longer fit.
bool PostgresSession::AppendRow(const PGresult* r) {
    if (!first_row_)
        rows_ += '\n';
    first_row_ = false;
    int columns = PQnfields(r);
    for (int i = 0; i < columns; i++) {
        if (i > 0)
            rows_ += '\t';
        if (rows_.size() > kAnswerMax)
            return false;
        if (PQgetisnull(r, 0, i))
            continue;
        const char* value = PQgetvalue(r, 0, i);
        int len = PQgetlength(r, 0, i);
        // Rendering never makes a value shorter, nor does X'...' a bytea.
        if (rows_.size() + (size_t)len > kAnswerMax)
            return false;
        if (PQftype(r, i) == kByteaOid && len >= 2 && value[0] == '\\' && value[1] == 'x')
            AppendBytea(&rows_, value, len);
        else
            rows_ += Rendered(std::string(value, (size_t)len), 0);
    }
    return rows_.size() <= kAnswerMax;
}

// Reads and drops what a COPY to the client sends until it ends, within the
// deadline.
void PostgresSession::DropCopyData(Clock::time_point deadline) {
    for (;;) {
        char* buf = nullptr;
        int n = PQgetCopyData(conn_, &buf, 1);
        if (buf != nullptr)
            PQfreemem(buf);
        if (n > 0)
            continue;
        if (n < 0)
            return; // the end of the copy, or a failure that the results show
        long long ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        struct pollfd p;
        p.fd = fd_;
        p.events = POLLIN;
        p.revents = 0;
        if (ms <= 0 || poll(&p, 1, (int)std::min<long long>(ms, 1000)) < 0 ||
            PQconsumeInput(conn_) != 1) {
            GiveUp();
            return;
        }
    }
}

// The statement's results: its rows, one at a time, or its error.
void PostgresSession::TakeStatement(std::string* answer, bool* failed) {
    Clock::time_point deadline =
        started_ + std::chrono::milliseconds(kSessionStatementMs + kGraceMs);
    PQsetSingleRowMode(conn_);
    bool empty_query = false;
    std::string error;
    const char* state = nullptr;
    std::string state_text;
    for (;;) {
        PGresult* r = NextResult(&deadline);
        if (r == nullptr)
            break;
        switch (PQresultStatus(r)) {
        case PGRES_SINGLE_TUPLE:
            if (!too_long_ && !AppendRow(r)) {
                too_long_ = true;
                Cancel(); // the rest is never fetched
            }
            break;
        case PGRES_EMPTY_QUERY:
            empty_query = true;
            break;
        case PGRES_COPY_IN:
            // Never at a client's command: no data comes from serve.
            PQputCopyEnd(conn_, "msgpeer sends no COPY data");
            break;
        case PGRES_COPY_OUT:
            error = "COPY to the client is not supported";
            Cancel();
            DropCopyData(deadline);
            break;
        case PGRES_FATAL_ERROR:
        case PGRES_NONFATAL_ERROR:
            if (error.empty()) {
                const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
                error = primary != nullptr ? primary : FirstLine(PQresultErrorMessage(r));
                state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
                state_text = state != nullptr ? state : "";
            }
            break;
        case PGRES_PIPELINE_ABORTED:
            if (error.empty())
                error = "the transaction around the statement failed";
            break;
        case PGRES_COMMAND_OK:
            if (strcmp(PQcmdStatus(r), "PREPARE TRANSACTION") == 0)
                prepared_ = true;
            break;
        default:
            break;
        }
        PQclear(r);
    }
    *failed = true;
    if (lost_)
        *answer = Broken();
    else if (too_long_)
        *answer = kTooLong;
    else if (!error.empty() && (timed_out_ || state_text == kQueryCanceled))
        *answer = kInterrupted; // the statement limit, or serve's own cancel past it
    else if (!error.empty())
        *answer = ErrorAnswer(error);
    else if (empty_query)
        *answer = ErrorAnswer("no SQL statement in the request");
    else {
        *answer = rows_;
        *failed = false;
    }
}

// Reads the results of the steps sent; the statement's make the answer.
// False when the session broke (the answer then says why).
bool PostgresSession::Collect(const std::vector<Step>& steps, std::string* answer) {
    Clock::time_point deadline =
        started_ + std::chrono::milliseconds(kSessionStatementMs + kGraceMs);
    for (Step step : steps) {
        if (step == STATEMENT) {
            bool failed = false;
            TakeStatement(answer, &failed);
            if (lost_)
                return false;
            deadline = Clock::now() + std::chrono::milliseconds(kSessionStatementMs + kGraceMs);
            continue;
        }
        bool ok = true;
        for (;;) {
            PGresult* r = NextResult(&deadline);
            if (r == nullptr)
                break;
            ExecStatusType st = PQresultStatus(r);
            if (st != PGRES_COMMAND_OK && st != PGRES_PIPELINE_SYNC && ok) {
                ok = false;
                if (step == END) {
                    const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
                    end_error_ = primary != nullptr ? primary : FirstLine(PQresultErrorMessage(r));
                }
            }
            PQclear(r);
            if (st == PGRES_PIPELINE_SYNC)
                break; // no null follows a sync
        }
        if (lost_ || PQstatus(conn_) == CONNECTION_BAD) {
            *answer = Broken();
            return false;
        }
        if ((step == RESET || step == END) && !ok)
            reset_needed_ = true;
        if (step == END && !ok && end_error_.empty())
            end_error_ = "the transaction could not be ended";
    }
    return true;
}

// Rolls back what a request prepared for two phases (PREPARE TRANSACTION),
// which would outlive it: the prepared transactions of this role and
// database from the time of the request. A backstop: such a request is
// refused before it is sent.
void PostgresSession::RollBackPrepared(Clock::time_point since) {
    prepared_ = false;
    if (PQexitPipelineMode(conn_) != 1) {
        GiveUp();
        return;
    }
    long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count() + 1000;
    std::string window = std::to_string(ms) + " milliseconds";
    const char* values[] = {window.c_str()};
    PGresult* r = PQexecParams(conn_,
                               "select gid from pg_catalog.pg_prepared_xacts "
                               "where owner = current_user "
                               "and database = pg_catalog.current_database() "
                               "and prepared >= pg_catalog.now() - $1::pg_catalog.interval",
                               1, nullptr, values, nullptr, nullptr, 0);
    for (int row = 0; PQresultStatus(r) == PGRES_TUPLES_OK && row < PQntuples(r); row++) {
        std::string gid = PQgetvalue(r, row, 0);
        char* literal = PQescapeLiteral(conn_, gid.c_str(), gid.size());
        if (literal == nullptr)
            continue;
        PGresult* done = PQexec(conn_, ("ROLLBACK PREPARED " + std::string(literal)).c_str());
        PQfreemem(literal);
        bool ok = PQresultStatus(done) == PGRES_COMMAND_OK;
        plat_printf("a request prepared its transaction %s: %s\n", Rendered(gid, 0).c_str(),
                    ok ? "rolled back" : "could not be rolled back");
        PQclear(done);
    }
    PQclear(r);
    if (PQenterPipelineMode(conn_) != 1)
        GiveUp();
}

// Rolls the session back and resets it, in a round trip of its own; when
// that fails too, the next request tries again first.
void PostgresSession::Reset() {
    reset_needed_ = false;
    started_ = Clock::now();
    canceled_ = timed_out_ = false;
    std::string broken;
    if (!(Send("ROLLBACK") && Send("DISCARD ALL") && SendSync()))
        lost_ = true;
    else
        Collect({RESET, RESET, SYNC}, &broken);
}

std::string PostgresSession::Run(const std::string& sql, ClientWatch* client) {
    struct Watching {
        ClientWatch** slot;
        ~Watching() { *slot = nullptr; }
    } watching{&client_};
    client_ = client;
    if (lost_)
        return ErrorAnswer("the database session was lost");
    if (PreparesTransaction(sql))
        return ErrorAnswer("PREPARE TRANSACTION is refused: a prepared transaction outlives "
                           "the request");
    const Clock::time_point request_start = Clock::now();
    started_ = request_start;
    prepared_ = false;
    canceled_ = too_long_ = timed_out_ = false;
    rows_.clear();
    end_error_.clear();
    first_row_ = true;

    // A request before that left a transaction open or a reset undone: that
    // goes first, in the same round trip.
    std::vector<Step> steps;
    bool sent = true;
    if (reset_needed_ || PQtransactionStatus(conn_) != PQTRANS_IDLE) {
        reset_needed_ = false;
        sent = Send("ROLLBACK") && Send("DISCARD ALL") && SendSync();
        steps.insert(steps.end(), {RESET, RESET, SYNC});
    }
    const char* begin = gConfig.writable ? "BEGIN READ WRITE" : "BEGIN READ ONLY";
    sent = sent && Send(begin) && Send(sql.c_str());
    steps.insert(steps.end(), {BEGIN, STATEMENT});
    if (!gConfig.writable) {
        // Never a commit: lo_import or set_config take effect even in a
        // read-only transaction. DISCARD ALL drops what outlives a
        // rollback (advisory locks, prepared statements, settings). All in
        // one round trip; when the statement fails, the server skips the
        // rest and the reset takes a second one.
        sent = sent && Send("ROLLBACK") && Send("DISCARD ALL");
        steps.insert(steps.end(), {END, RESET});
    }
    sent = sent && SendSync();
    steps.push_back(SYNC);
    if (!sent)
        return Broken();

    std::string answer;
    if (!Collect(steps, &answer))
        return answer;
    if (!CancelSettled())
        return kInterrupted;
    if (prepared_)
        RollBackPrepared(request_start);
    if (lost_)
        return ErrorAnswer("the database session was lost");
    if (gConfig.writable) {
        // The answer decides between commit and rollback, so this takes a
        // second round trip. A write whose rows do not fit is undone.
        bool keep = answer.compare(0, 7, "error: ") != 0;
        started_ = Clock::now();
        canceled_ = timed_out_ = false;
        if (!(Send(keep ? "COMMIT" : "ROLLBACK") && Send("DISCARD ALL") && SendSync()))
            return Broken();
        std::string broken;
        if (!Collect({END, RESET, SYNC}, &broken))
            return keep ? broken : answer;
        if (keep && !end_error_.empty())
            answer = ErrorAnswer(end_error_);
        if (!CancelSettled())
            return kInterrupted;
    }
    if (reset_needed_) {
        Reset();
        CancelSettled();
    }
    return answer;
}

} // namespace

bool PostgresAvailable() { return true; }

bool StartPostgres(const std::string& conninfo, bool writable, bool own_role, std::string* error) {
    gConfig = PostgresConfig();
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
        std::string why = parse_error != nullptr ? FirstLine(parse_error) : "out of memory";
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
        *error = "--postgres: no server answers at the address of the connection string";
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
    if (!login.program.empty())
        k.Set("application_name", login.program);

    PGconn* conn = Connect(k);
    if (conn == nullptr) {
        *why = "out of memory";
        return nullptr;
    }
    PQsetNoticeProcessor(conn, DropNotice, nullptr);
    std::unique_ptr<PostgresSession> session;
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
    if (!gConfig.writable) {
        std::string forbidden = ForbiddenRole(conn);
        if (!forbidden.empty()) {
            *why = forbidden;
            PQfinish(conn);
            return nullptr;
        }
        // With --user the role is the same for every login: the start-up
        // has said it once.
        if (!(gConfig.own_role && gConfig.started))
            *note = WritesOutsideAdvice(conn);
    }
    if (gConfig.own_role && !gConfig.started && !MayEndBackends(conn))
        *note += std::string(note->empty() ? "" : "; ") +
                 "the role may not run pg_terminate_backend, so a statement that serve gives up "
                 "is left to stop by itself once its backend finds serve gone "
                 "(client_connection_check_interval)";
    std::string backend_start = BackendStart(conn);
    if (PQenterPipelineMode(conn) != 1) {
        *why = ConsoleText(PQerrorMessage(conn));
        PQfinish(conn);
        return nullptr;
    }
    return std::unique_ptr<Database>(new PostgresSession(conn, backend_start));
}

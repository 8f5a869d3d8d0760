// msgpeer: one program that plays either end of the message protocol.
#ifndef MSGPEER_MSGPEER_H
#define MSGPEER_MSGPEER_H

#include "platform/platform.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

// Exit statuses, as database shells have them: the answer was "no" (1),
// the command line or the connection was at fault (2).
const int kExitOk = 0;
const int kExitNo = 1;
const int kExitTrouble = 2;

// The environment variable that carries the password to either end.
const char kPasswordVariable[] = "MSGPEER_PASSWORD";

struct ServeOptions {
    std::string address = "127.0.0.1";
    int port = 5151;
    std::string user; // empty: every authentication request is accepted
    std::string sqlite;
    std::string postgres; // a libpq connection string
    bool writable = false;
    std::string auth_reply = "ok";
    std::string sql_reply = "ok";
    int idle_timeout = 60;
    int max_connections = 1024;
    int workers = 0; // SQLite workers; 0: one per CPU
};

struct QueryOptions {
    std::string address = "127.0.0.1";
    int port = 5151;
    std::string user;
    std::string program = "msgpeer";
    std::string database;
    std::vector<std::string> sql;
};

int RunServe(const ServeOptions& opts);
int RunQuery(const QueryOptions& opts);

// Prints "msgpeer: " and the message on standard error, as one line.
void Complain(const std::string& message);

// A socket address, IPv4 or IPv6, with its length.
struct Endpoint {
    struct sockaddr_storage addr;
    plat_socklen len;
};

// The address and port of a socket address: "a.b.c.d:port" for IPv4,
// "[v6]:port" for IPv6.
std::string AddressText(const struct sockaddr_storage& addr);

// Fills *end from a numeric IPv4 address (dotted, four parts) or IPv6
// address and a port; false for any other text, trailing junk included.
bool ParseNumericAddress(const std::string& text, int port, Endpoint* end);

// The addresses to connect to for a numeric address or a host name, in the
// order the resolver gives them. False with *why set when there are none.
bool ResolveAddress(const std::string& text, int port, std::vector<Endpoint>* ends,
                    std::string* why);

// A socket error code in words, then its number: "connection refused
// (error 111)".
std::string SocketErrorText(int code);

// The text of a received text field: up to its first zero byte, or its
// whole width when it holds none.
std::string FieldText(const char* field, size_t width);

// Bytes that came from a peer, made safe for a console (see plat_render_text).
std::string Rendered(const std::string& bytes, unsigned flags);

// The longest answer an SQL response carries.
const size_t kAnswerMax = 1024;

// "error: " and message rendered as rows are (Rendered with no flags),
// shortened to fit an SQL response, then ending in "..."; the cut never
// splits an escape or a character.
std::string ErrorAnswer(const std::string& message);

// The client whose request a statement answers, as the statement watches
// it while it runs: once the client's connection has reached its end (the
// client closed or reset it, or only half-closed it), no one waits for the
// answer, and the statement is stopped.
// A driver that learns of the end in its own way (an event loop) leaves sock
// unset and sets gone from its own thread: a statement looks at it at least
// every kClientLookMs.
struct ClientWatch {
    plat_socket sock = PLAT_INVALID_SOCKET; // waited on beside the statement
    std::atomic<bool> gone{false};          // the client has gone
    bool more = false; // the client sent more already: sock is watched no further
};
const int kClientLookMs = 100;

// Whether the client has gone: called when its socket is readable, or to
// look without waiting. Sets watch->gone once it has; a client that has
// sent more is not watched further. Reads nothing.
bool ClientGone(ClientWatch* watch);

// A database that one connection queries. Not shared between threads.
class Database {
  public:
    virtual ~Database() = default;
    // Runs one SQL statement and returns the answer text: the rows, an empty
    // text, or "error: " and why. Always fits an SQL response. Stops the
    // statement when client (if any) goes; the answer then goes nowhere.
    virtual std::string Run(const std::string& sql, ClientWatch* client) = 0;
    // Whether the session behind it is gone for good: the connection that
    // uses it closes after the answer.
    virtual bool Lost() const { return false; }
};

// Whether this build can serve an SQLite file.
bool SqliteAvailable();

// How long a statement may take, from its request to its answer.
const int kStatementMs = 5000;

// An SQLite file opened in this process, fenced in so that a statement
// reaches that file and nothing else, and leaves nothing behind on the
// connection for the next one. Run gives a statement kStatementMs.
class SqliteFile : public Database {
  public:
    // Runs one statement, interrupted once limit_ms have passed.
    virtual std::string RunWithin(const std::string& sql, int limit_ms) = 0;
};

// Opens file (read-only unless writable). On failure returns null and sets
// *error to SQLite's message.
std::unique_ptr<SqliteFile> OpenSqlite(const std::string& file, bool writable, std::string* error);

// Starts the worker processes that run every client's statements on file,
// count at most at once (0: one per CPU), and waits until they have started.
// Returns their number, or 0 and sets *error.
int StartSqliteWorkers(const std::string& file, bool writable, int count, std::string* error);

// A client connection's database once the workers run: each statement runs
// in one of them, and is answered within kStatementMs, its wait for a worker
// included: a statement still running then is stopped, answering
// "error: interrupted".
std::unique_ptr<Database> SqliteWorkerDatabase();

// A worker is msgpeer started by serve with this first argument.
extern const char kWorkerArgument[];
int RunSqliteWorker(int argc, char** argv);

// Whether this build can serve from PostgreSQL.
bool PostgresAvailable();

// The start-up of --postgres: parses the connection string (which must hold
// no password), takes PGPASSWORD out of the environment, checks that the
// server answers and, when own_role (--user), that the connection string's
// role logs in. On failure returns false and sets *error.
bool StartPostgres(const std::string& conninfo, bool writable, bool own_role, std::string* error);

// What a protocol login carries to the database.
struct PostgresLogin {
    std::string user;
    std::string password;
    std::string database;
    std::string program;
    ~PostgresLogin();
};

// Opens the session for one login: the client's own (pass-through) or the
// connection string's role (--user). On failure returns null and sets *why,
// a text for serve's console that never holds the password. *note is set to
// a warning for the console (what the role may do that a rollback does not
// undo, and the REVOKE that takes it away), or left empty.
std::unique_ptr<Database> OpenPostgres(const PostgresLogin& login, std::string* why,
                                       std::string* note);

#endif

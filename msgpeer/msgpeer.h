// msgpeer: one program that plays either end of the message protocol.
#ifndef MSGPEER_MSGPEER_H
#define MSGPEER_MSGPEER_H

#include "platform/platform.h"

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
    bool writable = false;
    std::string auth_reply = "ok";
    std::string sql_reply = "ok";
    int idle_timeout = 60;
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

// The IPv4 address and port of a socket address, "a.b.c.d:port".
std::string AddressText(const struct sockaddr_in& addr);

// Fills addr from dotted text and a port; false for text that is no IPv4
// address.
bool ParseAddress(const std::string& text, int port, struct sockaddr_in* addr);

// The text of a received text field: up to its first zero byte, or its
// whole width when it holds none.
std::string FieldText(const char* field, size_t width);

// Bytes that came from a peer, made safe for a console (see plat_render_text).
std::string Rendered(const std::string& bytes, unsigned flags);

// The longest answer an SQL response carries.
const size_t kAnswerMax = 1024;

// "error: " and message, shortened to fit an SQL response, then ending in
// "...".
std::string ErrorAnswer(const std::string& message);

// A database that one connection queries. Not shared between threads.
class Database {
  public:
    virtual ~Database() = default;
    // Runs one SQL statement and returns the answer text: the rows, an empty
    // text, or "error: " and why. Always fits an SQL response.
    virtual std::string Run(const std::string& sql) = 0;
};

// Whether this build can serve an SQLite file.
bool SqliteAvailable();

// Opens file for one connection (read-only unless writable), fenced in so
// that a client reaches that file and nothing else. On failure returns null
// and sets *error to SQLite's message.
std::unique_ptr<Database> OpenSqlite(const std::string& file, bool writable, std::string* error);

#endif

// The seam between serve and a backend: a database that one connection
// queries, whatever answers behind it (SQLite's workers, or PostgreSQL).
#ifndef MSGPEER_DATABASE_H
#define MSGPEER_DATABASE_H

#include "msgpeer/answer.h"

#include <atomic>
#include <string>

// How long a statement may take, from its request to its answer.
const int kStatementMs = 5000;

// The client whose request a statement answers, as the statement watches
// it while it runs: once the client's connection has reached its end (the
// client closed or reset it, or only half-closed it), no one waits for the
// answer, and the statement is stopped. The event loop learns of the end
// and sets gone from its own thread: a statement looks at it at least every
// kClientLookMs.
struct ClientWatch {
    std::atomic<bool> gone{false};
};
const int kClientLookMs = 100;

// A database that one connection queries. Not shared between threads.
class Database {
  public:
    virtual ~Database() = default;
    // Runs one SQL statement and returns its answer: the rows (perhaps
    // none), or an error and why. Always fits an SQL response. Stops the
    // statement when client (if any) goes; the answer then goes nowhere.
    virtual Answer Run(const std::string& sql, ClientWatch* client) = 0;
    // Whether the session behind it is gone for good: the connection that
    // uses it closes after the answer.
    virtual bool Lost() const { return false; }
    // The client whose requests come next: a session shared by clients
    // names each one's program to the server for its own requests.
    virtual void ForProgram(const std::string& program) { (void)program; }
};

#endif

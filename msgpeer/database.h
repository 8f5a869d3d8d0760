// The seam between serve and a backend: a database that one connection
// queries, whatever answers behind it (SQLite's workers, or PostgreSQL).
#ifndef MSGPEER_DATABASE_H
#define MSGPEER_DATABASE_H

#include "msgpeer/answer.h"

#include <atomic>
#include <chrono>
#include <memory>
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

// What a request asks of the loop that runs it, after each turn.
enum class Progress {
    kWait,   // wait for Socket (to be writable when WantsWrite, else readable),
             // for Deadline, or for the client to go, then Resume
    kDone,   // the answer is out
    kOffLoop // call RunOffLoop on a thread of its own, then Resume
};

// What the loop that resumes a session's requests keeps for it between
// them (its watch on Socket): the session drops it before the socket
// closes.
struct SocketWatch {
    virtual ~SocketWatch() = default;
};

// A database session that clients query, one request at a time, on an
// event loop: a request is started, then resumed whenever what it waits
// for comes, until it gives its answer. Not shared between threads: the
// session is handed over with the request.
class Database {
  public:
    typedef std::chrono::steady_clock::time_point Time;
    virtual ~Database() = default;
    // Starts one SQL statement. Resume gives its answer: the rows (perhaps
    // none), or an error and why. Always fits an SQL response.
    virtual void Start(const std::string& sql) = 0;
    // Goes on with the request as far as it can without waiting. Once
    // client_gone (the client's connection has reached its end), no one
    // waits for the answer, and the statement is stopped; the answer then
    // goes nowhere.
    virtual Progress Resume(bool client_gone, Answer* answer) = 0;
    // kOffLoop: a step that blocks, seldom needed.
    virtual void RunOffLoop() {}
    // What a request waits for: its socket (-1: none), which way, and a
    // time by which it is resumed whatever comes.
    virtual int Socket() const { return -1; }
    virtual bool WantsWrite() const { return false; }
    virtual Time Deadline() const { return Time::max(); }
    // Whether the session behind it is gone for good: the connection that
    // uses it closes after the answer.
    virtual bool Lost() const { return false; }
    // The client whose requests come next: a session shared by clients
    // names each one's program to the server for its own requests.
    virtual void ForProgram(const std::string& program) { (void)program; }

    std::unique_ptr<SocketWatch> watch; // see SocketWatch; set by the loop
};

#endif

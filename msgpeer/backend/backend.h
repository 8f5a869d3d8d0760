// The seam between serve and a backend: a database that one connection
// queries, whatever answers behind it (SQLite's workers, or PostgreSQL).
#ifndef MSGPEER_DATABASE_H
#define MSGPEER_DATABASE_H

#include "msgpeer/common/answer.h"
#include "msgpeer/common/limits.h"

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

// The client whose request a statement answers, as the statement watches
// it while it runs: once the client's connection has reached its end (the
// client closed or reset it, or only half-closed it), no one waits for the
// answer, and the statement is stopped. The event loop learns of the end
// and sets gone from its own thread: a statement looks at it at least every
// kClientLookMs.
struct ClientWatch {
    std::atomic<bool> gone{false};
};

// What a session asks of the loop that drives it, after each turn.
enum class Progress {
    kWait,   // wait for Socket (to be writable when WantsWrite, else readable)
             // or for Deadline, then Resume
    kDone,   // no request is left in flight: the session is free
    kOffLoop // call RunOffLoop on a thread of its own, then Resume
};

// What the loop that resumes a session's requests keeps for it between
// them (its watch on Socket): the session drops it before the socket
// closes.
struct SocketWatch {
    virtual ~SocketWatch() = default;
};

// The end of one request on a session, named by the tag it was started
// with: its answer, or, again, that none of it was ever written to the
// server, so that it may be sent on another session (it was queued behind
// one that failed, was stopped, or runs long). A request once written is
// never sent again: it may have run. held: behind one that runs long,
// nothing failed.
struct Finished {
    uint64_t tag = 0;
    Answer answer;
    bool again = false;
    bool held = false;
};

// A database session that clients query on an event loop: a request is
// started, then the session is resumed whenever what it waits for comes,
// and gives each request's answer as it has it. A session may carry several
// requests at once, their answers in the order they were started (see
// Accepts). Not shared between threads: the session is handed over whole.
class Database {
  public:
    typedef std::chrono::steady_clock::time_point Time;
    virtual ~Database() = default;
    // Starts one SQL statement for the client of the given program, tagged.
    // Resume gives its answer: the rows (perhaps none), or an error and
    // why. Always fits an SQL response.
    virtual void Start(uint64_t tag, const std::string& sql, const std::string& program) = 0;
    // Whether a request may start now beside the depth - 1 or fewer that are
    // in flight; a session carries one at a time unless it says so.
    virtual bool Accepts(int depth) const {
        (void)depth;
        return false;
    }
    // The client of a request has reached its end: no one waits for its
    // answer, and its statement is stopped. The answer is still given, and
    // goes nowhere.
    virtual void Gone(uint64_t tag) = 0;
    // Goes on with the requests as far as it can without waiting, adding to
    // *done those that have ended.
    virtual Progress Resume(std::vector<Finished>* done) = 0;
    // kOffLoop: a step that blocks, seldom needed.
    virtual void RunOffLoop() {}
    // What the session waits for: its socket (-1: none), which way, and a
    // time by which it is resumed whatever comes.
    virtual int Socket() const { return -1; }
    virtual bool WantsWrite() const { return false; }
    virtual Time Deadline() const { return Time::max(); }
    // Whether the session behind it is gone for good: the connection that
    // uses it closes after the answer.
    virtual bool Lost() const { return false; }

    std::unique_ptr<SocketWatch> watch; // see SocketWatch; set by the loop
};

#endif

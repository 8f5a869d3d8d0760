// One client connection of msgpeer serve, as a state machine: it is fed the
// bytes that arrive, the results of its requests and the time, and it tells
// its driver what to do in actions. There is no socket and no clock inside:
// the driver (the event loop, or a test) owns both, so a waiting connection
// costs this object and its socket, never a thread.
#ifndef MSGPEER_SERVE_CONNECTION_H
#define MSGPEER_SERVE_CONNECTION_H

#include "msgpeer/common/answer.h"
#include "msgpeer/common/limits.h"

#include "message/message.h"

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

// What every connection of one serve shares; fixed before the first one.
struct ConnectionSettings {
    int idle_seconds = kDefaultIdleSeconds;     // --idle-timeout
    std::string auth_reply = kDefaultAuthReply; // the answer to an accepted login
};

// What the driver is asked to do, in this order.
enum class ActionType {
    kPrint,      // text: one whole console line, its line end included
    kDump,       // text: a console line that names the record; record: print it with fnMSG_TYPE
    kCheckLogin, // record: check this login once the door's queue lets it (PendingLogin
                 // holds it until then), then call LoginChecked
    kLoginWhole, // a whole login record came before the login: no longer evictable
    kLoggedIn,   // the first accepted login: no longer waiting for one
    kRun,        // text: run this SQL statement, then call Answered
    kStop,       // the peer is gone: stop the statement that runs; Answered still follows,
                 // and closes the connection without an answer
    kWrite,      // text: send these bytes (one record), then call Sent
    kShutSend,   // shut the sending side: the drain begins
    kClose       // close the socket; the connection is over
};

struct Action {
    ActionType type;
    std::string text;
    // kPrint: a refusal, an error or a warning, which serve --quiet prints
    // too; every other line (and every dump) it leaves out.
    bool notable = false;
    // kDump and kCheckLogin: the record inside the connection, valid until
    // its next call. A login record is wiped after LoginChecked.
    const char* record = nullptr;
};
typedef std::vector<Action> Actions;

// How the peer's side of the stream ended.
enum class PeerEnd { kClosed, kFailed };

class Connection {
  public:
    // number tells the connection's console lines from those of others
    // ("#12"); peer is the address text of those lines ("127.0.0.1:40000").
    // Adds the "connection from" line to *out.
    Connection(const ConnectionSettings* settings, uint64_t number, const std::string& peer,
               uint64_t now_ms, Actions* out);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // How many bytes to read now (0: read nothing), and where they go. A
    // read never asks for a byte beyond the record it completes.
    size_t Wanted() const;
    char* Space();
    // n bytes (at most Wanted()) have been read into Space().
    void Received(size_t n, uint64_t now_ms, Actions* out);
    // The peer's stream ended: closed (a read gave 0 bytes) or failed.
    void Ended(PeerEnd how, uint64_t now_ms, Actions* out);
    // The result of kCheckLogin: why is a console text for a refusal that
    // was not the password's, or a note on an accepted login, or empty.
    void LoginChecked(bool accepted, const std::string& why, uint64_t now_ms, Actions* out);
    // The result of kRun: rows or an error, whose flag picks the response's
    // sql_type. lost: the database session is gone for good.
    void Answered(const Answer& answer, bool lost, uint64_t now_ms, Actions* out);
    // The result of kWrite.
    void Sent(bool ok, uint64_t now_ms, Actions* out);
    // When Tick is due next (0: no deadline), and Tick itself.
    uint64_t Deadline() const;
    void Tick(uint64_t now_ms, Actions* out);
    // Closed by the door to make room for a newer connection: one that
    // waits for its login record, or drains after its last answer.
    void Evict(Actions* out);
    // Its login is not taken for a check (why: the door's queue is full):
    // closed without an answer.
    void Refuse(const std::string& why, Actions* out);
    // The login record that waits for its check, or null.
    const char* PendingLogin() const;

    // Not logged in and no whole login record yet: the door may evict it.
    bool Evictable() const;
    bool Closed() const;

    enum class State {
        kLogin,    // waiting for the login record
        kChecking, // its login is being checked
        kDenied,   // its denial waits for kDeniedDelayMs
        kIdle,     // logged in, waiting for a request
        kRunning,  // a request runs
        kSending,  // an answer is being sent
        kLast,     // the answer that ends the connection is being sent
        kDraining, // after that answer: reading and dropping
        kClosed
    };
    State state() const { return state_; }

  private:
    void OnRecord(uint64_t now_ms, Actions* out);
    void Write(const void* rec, size_t size, const std::string& line, State next, uint64_t now_ms,
               Actions* out);
    void Print(const std::string& line, bool notable, Actions* out);
    void Close(const std::string& reason, Actions* out, bool notable);
    void Wipe();
    bool Reading() const;

    const ConnectionSettings* settings_;
    std::string number_; // "#12 ", the start of each of its console lines
    std::string peer_;
    State state_ = State::kLogin;
    bool logged_in_ = false;
    // The record being received: got_ of its need_ bytes (need_ is 2 until
    // the type is known).
    char rec_[MSG_RECORD_MAX_SIZE];
    size_t got_ = 0;
    size_t need_ = 2;
    uint64_t since_ms_ = 0;     // when the current wait began
    uint64_t rec_start_ms_ = 0; // when the record being received began
    size_t drained_ = 0;
    // The line printed once the answer being sent is out.
    std::string answer_line_;
    // Why the connection ends after the answer being sent or drained, or
    // why the peer's end came while a request ran; empty while it goes on.
    std::string end_reason_;
    bool end_notable_ = false; // that end is a refusal or an error
    bool lost_ = false;
};

#endif

// serve's event loop, on Asio: epoll on Linux, IOCP on Windows. Each
// connection is a Connection (the state machine of connection.h) and its
// socket; the loop feeds it the bytes that are ready, the time and the
// results of its requests, and carries out what it asks. The door decides
// who comes in, and the workers' shares who runs next. SQLite's statements
// run off the loop, on one thread per worker process. PostgreSQL's run on
// the loop, each on a session borrowed from its pool for one request,
// through libpq's calls that do not block: the loop waits on the session's
// socket and the request's deadline, and resumes it. Only what libpq cannot
// do without blocking runs on a set of threads: logins (connect, SCRAM), a
// pool's new sessions, and a request's seldom backstop (see RunOffLoop). A
// connection that only waits holds no thread and no session.
//
// The class is one, its parts in files by role: loop.cpp (its start, the
// actions of a connection, the timer), accept.cpp (the accepting thread and
// the door), sockets.cpp (a connection's reads, writes and close),
// logins.cpp (a login's way to its check), sessions.cpp (requests on
// borrowed sessions), statements.cpp (a statement's start and stop, and
// SQLite's workers). The decisions they carry out are serve/core's.
#ifndef MSGPEER_SERVE_EVENT_LOOP_H
#define MSGPEER_SERVE_EVENT_LOOP_H

#include "msgpeer/backend/backend.h"
#include "msgpeer/common/limits.h"
#include "msgpeer/common/texts.h"
#include "msgpeer/serve/backends.h"
#include "msgpeer/serve/core/config.h"
#include "msgpeer/serve/core/connection.h"
#include "msgpeer/serve/core/dispatch.h"
#include "msgpeer/serve/core/door.h"
#include "msgpeer/serve/core/login_check.h"
#include "msgpeer/serve/core/pools.h"
#include "msgpeer/serve/core/share.h"
#include "msgpeer/serve/core/timers.h"
#include "msgpeer/serve/io/runners.h"

#include "message/records.h"
#include "platform/console.h"
#include "platform/secret.h"
#include "platform/socket.h"

#include <asio.hpp>

#include <stdint.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace serve_loop {

using Tcp = asio::ip::tcp;

// A PostgreSQL session's socket as the loop watches it, for readiness
// alone, from the session's first request to its end: libpq owns it, so
// it is released here, never closed.
struct SessionSocket : SocketWatch {
    explicit SessionSocket(asio::io_context& io) : sock(io) {}
    ~SessionSocket() override {
        asio::error_code ec;
        if (sock.is_open())
            sock.release(ec);
    }
    asio::generic::stream_protocol::socket sock;
};

// A borrowed PostgreSQL session (see dispatch.h) and the loop's waits on
// its socket.
struct Pipe : Borrowed {
    SessionSocket* watch = nullptr; // db's, once it is watched
    bool reading = false;           // a wait for bytes is pending
    bool writing = false;           // a wait for room to send is pending
    bool driving = false;           // a turn of Drive is posted
};
typedef std::shared_ptr<Pipe> PipePtr;

// A login record on its way to a PostgreSQL thread: wiped when done with.
struct LoginRecord {
    char bytes[sizeof(auth_req_msg)];
    ~LoginRecord() { plat_wipe(bytes, sizeof bytes); }
};

// What a connection's socket waits for.
enum class SocketWait {
    kNone,
    kReadable, // a wait for bytes (or, while its login waits, for its end) is pending
    // While its login waits: bytes that came behind it lie unread, so its
    // client's end can no longer be seen, and nothing is waited for.
    kPeeked,
};

// What a connection's login or request waits for.
enum class Waits {
    kNothing,
    kLoginSlot, // its login, for a slot to open the session that checks it (login)
    kWorker,    // its statement, for an SQLite worker
    kOnWorker,  // its statement, for the worker that runs it
    kSession,   // its request, for a session of its pool
    kOnSession, // its request, for the session that carries it (pipe)
};

// One connection: its socket, its state machine and what the loop keeps
// for it.
struct Conn {
    explicit Conn(asio::io_context& io) : sock(io) {}
    uint64_t id = 0;
    PeerKey key;
    std::string peer; // its address, as console lines show it
    Tcp::socket sock;
    std::unique_ptr<Connection> logic;
    std::string out; // the record being written
    SocketWait socket_wait = SocketWait::kNone;
    bool in_read = false;          // ReadReady is reading: its caller arms the wait afterwards
    Waits waits = Waits::kNothing; // changed through Loop::Await alone
    std::string sql;               // a statement that waits for a worker or a session
    // The statement that runs looks here for its client's end: set by the
    // loop, read by the statement's thread (SQLite) or the loop itself.
    ClientWatch watch;
    PipePtr pipe;   // the session that runs its PostgreSQL request
    int resent = 0; // times its request went to another session, its own lost or stopped
    // PostgreSQL: the pool of its login.
    std::string pool;
    std::string program;
    bool pooled = false;                // logged in to pool
    std::shared_ptr<LoginRecord> login; // a login that waits for a slot to be checked
};
typedef std::shared_ptr<Conn> ConnPtr;

// Closes a connection that is not taken, with a console line no more than
// once a second; the line counts those closed since the last one in silence.
struct TurnAwayLines {
    bool printed = false;
    uint64_t last_ms = 0;
    unsigned long unreported = 0;
};

class Loop {
  public:
    Loop(const ServeConfig& cfg, int sqlite_workers);
    // Runs the loop until the listener breaks.
    void Run(plat_socket listener);

  private:
    static DoorLimits Limits(const ServeOptions& opts);
    static int Depth(const ServeOptions& opts);
    static LoginRules Rules(const ServeConfig& cfg);
    static uint64_t Now() { return plat_monotonic_ms(); }

    // loop.cpp
    // Calls f on the connection's state machine with the time, and carries
    // out what it asks.
    template <class F> void Feed(ConnPtr c, F f) {
        if (c->logic->Closed())
            return;
        Actions out;
        f(c->logic.get(), Now(), &out);
        Apply(c, out);
        Settle(c);
    }
    void Apply(ConnPtr c, const Actions& actions);
    void Limited(const std::string& line);
    ConnPtr Find(uint64_t id);
    void Await(const ConnPtr& c, Waits what) { c->waits = what; }
    // Deadlines: every connection's, every borrowed session's, and the
    // others' bounds, under one timer.
    void Schedule(const ConnPtr& c, uint64_t when);
    void SchedulePipe(const PipePtr& p, uint64_t when);
    void ArmTimer();
    void OnTimer();

    // accept.cpp
    void Accept(plat_socket listener);
    void Arrived(plat_socket client, const struct sockaddr_storage& peer);
    void TurnAway(const ConnPtr& c, plat_socket client, const std::string& peer,
                  const std::string& why);

    // sockets.cpp
    void Settle(const ConnPtr& c);
    void WatchEnd(const ConnPtr& c);
    void ReadReady(const ConnPtr& c);
    void Write(const ConnPtr& c, const std::string& record);
    void Close(const ConnPtr& c);

    // logins.cpp
    void QueueLogin(const ConnPtr& c);
    void PumpLogins();
    void Decided(const ConnPtr& c, bool accepted, const std::string& why);
    void CheckLogin(const ConnPtr& c, const char* record);
    void Enter(const ConnPtr& c, const char* record);
    void OpenLogin(const ConnPtr& c);
    void OpenForPool(const std::string& key);
    void FitPoolToServer();

    // sessions.cpp
    void Carry(PoolActions* acts);
    void RunPooled(const ConnPtr& c, const std::string& key, std::unique_ptr<Database> session);
    void Join(const ConnPtr& c, const PipePtr& p);
    void PostDrive(const PipePtr& p);
    void Drive(const PipePtr& p);
    void Fill(const PipePtr& p);
    void Deliver(const ConnPtr& c, Finished* f, bool stranded);
    void RunOffLoop(const PipePtr& p);
    void Watch(const PipePtr& p);
    void WaitOn(const PipePtr& p, asio::socket_base::wait_type which, bool Pipe::*pending);
    void StopRequest(const ConnPtr& c);
    bool GiveBack(const PipePtr& p);
    void Submit(const ConnPtr& c, bool join = true);

    // statements.cpp
    void RunStatement(const ConnPtr& c, const std::string& sql);
    void Stop(const ConnPtr& c);
    void Answered(const ConnPtr& c, Answer answer, bool lost);
    void DispatchSqlite();

    const ServeConfig& cfg_;
    ConnectionSettings settings_;
    asio::io_context io_{1};
    asio::steady_timer timer_;
    Alarm alarm_;
    Deadlines deadlines_; // by connection id
    std::unordered_map<uint64_t, ConnPtr> conns_;
    uint64_t next_id_ = 1;
    // PostgreSQL sessions that run requests, and their deadlines.
    Dispatch dispatch_;
    Door door_;
    WorkerShare share_;
    int free_workers_;
    Runners* sqlite_ = nullptr;
    Runners* postgres_ = nullptr;
    SessionPools* pools_ = nullptr;       // with --postgres
    std::unique_ptr<LoginProofs> proofs_; // with --login-cache
    LoginCheck login_check_;
    bool fitted_ = false; // --pool-max is held to the server's connections
    TurnAwayLines turned_;
    bool pumping_ = false;    // PumpLogins runs
    bool pump_again_ = false; // and is asked to look again
    // Connections accepted and posted to the loop, not yet seen there.
    std::mutex unseen_mu_;
    std::condition_variable unseen_room_;
    int unseen_ = 0;
};

} // namespace serve_loop

#endif

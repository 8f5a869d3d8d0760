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
#include "msgpeer/serve/io/loop.h"

#include "msgpeer/common/answer.h"
#include "msgpeer/backend/backend.h"
#include "msgpeer/common/net.h"
#include "msgpeer/postgres/postgres.h"
#include "msgpeer/serve/core/connection.h"
#include "msgpeer/serve/core/door.h"
#include "msgpeer/serve/core/login_check.h"
#include "msgpeer/serve/core/pools.h"
#include "msgpeer/serve/core/share.h"
#include "msgpeer/sqlite/workers.h"

#include "message/logged.h"
#include "platform/accept.h"
#include "platform/console.h"
#include "platform/secret.h"

#include <asio.hpp>

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

using Tcp = asio::ip::tcp;

// The most threads that open PostgreSQL's sessions (logins, and --user's
// pools), whatever --pool-max says: a server seldom takes more connections
// than this, and past it logins wait for a thread as they would for a slot.
const int kPostgresThreadsMax = 256;
// Reads of one connection in one turn of the loop, so that one busy peer
// does not hold the others back.
const int kReadsPerTurn = 8;
// Connections accepted that the loop has not yet seen, at most: past it the
// accepting thread waits for the loop.
const int kUnseenMax = 64;
// How often a request whose socket the loop cannot watch is looked at.
const int kUnwatchedLookMs = 10;

// A fixed set of threads that run jobs in the order they come. They live
// as long as serve.
class Runners {
  public:
    explicit Runners(int count) {
        for (int i = 0; i < count; i++)
            std::thread([this] { Run(); }).detach();
    }
    void Post(std::function<void()> job) {
        std::lock_guard<std::mutex> lock(mu_);
        jobs_.push_back(std::move(job));
        ready_.notify_one();
    }

  private:
    void Run() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lock(mu_);
                ready_.wait(lock, [this] { return !jobs_.empty(); });
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }
    std::mutex mu_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
};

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

struct Conn;

// A PostgreSQL session borrowed from its pool while requests run on it,
// on the loop: the session, the connections whose requests are in flight
// on it (their answers come in that order), and the waits on its socket.
struct Pipe {
    uint64_t serial = 0; // its name in Loop::pipes_
    std::unique_ptr<Database> db;
    std::string key;                       // its pool
    std::vector<std::shared_ptr<Conn>> on; // the connections whose requests it carries
    SessionSocket* watch = nullptr;        // db's, once it is watched
    uint64_t deadline = 0;                 // as it stands in Loop::pipe_deadlines_
    bool reading = false;                  // a wait for bytes is pending
    bool writing = false;                  // a wait for room to send is pending
    bool off_loop = false;                 // RunOffLoop has the session, on a thread
    bool driving = false;                  // a turn of Drive is posted
    bool back = false;                     // given back to its pool: its waits concern no one
};
typedef std::shared_ptr<Pipe> PipePtr;

// A login record on its way to a PostgreSQL thread: wiped when done with.
struct LoginRecord {
    char bytes[sizeof(auth_req_msg)];
    ~LoginRecord() { plat_wipe(bytes, sizeof bytes); }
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
    std::string out;       // the record being written
    uint64_t deadline = 0; // as it stands in Loop::deadlines_
    bool reading = false;  // a wait for bytes is pending
    bool in_read = false;  // ReadReady is reading: its caller arms the wait afterwards
    std::string sql;       // a statement that waits for an SQLite worker
    bool queued = false;   // in the workers' queue
    // While its login waits: bytes that came behind it lie unread, so its
    // client's end can no longer be seen.
    bool peeked = false;
    // The statement that runs looks here for its client's end: set by the
    // loop, read by the statement's thread (SQLite) or the loop itself.
    ClientWatch watch;
    PipePtr pipe;   // the session that runs its PostgreSQL request
    int resent = 0; // times its request went to another session, its own lost or stopped
    // PostgreSQL: the pool of its login, and what it waits for.
    std::string pool;
    std::string program;
    bool pooled = false;                // logged in to pool
    bool waits_session = false;         // its request waits for a session of its pool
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
    Loop(const ServeConfig& cfg, int sqlite_workers)
        : cfg_(cfg), timer_(io_), door_(Limits(cfg.opts)), free_workers_(sqlite_workers) {
        settings_.idle_seconds = cfg.opts.idle_timeout;
        settings_.auth_reply = cfg.opts.auth_reply;
        if (sqlite_workers > 0)
            sqlite_ = new Runners(sqlite_workers); // never freed: its threads live on
        if (!cfg.opts.postgres.empty()) {
            PoolLimits limits;
            limits.size = cfg.opts.pool_size;
            limits.max = cfg.opts.pool_max;
            limits.idle_ms = cfg.opts.pool_idle * 1000;
            limits.reopen = !cfg.opts.user.empty();
            limits.linger = cfg.opts.login_cache > 0;
            pools_ = new SessionPools(limits);
            // Up to one thread per session that may be open, within a bound:
            // each opens a session (a login's check, or --user's), whose
            // libpq calls block, or runs a request's backstop.
            postgres_ = new Runners(std::min(cfg.opts.pool_max, kPostgresThreadsMax));
            // --writable's commit waits for each answer: one at a time.
            depth_ = cfg.opts.writable ? 1 : cfg.opts.pool_depth;
            FitPoolToServer(); // with --user, the start-up's session has read it
        }
    }

    // Runs the loop until the listener breaks.
    void Run(plat_socket listener) {
        auto work = asio::make_work_guard(io_);
        std::thread([this, listener] { Accept(listener); }).detach();
        io_.run();
    }

  private:
    static DoorLimits Limits(const ServeOptions& opts) {
        DoorLimits limits;
        limits.max_open = opts.max_connections;
        limits.max_per_address = opts.max_per_address;
        limits.max_open_per_address = opts.max_open_per_address;
        limits.queue = opts.login_queue;
        limits.queue_per_address = opts.login_queue_per_address;
        return limits;
    }

    // The accepting thread: each connection goes to the loop.
    void Accept(plat_socket listener) {
        plat_accept_guard guard;
        plat_accept_guard_init(&guard);
        for (;;) {
            struct sockaddr_storage peer;
            plat_socket client = plat_accept_next(listener, &guard, &peer);
            if (client == PLAT_INVALID_SOCKET)
                break;
            int one = 1;
            setsockopt(client, IPPROTO_TCP, TCP_NODELAY, (const char*)&one, sizeof one);
            {
                // The loop sees each connection before the door counts it:
                // while it is behind, the next ones wait in the listener's
                // backlog rather than hold descriptors here.
                std::unique_lock<std::mutex> lock(unseen_mu_);
                unseen_room_.wait(lock, [this] { return unseen_ < kUnseenMax; });
                unseen_++;
            }
            asio::post(io_, [this, client, peer] {
                {
                    std::lock_guard<std::mutex> lock(unseen_mu_);
                    unseen_--;
                }
                unseen_room_.notify_one();
                Arrived(client, peer);
            });
            plat_shortage_over(&guard);
        }
        plat_accept_guard_release(&guard);
        asio::post(io_, [this] { io_.stop(); });
    }

    void Arrived(plat_socket client, const struct sockaddr_storage& peer) {
        const std::string text = AddressText(peer);
        ConnPtr c = std::make_shared<Conn>(io_);
        asio::error_code ec;
        c->sock.assign(peer.ss_family == AF_INET6 ? Tcp::v6() : Tcp::v4(), client, ec);
        if (!ec)
            c->sock.non_blocking(true, ec);
        if (ec) {
            TurnAway(c, client, text, ec.message());
            return;
        }
        c->id = next_id_++;
        c->key = PeerKeyOf(peer);
        c->peer = text;
        // In a burst, a login may have arrived on the connection that would
        // make room, and not been read yet: it is read before the eviction.
        // Each read that finds a login does work that was due anyway; the
        // first that finds none ends the search.
        for (int tries = 0; tries < kMaxWaitingForLogin; tries++) {
            uint64_t victim = door_.Victim(c->key);
            auto it = conns_.find(victim);
            if (victim == 0 || it == conns_.end())
                break;
            ConnPtr v = it->second;
            ReadReady(v);
            Settle(v);
            if (door_.Victim(c->key) == victim)
                break;
        }
        DoorVerdict verdict = door_.Arrive(c->id, c->key);
        if (!verdict.admitted) {
            TurnAway(c, client, text, verdict.why);
            return;
        }
        if (verdict.evict != 0) {
            auto it = conns_.find(verdict.evict);
            if (it != conns_.end())
                Feed(it->second, [](Connection* l, uint64_t, Actions* out) { l->Evict(out); });
        }
        conns_[c->id] = c;
        Actions out;
        c->logic.reset(new Connection(&settings_, c->id, text, Now(), &out));
        Apply(c, out);
        Settle(c);
    }

    void TurnAway(const ConnPtr& c, plat_socket client, const std::string& peer,
                  const std::string& why) {
        asio::error_code ec;
        if (c->sock.is_open())
            c->sock.close(ec);
        else
            plat_close_socket(client);
        Limited("connection from " + peer + " turned away: " + why);
    }

    // A line of a kind that a flood repeats: one a second at most, with a
    // count of those left out.
    void Limited(const std::string& line) {
        uint64_t now = Now();
        if (turned_.printed && now - turned_.last_ms < 1000) {
            turned_.unreported++;
            return;
        }
        if (turned_.unreported > 0)
            plat_printf("%s (and %lu more since the last such line)\n", line.c_str(),
                        turned_.unreported);
        else
            plat_printf("%s\n", line.c_str());
        turned_.printed = true;
        turned_.last_ms = now;
        turned_.unreported = 0;
    }

    static uint64_t Now() { return plat_monotonic_ms(); }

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

    void Apply(ConnPtr c, const Actions& actions) {
        for (const Action& a : actions) {
            switch (a.type) {
            case ActionType::kPrint:
                if (a.notable || !cfg_.opts.quiet)
                    plat_printf("%s", a.text.c_str());
                break;
            case ActionType::kDump:
                if (cfg_.opts.quiet)
                    break;
                plat_printf("%s", a.text.c_str());
                fnMSG_TYPE(const_cast<char*>(a.record));
                break;
            case ActionType::kCheckLogin:
                QueueLogin(c);
                break;
            case ActionType::kLoginWhole:
                door_.LoginWhole(c->id);
                break;
            case ActionType::kLoggedIn: // the door counted it out of the waiting at its record
                break;
            case ActionType::kRun:
                RunStatement(c, a.text);
                break;
            case ActionType::kStop:
                Stop(c);
                break;
            case ActionType::kWrite:
                Write(c, a.text);
                break;
            case ActionType::kShutSend: {
                asio::error_code ec;
                c->sock.shutdown(Tcp::socket::shutdown_send, ec);
                door_.Draining(c->id);
                break;
            }
            case ActionType::kClose:
                Close(c);
                break;
            }
        }
    }

    // After a call: the connection's deadline, and its wait for bytes.
    void Settle(const ConnPtr& c) {
        if (c->logic->Closed())
            return;
        Schedule(c, c->logic->Deadline());
        if (c->logic->state() != Connection::State::kChecking)
            c->peeked = false;
        else if (!c->reading && !c->in_read && !c->peeked)
            WatchEnd(c);
        if (c->reading || c->in_read || c->logic->Wanted() == 0)
            return;
        c->reading = true;
        c->sock.async_wait(Tcp::socket::wait_read, [this, c](const asio::error_code& ec) {
            c->reading = false;
            if (c->logic->Closed() || ec == asio::error::operation_aborted)
                return;
            ReadReady(c);
            Settle(c);
        });
    }

    // A login that waits for its turn reads nothing more, but its client's
    // end is seen: it leaves the queue, and holds no place for nothing.
    void WatchEnd(const ConnPtr& c) {
        c->reading = true;
        c->sock.async_wait(Tcp::socket::wait_read, [this, c](const asio::error_code& ec) {
            c->reading = false;
            if (c->logic->Closed() || ec == asio::error::operation_aborted)
                return;
            if (c->logic->state() == Connection::State::kChecking) {
                char byte;
                asio::error_code rec;
                size_t n =
                    c->sock.receive(asio::buffer(&byte, 1), asio::socket_base::message_peek, rec);
                if (rec == asio::error::would_block || rec == asio::error::try_again) {
                    // nothing after all: the wait is armed again
                } else if (rec || n == 0) {
                    PeerEnd how =
                        !rec || rec == asio::error::eof ? PeerEnd::kClosed : PeerEnd::kFailed;
                    Feed(c, [how](Connection* l, uint64_t now, Actions* out) {
                        l->Ended(how, now, out);
                    });
                    return;
                } else {
                    c->peeked = true;
                }
            } else {
                ReadReady(c); // its check is over: the wait served as the next read's
            }
            Settle(c);
        });
    }

    // Reads what the socket holds, as much as the connection wants.
    // The caller settles the connection afterwards: its wait for bytes is
    // armed once, after the reads, not within them.
    void ReadReady(const ConnPtr& c) {
        c->in_read = true;
        for (int i = 0; i < kReadsPerTurn && !c->logic->Closed(); i++) {
            size_t want = c->logic->Wanted();
            if (want == 0)
                break;
            asio::error_code ec;
            size_t n = c->sock.read_some(asio::buffer(c->logic->Space(), want), ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again)
                break;
            if (ec) {
                PeerEnd how = ec == asio::error::eof ? PeerEnd::kClosed : PeerEnd::kFailed;
                Feed(c,
                     [how](Connection* l, uint64_t now, Actions* out) { l->Ended(how, now, out); });
                break;
            }
            Feed(c, [n](Connection* l, uint64_t now, Actions* out) { l->Received(n, now, out); });
            // A record that began a login's check or a request: what comes
            // next (the client's end, most often nothing) is left to the
            // wait, which tells when there is something, without a read
            // that finds nothing.
            const Connection::State s = c->logic->state();
            if (s == Connection::State::kChecking || s == Connection::State::kRunning)
                break;
        }
        c->in_read = false;
    }

    void Write(const ConnPtr& c, const std::string& record) {
        c->out = record;
        asio::async_write(
            c->sock, asio::buffer(c->out), [this, c](const asio::error_code& ec, size_t) {
                bool ok = !ec;
                Feed(c, [ok](Connection* l, uint64_t now, Actions* out) { l->Sent(ok, now, out); });
            });
    }

    void Close(const ConnPtr& c) {
        asio::error_code ec;
        c->sock.close(ec);
        Schedule(c, 0);
        door_.Left(c->id);
        share_.Cancel(c->id);
        if (c->pipe)
            StopRequest(c);
        if (pools_ != nullptr) {
            PoolActions acts;
            const bool login_waited = c->login != nullptr;
            if (login_waited) {
                // Its check never began: the door counts it out.
                pools_->LoginGone(c->id, &acts);
                door_.Checked(c->id, false, Now());
            }
            c->login.reset();
            if (c->waits_session)
                pools_->RequestGone(c->id);
            c->waits_session = false;
            if (c->pooled)
                pools_->Leave(c->pool, &acts);
            c->pooled = false;
            conns_.erase(c->id);
            Carry(&acts);
            if (login_waited)
                PumpLogins();
            return;
        }
        conns_.erase(c->id);
    }

    // A whole login record, the first on its connection or a later one,
    // waits in the door's queue for its check.
    void QueueLogin(const ConnPtr& c) {
        std::string why;
        if (!door_.Queue(c->id, &why)) {
            Feed(c, [&why](Connection* l, uint64_t, Actions* out) { l->Refuse(why, out); });
            Limited("login from " + c->peer + " not checked: " + why);
            return;
        }
        PumpLogins();
    }

    // Checks the logins that the door lets go now. In pass-through the
    // door's order holds while no login waits for a PostgreSQL slot: the
    // next one goes once the slot is granted.
    void PumpLogins() {
        if (pumping_) {
            pump_again_ = true;
            return;
        }
        pumping_ = true;
        do {
            pump_again_ = false;
            while (pools_ == nullptr || pools_->LoginsWaiting() == 0) {
                const uint64_t id = door_.Next(Now());
                if (id == 0)
                    break;
                ConnPtr c = Find(id);
                if (c == nullptr || c->logic->PendingLogin() == nullptr) {
                    // never: a connection leaves the queue as it closes
                    door_.Checked(id, false, Now());
                    continue;
                }
                CheckLogin(c, c->logic->PendingLogin());
            }
        } while (pump_again_);
        pumping_ = false;
        ArmTimer();
    }

    // The end of a login's check: the door counts it, then the connection
    // hears it, closed or not.
    void Decided(const ConnPtr& c, bool accepted, const std::string& why) {
        door_.Checked(c->id, !accepted, Now());
        Feed(c, [accepted, &why](Connection* l, uint64_t now, Actions* out) {
            l->LoginChecked(accepted, why, now, out);
        });
        PumpLogins();
    }

    void CheckLogin(const ConnPtr& c, const char* record) {
        if (postgres_ == nullptr) {
            Decided(c, Accepts(cfg_, record), std::string());
            return;
        }
        // The pool of an earlier login is left first: a new login replaces
        // it, a denied one ends the connection.
        PoolActions acts;
        if (c->pooled)
            pools_->Leave(c->pool, &acts);
        c->pooled = false;
        bool accepted = Accepts(cfg_, record);
        if (accepted && !cfg_.opts.user.empty()) {
            // --user: serve checked the login; the pool's sessions are the
            // connection string's role's.
            Enter(c, record);
            Carry(&acts);
            Decided(c, true, std::string());
            return;
        }
        if (!accepted) {
            Carry(&acts);
            Decided(c, false, std::string());
            return;
        }
        // Pass-through: PostgreSQL checks the login, in a session that the
        // login opens when a slot is free; that session then joins the pool.
        // With --login-cache, a login that PostgreSQL accepted a moment ago
        // joins its pool at once, while the pool has a session.
        if (cfg_.opts.login_cache > 0 && pools_->Serves(PoolKeyOf(cfg_, record)) &&
            ProvenLogin(record, Now())) {
            Enter(c, record);
            Carry(&acts);
            Decided(c, true, std::string());
            return;
        }
        c->login = std::make_shared<LoginRecord>();
        memcpy(c->login->bytes, record, sizeof c->login->bytes);
        pools_->Login(c->id, Now(), &acts);
        Carry(&acts);
    }

    void Enter(const ConnPtr& c, const char* record) {
        c->pool = PoolKeyOf(cfg_, record);
        c->program = ProgramOf(record);
        c->pooled = true;
        pools_->Join(c->pool);
    }

    // A login's turn to open its session.
    void OpenLogin(const ConnPtr& c) {
        std::shared_ptr<LoginRecord> rec = std::move(c->login);
        postgres_->Post([this, c, rec] {
            std::shared_ptr<std::unique_ptr<Database>> db =
                std::make_shared<std::unique_ptr<Database>>();
            std::string why, note;
            bool accepted = OpenSession(rec->bytes, db.get(), &why, &note);
            if (accepted)
                why = note; // an accepted login's line for the console
            asio::post(io_, [this, c, rec, db, accepted, why] {
                PoolActions acts;
                std::string key = PoolKeyOf(cfg_, rec->bytes);
                if (accepted && !c->logic->Closed())
                    Enter(c, rec->bytes);
                if (cfg_.opts.login_cache > 0 && accepted)
                    ProveLogin(rec->bytes, Now(), Now() + (uint64_t)cfg_.opts.login_cache * 1000);
                else if (cfg_.opts.login_cache > 0)
                    UnproveLogin(rec->bytes);
                FitPoolToServer();
                pools_->Opened(key, std::move(*db), true, Now(), &acts);
                Carry(&acts);
                Decided(c, accepted, why);
            });
        });
    }

    // --user: a pool's new session, on a slot the pool took.
    void OpenForPool(const std::string& key) {
        postgres_->Post([this, key] {
            std::shared_ptr<std::unique_ptr<Database>> db =
                std::make_shared<std::unique_ptr<Database>>();
            PostgresLogin none;
            std::string why, note;
            *db = OpenPostgres(none, &why, &note);
            if (!*db)
                plat_printf("a PostgreSQL session could not open: %s\n", why.c_str());
            asio::post(io_, [this, key, db] {
                PoolActions acts;
                pools_->Opened(key, std::move(*db), false, Now(), &acts);
                Carry(&acts);
            });
        });
    }

    // Once serve knows how many connections the server takes, --pool-max is
    // held to them, and the console says so once.
    void FitPoolToServer() {
        int slots = PostgresServerSlots();
        if (fitted_ || slots <= 0)
            return;
        fitted_ = true;
        if (slots >= cfg_.opts.pool_max)
            return;
        plat_printf("msgpeer opens at most %d PostgreSQL sessions, not --pool-max %d: the "
                    "server takes %d connections beside its superusers' "
                    "(max_connections less superuser_reserved_connections)\n",
                    slots, cfg_.opts.pool_max, slots);
        pools_->Lower(slots);
    }

    // Carries out what the pools ask.
    void Carry(PoolActions* acts) {
        acts->close.clear(); // each session closes as it goes
        for (PoolRun& run : acts->run) {
            ConnPtr c = Find(run.conn);
            if (c == nullptr) { // never: a connection leaves its queue as it closes
                PoolActions back;
                pools_->Returned(run.key, std::move(run.db), Now(), &back);
                Carry(&back);
                continue;
            }
            c->waits_session = false;
            RunPooled(c, run.key, std::move(run.db));
        }
        // Requests that get no session, answered with why; lost: their
        // connections' sessions are gone for good.
        auto answer_all = [this](const std::vector<uint64_t>& ids, const Answer& answer,
                                 bool lost) {
            for (uint64_t id : ids) {
                ConnPtr c = Find(id);
                if (c == nullptr)
                    continue;
                c->waits_session = false;
                Feed(c, [&answer, lost](Connection* l, uint64_t t, Actions* out) {
                    l->Answered(answer, lost, t, out);
                });
            }
        };
        answer_all(acts->busy, ErrorAnswer("busy"), false);
        answer_all(acts->lost, ErrorAnswer("the database session was lost"), true);
        for (uint64_t id : acts->logins) {
            ConnPtr c = Find(id);
            if (c != nullptr && c->login)
                OpenLogin(c);
        }
        for (const std::string& key : acts->open)
            OpenForPool(key);
        // No slot came for the login whose turn it was: it is denied, as no
        // password's fault (the door counts no guess), and says why.
        for (uint64_t id : acts->denied) {
            ConnPtr c = Find(id);
            if (c == nullptr)
                continue;
            c->login.reset();
            door_.Checked(c->id, false, Now());
            const std::string why = "no PostgreSQL session could open within " +
                                    std::to_string(kPoolWaitMs / 1000) + " s: --pool-max (" +
                                    std::to_string(cfg_.opts.pool_max) +
                                    ") are held by the last sessions of pools with clients";
            Feed(c, [&why](Connection* l, uint64_t now, Actions* out) {
                l->LoginChecked(false, why, now, out);
            });
        }
        // A slot granted to the login that waited, or its wait given up,
        // lets the next one go.
        if (!acts->logins.empty() || !acts->denied.empty())
            PumpLogins();
        ArmTimer();
    }

    ConnPtr Find(uint64_t id) {
        auto it = conns_.find(id);
        return it == conns_.end() ? nullptr : it->second;
    }

    // A session of its pool for a request, run on the loop; the session
    // goes back to its pool once no request is left on it, or is closed
    // there when it was lost.
    void RunPooled(const ConnPtr& c, const std::string& key, std::unique_ptr<Database> session) {
        PipePtr p = std::make_shared<Pipe>();
        p->serial = next_serial_++;
        p->key = key;
        p->db = std::move(session);
        pipes_[p->serial] = p;
        Join(c, p);
    }

    // A request joins the session p, behind those in flight on it.
    void Join(const ConnPtr& c, const PipePtr& p) {
        c->waits_session = false;
        c->pipe = p;
        p->on.push_back(c);
        p->db->Start(c->id, c->sql, c->program);
        // Resumed from a turn of its own: what it answers may run the pools
        // again, which may be in the middle of Carry here.
        PostDrive(p);
    }

    void PostDrive(const PipePtr& p) {
        if (p->driving)
            return;
        p->driving = true;
        asio::post(io_, [this, p] {
            p->driving = false;
            Drive(p);
        });
    }

    // A running session of pool key that takes another request beside
    // those in flight: the one that carries fewest.
    PipePtr WithRoom(const std::string& key) {
        PipePtr best;
        if (depth_ <= 1)
            return best;
        for (auto& kv : pipes_) {
            const PipePtr& p = kv.second;
            if (p->key == key && !p->off_loop && p->db->Accepts(depth_) &&
                (best == nullptr || p->on.size() < best->on.size()))
                best = p;
        }
        return best;
    }

    // Goes on with a session's requests, hands out the answers it has, and
    // waits for what it asks.
    void Drive(const PipePtr& p) {
        if (p->back || p->off_loop)
            return;
        std::vector<Finished> done;
        Progress progress = p->db->Resume(&done);
        // Whose they are, before the session may go back to its pool.
        std::vector<std::pair<ConnPtr, Finished>> answers;
        for (Finished& f : done) {
            for (size_t i = 0; i < p->on.size(); i++) {
                if (p->on[i]->id == f.tag) {
                    answers.emplace_back(p->on[i], std::move(f));
                    p->on.erase(p->on.begin() + (long)i);
                    break;
                }
            }
        }
        bool stranded = false;
        if (progress == Progress::kDone)
            stranded = GiveBack(p);
        else if (progress == Progress::kOffLoop)
            RunOffLoop(p);
        else
            Watch(p);
        for (auto& a : answers)
            Deliver(a.first, &a.second, stranded);
        Fill(p);
    }

    // Requests that wait in the pool join the session while it has room,
    // the first in the queue first.
    void Fill(const PipePtr& p) {
        while (!p->back && !p->off_loop && p->db->Accepts(depth_)) {
            uint64_t id = pools_->TakeWaiter(p->key);
            if (id == 0)
                break;
            ConnPtr c = Find(id);
            if (c != nullptr)
                Join(c, p);
        }
    }

    // One request's end on its session: its answer, or it goes to another
    // session (its own was lost or stopped before any of it was written, or
    // it was held behind a long one). A request goes again at most twice for a failure;
    // held, it waits in its pool's queue rather than behind another.
    void Deliver(const ConnPtr& c, Finished* f, bool stranded) {
        c->pipe.reset();
        if (f->again && !c->logic->Closed() && !c->watch.gone && (f->held || c->resent < 2)) {
            if (!f->held)
                c->resent++;
            Submit(c, !f->held);
            return;
        }
        c->resent = 0;
        c->sql.clear();
        Answer answer = f->again ? ErrorAnswer("the database session was lost") : f->answer;
        Feed(c, [&answer, stranded](Connection* l, uint64_t now, Actions* out) {
            l->Answered(answer, stranded, now, out);
        });
    }

    // The blocking backstop of a session, on a thread, the session handed
    // over.
    void RunOffLoop(const PipePtr& p) {
        p->off_loop = true;
        SchedulePipe(p, 0);
        Database* db = p->db.get();
        postgres_->Post([this, p, db] {
            db->RunOffLoop();
            asio::post(io_, [this, p] {
                p->off_loop = false;
                Drive(p);
            });
        });
    }

    // Waits for what the session asks: its socket and its deadline.
    void Watch(const PipePtr& p) {
        uint64_t due = 0;
        const Database::Time deadline = p->db->Deadline();
        if (deadline != Database::Time::max()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
            due = Now() + (uint64_t)std::max<long long>(left, 0);
        }
        const int fd = p->db->Socket();
        if (fd >= 0 && p->watch == nullptr && !p->db->watch) {
            std::unique_ptr<SessionSocket> watch(new SessionSocket(io_));
            // Only waited on, never read or written here: its address family
            // (TCP or a Unix socket) plays no part.
            asio::error_code ec;
            watch->sock.assign(asio::generic::stream_protocol(AF_UNSPEC, SOCK_STREAM),
                               (asio::generic::stream_protocol::socket::native_handle_type)fd, ec);
            if (ec)
                plat_printf("a PostgreSQL session's socket cannot be watched (%s): its request "
                            "is looked at every %d ms\n",
                            ec.message().c_str(), kUnwatchedLookMs);
            else
                p->db->watch = std::move(watch);
        }
        if (fd >= 0 && p->db->watch)
            p->watch = static_cast<SessionSocket*>(p->db->watch.get());
        if (fd >= 0 && p->watch == nullptr) {
            uint64_t soon = Now() + kUnwatchedLookMs;
            due = due == 0 ? soon : std::min(due, soon);
        }
        SchedulePipe(p, due);
        if (fd < 0 || p->watch == nullptr)
            return;
        // Bytes are waited for even while the requests go out: the server
        // may answer the first meanwhile.
        if (!p->reading)
            WaitOn(p, asio::socket_base::wait_read, &Pipe::reading);
        if (p->db->WantsWrite() && !p->writing)
            WaitOn(p, asio::socket_base::wait_write, &Pipe::writing);
    }

    // One wait on the session's socket, its flag set while it is pending;
    // its end drives the session.
    void WaitOn(const PipePtr& p, asio::socket_base::wait_type which, bool Pipe::*pending) {
        (*p).*pending = true;
        p->watch->sock.async_wait(which, [this, p, pending](const asio::error_code& ec) {
            (*p).*pending = false;
            if (ec != asio::error::operation_aborted)
                Drive(p);
        });
    }

    // The client of a running request went: its session is told, and
    // resumed at once, to stop it.
    void StopRequest(const ConnPtr& c) {
        PipePtr p = c->pipe;
        p->db->Gone(c->id);
        PostDrive(p);
    }

    // No request is left on the session: it goes back to its pool. Returns
    // whether the pool has no session left and can open none.
    bool GiveBack(const PipePtr& p) {
        p->back = true;
        SchedulePipe(p, 0);
        pipes_.erase(p->serial);
        // The session stays watched while it waits in its pool, with no
        // wait pending: a wait's end no longer concerns this pipe.
        asio::error_code ec;
        if (p->watch != nullptr && (p->reading || p->writing))
            p->watch->sock.cancel(ec);
        std::unique_ptr<Database> db = std::move(p->db);
        if (db->Lost())
            db.reset();
        PoolActions acts;
        bool stranded = pools_->Returned(p->key, std::move(db), Now(), &acts);
        Carry(&acts);
        return stranded;
    }

    void SchedulePipe(const PipePtr& p, uint64_t when) {
        Reschedule(&pipe_deadlines_, &p->deadline, p->serial, when);
    }

    // A request for a session of the connection's pool: an idle one, or one
    // that opens; else it waits in the pool's queue, and when a running
    // session has room for one more, the queue's first joins it at once,
    // which is the newcomer when no one waited before it. One taken back
    // from behind a long request (join false) waits for a session of its
    // own, and no one passes it.
    void Submit(const ConnPtr& c, bool join = true) {
        c->waits_session = true;
        PoolActions acts;
        pools_->Request(c->id, c->pool, Now(), &acts, join);
        Carry(&acts);
        if (!join || !c->waits_session || !pools_->Saturated(c->pool))
            return;
        PipePtr p = WithRoom(c->pool);
        if (p != nullptr)
            Fill(p);
    }

    void RunStatement(const ConnPtr& c, const std::string& sql) {
        c->watch.gone = false;
        if (postgres_ != nullptr) {
            c->sql = sql;
            c->resent = 0;
            Submit(c);
        } else if (sqlite_ != nullptr) {
            c->sql = sql;
            c->queued = true;
            share_.Wait(c->id, c->key, Now());
            Dispatch();
        } else {
            const Answer answer = ReadAnswer(cfg_.opts.sql_reply);
            Feed(c, [&answer](Connection* l, uint64_t now, Actions* out) {
                l->Answered(answer, false, now, out);
            });
        }
    }

    // The client went while its statement ran or waited for a worker: one
    // that waits is taken out of the queue at once.
    void Stop(const ConnPtr& c) {
        c->watch.gone = true;
        if (c->pipe) {
            StopRequest(c);
            return;
        }
        if (c->waits_session) {
            c->waits_session = false;
            pools_->RequestGone(c->id);
            Answered(c, Answer(), false);
            return;
        }
        if (!c->queued)
            return;
        c->queued = false;
        share_.Cancel(c->id);
        Answered(c, Answer(), false);
    }

    // From a statement's thread: its answer goes to the loop.
    void Answered(const ConnPtr& c, Answer answer, bool lost) {
        asio::post(io_, [this, c, answer, lost] {
            Feed(c, [&answer, lost](Connection* l, uint64_t now, Actions* out) {
                l->Answered(answer, lost, now, out);
            });
        });
    }

    // Hands free SQLite workers to the statements that wait, in their fair
    // order.
    void Dispatch() {
        while (free_workers_ > 0) {
            uint64_t id = share_.Next();
            if (id == 0)
                break;
            auto it = conns_.find(id);
            if (it == conns_.end()) { // never: a connection leaves the queue as it closes
                share_.Done(id);
                continue;
            }
            ConnPtr c = it->second;
            free_workers_--;
            c->queued = false;
            std::string sql = std::move(c->sql);
            sqlite_->Post([this, c, sql] {
                Answer answer = RunSqliteStatement(sql, &c->watch);
                asio::post(io_, [this, c, answer] {
                    free_workers_++;
                    share_.Done(c->id);
                    Feed(c, [&answer](Connection* l, uint64_t now, Actions* out) {
                        l->Answered(answer, false, now, out);
                    });
                    Dispatch();
                });
            });
        }
        ArmTimer();
    }

    // Deadlines: every connection's, and the workers' wait bound, under one
    // timer.
    void Schedule(const ConnPtr& c, uint64_t when) {
        Reschedule(&deadlines_, &c->deadline, c->id, when);
    }

    // Moves connection id's entry in a set of deadlines from *at to when
    // (0: none).
    void Reschedule(std::set<std::pair<uint64_t, uint64_t>>* set, uint64_t* at, uint64_t id,
                    uint64_t when) {
        if (when == *at)
            return;
        if (*at != 0)
            set->erase(std::make_pair(*at, id));
        *at = when;
        if (when != 0)
            set->insert(std::make_pair(when, id));
        ArmTimer();
    }

    void ArmTimer() {
        uint64_t next = deadlines_.empty() ? 0 : deadlines_.begin()->first;
        for (uint64_t other :
             {share_.Deadline(), pools_ != nullptr ? pools_->Deadline() : 0,
              pipe_deadlines_.empty() ? 0 : pipe_deadlines_.begin()->first, door_.WakeAt()}) {
            if (other != 0 && (next == 0 || other < next))
                next = other;
        }
        if (next == 0 || (timer_at_ != 0 && timer_at_ <= next))
            return;
        timer_at_ = next;
        uint64_t now = Now();
        // A millisecond more: the loop's clock and the timer's may differ
        // by a little, and an early wake-up would find nothing due.
        timer_.expires_after(std::chrono::milliseconds(next > now ? next - now + 1 : 0));
        timer_.async_wait([this](const asio::error_code& ec) {
            if (ec == asio::error::operation_aborted)
                return;
            timer_at_ = 0;
            OnTimer();
        });
    }

    void OnTimer() {
        const uint64_t now = Now();
        std::vector<uint64_t> due;
        for (auto it = deadlines_.begin(); it != deadlines_.end() && it->first <= now; ++it)
            due.push_back(it->second);
        for (uint64_t id : due) {
            auto it = conns_.find(id);
            if (it != conns_.end())
                Feed(it->second, [](Connection* l, uint64_t t, Actions* out) { l->Tick(t, out); });
        }
        due.clear();
        for (auto it = pipe_deadlines_.begin(); it != pipe_deadlines_.end() && it->first <= now;
             ++it)
            due.push_back(it->second);
        for (uint64_t serial : due) {
            auto it = pipes_.find(serial);
            if (it == pipes_.end())
                continue;
            PipePtr p = it->second; // its end takes it out of pipes_
            SchedulePipe(p, 0);
            Drive(p);
        }
        std::vector<uint64_t> expired;
        share_.Expired(now, &expired);
        const Answer busy = ErrorAnswer("busy");
        for (uint64_t id : expired) {
            auto it = conns_.find(id);
            if (it == conns_.end())
                continue;
            it->second->queued = false;
            Feed(it->second, [&busy](Connection* l, uint64_t t, Actions* out) {
                l->Answered(busy, false, t, out);
            });
        }
        if (pools_ != nullptr) {
            PoolActions acts;
            pools_->Tick(now, &acts);
            Carry(&acts);
        }
        if (door_.WakeAt() != 0 && door_.WakeAt() <= now)
            PumpLogins();
        ArmTimer();
    }

    const ServeConfig& cfg_;
    ConnectionSettings settings_;
    asio::io_context io_{1};
    asio::steady_timer timer_;
    uint64_t timer_at_ = 0;                             // when the timer is set for; 0: not set
    std::set<std::pair<uint64_t, uint64_t>> deadlines_; // (when, connection id)
    std::unordered_map<uint64_t, ConnPtr> conns_;
    uint64_t next_id_ = 1;
    // PostgreSQL sessions that run requests, by serial, and their deadlines.
    std::unordered_map<uint64_t, PipePtr> pipes_;
    std::set<std::pair<uint64_t, uint64_t>> pipe_deadlines_; // (when, pipe serial)
    uint64_t next_serial_ = 1;
    int depth_ = 1; // requests in flight on one session at once
    Door door_;
    WorkerShare share_;
    int free_workers_;
    Runners* sqlite_ = nullptr;
    Runners* postgres_ = nullptr;
    SessionPools* pools_ = nullptr; // with --postgres
    bool fitted_ = false;           // --pool-max is held to the server's connections
    TurnAwayLines turned_;
    bool pumping_ = false;    // PumpLogins runs
    bool pump_again_ = false; // and is asked to look again
    // Connections accepted and posted to the loop, not yet seen there.
    std::mutex unseen_mu_;
    std::condition_variable unseen_room_;
    int unseen_ = 0;
};

} // namespace

void ServeLoop(plat_socket listener, const ServeConfig& cfg, int sqlite_workers) {
    Loop* loop = new Loop(cfg, sqlite_workers); // never freed: threads may still hold it
    loop->Run(listener);
}

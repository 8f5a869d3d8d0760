// One session's pipeline: the class that session.cpp (requests taken in
// and driven), send.cpp (the round trips written), results.cpp (what comes
// back, read as it comes), hand_back.cpp (answers, and requests given to
// another session), reset.cpp (the reset between requests) and give_up.cpp
// (cancel, and the end of a session) define between them.
#ifndef MSGPEER_POSTGRES_PIPELINE_H
#define MSGPEER_POSTGRES_PIPELINE_H

#include "msgpeer/backend/backend.h"
#include "msgpeer/common/limits.h"
#include "msgpeer/common/texts.h"
#include "msgpeer/postgres/errands.h"
#include "msgpeer/postgres/libpq_reads.h"
#include "msgpeer/postgres/phase.h"
#include "msgpeer/postgres/postgres.h"

#include <libpq-fe.h>

#include <sys/socket.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using Clock = std::chrono::steady_clock;

// The answers of requests that were written to the server but whose end
// serve cannot know: they may have run, and are never sent again.
const char kMayHaveRun[] = "; the request may have run";
const std::string kLostMayHaveRun = std::string(kSessionLost) + kMayHaveRun;
const char kUnresetMayHaveRun[] =
    "the database session could not be reset before the request; the request may have run";
const char kCanceledMayHaveRun[] =
    "interrupted by a cancel meant for the request before it; the request may have run";

// One session with the server, shared by the clients of its pool. A
// request is a state machine: Start sends it without waiting, and Resume
// reads what comes back as it comes, on the caller's event loop. In
// read-only mode several requests may be in flight at once on the session
// (libpq's pipeline): each is its transaction, then its rollback and reset,
// with a sync point after each, so that one that fails leaves nothing to
// the next.
class PostgresSession : public Database {
  public:
    PostgresSession(PGconn* conn, const std::string& backend_start, const std::string& links,
                    bool writable, PostgresNoteSink note)
        : conn_(conn), backend_start_(backend_start), links_(links), writable_(writable),
          note_(std::move(note)) {
        fd_ = PQsocket(conn);
        reads_.fd = fd_;
        const char* user = PQuser(conn);
        const char* db = PQdb(conn);
        scope_ = std::hash<std::string>()(std::string(user != nullptr ? user : "") + '\0' +
                                          (db != nullptr ? db : ""));
        // What the server may have sent before a cancel reaches it is read
        // and dropped row by row: a small window keeps that short.
        int size = kReceiveWindow;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        PQsetNoticeProcessor(conn_, CountNotice, this);
        if (PQsetnonblocking(conn_, 1) != 0)
            lost_ = true;
    }
    ~PostgresSession() override {
        watch.reset(); // before the socket closes
        PQfinish(conn_);
        if (backstop_)
            OffThread(backstop_);
    }
    void Start(uint64_t tag, const std::string& sql, const std::string& program) override;
    bool Accepts(int depth) const override;
    void Gone(uint64_t tag) override;
    Progress Resume(std::vector<Finished>* done) override;
    void RunOffLoop() override;
    int Socket() const override { return requests_.empty() ? -1 : fd_; }
    bool WantsWrite() const override { return flushing_; }
    Time Deadline() const override;
    bool Lost() const override { return lost_; }

  private:
    // The steps of a request, in the order their results come back.
    // EARLIER: a statement before the last of a request of several, whose
    // rows are dropped.
    enum Step { BEGIN, EARLIER, STATEMENT, END, RESET, SYNC };
    struct Sent {
        Step step;
        bool last;          // the request's last step: it ends with it
        bool begun = false; // EARLIER: its rows are read one by one
    };
    // One request in flight, in the order their results come.
    struct Request {
        uint64_t tag = 0;
        Phase phase = Phase::kQueued; // changed through Move alone
        bool answered = false;        // its answer is out (a read-only one's, at its first sync)
        bool gone = false;            // its client went: the answer goes nowhere
        bool dropped = false;         // answered before its end: what it brings is dropped
        bool backend_ends = false;    // its statement's error ends the backend
        std::vector<std::string> statements; // until it is written
        std::string program;
        int seconds = 0;      // its time (--statement-timeout when it came)
        size_t count = 0;     // its statements
        size_t statement = 0; // of its statements, the one being read, from 1
        size_t failed_at = 0; // the one that failed first, from 1; 0: none
        size_t text = 0;      // a hash of its statement's text, once written
        Answer answer;
        Clock::time_point start;    // of the request
        Clock::time_point at_head;  // since when its results are read
        Clock::time_point deadline; // of what it waits for, once at the head
        bool keep = false;          // --writable: the answer commits
        bool canceled = false;      // serve has canceled its statement
        bool too_long = false;      // the rows do not fit an answer
        bool timed_out = false;     // serve's own deadline passed
        std::string rows;
        bool first_row = true;
        std::string end_error; // why the commit or rollback failed
        // The step being read.
        bool step_ok = true;
        bool empty_query = false;
        std::string error;
        std::string state;
    };

    // Notices are dropped (they are text the client chose), and counted: a
    // stream of them is no message too big to hold.
    static void CountNotice(void* self, const char*) {
        static_cast<PostgresSession*>(self)->notices_++;
    }
    // session.cpp: requests taken in and driven.
    bool Move(Request* r, PhaseEvent event);
    void AtHead(Clock::time_point now);
    void EndRequest();
    bool Unwritten() const {
        return requests_.size() > 1 && requests_.back().phase == Phase::kQueued;
    }

    // send.cpp: the round trips written.
    bool Send(const char* sql);
    bool SendSync(bool last);
    bool SendProgram(const std::string& program, int seconds);
    bool SendEnd(Step step, const char* how, bool last);
    void Push(Step step) { sent_.push_back(Sent{step, false, false}); }
    void Write(Request* r, const std::vector<std::string>& statements, const std::string& program);
    bool WriteNext();
    bool QuickAhead(size_t i, Clock::time_point now) const;
    // How long a statement of this text (a hash of it and of the session's
    // role and database) took the last time, on any session, in *ms; false
    // when none is known.
    static bool LastTook(size_t text, int* ms);
    static void Took(size_t text, int ms);
    void SendEnding();
    void Flush();

    // results.cpp: what comes back, read as it comes.
    // One turn's bounds on reading (see kSessionReadsPerTurn).
    struct Turn {
        int reads = 0;
        int steps = 0;
        bool fresh = false; // input read since the last result
    };
    void HoldReads();
    void Read(Clock::time_point now);
    bool BeginStatement(Request* r);
    bool DropCopyData();
    void TakeNextResult(Turn* turn);
    bool TooBigToHold(Request* r);
    bool ReadMore(Turn* turn);
    void WatchHead(Clock::time_point now);
    void TakeResult(PGresult* r);
    void TakeStatementResult(Request* r, Step step, PGresult* res);
    void EndStep();
    void EndStatement();
    bool AppendRow(Request* r, const PGresult* res);

    // hand_back.cpp: answers, and requests given to another session.
    void Emit(Request* r, const Answer& answer, bool again = false, bool held = false);
    void HandBack(bool held);
    void FailBehind(const char* why);
    void Fail();
    Answer Broken(const Request& r);

    // reset.cpp: the reset between requests.
    bool SendReset();
    void SendResetRound();
    void RollBackPrepared(Clock::time_point since);

    // give_up.cpp: cancel, and the end of a session.
    void Cancel();
    bool Settle(Clock::time_point now);
    void GiveUp();

    PGconn* conn_;
    std::string backend_start_; // see ReadBackendFacts; empty when unknown
    std::string links_;         // closes what outlives DISCARD ALL (see SessionLinks); or empty
    bool writable_;
    PostgresNoteSink note_; // its warnings, from any thread
    int fd_ = -1;
    size_t scope_ = 0; // a hash of its role and database: statements' times are theirs alone
    bool lost_ = false;
    bool given_up_ = false; // its backend is being ended
    // What runs once the session is gone: a backstop that opens a
    // connection of its own, which must not take the number of a socket
    // that the loop still watches.
    std::function<void()> backstop_;
    unsigned long long notices_ = 0; // counted by CountNotice
    // A request's cancel, once sent, until it has reached the server.
    std::shared_ptr<Errand> cancel_;
    Clock::time_point cancel_sent_;
    bool reset_needed_ = false; // a reset did not finish: it is done again before anything else
    bool prepared_ = false;     // a statement prepared its transaction for two phases
    Clock::time_point prepared_since_;
    bool off_loop_ = false;  // RunOffLoop has the session
    bool flushing_ = false;  // libpq holds bytes not yet sent
    bool need_input_ = true; // the last read found no more than the results it handed over
    std::deque<Request> requests_;
    std::deque<Sent> sent_;          // the steps sent whose results are not read yet
    std::vector<Finished> finished_; // answers not yet handed out
    bool copy_out_ = false;          // a COPY to the client, read and dropped
    // What libpq has read of the socket, and where the wait for the next
    // whole message began in it (-1: at the next read).
    LibpqReads reads_;
    long long mark_ = -1;
    unsigned long long notices_seen_ = 0;
    bool more_ = false; // the last turn stopped at its bound: the next one comes at once
};
#endif

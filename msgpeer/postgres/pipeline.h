// One session's pipeline: the class that session.cpp (the round trips of a
// request) and results.cpp (what comes back, read as it comes) define
// between them.
#ifndef MSGPEER_POSTGRES_PIPELINE_H
#define MSGPEER_POSTGRES_PIPELINE_H

#include "msgpeer/database.h"
#include "msgpeer/postgres/errands.h"

#include <libpq-fe.h>

#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;

// How much longer serve waits for a statement before it cancels it itself,
// and then for the cancel to take effect before it gives the session up.
const int kGraceMs = 2000;
const int kCancelWaitMs = 5000;
// How often a request looks whether its cancel has reached the server.
const int kCancelLookMs = 10;
// Reads of one session in one turn, so that one long answer does not hold
// the loop back.
const int kSessionReadsPerTurn = 16;
// The receive buffer of a session's connection: far more than an answer.
const int kReceiveWindow = 64 * 1024;

// One session with the server, for one protocol connection. A request is
// a state machine: Start sends it without waiting, and Resume reads what
// comes back as it comes, on the caller's event loop.
class PostgresSession : public Database {
  public:
    PostgresSession(PGconn* conn, const std::string& backend_start, const std::string& links,
                    bool writable)
        : conn_(conn), backend_start_(backend_start), links_(links), writable_(writable) {
        fd_ = PQsocket(conn);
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
    }
    void Start(const std::string& sql) override;
    Progress Resume(bool client_gone, Answer* answer) override;
    void RunOffLoop() override;
    int Socket() const override { return phase_ == SENDING || phase_ == READING ? fd_ : -1; }
    bool WantsWrite() const override { return phase_ == SENDING; }
    Time Deadline() const override { return phase_ == IDLE ? Time::max() : deadline_; }
    bool Lost() const override { return lost_; }
    void ForProgram(const std::string& program) override { program_ = program; }

  private:
    // The steps of a request, in the order their results come back.
    enum Step { BEGIN, STATEMENT, END, RESET, SYNC };
    // Where a request is: sending a round trip, reading its results,
    // waiting for its cancel to reach the server, handed to a thread, or
    // with its answer ready.
    enum Phase { IDLE, SENDING, READING, SETTLING, OFF_LOOP, DONE };
    // A request's round trips: the request itself, --writable's commit or
    // rollback, and a reset that failed taken again.
    enum Round { REQUEST, ENDING, RESETTING };

    // Notices are dropped (they are text the client chose), and counted: a
    // stream of them is no message too big to hold.
    static void CountNotice(void* self, const char*) {
        static_cast<PostgresSession*>(self)->notices_++;
    }
    bool Send(const char* sql);
    bool SendSync();
    bool SendProgram();
    bool SendReset();
    void BeginRound(Round round);
    void Finish(const Answer& answer);
    bool Flush(Clock::time_point now);
    bool Read(Clock::time_point now);
    bool Settle(Clock::time_point now);
    void EndRound(bool broken);
    void AfterRound(Round round);
    void GiveUp();
    void RollBackPrepared(Clock::time_point since);
    void Cancel();
    Answer Broken();
    void TakeResult(PGresult* r);
    void EndStep();
    void EndStatement();
    bool AppendRow(const PGresult* r);

    PGconn* conn_;
    std::string backend_start_; // see ReadBackendFacts; empty when unknown
    std::string links_;         // closes what outlives DISCARD ALL (see SessionLinks); or empty
    std::string program_;       // the program of the client whose requests come
    bool writable_;
    int fd_ = -1;
    bool lost_ = false;
    bool given_up_ = false;          // its backend is being ended
    unsigned long long notices_ = 0; // counted by CountNotice
    std::shared_ptr<Errand> cancel_; // the request's cancel, once sent
    Clock::time_point cancel_sent_;
    bool reset_needed_ = false; // a reset did not finish: the next request does it first
    // Per request.
    Phase phase_ = IDLE;
    Round round_ = REQUEST;
    Answer answer_;
    bool client_gone_ = false;
    bool keep_ = false; // --writable: the request's answer commits
    Clock::time_point request_start_;
    Clock::time_point started_; // of the round
    Clock::time_point deadline_;
    bool canceled_ = false;  // serve has canceled the statement
    bool too_long_ = false;  // the rows do not fit an answer
    bool timed_out_ = false; // serve's own deadline passed
    std::string rows_;
    std::string end_error_; // why the commit or rollback failed
    bool first_row_ = true;
    bool prepared_ = false; // the statement prepared its transaction for two phases
    // Per round: the steps sent, and where the reading is.
    std::vector<Step> steps_;
    size_t step_ = 0;
    bool step_ok_ = true;
    long long mark_ = -1; // bytes received when the wait for a result began
    unsigned long long notices_seen_ = 0;
    // Per statement.
    bool statement_begun_ = false;
    bool copy_out_ = false; // a COPY to the client, read and dropped
    bool empty_query_ = false;
    std::string error_;
    std::string state_;
};
#endif

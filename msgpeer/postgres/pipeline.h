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
// The receive buffer of a session's connection: far more than an answer.
const int kReceiveWindow = 64 * 1024;

// One session with the server, for one protocol connection.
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
    }
    ~PostgresSession() override { PQfinish(conn_); }
    Answer Run(const std::string& sql, ClientWatch* client) override;
    bool Lost() const override { return lost_; }
    void ForProgram(const std::string& program) override { program_ = program; }

  private:
    enum Wait { READY, BROKEN, LATE, OVERSIZED, CLIENT_GONE };
    // The steps of a request, in the order their results come back.
    enum Step { BEGIN, STATEMENT, END, RESET, SYNC };

    // Notices are dropped (they are text the client chose), and counted: a
    // stream of them is no message too big to hold.
    static void CountNotice(void* self, const char*) {
        static_cast<PostgresSession*>(self)->notices_++;
    }
    bool Send(const char* sql);
    bool SendSync();
    bool SendProgram();
    bool SendReset(std::vector<Step>* steps);
    void GiveUp();
    bool CancelSettled();
    void RollBackPrepared(Clock::time_point since);
    Wait AwaitResult(Clock::time_point deadline);
    PGresult* NextResult(Clock::time_point* deadline);
    void Cancel();
    Answer Broken();
    bool Collect(const std::vector<Step>& steps, Answer* answer);
    void Reset();
    void TakeStatement(Answer* answer);
    void DropCopyData(Clock::time_point deadline);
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
    ClientWatch* client_ = nullptr; // the request's client, while it runs
    bool reset_needed_ = false;     // a reset did not finish: the next request does it first
    // Per request.
    Clock::time_point started_;
    bool canceled_ = false;  // serve has canceled the statement
    bool too_long_ = false;  // the rows do not fit an answer
    bool timed_out_ = false; // serve's own deadline passed
    std::string rows_;
    std::string end_error_; // why the commit or rollback failed
    bool first_row_ = true;
    bool prepared_ = false; // the statement prepared its transaction for two phases
};

#endif

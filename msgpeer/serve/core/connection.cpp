// The connection's state machine: the login with its deadline, the denial
// with its delay and drain, requests and their answers, and every console
// line that serve prints about a connection.
#include "msgpeer/serve/core/connection.h"

#include "platform/platform.h"

#include <string.h>

namespace {

void Push(Actions* out, ActionType type, std::string text = std::string(),
          const char* record = nullptr) {
    Action a;
    a.type = type;
    a.text = std::move(text);
    a.record = record;
    out->push_back(std::move(a));
}

// The seconds a connection has for its login.
int LoginSecondsOf(const ConnectionSettings& s) {
    return s.idle_seconds < kLoginSeconds ? s.idle_seconds : kLoginSeconds;
}

} // namespace

Connection::Connection(const ConnectionSettings* settings, uint64_t number, const std::string& peer,
                       uint64_t now_ms, Actions* out)
    : settings_(settings), number_("#" + std::to_string(number) + " "), peer_(peer),
      since_ms_(now_ms) {
    memset(rec_, 0, sizeof rec_);
    Print(kConnectionFrom + peer_, false, out);
}

Connection::~Connection() { Wipe(); }

bool Connection::Reading() const {
    if (state_ == State::kLogin || state_ == State::kIdle)
        return true;
    // A logged-in client may send its next request while one runs: it is
    // received, and taken up once the answer is out. Reading on is also
    // how a peer that goes away is seen, so that its statement is stopped.
    return (state_ == State::kRunning || state_ == State::kSending) && end_reason_.empty();
}

size_t Connection::Wanted() const {
    if (state_ == State::kDraining) {
        size_t left = kDrainMax - drained_;
        return left < sizeof rec_ ? left : sizeof rec_;
    }
    return Reading() && got_ < need_ ? need_ - got_ : 0;
}

char* Connection::Space() { return state_ == State::kDraining ? rec_ : rec_ + got_; }

bool Connection::Evictable() const { return state_ == State::kLogin; }

bool Connection::Closed() const { return state_ == State::kClosed; }

void Connection::Received(size_t n, uint64_t now_ms, Actions* out) {
    if (state_ == State::kDraining) {
        // What is dropped may hold a password.
        plat_wipe(rec_, sizeof rec_);
        drained_ += n;
        if (drained_ >= kDrainMax)
            Close(end_reason_, out, end_notable_);
        return;
    }
    if (n == 0 || n > Wanted())
        return;
    if (got_ == 0)
        rec_start_ms_ = now_ms;
    got_ += n;
    if (need_ == 2 && got_ == 2) {
        uint16_t type;
        memcpy(&type, rec_, sizeof type);
        need_ = (size_t)fnRecordSize(type);
        if (need_ == 0) {
            Close("a record of no known type", out, true);
            return;
        }
    }
    if (got_ == need_ && (state_ == State::kLogin || state_ == State::kIdle))
        OnRecord(now_ms, out);
}

void Connection::OnRecord(uint64_t now_ms, Actions* out) {
    uint16_t type;
    memcpy(&type, rec_, sizeof type);
    if (type == AUTH_REQ_MSG_TYPE) {
        if (!logged_in_)
            Push(out, ActionType::kLoginWhole);
        Push(out, ActionType::kDump, number_ + "request from " + peer_ + "\n", rec_);
        Push(out, ActionType::kCheckLogin, std::string(), rec_);
        state_ = State::kChecking;
    } else if (type == SQL_REQ_MSG_TYPE && !logged_in_) {
        // Before the login a request gets its answer and one console line,
        // the close, and nothing more: no dump.
        Wipe();
        _vho_sql_res_msg res;
        fnBUILD_SQL_RES(&res, WireText(ErrorAnswer("not authenticated")).c_str());
        res.sql_type = SQL_RES_ERROR;
        end_reason_ = "an SQL request before the login";
        end_notable_ = true;
        Write(&res, sizeof res, std::string(), State::kLast, now_ms, out);
    } else if (type == SQL_REQ_MSG_TYPE) {
        Push(out, ActionType::kDump, number_ + "request from " + peer_ + "\n", rec_);
        Push(out, ActionType::kRun,
             FieldText(rec_ + offsetof(sql_req_msg, rtn_data), sizeof(sql_req_msg::rtn_data)));
        got_ = 0;
        need_ = 2;
        state_ = State::kRunning;
    } else {
        // Types 2 and 4 are what this end sends: the peer is no client.
        Close("a response record from the peer", out, true);
    }
}

void Connection::LoginChecked(bool accepted, const std::string& why, uint64_t now_ms,
                              Actions* out) {
    if (state_ != State::kChecking)
        return;
    Wipe();
    if (!why.empty())
        Print("login from " + peer_ + (accepted ? ": " : " denied: ") + why, true, out);
    if (!accepted) {
        state_ = State::kDenied;
        since_ms_ = now_ms;
        return;
    }
    if (!logged_in_) {
        logged_in_ = true;
        Push(out, ActionType::kLoggedIn);
    }
    _vho_auth_res_msg res;
    if (fnBUILD_AUTH_RES(&res, settings_->auth_reply.c_str()) != 1) {
        Close(kAnswerNotSent, out, true); // never: checked at start-up
        return;
    }
    Write(&res, sizeof res, "answer to " + peer_ + ": authentication accepted", State::kSending,
          now_ms, out);
}

void Connection::Answered(const Answer& answer, bool lost, uint64_t now_ms, Actions* out) {
    if (state_ != State::kRunning)
        return;
    if (!end_reason_.empty()) {
        // The client went while its statement ran: the statement was
        // stopped, and its answer goes nowhere.
        Close("the peer went away during its statement, which was stopped", out, true);
        return;
    }
    lost_ = lost;
    const std::string wire = WireText(answer);
    std::string line = "answer to " + peer_ + ": " + (answer.error ? "sql error" : "sql rows") +
                       ", " + std::to_string(wire.size()) + " characters";
    _vho_sql_res_msg res;
    if (fnBUILD_SQL_RES(&res, wire.c_str()) != 1) {
        // Never: every answer is made to fit.
        Print(line, false, out);
        Close(lost_ ? kSessionLost : kAnswerNotSent, out, true);
        return;
    }
    res.sql_type = answer.error ? SQL_RES_ERROR : SQL_RES_ROWS;
    Write(&res, sizeof res, line, State::kSending, now_ms, out);
}

void Connection::Write(const void* rec, size_t size, const std::string& line, State next,
                       uint64_t now_ms, Actions* out) {
    Push(out, ActionType::kWrite, std::string(static_cast<const char*>(rec), size));
    answer_line_ = line;
    state_ = next;
    since_ms_ = now_ms;
}

void Connection::Sent(bool ok, uint64_t now_ms, Actions* out) {
    if (state_ == State::kLast) {
        if (!answer_line_.empty())
            Print(answer_line_, false, out);
        // The sending side is shut first, and what the client had already
        // sent is read and dropped until it closes too, for a bounded time
        // and amount: it reads the answer, not a reset.
        Push(out, ActionType::kShutSend);
        Wipe();
        state_ = State::kDraining;
        since_ms_ = now_ms;
        drained_ = 0;
        return;
    }
    if (state_ != State::kSending)
        return;
    Print(answer_line_, false, out);
    if (lost_) {
        Close(kSessionLost, out, true);
    } else if (!ok) {
        Close(kAnswerNotSent, out, true);
    } else if (!end_reason_.empty()) {
        Close(end_reason_, out, end_notable_);
    } else {
        state_ = State::kIdle;
        since_ms_ = now_ms;
        // A record begun while the request ran has had its time from now,
        // as if it were read only now.
        if (got_ > 0 && rec_start_ms_ < now_ms)
            rec_start_ms_ = now_ms;
        if (got_ > 0 && got_ == need_)
            OnRecord(now_ms, out);
    }
}

void Connection::Ended(PeerEnd how, uint64_t now_ms, Actions* out) {
    (void)now_ms;
    std::string why = how == PeerEnd::kFailed    ? "the connection failed"
                      : got_ > 0 && got_ < need_ ? "the peer closed within a record"
                                                 : "the peer closed";
    switch (state_) {
    case State::kDraining:
        Close(end_reason_, out, end_notable_);
        break;
    case State::kLogin:
    case State::kIdle:
    case State::kChecking: // a login that waits for its check goes with its client
        Close(why, out, false);
        break;
    case State::kRunning:
        // The client is gone: its statement stops, and the connection
        // closes once it has, without an answer.
        end_reason_ = why;
        Push(out, ActionType::kStop);
        break;
    case State::kSending:
        end_reason_ = why;
        break;
    default:
        break;
    }
}

uint64_t Connection::Deadline() const {
    const uint64_t idle_ms = (uint64_t)settings_->idle_seconds * 1000;
    switch (state_) {
    case State::kLogin:
        return since_ms_ + (uint64_t)LoginSecondsOf(*settings_) * 1000;
    case State::kIdle:
        return got_ > 0 ? rec_start_ms_ + idle_ms : since_ms_ + idle_ms;
    case State::kDenied:
        return since_ms_ + kDeniedDelayMs;
    case State::kSending:
    case State::kLast:
        // A peer that stops reading holds a send no longer than a silent
        // one holds a receive.
        return since_ms_ + idle_ms;
    case State::kDraining:
        return since_ms_ + kDrainMs;
    default:
        return 0;
    }
}

void Connection::Tick(uint64_t now_ms, Actions* out) {
    uint64_t due = Deadline();
    if (due == 0 || now_ms < due)
        return;
    const std::string idle = std::to_string(settings_->idle_seconds);
    switch (state_) {
    case State::kLogin:
        Close("no login within " + std::to_string(LoginSecondsOf(*settings_)) + " seconds", out,
              true);
        break;
    case State::kIdle:
        // A client that stays silent has ended its use of the connection;
        // one that sends a record slowly is held off.
        Close(got_ > 0 ? "a record not whole within " + idle + " seconds of its first byte"
                       : "silent for " + idle + " seconds",
              out, got_ > 0);
        break;
    case State::kDenied: {
        _vho_auth_res_msg res;
        fnBUILD_AUTH_RES(&res, kDenied);
        end_reason_ = "authentication denied";
        end_notable_ = true;
        Write(&res, sizeof res, "answer to " + peer_ + ": authentication denied", State::kLast,
              now_ms, out);
        break;
    }
    case State::kSending:
        Sent(false, now_ms, out);
        break;
    case State::kLast:
        if (!answer_line_.empty())
            Print(answer_line_, false, out);
        Close(end_reason_, out, end_notable_);
        break;
    case State::kDraining:
        Close(end_reason_, out, end_notable_);
        break;
    default:
        break;
    }
}

void Connection::Evict(Actions* out) {
    if (state_ == State::kLogin)
        Close("no login yet, its place given to a newer connection", out, true);
    else if (state_ == State::kDraining || state_ == State::kLast)
        Close(end_reason_ + ", its drain cut short for a newer connection", out, end_notable_);
}

void Connection::Refuse(const std::string& why, Actions* out) {
    if (state_ == State::kChecking)
        Close("its login not checked: " + why, out, false);
}

const char* Connection::PendingLogin() const { return state_ == State::kChecking ? rec_ : nullptr; }

void Connection::Print(const std::string& line, bool notable, Actions* out) {
    Push(out, ActionType::kPrint, number_ + line + "\n");
    out->back().notable = notable;
}

void Connection::Close(const std::string& reason, Actions* out, bool notable) {
    Wipe(); // the last record received goes with it
    state_ = State::kClosed;
    // The driver counts it out before the line, so that whoever reads the
    // line may connect again.
    Push(out, ActionType::kClose);
    Print(kConnectionFrom + peer_ + " closed: " + reason, notable, out);
}

void Connection::Wipe() {
    plat_wipe(rec_, sizeof rec_);
    got_ = 0;
    need_ = 2;
}

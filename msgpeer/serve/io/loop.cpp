// serve's event loop: its start, the actions of a connection's state
// machine carried out, and the one timer.
#include "msgpeer/serve/io/loop.h"

#include "msgpeer/serve/io/event_loop.h"

#include "message/logged.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace serve_loop {

Loop::Loop(const ServeConfig& cfg, int sqlite_workers)
    : cfg_(cfg), timer_(io_), dispatch_(Depth(cfg.opts)), door_(Limits(cfg.opts)),
      free_workers_(sqlite_workers),
      proofs_(cfg.opts.login_cache > 0 ? backends::PostgresLoginProofs() : nullptr),
      login_check_(Rules(cfg), proofs_.get()) {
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
        FitPoolToServer(); // with --user, the start-up's session has read it
    }
}

void Loop::Run(plat_socket listener) {
    auto work = asio::make_work_guard(io_);
    std::thread([this, listener] { Accept(listener); }).detach();
    io_.run();
}

DoorLimits Loop::Limits(const ServeOptions& opts) {
    DoorLimits limits;
    limits.max_open = opts.max_connections;
    limits.max_per_address = opts.max_per_address;
    limits.max_open_per_address = opts.max_open_per_address;
    limits.queue = opts.login_queue;
    limits.queue_per_address = opts.login_queue_per_address;
    return limits;
}

int Loop::Depth(const ServeOptions& opts) {
    if (opts.postgres.empty())
        return 1;
    // --writable's commit waits for each answer: one at a time.
    return opts.writable ? 1 : opts.pool_depth;
}

LoginRules Loop::Rules(const ServeConfig& cfg) {
    LoginRules rules;
    rules.user = cfg.opts.user;
    rules.password = cfg.password;
    rules.password_len = cfg.password_len;
    rules.cache_seconds = cfg.opts.login_cache;
    return rules;
}

// A line of a kind that a flood repeats: one a second at most, with a
// count of those left out.
void Loop::Limited(const std::string& line) {
    uint64_t now = Now();
    if (turned_.printed && now - turned_.last_ms < kFloodLineMs) {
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

void Loop::Apply(ConnPtr c, const Actions& actions) {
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

ConnPtr Loop::Find(uint64_t id) {
    auto it = conns_.find(id);
    return it == conns_.end() ? nullptr : it->second;
}

void Loop::Schedule(const ConnPtr& c, uint64_t when) {
    if (deadlines_.Set(c->id, when))
        ArmTimer();
}

void Loop::SchedulePipe(const PipePtr& p, uint64_t when) {
    if (dispatch_.Schedule(*p, when))
        ArmTimer();
}

void Loop::ArmTimer() {
    const uint64_t next =
        Earliest({deadlines_.Next(), share_.Deadline(), pools_ != nullptr ? pools_->Deadline() : 0,
                  dispatch_.deadlines().Next(), door_.WakeAt()});
    if (!alarm_.Arm(next))
        return;
    timer_.expires_after(std::chrono::milliseconds(Alarm::Wait(next, Now())));
    timer_.async_wait([this](const asio::error_code& ec) {
        if (ec == asio::error::operation_aborted)
            return;
        alarm_.Fired();
        OnTimer();
    });
}

void Loop::OnTimer() {
    const uint64_t now = Now();
    for (uint64_t id : deadlines_.Due(now)) {
        ConnPtr c = Find(id);
        if (c != nullptr)
            Feed(c, [](Connection* l, uint64_t t, Actions* out) { l->Tick(t, out); });
    }
    for (uint64_t serial : dispatch_.deadlines().Due(now)) {
        std::shared_ptr<Borrowed> b = dispatch_.Find(serial);
        if (b == nullptr)
            continue;
        PipePtr p = std::static_pointer_cast<Pipe>(b); // its end takes it out of the borrowed
        SchedulePipe(p, 0);
        Drive(p);
    }
    std::vector<uint64_t> expired;
    share_.Expired(now, &expired);
    const Answer busy = ErrorAnswer(kBusy);
    for (uint64_t id : expired) {
        ConnPtr c = Find(id);
        if (c == nullptr)
            continue;
        Await(c, Waits::kNothing);
        Feed(c, [&busy](Connection* l, uint64_t t, Actions* out) {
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

} // namespace serve_loop

void ServeLoop(plat_socket listener, const ServeConfig& cfg, int sqlite_workers) {
    // never freed: threads may still hold it
    serve_loop::Loop* loop = new serve_loop::Loop(cfg, sqlite_workers);
    loop->Run(listener);
}

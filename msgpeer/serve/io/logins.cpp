// A login's way on serve's loop: the door's queue, the check (see
// serve/core/login_check.h for where each goes), and the PostgreSQL session
// that a login opens on a thread, when the database checks it.
#include "msgpeer/serve/io/event_loop.h"

#include <string.h>

namespace serve_loop {

// A whole login record, the first on its connection or a later one,
// waits in the door's queue for its check.
void Loop::QueueLogin(const ConnPtr& c) {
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
void Loop::PumpLogins() {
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
void Loop::Decided(const ConnPtr& c, bool accepted, const std::string& why) {
    door_.Checked(c->id, !accepted, Now());
    Feed(c, [accepted, &why](Connection* l, uint64_t now, Actions* out) {
        l->LoginChecked(accepted, why, now, out);
    });
    PumpLogins();
}

void Loop::CheckLogin(const ConnPtr& c, const char* record) {
    if (pools_ == nullptr) {
        Decided(c, login_check_.Route(record, nullptr, Now()) == LoginRoute::kAccepted,
                std::string());
        return;
    }
    // The pool of an earlier login is left first: a new login replaces
    // it, a denied one ends the connection.
    PoolActions acts;
    if (c->pooled)
        pools_->Leave(c->pool, &acts);
    c->pooled = false;
    switch (login_check_.Route(record, pools_, Now())) {
    case LoginRoute::kAccepted: // never: with pools a login joins one
    case LoginRoute::kJoinPool:
        Enter(c, record);
        Carry(&acts);
        Decided(c, true, std::string());
        return;
    case LoginRoute::kDenied:
        Carry(&acts);
        Decided(c, false, std::string());
        return;
    case LoginRoute::kOpenSession:
        c->login = std::make_shared<LoginRecord>();
        memcpy(c->login->bytes, record, sizeof c->login->bytes);
        Await(c, Waits::kLoginSlot);
        pools_->Login(c->id, Now(), &acts);
        Carry(&acts);
        return;
    }
}

void Loop::Enter(const ConnPtr& c, const char* record) {
    c->pool = login_check_.PoolKeyOf(record);
    c->program = ProgramOf(record);
    c->pooled = true;
    pools_->Join(c->pool);
}

// A login's turn to open its session.
void Loop::OpenLogin(const ConnPtr& c) {
    std::shared_ptr<LoginRecord> rec = std::move(c->login);
    Await(c, Waits::kNothing);
    postgres_->Post([this, c, rec] {
        std::shared_ptr<std::unique_ptr<Database>> db =
            std::make_shared<std::unique_ptr<Database>>();
        std::string why, note;
        Login login;
        ReadLogin(rec->bytes, &login);
        *db = backends::OpenPostgres(*cfg_.postgres, login, &why, &note);
        bool accepted = *db != nullptr;
        if (accepted)
            why = note; // an accepted login's line for the console
        asio::post(io_, [this, c, rec, db, accepted, why] {
            PoolActions acts;
            std::string key = login_check_.PoolKeyOf(rec->bytes);
            if (accepted && !c->logic->Closed())
                Enter(c, rec->bytes);
            login_check_.Opened(rec->bytes, accepted, Now());
            FitPoolToServer();
            pools_->Opened(key, std::move(*db), true, Now(), &acts);
            Carry(&acts);
            Decided(c, accepted, why);
        });
    });
}

// --user: a pool's new session, on a slot the pool took.
void Loop::OpenForPool(const std::string& key) {
    postgres_->Post([this, key] {
        std::shared_ptr<std::unique_ptr<Database>> db =
            std::make_shared<std::unique_ptr<Database>>();
        Login none;
        std::string why, note;
        *db = backends::OpenPostgres(*cfg_.postgres, none, &why, &note);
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
void Loop::FitPoolToServer() {
    int slots = backends::PostgresServerSlots(*cfg_.postgres);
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

} // namespace serve_loop

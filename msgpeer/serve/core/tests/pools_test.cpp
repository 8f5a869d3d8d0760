// The pools of PostgreSQL sessions, driven directly: sessions are stand-ins
// that count themselves, time is a number.
#include "msgpeer/serve/core/pools.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

namespace {

int gLive = 0; // stand-in sessions not yet closed

struct Session : Database {
    Session() { gLive++; }
    ~Session() override { gLive--; }
    void Start(uint64_t, const std::string&, const std::string&) override {}
    void Gone(uint64_t) override {}
    Progress Resume(std::vector<Finished>*) override { return Progress::kDone; }
};

std::unique_ptr<Database> NewSession() { return std::unique_ptr<Database>(new Session()); }

const std::string kAnn = std::string("ann") + '\0' + "db";
const std::string kBob = std::string("bob") + '\0' + "db";

class Pools : public ::testing::Test {
  protected:
    void SetUp() override { gLive = 0; }

    // A pass-through login of conn to key, checked by a session that opens.
    void LogIn(SessionPools* pools, uint64_t conn, const std::string& key, uint64_t now) {
        PoolActions out;
        pools->Login(conn, now, &out);
        ASSERT_EQ(out.logins.size(), 1u);
        pools->Join(key);
        PoolActions opened;
        pools->Opened(key, NewSession(), true, now, &opened);
    }
};

TEST_F(Pools, ClientsShareSessionsWithinTheLimits) {
    PoolLimits limits;
    limits.size = 2;
    limits.max = 3;
    SessionPools pools(limits);
    for (uint64_t conn = 1; conn <= 3; conn++)
        LogIn(&pools, conn, kAnn, 0);
    // The third login's session found the pool full, and was closed.
    EXPECT_EQ(gLive, 2);
    EXPECT_EQ(pools.Open(), 2);

    PoolActions a, b, c;
    pools.Request(1, kAnn, 0, &a);
    pools.Request(2, kAnn, 0, &b);
    pools.Request(3, kAnn, 0, &c);
    ASSERT_EQ(a.run.size(), 1u);
    ASSERT_EQ(b.run.size(), 1u);
    EXPECT_TRUE(c.run.empty()); // waits for one of the two
    PoolActions back;
    EXPECT_FALSE(pools.Returned(kAnn, std::move(a.run[0].db), 5, &back));
    ASSERT_EQ(back.run.size(), 1u);
    EXPECT_EQ(back.run[0].conn, 3u);

    // A login of another role takes the one slot left; the next waits
    // for a session to close. Every slot is the last session of a pool with
    // clients, which none gives up: past the bound it is denied, so that the
    // logins behind it are not held for good.
    LogIn(&pools, 4, kBob, 10);
    EXPECT_EQ(pools.Open(), 3);
    PoolActions waits;
    pools.Login(5, 10, &waits);
    EXPECT_TRUE(waits.logins.empty());
    EXPECT_EQ(pools.LoginsWaiting(), 1);
    EXPECT_EQ(pools.Deadline(), 10 + (uint64_t)kPoolWaitMs);
    PoolActions late;
    pools.Tick(10 + kPoolWaitMs - 1, &late);
    EXPECT_TRUE(late.denied.empty());
    pools.Tick(10 + kPoolWaitMs, &late);
    ASSERT_EQ(late.denied.size(), 1u);
    EXPECT_EQ(late.denied[0], 5u);
    EXPECT_EQ(pools.LoginsWaiting(), 0);
    // Within the bound, a session that closes gives its slot to the login.
    PoolActions again;
    pools.Login(6, 20000, &again);
    EXPECT_TRUE(again.logins.empty());
    pools.Leave(kBob, &again); // bob's one client leaves: its session closes for the login
    ASSERT_EQ(again.logins.size(), 1u);
    EXPECT_EQ(again.logins[0], 6u);
    EXPECT_TRUE(again.denied.empty());
}

TEST_F(Pools, AWaitingLoginTakesTheSlotOfAnIdleSessionOfAnotherPool) {
    PoolLimits limits;
    limits.size = 2;
    limits.max = 2;
    SessionPools pools(limits);
    LogIn(&pools, 1, kAnn, 0);
    LogIn(&pools, 2, kAnn, 0);
    EXPECT_EQ(pools.Open(), 2);
    PoolActions out;
    pools.Login(3, 1, &out);
    // One of ann's two idle sessions closed to make room; ann keeps one.
    ASSERT_EQ(out.logins.size(), 1u);
    out.close.clear();
    EXPECT_EQ(gLive, 1);
    PoolActions again;
    pools.Login(4, 1, &again);
    EXPECT_TRUE(again.logins.empty()); // ann's last session is kept for its clients
}

TEST_F(Pools, APassThroughPoolWithoutSessionsEndsItsClients) {
    PoolLimits limits;
    SessionPools pools(limits);
    LogIn(&pools, 1, kAnn, 0);
    LogIn(&pools, 2, kAnn, 0);
    PoolActions first, second, third;
    pools.Request(1, kAnn, 0, &first);
    pools.Request(2, kAnn, 0, &second);
    ASSERT_EQ(first.run.size(), 1u);
    ASSERT_EQ(second.run.size(), 1u);
    pools.Request(1, kAnn, 0, &third); // never two at once in truth; a waiter here
    PoolActions lost;
    // One session is lost: the waiter takes the other when it comes back.
    first.run[0].db.reset();
    EXPECT_FALSE(pools.Returned(kAnn, nullptr, 1, &lost));
    EXPECT_TRUE(lost.lost.empty());
    PoolActions back;
    EXPECT_FALSE(pools.Returned(kAnn, std::move(second.run[0].db), 1, &back));
    ASSERT_EQ(back.run.size(), 1u);
    // The last one is lost too: nothing is left to share, and no password
    // to open another with.
    back.run[0].db.reset();
    PoolActions gone;
    EXPECT_TRUE(pools.Returned(kAnn, nullptr, 2, &gone));
    PoolActions next;
    pools.Request(2, kAnn, 3, &next);
    ASSERT_EQ(next.lost.size(), 1u);
    EXPECT_EQ(pools.Open(), 0);
}

TEST_F(Pools, IdleSessionsCloseButPassThroughKeepsItsLast) {
    PoolLimits limits;
    limits.idle_ms = 1000;
    SessionPools pools(limits);
    LogIn(&pools, 1, kAnn, 0);
    LogIn(&pools, 2, kAnn, 0);
    EXPECT_EQ(pools.Deadline(), 1000u);
    PoolActions out;
    pools.Tick(1000, &out);
    out.close.clear();
    EXPECT_EQ(gLive, 1);
    EXPECT_EQ(pools.Deadline(), 0u);
    // Its clients leave: so does the session.
    pools.Leave(kAnn, &out);
    pools.Leave(kAnn, &out);
    out.close.clear();
    EXPECT_EQ(gLive, 0);
    EXPECT_EQ(pools.Open(), 0);
}

TEST_F(Pools, WithItsOwnRoleAPoolOpensWhatItsRequestsNeed) {
    PoolLimits limits;
    limits.size = 2;
    limits.reopen = true;
    limits.idle_ms = 1000;
    SessionPools pools(limits);
    for (int i = 0; i < 3; i++)
        pools.Join("");
    PoolActions a, b, c;
    pools.Request(1, "", 0, &a);
    pools.Request(2, "", 0, &b);
    pools.Request(3, "", 0, &c);
    EXPECT_EQ(a.open.size() + b.open.size() + c.open.size(), 2u); // --pool-size
    PoolActions opened;
    pools.Opened("", NewSession(), false, 1, &opened);
    ASSERT_EQ(opened.run.size(), 1u);
    EXPECT_EQ(opened.run[0].conn, 1u);
    // A session that fails to open leaves the requests to the one there is.
    PoolActions failed;
    pools.Opened("", nullptr, false, 1, &failed);
    EXPECT_TRUE(failed.lost.empty());
    PoolActions back;
    pools.Returned("", std::move(opened.run[0].db), 2, &back);
    ASSERT_EQ(back.run.size(), 1u);
    EXPECT_EQ(back.run[0].conn, 2u);
    // Idle past --pool-idle, even the last one closes: it opens again.
    PoolActions done, tick;
    pools.Returned("", std::move(back.run[0].db), 3, &done);
    ASSERT_EQ(done.run.size(), 1u);
    pools.Returned("", std::move(done.run[0].db), 4, &tick);
    pools.Tick(1004, &tick);
    tick.close.clear();
    EXPECT_EQ(gLive, 0);
    PoolActions reopen;
    pools.Request(1, "", 2000, &reopen);
    EXPECT_EQ(reopen.open.size(), 1u);
}

TEST_F(Pools, LoginsAreNotStarvedByAPoolWhoseRequestsKeepComing) {
    PoolLimits limits;
    limits.size = 2;
    limits.max = 4;
    SessionPools pools(limits);
    LogIn(&pools, 1, kAnn, 0);
    LogIn(&pools, 2, kAnn, 0);
    // Both sessions busy, and a request waits behind them, as under load.
    PoolActions a, b, c;
    pools.Request(1, kAnn, 0, &a);
    pools.Request(2, kAnn, 0, &b);
    pools.Request(3, kAnn, 0, &c);
    ASSERT_EQ(a.run.size(), 1u);
    ASSERT_EQ(b.run.size(), 1u);
    ASSERT_TRUE(c.run.empty());
    // A third client's session comes while the request waits: the pool is
    // at its size, so the session closes rather than grow the pool.
    PoolActions in;
    pools.Login(3, 1, &in);
    ASSERT_EQ(in.logins.size(), 1u);
    pools.Join(kAnn);
    PoolActions opened;
    pools.Opened(kAnn, NewSession(), true, 1, &opened);
    EXPECT_TRUE(opened.run.empty());
    opened.close.clear();
    EXPECT_EQ(pools.Open(), 2);
    // So the slots beyond the pool's size stay for logins, however busy.
    for (uint64_t conn = 4; conn <= 5; conn++) {
        PoolActions next;
        pools.Login(conn, 2, &next);
        EXPECT_EQ(next.logins.size(), 1u);
    }
    // Past --pool-max, a login waits. While it waits briefly a session
    // given back serves the waiting request; once it has waited half its
    // bound, a session given back makes room for it, though requests wait.
    PoolActions waits;
    pools.Login(6, 3, &waits);
    EXPECT_TRUE(waits.logins.empty());
    PoolActions back, more;
    EXPECT_FALSE(pools.Returned(kAnn, std::move(a.run[0].db), 4, &back));
    ASSERT_EQ(back.run.size(), 1u);
    EXPECT_EQ(back.run[0].conn, 3u);
    pools.Request(1, kAnn, 5, &more);
    EXPECT_TRUE(more.run.empty());
    PoolActions late;
    EXPECT_FALSE(pools.Returned(kAnn, std::move(back.run[0].db), 3 + kPoolWaitMs / 2, &late));
    EXPECT_TRUE(late.run.empty());
    ASSERT_EQ(late.logins.size(), 1u);
    EXPECT_EQ(late.logins[0], 6u);
    late.close.clear();
    // The request still has the pool's other session to wait for.
    EXPECT_EQ(pools.Open(), 4);
}

TEST_F(Pools, WithTheLoginCacheSessionsOutliveTheirClientsUntilIdle) {
    PoolLimits limits;
    limits.linger = true;
    limits.idle_ms = 1000;
    SessionPools pools(limits);
    LogIn(&pools, 1, kAnn, 0);
    PoolActions out;
    pools.Leave(kAnn, &out);
    EXPECT_TRUE(out.close.empty());
    EXPECT_TRUE(pools.Serves(kAnn)); // for a login that the cache lets in
    pools.Join(kAnn);
    pools.Leave(kAnn, &out);
    pools.Tick(1000, &out);
    out.close.clear();
    EXPECT_EQ(gLive, 0);
    EXPECT_FALSE(pools.Serves(kAnn));
}

} // namespace

TEST_F(Pools, ARequestMayJoinARunningSessionOnlyWhenThePoolCanGiveNone) {
    PoolLimits limits;
    limits.size = 2;
    limits.reopen = true;
    SessionPools pools(limits);
    for (int i = 0; i < 3; i++)
        pools.Join("");
    EXPECT_FALSE(pools.Saturated("")); // it opens one for a request
    PoolActions a, b;
    pools.Request(1, "", 0, &a);
    pools.Request(2, "", 0, &b);
    ASSERT_EQ(a.open.size() + b.open.size(), 2u);
    EXPECT_TRUE(pools.Saturated("")); // both of --pool-size on their way
    PoolActions first, second;
    pools.Opened("", NewSession(), false, 1, &first);
    pools.Opened("", NewSession(), false, 1, &second);
    ASSERT_EQ(first.run.size() + second.run.size(), 2u);
    EXPECT_TRUE(pools.Saturated(""));
    PoolActions c, d;
    pools.Request(3, "", 2, &c); // waits for either
    EXPECT_TRUE(c.open.empty() && c.run.empty());
    // A running session takes the waiter beside its own request: it is out
    // of the queue.
    EXPECT_EQ(pools.TakeWaiter(""), 3u);
    EXPECT_EQ(pools.TakeWaiter(""), 0u);
    // One taken back from behind a long request waits for a session of its
    // own, and no one behind it passes it by joining a running session.
    PoolActions e;
    pools.Request(5, "", 3, &e, false);
    pools.Request(4, "", 4, &d);
    EXPECT_EQ(pools.Deadline(), 3 + (uint64_t)kPoolWaitMs);
    EXPECT_EQ(pools.TakeWaiter(""), 0u);
    PoolActions back;
    EXPECT_FALSE(pools.Returned("", std::move(first.run[0].db), 5, &back));
    ASSERT_EQ(back.run.size(), 1u);
    EXPECT_EQ(back.run[0].conn, 5u);
    EXPECT_EQ(pools.TakeWaiter(""), 4u);
    PoolActions idle;
    EXPECT_FALSE(pools.Returned("", std::move(back.run[0].db), 6, &idle));
    EXPECT_TRUE(idle.run.empty());
    EXPECT_FALSE(pools.Saturated("")); // an idle one
    pools.RequestGone(3);              // its client went after it joined: nothing to undo
    EXPECT_EQ(pools.Open(), 2);
}

// The dispatch of requests onto borrowed sessions and their hand-back,
// driven directly: sessions are stand-ins that record what they are given,
// the pools are the real ones, time is a number.
#include "msgpeer/serve/core/dispatch.h"
#include "msgpeer/serve/core/handback.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// A session that carries up to its depth at once when it pipelines.
struct Session : Database {
    bool pipelines = true;
    bool lost = false;
    std::vector<std::pair<uint64_t, std::string>> started;
    size_t in_flight = 0;
    void Start(uint64_t tag, const std::string& sql, const std::string&) override {
        started.emplace_back(tag, sql);
        in_flight++;
    }
    bool Accepts(int depth) const override { return pipelines && (int)in_flight < depth; }
    void Gone(uint64_t) override {}
    Progress Resume(std::vector<Finished>*) override { return Progress::kDone; }
    bool Lost() const override { return lost; }
};

const std::string kAnn = std::string("ann") + '\0' + "db";
const std::string kBob = std::string("bob") + '\0' + "db";

// A session borrowed for pool key; *raw sees it while it is borrowed.
std::shared_ptr<Borrowed> Borrow(Dispatch* d, const std::string& key, Session** raw) {
    std::shared_ptr<Borrowed> p = std::make_shared<Borrowed>();
    Session* s = new Session();
    *raw = s;
    d->Borrow(p, key, std::unique_ptr<Database>(s));
    return p;
}

TEST(Dispatch, ARequestJoinsTheSessionOfItsPoolThatCarriesFewest) {
    Dispatch d(3);
    Session *a, *b, *other;
    std::shared_ptr<Borrowed> pa = Borrow(&d, kAnn, &a);
    std::shared_ptr<Borrowed> pb = Borrow(&d, kAnn, &b);
    std::shared_ptr<Borrowed> po = Borrow(&d, kBob, &other);
    EXPECT_NE(pa->serial, pb->serial);
    d.Join(pa.get(), 1, "select 1", "psql");
    d.Join(pa.get(), 2, "select 2", "psql");
    d.Join(pb.get(), 3, "select 3", "psql");
    EXPECT_EQ(pa->on, (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(a->started[1], std::make_pair(uint64_t(2), std::string("select 2")));
    EXPECT_EQ(d.WithRoom(kAnn), pb);
    // Another pool's session is never taken, however idle.
    EXPECT_EQ(d.WithRoom("nobody"), nullptr);

    // A session whose blocking step has it off the loop takes nothing; nor
    // one that carries its depth.
    d.OffLoop(pb.get());
    EXPECT_EQ(pb->state(), BorrowedState::kOffLoop);
    EXPECT_EQ(d.WithRoom(kAnn), pa);
    d.Join(pa.get(), 4, "select 4", "psql");
    EXPECT_FALSE(d.Takes(*pa));
    EXPECT_EQ(d.WithRoom(kAnn), nullptr);
    d.BackOnLoop(pb.get());
    EXPECT_EQ(d.WithRoom(kAnn), pb);

    // One request at a time (--writable): no session has room beside one.
    Dispatch single(1);
    Session* s;
    Borrow(&single, kAnn, &s);
    EXPECT_EQ(single.WithRoom(kAnn), nullptr);
}

TEST(Dispatch, WaitersFillASessionWhileItHasRoomAndNonePassesOneHeldBack) {
    PoolLimits limits;
    limits.size = 1;
    limits.reopen = true; // --user: the pool opens its own sessions
    SessionPools pools(limits);
    pools.Join(kAnn);
    PoolActions first;
    pools.Request(1, kAnn, 0, &first);
    ASSERT_EQ(first.open.size(), 1u); // the pool's one session opens
    PoolActions opened;
    pools.Opened(kAnn, std::unique_ptr<Database>(new Session()), false, 0, &opened);
    ASSERT_EQ(opened.run.size(), 1u);
    // Three more wait; the fourth was taken back from behind a long one,
    // and waits for a session of its own.
    for (uint64_t conn = 2; conn <= 4; conn++) {
        PoolActions waits;
        pools.Request(conn, kAnn, 1, &waits);
        EXPECT_TRUE(waits.run.empty());
    }
    PoolActions held;
    pools.Request(5, kAnn, 1, &held, false);
    PoolActions behind;
    pools.Request(6, kAnn, 1, &behind);
    EXPECT_TRUE(pools.Saturated(kAnn));

    Dispatch d(3);
    std::shared_ptr<Borrowed> p = std::make_shared<Borrowed>();
    d.Borrow(p, kAnn, std::move(opened.run[0].db));
    d.Join(p.get(), 1, "select 1", "psql");
    std::vector<uint64_t> joined;
    auto join = [&](uint64_t conn) {
        joined.push_back(conn);
        d.Join(p.get(), conn, "select", "psql");
    };
    d.Fill(p.get(), &pools, join);
    EXPECT_EQ(joined, (std::vector<uint64_t>{2, 3})); // its depth: three in flight
    EXPECT_EQ(p->on, (std::vector<uint64_t>{1, 2, 3}));

    // Room again (two answered): the next waiter joins, then the one held
    // back stops the queue, and the one behind it does not pass.
    std::vector<Finished> done(2);
    done[0].tag = 2;
    done[1].tag = 1;
    std::vector<std::pair<uint64_t, Finished>> ends = Claim(&p->on, &done);
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_EQ(ends[0].first, 2u);
    EXPECT_EQ(ends[1].first, 1u);
    static_cast<Session*>(p->db.get())->in_flight = 1;
    joined.clear();
    d.Fill(p.get(), &pools, join);
    EXPECT_EQ(joined, std::vector<uint64_t>{4});
    EXPECT_TRUE(d.Takes(*p));
}

TEST(Dispatch, AReturnedSessionTakesNothingAndALostOneIsNotGivenBack) {
    Dispatch d(4);
    Session* s;
    std::shared_ptr<Borrowed> p = Borrow(&d, kAnn, &s);
    EXPECT_TRUE(d.Schedule(*p, 5000));
    EXPECT_EQ(d.deadlines().Next(), 5000u);
    EXPECT_EQ(d.Find(p->serial), p);
    std::unique_ptr<Database> back = d.GiveBack(p.get());
    EXPECT_EQ(back.get(), s);
    EXPECT_EQ(p->state(), BorrowedState::kReturned);
    EXPECT_EQ(d.Find(p->serial), nullptr);
    EXPECT_EQ(d.deadlines().Next(), 0u);
    // A wait's end that comes after the return concerns no one: the
    // session stays returned, and takes no waiter.
    d.BackOnLoop(p.get());
    d.OffLoop(p.get());
    EXPECT_EQ(p->state(), BorrowedState::kReturned);
    EXPECT_FALSE(d.Takes(*p));
    PoolLimits limits;
    SessionPools pools(limits);
    int asked = 0;
    d.Fill(p.get(), &pools, [&](uint64_t) { asked++; });
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(d.WithRoom(kAnn), nullptr);

    // A session lost for good goes back as nothing: its pool closes it.
    Session* gone;
    std::shared_ptr<Borrowed> q = Borrow(&d, kAnn, &gone);
    gone->lost = true;
    EXPECT_EQ(d.GiveBack(q.get()), nullptr);
}

TEST(HandBack, EachEndGoesToItsConnectionAndIsAnsweredOrSentAgain) {
    std::vector<uint64_t> on = {7, 8, 9};
    std::vector<Finished> done(2);
    done[0].tag = 9;
    done[0].answer = ErrorAnswer("late");
    done[1].tag = 42; // not carried here: dropped
    std::vector<std::pair<uint64_t, Finished>> ends = Claim(&on, &done);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].first, 9u);
    EXPECT_EQ(ends[0].second.answer.text, ErrorAnswer("late").text);
    EXPECT_EQ(on, (std::vector<uint64_t>{7, 8}));

    struct Case {
        bool again, held, client_left;
        int resent;
        AfterEnd after;
    } cases[] = {
        {false, false, false, 0, AfterEnd::kAnswer},   // its answer
        {true, false, false, 0, AfterEnd::kSendAgain}, // never written: another session
        {true, false, false, kResendsMax - 1, AfterEnd::kSendAgain},
        {true, false, false, kResendsMax, AfterEnd::kAnswer},    // lost too often
        {true, true, false, kResendsMax, AfterEnd::kWaitForOwn}, // held: no failure counted
        {true, false, true, 0, AfterEnd::kAnswer},               // no one waits for it
        {true, true, true, 0, AfterEnd::kAnswer},
    };
    for (const Case& c : cases) {
        Finished f;
        f.again = c.again;
        f.held = c.held;
        EXPECT_EQ(After(f, c.client_left, c.resent), c.after)
            << c.again << c.held << c.client_left << c.resent;
    }

    // One that never reached the server is answered that its session was
    // lost, never with an answer it did not get.
    Finished never;
    never.again = true;
    never.answer = ErrorAnswer("stale");
    EXPECT_EQ(AnswerOf(never).text, ErrorAnswer("the database session was lost").text);
    Finished ran;
    ran.answer = ErrorAnswer("division by zero");
    EXPECT_EQ(AnswerOf(ran).text, ErrorAnswer("division by zero").text);
}

} // namespace

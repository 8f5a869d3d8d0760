// The login check driven directly: login records built in memory, the
// pools and the proofs of --login-cache as stand-ins or the real pools,
// time as a number.
#include "msgpeer/serve/core/login_check.h"

#include "message/records.h"

#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <string>
#include <vector>

namespace {

struct NoSession : Database {
    void Start(uint64_t, const std::string&, const std::string&) override {}
    void Gone(uint64_t) override {}
    Progress Resume(std::vector<Finished>*) override { return Progress::kDone; }
};

// An authentication request as it lies in a connection's buffer.
struct Record {
    char bytes[sizeof(auth_req_msg)];
    Record(const std::string& user, const std::string& password, const std::string& db = "db") {
        memset(bytes, 0, sizeof bytes);
        memcpy(bytes + offsetof(auth_req_msg, db_user), user.data(), user.size());
        memcpy(bytes + offsetof(auth_req_msg, password), password.data(), password.size());
        memcpy(bytes + offsetof(auth_req_msg, db_name), db.data(), db.size());
        memcpy(bytes + offsetof(auth_req_msg, program_name), "psql", 4);
    }
};

// Proofs that say what they are told, and count what is asked of them.
struct Proofs : LoginProofs {
    bool proves = false;
    int asked = 0;
    std::vector<std::string> kept, dropped;
    uint64_t kept_until = 0;
    bool Proves(const Login&, uint64_t) override {
        asked++;
        return proves;
    }
    void Keep(const Login& login, uint64_t, uint64_t until_ms) override {
        kept.push_back(login.user + "/" + login.password + "/" + login.database);
        kept_until = until_ms;
    }
    void Drop(const Login& login) override { dropped.push_back(login.user + "/" + login.database); }
};

const char kPassword[] = "s3cret";

LoginRules UserRules() {
    LoginRules rules;
    rules.user = "serve";
    rules.password = kPassword;
    rules.password_len = strlen(kPassword);
    return rules;
}

LoginRules PassThrough(int cache_seconds) {
    LoginRules rules;
    rules.cache_seconds = cache_seconds;
    return rules;
}

TEST(LoginCheck, UserAndPasswordMustMatchWhole) {
    LoginCheck check(UserRules(), nullptr);
    struct Case {
        const char* user;
        const char* password;
        bool accepted;
    } cases[] = {
        {"serve", "s3cret", true},  {"serve", "s3cre", false},   {"serve", "s3cret!", false},
        {"serv", "s3cret", false},  {"serve2", "s3cret", false}, {"", "", false},
        {"SERVE", "s3cret", false}, {"serve", "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(check.Accepts(Record(c.user, c.password).bytes), c.accepted)
            << c.user << " / " << c.password;

    // The bytes after a field's terminating zero mean nothing.
    Record tail("serve", "s3cret");
    memcpy(tail.bytes + offsetof(auth_req_msg, password) + 7, "junk", 4);
    memcpy(tail.bytes + offsetof(auth_req_msg, db_user) + 6, "junk", 4);
    EXPECT_TRUE(check.Accepts(tail.bytes));
    // A field with no terminating zero is longer than any expected text.
    Record full("serve", "s3cret");
    memset(full.bytes + offsetof(auth_req_msg, password), 'x', sizeof(auth_req_msg::password));
    EXPECT_FALSE(check.Accepts(full.bytes));

    LoginCheck open(PassThrough(0), nullptr);
    EXPECT_TRUE(open.Accepts(Record("anyone", "anything").bytes));
}

TEST(LoginCheck, RoutesEachLoginToWhereItIsDecided) {
    PoolLimits limits;
    SessionPools pools(limits);
    Record good("serve", "s3cret"), bad("serve", "guess");

    // Without a database, serve's own check decides.
    LoginCheck user(UserRules(), nullptr);
    EXPECT_EQ(user.Route(good.bytes, nullptr, 0), LoginRoute::kAccepted);
    EXPECT_EQ(user.Route(bad.bytes, nullptr, 0), LoginRoute::kDenied);
    // With --user and pools, an accepted login joins the one pool at once;
    // a refused one never reaches the database.
    EXPECT_EQ(user.Route(good.bytes, &pools, 0), LoginRoute::kJoinPool);
    EXPECT_EQ(user.Route(bad.bytes, &pools, 0), LoginRoute::kDenied);
    EXPECT_EQ(user.PoolKeyOf(good.bytes), std::string());

    // Pass-through: the database checks each login in a session of its own.
    LoginCheck through(PassThrough(0), nullptr);
    EXPECT_EQ(through.Route(bad.bytes, &pools, 0), LoginRoute::kOpenSession);
    EXPECT_EQ(through.Route(bad.bytes, nullptr, 0), LoginRoute::kAccepted);
    EXPECT_EQ(through.PoolKeyOf(Record("ann", "x", "shop").bytes), std::string("ann\0shop", 8));
    EXPECT_EQ(ProgramOf(good.bytes), "psql");
}

TEST(LoginCheck, CachedProofIsLookedAtOnlyWhileItsPoolHasASession) {
    PoolLimits limits;
    limits.linger = true;
    SessionPools pools(limits);
    Proofs proofs;
    LoginCheck check(PassThrough(30), &proofs);
    Record ann("ann", "pw", "shop");
    const std::string key = check.PoolKeyOf(ann.bytes);

    // No session in the pool: a proof could let the login in with nothing
    // behind it, so the database checks it, and the proofs are not asked.
    proofs.proves = true;
    EXPECT_EQ(check.Route(ann.bytes, &pools, 0), LoginRoute::kOpenSession);
    EXPECT_EQ(proofs.asked, 0);

    // The pool gets its session (a login opened it).
    PoolActions acts;
    pools.Login(1, 0, &acts);
    ASSERT_EQ(acts.logins.size(), 1u);
    pools.Join(key);
    pools.Opened(key, std::unique_ptr<Database>(new NoSession()), true, 0, &acts);
    ASSERT_TRUE(pools.Serves(key));
    EXPECT_EQ(check.Route(ann.bytes, &pools, 5), LoginRoute::kJoinPool);
    EXPECT_EQ(proofs.asked, 1);
    proofs.proves = false;
    EXPECT_EQ(check.Route(ann.bytes, &pools, 6), LoginRoute::kOpenSession);
    // Another role's login is not let in by ann's pool.
    Record bob("bob", "pw", "shop");
    proofs.proves = true;
    EXPECT_EQ(check.Route(bob.bytes, &pools, 7), LoginRoute::kOpenSession);
    EXPECT_EQ(proofs.asked, 2);

    // The database's verdict keeps a proof for the cache's seconds, or
    // drops the role's.
    check.Opened(ann.bytes, true, 1000);
    ASSERT_EQ(proofs.kept.size(), 1u);
    EXPECT_EQ(proofs.kept[0], "ann/pw/shop");
    EXPECT_EQ(proofs.kept_until, 1000u + 30 * 1000);
    check.Opened(bob.bytes, false, 1000);
    ASSERT_EQ(proofs.dropped.size(), 1u);
    EXPECT_EQ(proofs.dropped[0], "bob/shop");

    // Without --login-cache no proof is asked, kept or dropped.
    Proofs unused;
    LoginCheck plain(PassThrough(0), &unused);
    unused.proves = true;
    EXPECT_EQ(plain.Route(ann.bytes, &pools, 0), LoginRoute::kOpenSession);
    plain.Opened(ann.bytes, true, 0);
    plain.Opened(ann.bytes, false, 0);
    EXPECT_EQ(unused.asked, 0);
    EXPECT_TRUE(unused.kept.empty());
    EXPECT_TRUE(unused.dropped.empty());
}

} // namespace
